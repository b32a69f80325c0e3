#include "runtime/Parallel.h"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

// Whole processors of a cgroup v2 CPU quota: 0 for none ("max", no file, or a
// file that does not read as two positive numbers).
int quotaProcessors() {
    std::ifstream file("/sys/fs/cgroup/cpu.max");
    std::string quotaText;
    double period = 0.0;
    if (!(file >> quotaText >> period) || !(period > 0.0)) return 0;
    char* end = nullptr;
    const double quota = std::strtod(quotaText.c_str(), &end);
    if (end == quotaText.c_str() || *end != '\0' || !(quota > 0.0)) return 0;
    const double processors = std::ceil(quota / period);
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

int loopThreads() { return std::max(1, omp_get_max_threads()); }

}  // namespace fmr
