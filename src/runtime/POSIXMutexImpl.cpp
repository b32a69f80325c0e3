/*
 * Forwards each call to a default-attribute pthread mutex that lives as long as the object;
 * tryLock is true only on a zero return.
 */
#include "runtime/POSIXMutexImpl.h"

namespace fmr {

POSIXMutexImpl::POSIXMutexImpl() { pthread_mutex_init(&mutex, nullptr); }

POSIXMutexImpl::~POSIXMutexImpl() { pthread_mutex_destroy(&mutex); }

void POSIXMutexImpl::lock() { pthread_mutex_lock(&mutex); }

bool POSIXMutexImpl::tryLock() { return pthread_mutex_trylock(&mutex) == 0; }

void POSIXMutexImpl::unlock() { pthread_mutex_unlock(&mutex); }

}  // namespace fmr
