#include "runtime/Mutex.h"

#include "runtime/Log.h"
#include "runtime/POSIXMutexImpl.h"

namespace fmr {

namespace {

// A failing trace line must not leave the mutex in the wrong state.
void trace(const Mutex* mutex, const char* what) noexcept {
    logLineNoThrow(logDebug, "Mutex ", static_cast<const void*>(mutex), what);
}

}  // namespace

MutexImpl* MutexImpl::create() { return new POSIXMutexImpl; }

void MutexImpl::destroy(MutexImpl* mutex) { delete mutex; }

Mutex::~Mutex() { MutexImpl::destroy(impl); }

MutexImpl* Mutex::implementation() {
    // Two threads may both make the first call: only one implementation is made.
    std::call_once(created_, [this] {
        if (!impl) impl = MutexImpl::create();
    });
    return impl;
}

void Mutex::lock() {
    implementation()->lock();
    if (debug) trace(this, " locked");
}

bool Mutex::tryLock() {
    const bool locked = implementation()->tryLock();
    if (locked && debug) trace(this, " locked");
    return locked;
}

void Mutex::unlock() {
    if (debug) trace(this, " unlocked");
    implementation()->unlock();
}

}  // namespace fmr
