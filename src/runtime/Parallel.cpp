#include "runtime/Parallel.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace fmr {

namespace {

// Processors in the calling thread's affinity mask; 0 when it cannot be read.
int affinityProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return CPU_COUNT(&set);
}

// Whole processors of a cgroup v2 CPU quota ("max" or no file: no quota, 0).
int quotaProcessors() {
    std::ifstream file("/sys/fs/cgroup/cpu.max");
    std::string quota;
    double period = 0.0;
    if (!(file >> quota >> period) || quota == "max" || !(period > 0.0)) return 0;
    const double processors = std::ceil(std::stod(quota) / period);
    return processors >= 1.0 ? int(std::min(processors, 4096.0)) : 1;
}

}  // namespace

int solverThreads() {
    int threads = affinityProcessors();
    if (threads <= 0) threads = 1;
    const int quota = quotaProcessors();
    if (quota > 0) threads = std::min(threads, quota);
    return threads;
}

}  // namespace fmr
