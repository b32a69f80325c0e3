#pragma once

namespace fmr {

// Counting semaphore. Every post wakes all waiters; each re-checks the count.
class SemaphoreImpl {
public:
    virtual ~SemaphoreImpl() = default;
    // Takes one count if there is one; never blocks.
    virtual bool tryWait() = 0;
    // Blocks until the count is positive, then takes one.
    virtual void wait() = 0;
    // Takes every count, leaving 0.
    virtual void drain() = 0;
    // Adds n counts and wakes every waiter.
    virtual void post(unsigned n) = 0;

    // A new fmr::POSIXSemaphoreImpl with count 0.
    static SemaphoreImpl* create();
    // Deletes `semaphore`; null is ignored.
    static void destroy(SemaphoreImpl* semaphore);
};

}  // namespace fmr
