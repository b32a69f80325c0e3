#include "runtime/Parallel.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "runtime/Log.h"

namespace fmr {

namespace {

// The slice asked for: the shortest the scheduler takes.
constexpr std::uint64_t kShortSliceNanoseconds = 100'000;

// The kernel's sched_attr (its first version, 48 bytes; glibc declares no wrapper,
// and the kernel's header clashes with <sched.h>).
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};
static_assert(sizeof(SchedAttr) == 48);
constexpr std::uint64_t kResetOnFork = 0x01;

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

// The calling thread's loop threads; 0 for none of its own.
thread_local int threadSetting = 0;

// The whole number from 1 on that `text` starts with, when `ends` holds the character
// after it (the string's end is one); 0 for anything else.
int leadingLimit(const char* text, const char* ends) noexcept {
    if (!text || *text < '0' || *text > '9') return 0;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (!std::strchr(ends, *end) || value < 1) return 0;
    if (errno == ERANGE || value > RowTeam::kMaxThreads) return RowTeam::kMaxThreads;
    return int(value);
}

// The limit that environment variable `name` sets, read by `limitFrom`; an unusable
// value said in the log.
int environmentLimit(const char* name, int (*limitFrom)(const char*) noexcept) {
    const char* text = std::getenv(name);
    const int limit = limitFrom(text);
    if (text && limit == 0)
        logLineNoThrow(logError, name, "=\"", text,
                       "\" is not a whole number of threads from 1 on; ignored");
    return limit;
}

}  // namespace

int threadLimitFrom(const char* text) noexcept { return leadingLimit(text, ""); }

int openMPThreadLimitFrom(const char* text) noexcept { return leadingLimit(text, ","); }

int solverThreads() {
    int threads = RowTeam::affinityProcessors();
    if (threads <= 0) threads = 1;
    const int quota = quotaProcessors();
    if (quota > 0) threads = std::min(threads, quota);
    for (const int limit : {environmentLimit(kThreadsVariable, threadLimitFrom),
                            environmentLimit(kOpenMPThreadsVariable, openMPThreadLimitFrom)})
        if (limit > 0) threads = std::min(threads, limit);
    return threads;
}

int loopThreads() {
    if (threadSetting > 0) return threadSetting;
    static const int processTeam = solverThreads();
    return processTeam;
}

void setLoopThreads(int threads) noexcept {
    threadSetting = threads > 0 ? std::min(threads, RowTeam::kMaxThreads) : 0;
}

void preferShortTimeSlices() noexcept {
    SchedAttr attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0) != 0) return;
    if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return;
    // Written back as read (policy, nice, reset-on-fork) but for the slice.
    attr.size = sizeof(attr);
    attr.flags &= kResetOnFork;
    attr.runtime = kShortSliceNanoseconds;
    (void)syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace fmr
