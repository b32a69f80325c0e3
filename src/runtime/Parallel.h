#pragma once
// When a grid loop is worth a thread team, how the solver's row loops are shared
// out, and the one always-inline marker of the hot loops.
//
// Sharing a loop costs the hand-over to the team (a few microseconds with awake
// threads, hundreds when they sleep or the cores are taken); a loop over fewer
// cells than kParallelCells does less work than that and runs on the calling
// thread. Every grid loop of the solver and the front tracker asks here, so the
// threshold has one value: the coarse multigrid levels, narrow rows and small test
// grids all stay serial below it.
//
// The solver's loops go through forRows to the process's RowTeam (see
// runtime/RowTeam.h), the front tracker's loops and the pixel loops through
// forEachRow to the same team, so a process has one team of threads.
//
// Team size. A shared loop runs on at most loopThreads() threads: the calling
// thread's own setting (setLoopThreads) where it made one, else the process's team
// size, solverThreads() as it was when a loop first asked. solverThreads is the
// processors this process may run on (its CPU affinity, capped by a CPU quota of its
// control group), limited by the environment variables FMR_THREADS and OMP_NUM_THREADS
// (which render farms set to share a node among the programs on it; a list there,
// "4,2", limits by its first entry): a whole number of at least 1 caps every team the
// process makes, runs included; another value is ignored, and the log says so. A run
// sets its worker thread's setting from solverThreads at its start; tests and
// benchmarks set theirs to compare team sizes (a setting is taken as given, neither
// variable caps it). A thread starts without a setting of its own.
//
// Constants, pure functions, solverThreads (which reads the process's CPU set, quota
// and both variables each time it is called), loopThreads, setLoopThreads (the calling
// thread's own) and forRows: all safe from any thread. Nothing here fails: a CPU set
// or quota that cannot be read limits nothing.

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime/FloatGrid.h"
#include "runtime/RowTeam.h"

// Forces inlining of the small per-cell helpers of the hot loops, so that the
// vectoriser sees through them whatever the compiler's size heuristics decide.
#define FMR_ALWAYS_INLINE inline __attribute__((always_inline))

namespace fmr {

// Cells (grid elements, ghost ring included) from which a loop runs in parallel.
constexpr std::size_t kParallelCells = 32768;

// True when a loop over `cells` elements is worth a thread team.
constexpr bool worthThreads(std::size_t cells) noexcept { return cells >= kParallelCells; }
inline bool worthThreads(const FloatGrid& grid) noexcept { return worthThreads(grid.size()); }

// The environment variable that limits the team size, and its value as a limit:
// a whole number from 1 on (larger than RowTeam::kMaxThreads counts as that), 0
// when it is unset or anything else.
inline constexpr const char* kThreadsVariable = "FMR_THREADS";
int threadLimitFrom(const char* text) noexcept;

// The OpenMP runtime's variable, a comma-separated list of thread counts (one per
// level of nested parallelism), and its value as a limit: its first entry read as
// threadLimitFrom reads FMR_THREADS ("4,2" limits to 4; "", ",2" and " 4" are 0). The
// team has one level, so the entries after the first limit nothing.
inline constexpr const char* kOpenMPThreadsVariable = "OMP_NUM_THREADS";
int openMPThreadLimitFrom(const char* text) noexcept;

// The team size for a simulation run: the processors this process may run on now
// (its CPU affinity, capped by a CPU quota of its control group), limited by
// FMR_THREADS and OMP_NUM_THREADS, at least 1. Read afresh on each call, so a run
// started after the process was moved or limited sizes its team for that; a team
// larger than this only makes threads wait for each other's time slices.
int solverThreads();

// Threads for the shared loops of the calling thread: its own setting, or the
// process's team size (see above); at least 1.
int loopThreads();

// Sets the calling thread's loop threads (values above RowTeam::kMaxThreads count as
// that); 0 or less drops the setting, back to the process's team size.
void setLoopThreads(int threads) noexcept;

// Asks the scheduler to give the calling thread short time slices (Linux 6.12 and
// later; elsewhere nothing changes): the thread keeps its share of the processor,
// but when it wakes it is scheduled sooner rather than after another process's
// slice has run out. The row team's threads and a run's stepping thread work in
// bursts of fractions of a millisecond and wait for each other between loops; with
// other processes on every core, a thread woken for a loop otherwise waits for a
// whole slice (milliseconds), and the loop with it. Only the slice changes: the policy,
// the nice value and the other settings stay as they are, and a thread under a
// real-time or idle policy is left alone. For threads this program owns.
void preferShortTimeSlices() noexcept;

// Cells per chunk of a shared row loop: small enough that the chunks balance the
// threads (and a thread that loses its core holds up only the chunk it is on),
// large enough that claiming one costs nothing next to its work.
constexpr std::size_t kChunkCells = 8192;

// body(args...) on a copy of body when it is a small, trivially copyable lambda
// (see RowTeam::Ref): its by-value captures then stay in registers in the loops.
template <class Body, class... Args>
FMR_ALWAYS_INLINE void callOnCopy(Body& body, Args... args) {
    using Callable = std::remove_cvref_t<Body>;
    if constexpr (std::is_trivially_copyable_v<Callable> &&
                  sizeof(Callable) <= RowTeam::kCopiedCallableBytes) {
        Callable copy = body;
        copy(args...);
    } else {
        body(args...);
    }
}

// body(first, end) over the rows [begin, end) (nothing when end <= begin), each
// `rowCells` cells, in calls over consecutive row ranges: one call on the calling
// thread when the loop is not worth threads, otherwise chunks on the row team. The
// body must not depend on how the range is cut (rows that write disjoint data,
// reductions per row or combined by an order-free operation).
template <class Body>
void forRows(std::ptrdiff_t begin, std::ptrdiff_t end, std::size_t rowCells, Body&& body) {
    static_assert(std::is_trivially_copyable_v<std::remove_cvref_t<Body>>,
                  "a row body captures pointers, sizes and references, never a grid by value");
    if (end <= begin) return;
    const std::size_t first = std::size_t(begin);
    const std::size_t rows = std::size_t(end - begin);
    if (!worthThreads(rows * rowCells)) {
        callOnCopy(body, first, first + rows);
        return;
    }
    const std::size_t grain =
        std::max<std::size_t>(1, kChunkCells / std::max<std::size_t>(rowCells, 1));
    auto shifted = [&](std::size_t b, std::size_t e) { callOnCopy(body, first + b, first + e); };
    RowTeam::shared().run(rows, grain, loopThreads(), shifted);
}

// body(row) for each row of [begin, end) (begin >= 0), shared out as forRows does;
// `rowCells` is a row's work in cells (for pixels, floats written). For the pixel
// loops, whose rows are independent: they so run on the solver's team rather than
// on a second pool of threads, which would spin beside it after every loop.
template <class Body>
void forEachRow(std::int64_t begin, std::int64_t end, std::size_t rowCells, Body&& body) {
    static_assert(std::is_trivially_copyable_v<std::remove_cvref_t<Body>>,
                  "a row body captures pointers, sizes and references, never an image by value");
    // Flattened: the body is inlined into the loop over its rows, so its copy is a
    // local the compiler sees whole, and a value it captured (a float scale) is not
    // reloaded after every store through a float*.
    auto rows = [&body](std::size_t first, std::size_t last) __attribute__((flatten)) {
        std::remove_cvref_t<Body> local = body;
        for (std::size_t r = first; r < last; ++r) local(std::int64_t(r));
    };
    forRows(begin, end, rowCells, rows);
}

}  // namespace fmr
