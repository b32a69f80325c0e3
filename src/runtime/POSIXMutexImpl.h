#pragma once

#include <pthread.h>

#include "runtime/Mutex.h"

namespace fmr {

// A default (non-recursive) pthread mutex: locking it twice from one thread
// deadlocks.
class POSIXMutexImpl : public MutexImpl {
public:
    POSIXMutexImpl();
    ~POSIXMutexImpl() override;

    POSIXMutexImpl(const POSIXMutexImpl&) = delete;
    POSIXMutexImpl& operator=(const POSIXMutexImpl&) = delete;

    void lock() override;
    bool tryLock() override;
    void unlock() override;

    pthread_mutex_t mutex;
};

}  // namespace fmr
