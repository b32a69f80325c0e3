#pragma once
// The allocations of the calling thread and of the row team's workers between start
// and stop: the one place of bench_render that replaces operator new (through the
// tests' AllocationCounter). The frame cache's I/O worker is not counted.

namespace benchrender {

void startCountingAllocations();
long stopCountingAllocations();  // the count since start

// While it lives, the calling thread's allocations are not counted (for the host's
// side of a call the effect makes).
class UncountedAllocations {
public:
    UncountedAllocations();
    ~UncountedAllocations();
    UncountedAllocations(const UncountedAllocations&) = delete;
    UncountedAllocations& operator=(const UncountedAllocations&) = delete;

private:
    bool was_;
};

}  // namespace benchrender
