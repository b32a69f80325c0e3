#pragma once
// Counts of the OpenMP regions and barriers that the code linked into bench_fluid
// opens, for the regions-per-sub-step counters.
//
// OpenMPCounters.cpp defines the libgomp entry points that the compiler calls for a
// parallel region and a barrier; the definitions in the executable take precedence
// over the library's, count, and forward to the library's own. A region counts when
// it may start a team (an `if` clause that is false does not count); a barrier
// counts once per team (on thread 0). Atomic counters: any thread may open regions.

#include <cstdint>

namespace fluidbench {

struct OpenMPCounts {
    std::uint64_t regions = 0;
    std::uint64_t barriers = 0;
};

OpenMPCounts openMPCounts();

}  // namespace fluidbench
