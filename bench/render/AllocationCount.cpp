/*
 * Drives the shared counter: start names the calling thread and zeroes the count before enabling
 * it, and UncountedAllocations pauses counting, then restores the earlier flag so guards can nest.
 */
#include "AllocationCount.h"

#include "support/AllocationCounter.h"

namespace benchrender {

void startCountingAllocations() {
    fmrtest::countedThread = std::this_thread::get_id();
    fmrtest::allocations = 0;
    fmrtest::counting = true;
}

long stopCountingAllocations() {
    fmrtest::counting = false;
    return fmrtest::allocations.load();
}

UncountedAllocations::UncountedAllocations() : was_(fmrtest::counting.exchange(false)) {}
UncountedAllocations::~UncountedAllocations() { fmrtest::counting = was_; }

}  // namespace benchrender
