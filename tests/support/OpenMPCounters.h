#pragma once
// Counts of the OpenMP regions and barriers that the code linked into a test or
// benchmark executable opens: the solver's and the run's loops run on the row team,
// and these show that no OpenMP region came back.
//
// OpenMPCounters.cpp defines the libgomp entry points that the compiler calls for a
// parallel region and a barrier; the definitions in the executable take precedence
// over the library's, count, and forward to the library's own. A region counts when
// it may start a team (an `if` clause that is false does not count); a barrier
// counts once per team (on thread 0). Atomic counters: any thread may open regions.

#include <cstdint>

namespace fmrtest {

struct OpenMPCounts {
    std::uint64_t regions = 0;
    std::uint64_t barriers = 0;
};

OpenMPCounts openMPCounts();

}  // namespace fmrtest
