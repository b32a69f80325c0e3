#pragma once
// The job a row team serves and how its threads claim its chunks (see
// runtime/RowTeam.h for the team, runtime/RowTeamWait.h for the waits).
//
// A job is a range of `count` items cut into chunks of `grain`; chunk k is items
// [k * grain, min(count, (k + 1) * grain)). One claim word holds the job's sequence
// in its high half and the next unclaimed chunk in its low half: a thread claims a
// chunk by moving the word on by one, so every chunk is run exactly once, and a
// claim carries the sequence, so no chunk of a new job runs with an old job's values
// or the other way round. A chunk counts as done once its body has returned; the job
// is complete when all are done.
//
// The descriptor (body, ready, count, grain, threads) is written by the poster
// between a sequence of 0 and the job's own, and read by joining threads
// seqlock-fashion, the sequence checked before and after: atomics, so a late thread
// that reads a descriptor being replaced is no data race and sees it as stale.
//
// Ordered jobs. With ready(item), a chunk may be claimed only once ready(its first
// item) holds. ready() belongs to the poster: it is asked only while the job is open,
// and each asking thread is counted, so that close() can wait until none is inside
// before the poster's objects go.
//
// Ownership: a member of its team; the body and ready callables are the poster's
// and outlive the job. Threads: one poster at a time (the thread that holds the
// team), any number of joining threads. Failure: none here; what a body throws is
// the team's to carry.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace fmr {

// A job as its poster describes it and a joining thread reads it.
struct RowJob {
    std::uint32_t seq = 0;
    void* bodyObject = nullptr;
    void (*bodyCall)(void*, std::size_t, std::size_t) = nullptr;
    void* readyObject = nullptr;
    bool (*readyCall)(void*, std::size_t) = nullptr;  // null: always ready
    std::size_t count = 0;
    std::size_t grain = 1;
    int threads = 1;
    std::size_t chunks = 0;  // set by read()
};

class RowClaim {
public:
    // The poster: makes `job` the current one, all of its chunks unclaimed.
    void publish(const RowJob& job) noexcept;
    // The poster: ends claiming, then waits until no thread asks the job's ready().
    void close() noexcept;

    // A joining thread: the descriptor of job `seq` into `job`; false when `seq` is
    // not (or no longer) the current job.
    bool read(std::uint32_t seq, RowJob& job) const noexcept;

    // The claim word now, and its parts.
    std::uint64_t word() const noexcept { return claim_.load(std::memory_order_acquire); }
    static std::uint32_t seqOf(std::uint64_t word) noexcept { return std::uint32_t(word >> 32); }
    static std::uint32_t chunkOf(std::uint64_t word) noexcept { return std::uint32_t(word); }

    // Whether the chunk that `word` names may be claimed now: unclaimed, of `job`,
    // and ready.
    bool claimable(std::uint64_t word, const RowJob& job) noexcept;
    // Claims the chunk that `word` names; false (and `word` reloaded) when another
    // thread moved the word first.
    bool tryClaim(std::uint64_t& word) noexcept;
    // Counts one chunk of `job` done; true when it was the last.
    bool finish(const RowJob& job) noexcept;
    // Whether every chunk of `job` is done.
    bool complete(const RowJob& job) const noexcept;
    // The last look of a thread about to sleep (see ProgressWait::waitFor): loads the
    // words that change before a signal.
    void lastLook() const noexcept;

private:
    static std::uint64_t wordOf(std::uint32_t seq, std::uint32_t chunk) noexcept {
        return (std::uint64_t(seq) << 32) | chunk;
    }
    static bool open(std::uint64_t word, const RowJob& job) noexcept {
        return seqOf(word) == job.seq && chunkOf(word) < job.chunks;
    }

    std::atomic<std::uint32_t> jobSeq_{0};
    std::atomic<void*> bodyObject_{nullptr};
    std::atomic<void (*)(void*, std::size_t, std::size_t)> bodyCall_{nullptr};
    std::atomic<void*> readyObject_{nullptr};
    std::atomic<bool (*)(void*, std::size_t)> readyCall_{nullptr};
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> grain_{1};
    std::atomic<int> threads_{1};
    // Sequence in the high half, next unclaimed chunk in the low half.
    std::atomic<std::uint64_t> claim_{0};
    // Chunks of the current job done.
    std::atomic<std::uint32_t> completed_{0};
    // Threads asking the current job's ready().
    std::atomic<int> inReady_{0};
};

}  // namespace fmr
