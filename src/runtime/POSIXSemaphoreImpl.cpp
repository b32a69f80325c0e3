#include "runtime/POSIXSemaphoreImpl.h"

#include <limits>

namespace fmr {

namespace {

class Locked {
public:
    explicit Locked(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~Locked() { pthread_mutex_unlock(&mutex_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pthread_mutex_t& mutex_;
};

}  // namespace

SemaphoreImpl* SemaphoreImpl::create() { return new POSIXSemaphoreImpl; }

void SemaphoreImpl::destroy(SemaphoreImpl* semaphore) { delete semaphore; }

POSIXSemaphoreImpl::POSIXSemaphoreImpl() {
    pthread_mutex_init(&mutex, nullptr);
    pthread_cond_init(&condition, nullptr);
}

POSIXSemaphoreImpl::~POSIXSemaphoreImpl() {
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&mutex);
}

bool POSIXSemaphoreImpl::tryWait() {
    Locked guard(mutex);
    if (count == 0) return false;
    --count;
    return true;
}

void POSIXSemaphoreImpl::wait() {
    Locked guard(mutex);
    while (count == 0) pthread_cond_wait(&condition, &mutex);
    --count;
}

// Empties the count in one step under the lock; taking one count at a time through
// tryWait while holding the (non-recursive) mutex would deadlock.
void POSIXSemaphoreImpl::drain() {
    Locked guard(mutex);
    count = 0;
}

void POSIXSemaphoreImpl::post(unsigned n) {
    Locked guard(mutex);
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - count;
    count += n < room ? n : room;  // saturate rather than wrap to a small count
    pthread_cond_broadcast(&condition);
}

std::uint32_t POSIXSemaphoreImpl::value() {
    Locked guard(mutex);
    return count;
}

}  // namespace fmr
