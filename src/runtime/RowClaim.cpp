#include "runtime/RowClaim.h"

#include <sched.h>

#include "runtime/RowTeamWait.h"

namespace fmr {

void RowClaim::publish(const RowJob& job) noexcept {
    // Release stores after jobSeq_ = 0: a reader that sees any new value also sees
    // the 0 (or the new sequence) when it checks jobSeq_ again.
    jobSeq_.store(0, std::memory_order_relaxed);
    bodyObject_.store(job.bodyObject, std::memory_order_release);
    bodyCall_.store(job.bodyCall, std::memory_order_release);
    readyObject_.store(job.readyObject, std::memory_order_release);
    readyCall_.store(job.readyCall, std::memory_order_release);
    count_.store(job.count, std::memory_order_release);
    grain_.store(job.grain, std::memory_order_release);
    threads_.store(job.threads, std::memory_order_release);
    completed_.store(0, std::memory_order_relaxed);
    claim_.store(wordOf(job.seq, 0), std::memory_order_relaxed);
    jobSeq_.store(job.seq, std::memory_order_release);
}

void RowClaim::close() noexcept {
    claim_.store(wordOf(0, 0), std::memory_order_seq_cst);
    // Any thread still asking the job's ready() finishes before the poster's objects go.
    auto idle = [&] { return inReady_.load(std::memory_order_seq_cst) == 0; };
    if (!spinThenYield(idle))
        while (!idle()) sched_yield();
}

bool RowClaim::read(std::uint32_t seq, RowJob& job) const noexcept {
    if (jobSeq_.load(std::memory_order_acquire) != seq) return false;
    job.seq = seq;
    job.bodyObject = bodyObject_.load(std::memory_order_acquire);
    job.bodyCall = bodyCall_.load(std::memory_order_acquire);
    job.readyObject = readyObject_.load(std::memory_order_acquire);
    job.readyCall = readyCall_.load(std::memory_order_acquire);
    job.count = count_.load(std::memory_order_acquire);
    job.grain = grain_.load(std::memory_order_acquire);
    job.threads = threads_.load(std::memory_order_acquire);
    job.chunks = (job.count + job.grain - 1) / job.grain;
    return jobSeq_.load(std::memory_order_relaxed) == seq;
}

bool RowClaim::claimable(std::uint64_t word, const RowJob& job) noexcept {
    if (!open(word, job)) return false;
    if (!job.readyCall) return true;
    // Counted while it asks, and asking only while the job is open (close() clears
    // the word first, then waits for the count).
    inReady_.fetch_add(1, std::memory_order_seq_cst);
    const bool result = open(claim_.load(std::memory_order_seq_cst), job) &&
                        job.readyCall(job.readyObject, std::size_t(chunkOf(word)) * job.grain);
    inReady_.fetch_sub(1, std::memory_order_release);
    return result;
}

bool RowClaim::tryClaim(std::uint64_t& word) noexcept {
    return claim_.compare_exchange_weak(word, word + 1, std::memory_order_seq_cst,
                                        std::memory_order_acquire);
}

bool RowClaim::finish(const RowJob& job) noexcept {
    return completed_.fetch_add(1, std::memory_order_seq_cst) + 1 >= job.chunks;
}

bool RowClaim::complete(const RowJob& job) const noexcept {
    return completed_.load(std::memory_order_acquire) >= job.chunks;
}

void RowClaim::lastLook() const noexcept {
    (void)completed_.load(std::memory_order_seq_cst);
    (void)claim_.load(std::memory_order_seq_cst);
}

}  // namespace fmr
