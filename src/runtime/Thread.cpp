/*
 * A Thread creates its worker, targeting itself, and destroys it when destroyed.
 */
#include "runtime/Thread.h"

namespace fmr {

Thread::Thread() : impl(ThreadImpl::create(this)) {}

Thread::~Thread() {
    ThreadImpl::destroy(impl);
    impl = nullptr;
}

}  // namespace fmr
