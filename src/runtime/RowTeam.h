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
// The team's parts each read alone: how its threads wait (runtime/RowTeamWait.h: a
// short spin, then sleep; a job wakes only the workers it uses), how a job is
// published and its chunks claimed (runtime/RowClaim.h), and its workers' lifetime
// (runtime/RowTeamWorkers.h). Here: run(), which posts a job, works on it like a
// worker and carries a body's exception back; the probe of a busy machine; counts.
// Workers ask for short time slices (see preferShortTimeSlices in
// runtime/Parallel.h), so that one woken on a busy core runs sooner.
//
// Ordered jobs. A job may come with ready(item): a chunk is claimed only once
// ready(first item) holds, and until then the threads wait without holding any
// chunk (a sleeping one is woken when the next chunk can be claimed, one thread at
// a time: each passes the wake-up on once it has claimed). Items may so depend on
// earlier items (ready must become true once enough earlier chunks have completed,
// and stay true), as the phases of the red-black sweeps do on their neighbours'
// previous phase, without a barrier; and no thread ever waits while it holds a
// chunk that others wait for.
//
// Results. A chunk's items are run in increasing order by one thread; which thread
// runs a chunk varies from run to run. Loops whose items write disjoint data and
// whose reductions combine per-chunk (or per-item) partials in a fixed order, or
// with an order-free operation such as a maximum, give the same bits for any
// number of threads.
//
// Size. A job runs on at most the threads its caller passes; the plug-in's loops
// pass loopThreads() (runtime/Parallel.h): the processors the process may run on,
// limited by the environment variables FMR_THREADS and OMP_NUM_THREADS, or the
// calling thread's own setting.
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
// the chunks it holds. With some cores free the team uses about those, less one for
// each thread of the process doing background work (runtime/BackgroundWork.h), so
// that such a thread takes a free core rather than one of the team's. With none
// free, sharing cannot be avoided: the team keeps its full size (its fair share of
// the machine grows with its number of threads). Its threads wait as on an idle
// machine, a bounded spin and then sleep: a thread still awake when the next loop
// comes takes its chunks at once, where a sleeping one must first be woken and
// scheduled, and measured with short time slices that gains more than the share
// the spin uses (without the spin an overloaded sub-step took about a third
// longer; spins of milliseconds were slower again).
//
// Failure. A body that throws on a worker has its first exception carried over and
// rethrown by run() on the calling thread once every chunk has finished (the other
// chunks still run). A worker thread that cannot be started leaves the team smaller;
// run() still completes the job with the threads it has.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <type_traits>

#include "runtime/RowClaim.h"
#include "runtime/RowTeamWait.h"
#include "runtime/RowTeamWorkers.h"

namespace fmr {

class RowTeam {
public:
    // Most threads a job runs on.
    static constexpr int kMaxThreads = 256;
    // Largest callable that Ref calls on a copy (see Ref).
    static constexpr std::size_t kCopiedCallableBytes = 256;

    // A non-owning reference to a callable taking (Args...) and returning R; the
    // callable must outlive the run() it is passed to (a temporary argument does).
    template <class R, class... Args>
    class Ref {
    public:
        template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Ref>) Ref(F&& f)
        noexcept  // NOLINT: converts from any callable
            : object_(const_cast<void*>(static_cast<const void*>(&f))),
              call_([](void* object, Args... args) -> R {
                  using Callable = std::remove_cvref_t<F>;
                  if constexpr (std::is_trivially_copyable_v<Callable> &&
                                sizeof(Callable) <= kCopiedCallableBytes) {
                      // Called on a copy of its own: the hot loops' lambdas capture
                      // their pointers and sizes by value, and in a fresh copy the
                      // compiler knows that no store through a float* changes them.
                      Callable copy = *static_cast<const Callable*>(object);
                      return copy(args...);
                  } else {
                      return (*static_cast<std::remove_reference_t<F>*>(object))(args...);
                  }
              }) {}
        R operator()(Args... args) const { return call_(object_, args...); }

    private:
        friend class RowTeam;
        Ref(void* object, R (*call)(void*, Args...)) noexcept : object_(object), call_(call) {}
        void* object_;
        R (*call_)(void*, Args...);
    };
    // body(begin, end) over a half-open item range.
    using Body = Ref<void, std::size_t, std::size_t>;
    // ready(item): whether a chunk starting at item may be claimed now.
    using Ready = Ref<bool, std::size_t>;

    // What the teams of the process have done since it started (all teams together;
    // for benchmarks and tests): jobs shared out, jobs whose caller ran out of chunks
    // and still had to sleep until a team-mate finished one (it was not running, or it
    // had a long chunk), and waits that went to sleep (workers between jobs, threads
    // waiting for progress).
    struct Counts {
        std::uint64_t jobs = 0;
        std::uint64_t stalls = 0;
        std::uint64_t sleeps = 0;
        std::uint64_t threads = 0;  // sum over the shared jobs of the threads asked
    };
    static Counts counts();

    // Given how many of the team's threads are running now (the caller and the
    // workers not asleep), the processors free for a job: at least 1, 0 when every
    // processor has another runnable thread, -1 when unknown (no limit).
    using FreeProcessors = int (*)(int ownRunning);

    // The machine's probe: the processors this process may use less the runnable
    // threads of others (from the kernel's count of runnable threads).
    static int machineFreeProcessors(int ownRunning);
    // Processors in the calling thread's affinity mask; 0 when it cannot be read.
    static int affinityProcessors();

    explicit RowTeam(FreeProcessors freeProcessors = nullptr)
        : freeProcessors_(freeProcessors), workers_(&RowTeam::workOn, this) {}
    ~RowTeam();
    RowTeam(const RowTeam&) = delete;
    RowTeam& operator=(const RowTeam&) = delete;

    // The process's team, with the machine's probe.
    static RowTeam& shared();

    // Runs body over [0, count) in chunks of `grain` items (at least 1) on at most
    // `threads` threads, the calling one included; returns when all are done.
    void run(std::size_t count, std::size_t grain, int threads, Body body);
    // The same, a chunk claimed only once ready(its first item) holds (see above).
    void run(std::size_t count, std::size_t grain, int threads, Body body, Ready ready);

    // Workers started so far (for tests).
    int workers() const;

private:
    void start(std::size_t count, std::size_t grain, int threads, Body body, const Ready* ready);
    // Claims and runs chunks of job `seq` until none is left; `index` is the
    // worker's, -1 for the caller, who also waits for the job to complete. True when
    // the thread had to sleep on the way.
    bool work(std::uint32_t seq, int index);
    static void workOn(void* team, std::uint32_t seq, int index);
    // `threads` limited by the probe, and by a processor left to each thread of the
    // process doing background work (runtime/BackgroundWork.h) (under busy_).
    int threadsForLoad(int threads);
    // The first exception a chunk's body threw in the current job, taken away.
    std::exception_ptr takeError();

    RowClaim claims_;
    ProgressWait progress_;
    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    std::uint32_t lastSeq_ = 0;  // the caller's, under busy_

    // The probe and its latest answer (under busy_).
    FreeProcessors freeProcessors_;
    std::int64_t probedAt_ = 0;  // steady clock, ns; 0 never
    int probedLimit_ = -1;

    std::mutex errorMutex_;
    std::exception_ptr error_;

    // Last: the workers are stopped before the rest goes.
    RowTeamWorkers workers_;
};

}  // namespace fmr
