#pragma once

#include "runtime/Semaphore.h"

namespace fmr {

// The lock of one frame-cache window position: held by whoever uses the frame at
// that position. A binary semaphore rather than a mutex, because emptying or
// shifting the window holds every position's lock at once (hundreds of them), and
// it may be released by another thread than the one that took it.
class PositionLock {
public:
    PositionLock() : semaphore_(SemaphoreImpl::create()) { semaphore_->post(1); }
    ~PositionLock() { SemaphoreImpl::destroy(semaphore_); }
    PositionLock(const PositionLock&) = delete;
    PositionLock& operator=(const PositionLock&) = delete;

    void lock() { semaphore_->wait(); }
    bool tryLock() { return semaphore_->tryWait(); }
    void unlock() { semaphore_->post(1); }

private:
    SemaphoreImpl* semaphore_;
};

}  // namespace fmr
