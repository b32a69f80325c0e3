// The one main of bench_fluid; every other source of this folder only registers
// benchmarks. The same program also serves as the busy processes of the
// busy-machine benchmark (see BusyChild.h).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

#include "BusyChild.h"

namespace fluidbench {

void spinIfBusyChild() {
    const char* seconds = std::getenv(kBusyChildVariable);
    if (!seconds) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(0);  // the parent is already gone
    alarm(unsigned(std::atoi(seconds)));
    volatile unsigned long counter = 0;
    for (;;) counter = counter + 1;
}

}  // namespace fluidbench

int main(int argc, char** argv) {
    fluidbench::spinIfBusyChild();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
