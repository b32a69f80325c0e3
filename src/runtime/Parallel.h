#pragma once
// When a grid loop is worth a thread team, and the one always-inline marker of the
// hot loops.
//
// A parallel region costs the wake-up of the team (a few microseconds with spinning
// threads on an idle machine, hundreds when they sleep or the cores are taken); a
// loop over fewer cells than kParallelCells does less work than that and runs on the
// calling thread. Every grid loop of the solver and the front tracker asks here, so
// the threshold has one value: the coarse multigrid levels, narrow rows and small
// test grids all stay serial below it.
//
// Constants and pure functions, and solverThreads, which reads the process's CPU
// set and quota each time it is called: all safe from any thread.

#include <cstddef>

#include "runtime/FloatGrid.h"

// Forces inlining of the small per-cell helpers of the hot loops, so that the
// vectoriser sees through them whatever the compiler's size heuristics decide.
#define FMR_ALWAYS_INLINE inline __attribute__((always_inline))

namespace fmr {

// Cells (grid elements, ghost ring included) from which a loop runs in parallel.
constexpr std::size_t kParallelCells = 32768;

// True when a loop over `cells` elements is worth a thread team.
constexpr bool worthThreads(std::size_t cells) noexcept { return cells >= kParallelCells; }
inline bool worthThreads(const FloatGrid& grid) noexcept { return worthThreads(grid.size()); }

// The team size for a simulation run: the processors this process may run on now
// (its CPU affinity, capped by a CPU quota of its control group), at least 1. Read
// afresh on each call, so a run started after the process was moved or limited
// sizes its team for that; a team larger than this only makes threads wait for
// each other's time slices at every barrier.
int solverThreads();

}  // namespace fmr
