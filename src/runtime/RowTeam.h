#pragma once
// A small team of persistent worker threads for the grid loops of the solver.
//
// A job is a range of items (grid rows, or groups of cells) cut into chunks of
// `grain` items. The calling thread and the workers claim chunks from one atomic
// counter, so a worker that is not running (descheduled on a busy machine, or still
// waking up) simply claims none and holds nobody up: run() returns as soon as every
// chunk has been *completed*, not when every worker has looked in. This is what an
// OpenMP barrier cannot do: there every thread of the team must arrive, and one
// thread waiting for its time slice stalls the rest for a scheduler period.
//
// Waiting. Between jobs a worker spins for a short, bounded time (the pause
// instruction), then yields a few times, then sleeps on a futex (C++20 atomic
// wait). Back-to-back loops of one solver sub-step thus find the workers awake,
// while an idle team costs nothing after a few tens of microseconds. The wait does
// not depend on any OpenMP setting or environment variable.
//
// Results. A chunk's items are run in increasing order by one thread; which thread
// runs a chunk varies from run to run. Loops whose items write disjoint data and
// whose reductions combine per-chunk (or per-item) partials in a fixed order, or
// with an order-free operation such as a maximum, give the same bits for any
// number of threads.
//
// Threads. run() may be called from any thread. The team serves one job at a time:
// a caller that finds it busy (another thread's job, or a call from inside a job's
// body) runs its whole range on its own thread, which gives the same result. The
// workers are started on demand (up to threads - 1 of them) and joined by the
// destructor; shared() is the process's team, destroyed at exit.
//
// Busy machines. A team given a FreeProcessors probe (the shared one has the
// machine's) asks it, at most every kProbeInterval, how many threads a job may use
// while other processes keep cores busy: a thread that has to share its core with
// another process loses it for a scheduler period at a time, and the team waits for
// the chunks it holds. With some cores free the team uses about those. With none
// free, sharing cannot be avoided: the team keeps its full size (its fair share of
// the machine grows with its number of threads) and its threads stop spinning and
// sleep as soon as they wait. A thread that spins uses up its share of the core and
// is then preempted at any point, chunk or not; one that sleeps while it has nothing
// to do keeps within its share, and the scheduler lets it run as soon as it wakes.
//
// Failure. A body that throws on a worker has its first exception carried over and
// rethrown by run() on the calling thread once every chunk has finished (the other
// chunks still run). A worker thread that cannot be started leaves the team smaller;
// run() still completes the job with the threads it has.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace fmr {

class RowTeam {
public:
    // A non-owning reference to body(begin, end) over a half-open item range; the
    // callable must outlive the run() it is passed to (a temporary argument does).
    class Body {
    public:
        template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Body>) Body(F&& f)
        noexcept  // NOLINT: converts from any callable
            : object_(const_cast<void*>(static_cast<const void*>(&f))),
              call_([](void* object, std::size_t begin, std::size_t end) {
                  (*static_cast<std::remove_reference_t<F>*>(object))(begin, end);
              }) {}
        void operator()(std::size_t begin, std::size_t end) const { call_(object_, begin, end); }

    private:
        friend class RowTeam;
        Body(void* object, void (*call)(void*, std::size_t, std::size_t)) noexcept
            : object_(object), call_(call) {}
        void* object_;
        void (*call_)(void*, std::size_t, std::size_t);
    };

    // What the teams of the process have done since it started (all teams together;
    // for benchmarks): jobs shared out, jobs run whole on their caller because a team
    // was busy, callers that waited for another thread's chunk after running out of
    // chunks themselves and still waited after the spin (a team-mate
    // holding a chunk was not running), and worker waits that went to sleep.
    struct Counts {
        std::uint64_t jobs = 0;
        std::uint64_t callerJobs = 0;
        std::uint64_t stalls = 0;
        std::uint64_t sleeps = 0;
    };
    static Counts counts();

    // Given how many of the team's threads are running now (the caller and the
    // workers not asleep), the processors free for a job: at least 1, 0 when every
    // processor has another runnable thread, -1 when unknown (no limit).
    using FreeProcessors = int (*)(int ownRunning);

    // The machine's probe: the processors this process may use less the runnable
    // threads of others (from the kernel's count of runnable threads).
    static int machineFreeProcessors(int ownRunning);

    explicit RowTeam(FreeProcessors freeProcessors = nullptr) : freeProcessors_(freeProcessors) {}
    ~RowTeam();
    RowTeam(const RowTeam&) = delete;
    RowTeam& operator=(const RowTeam&) = delete;

    // The process's team, with the machine's probe.
    static RowTeam& shared();

    // Runs body over [0, count) in chunks of `grain` items (at least 1) on at most
    // `threads` threads, the calling one included; returns when all are done.
    void run(std::size_t count, std::size_t grain, int threads, Body body);

    // Waits until value >= target, set by publish(): spins briefly (not on a busy
    // machine), then sleeps. For job bodies whose items wait on items claimed before
    // them (which every thread of a job, and a caller running a job whole, reaches
    // in claim order, so such waits always end).
    void awaitAtLeast(const std::atomic<int>& value, int target) const;
    static void publish(std::atomic<int>& value, int v);

    // Workers started so far (for tests).
    int workers() const;

private:
    void ensureWorkers(int count);
    void workerLoop(int index, std::uint32_t seen);
    // Claims and runs chunks of job `seq` until none is left; `index` is the
    // worker's (-1 for the caller).
    void work(std::uint32_t seq, int index);
    void waitForCompletion(std::size_t chunks);
    // `threads` limited by the probe (under busy_).
    int threadsForLoad(int threads);

    // The job. Written by the caller while it holds busy_, between jobSeq_ = 0 and
    // jobSeq_ = its sequence, and read by workers seqlock-fashion; atomics, so that a
    // late worker reading a descriptor that is being replaced is no data race. A
    // claim carries the sequence too, so no chunk of a new job runs with an old
    // job's values or the other way round.
    std::atomic<std::uint32_t> jobSeq_{0};
    std::atomic<void*> bodyObject_{nullptr};
    std::atomic<void (*)(void*, std::size_t, std::size_t)> bodyCall_{nullptr};
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> grain_{1};
    std::atomic<int> threads_{1};
    std::uint32_t lastSeq_ = 0;  // the caller's, under busy_

    // The probe and its latest answer (under busy_).
    FreeProcessors freeProcessors_;
    std::int64_t probedAt_ = 0;  // steady clock, ns; 0 never
    int probedLimit_ = -1;
    std::atomic<bool> overloaded_{false};  // no spinning while true

    // Sequence in the high half, next unclaimed chunk in the low half.
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<std::size_t> completed_{0};
    std::atomic<std::uint32_t> posted_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> callerSleeping_{false};
    std::atomic<bool> stopping_{false};
    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;

    std::mutex errorMutex_;
    std::exception_ptr error_;

    mutable std::mutex workersMutex_;
    std::vector<std::thread> workers_;
};

}  // namespace fmr
