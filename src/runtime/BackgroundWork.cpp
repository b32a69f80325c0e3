#include "runtime/BackgroundWork.h"

#include <sched.h>

namespace fmr {

namespace {

std::atomic<int> backgroundThreads{0};

}  // namespace

BackgroundWork::BackgroundWork() noexcept {
    backgroundThreads.fetch_add(1, std::memory_order_relaxed);
}

BackgroundWork::~BackgroundWork() { backgroundThreads.fetch_sub(1, std::memory_order_relaxed); }

int BackgroundWork::running() noexcept { return backgroundThreads.load(std::memory_order_relaxed); }

void preferBackground() noexcept {
    // Only the policy changes: the nice value stays (sched_setscheduler keeps it for
    // the normal policies), and a thread under another policy is left alone.
    const int policy = sched_getscheduler(0);
    if (policy != SCHED_OTHER) return;
    sched_param param{};
    (void)sched_setscheduler(0, SCHED_BATCH, &param);
}

}  // namespace fmr
