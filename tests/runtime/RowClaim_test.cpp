// A job's chunks as the row team's threads claim them: every chunk once, only of
// the current job, only when ready, none once the job is closed, and the last one
// done is the one that completes the job.
#include "runtime/RowClaim.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using fmr::RowClaim;
using fmr::RowJob;

void noBody(void*, std::size_t, std::size_t) {}

RowJob jobOf(std::uint32_t seq, std::size_t count, std::size_t grain) {
    RowJob job;
    job.seq = seq;
    job.bodyCall = &noBody;
    job.count = count;
    job.grain = grain;
    job.threads = 4;
    return job;
}

TEST(RowClaim, AJoiningThreadReadsTheCurrentJobOnly) {
    RowClaim claims;
    claims.publish(jobOf(5, 10, 3));
    RowJob seen;
    ASSERT_TRUE(claims.read(5, seen));
    EXPECT_EQ(seen.count, 10u);
    EXPECT_EQ(seen.grain, 3u);
    EXPECT_EQ(seen.threads, 4);
    EXPECT_EQ(seen.chunks, 4u);
    EXPECT_FALSE(claims.read(4, seen));
    claims.publish(jobOf(6, 1, 1));
    EXPECT_FALSE(claims.read(5, seen));
}

TEST(RowClaim, EveryChunkIsClaimedOnceAndTheLastDoneCompletesTheJob) {
    RowClaim claims;
    claims.publish(jobOf(7, 10, 3));
    RowJob job;
    ASSERT_TRUE(claims.read(7, job));
    std::vector<std::uint32_t> claimed;
    for (;;) {
        std::uint64_t word = claims.word();
        if (!claims.claimable(word, job)) break;
        ASSERT_TRUE(claims.tryClaim(word));
        claimed.push_back(RowClaim::chunkOf(word));
    }
    EXPECT_EQ(claimed, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // A claim from a stale word fails and shows the word as it is.
    std::uint64_t stale = claims.word() - 1;
    EXPECT_FALSE(claims.tryClaim(stale));
    EXPECT_EQ(RowClaim::chunkOf(stale), 4u);
    for (int done = 1; done <= 4; ++done) {
        EXPECT_FALSE(claims.complete(job));
        EXPECT_EQ(claims.finish(job), done == 4) << done;
    }
    EXPECT_TRUE(claims.complete(job));
}

TEST(RowClaim, AChunkIsClaimableOnceReadyAndNotAfterTheJobCloses) {
    struct Limit {
        std::size_t below = 0;
    } limit;
    RowJob posted = jobOf(9, 8, 2);
    posted.readyObject = &limit;
    posted.readyCall = [](void* object, std::size_t item) {
        return item < static_cast<Limit*>(object)->below;
    };
    RowClaim claims;
    claims.publish(posted);
    RowJob job;
    ASSERT_TRUE(claims.read(9, job));
    EXPECT_FALSE(claims.claimable(claims.word(), job));  // item 0 not ready
    limit.below = 1;
    std::uint64_t word = claims.word();
    ASSERT_TRUE(claims.claimable(word, job));
    ASSERT_TRUE(claims.tryClaim(word));
    EXPECT_FALSE(claims.claimable(claims.word(), job));  // item 2 not ready yet
    limit.below = 100;
    EXPECT_TRUE(claims.claimable(claims.word(), job));
    claims.close();
    EXPECT_FALSE(claims.claimable(claims.word(), job));
    EXPECT_EQ(RowClaim::seqOf(claims.word()), 0u);
}

}  // namespace
