#pragma once

#include <pthread.h>

#include <cstdint>

#include "runtime/Semaphore.h"

namespace fmr {

// Counting semaphore from a pthread mutex, a condition and a count.
class POSIXSemaphoreImpl : public SemaphoreImpl {
public:
    POSIXSemaphoreImpl();
    ~POSIXSemaphoreImpl() override;

    POSIXSemaphoreImpl(const POSIXSemaphoreImpl&) = delete;
    POSIXSemaphoreImpl& operator=(const POSIXSemaphoreImpl&) = delete;

    bool tryWait() override;
    void wait() override;
    void drain() override;
    void post(unsigned n) override;

    // The current count (a snapshot).
    std::uint32_t value();

    pthread_mutex_t mutex;
    pthread_cond_t condition;
    std::uint32_t count = 0;
};

}  // namespace fmr
