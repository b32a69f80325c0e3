#pragma once
// Background work of this process beside its row team: a thread that is not on the
// critical path of a simulation step (the frame cache's I/O worker encoding and
// writing a frame) marks the time it has work with a BackgroundWork guard, and the
// row team (runtime/RowTeam.h) leaves a processor to each such thread meanwhile.
//
// Why: a team as wide as the processors leaves no core for a thread of the same
// process that wakes to work; the scheduler then takes a core from one of the
// team's threads, and every loop waits for the rows that thread holds until it runs
// again. A team one thread narrower finishes its loops a little later, but does not
// wait for a thread that lost its core to the writer. With bench_driver at 1280x720
// on an 8-core machine shared with other builds, the driver's overhead over the
// solver alone (median of five runs) was 0.13 and 0.15 with this and
// preferBackground together, 0.24 and 0.19 without, in two sets of runs: smaller,
// but within the noise of such a machine.
//
// preferBackground() asks the scheduler to treat the calling thread as a batch
// thread: it keeps its share of the processors but does not preempt a running
// thread when it wakes (see sched(7), SCHED_BATCH), so it takes a core when one
// falls free rather than in the middle of a loop. Its share stays that of a normal
// thread, so the frames it writes keep up with a run on a busy machine (the frame
// cache's window fills otherwise, and the run waits for it).
//
// Threads: any thread; the count is a process-wide atomic. Failure: none; a thread
// whose scheduling cannot be changed stays as it was.

#include <atomic>

namespace fmr {

class BackgroundWork {
public:
    BackgroundWork() noexcept;
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Threads inside a BackgroundWork guard now.
    static int running() noexcept;
};

// Makes the calling thread a batch thread (SCHED_BATCH) when it runs under the
// normal policy; its nice value stays. For threads this program owns.
void preferBackground() noexcept;

}  // namespace fmr
