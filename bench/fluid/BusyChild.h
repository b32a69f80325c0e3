#pragma once
// The busy processes of the busy-machine benchmark are this program started again
// with kBusyChildVariable=<seconds> in its environment: main() then only spins
// until that many seconds have passed or the benchmark (its parent) is gone.

namespace fluidbench {

inline constexpr const char* kBusyChildVariable = "FMR_BENCH_BUSY_SECONDS";

// Spins forever if this process is a busy child; returns otherwise.
void spinIfBusyChild();

}  // namespace fluidbench
