/*
 * Checks the handle table alone and through the host: blocks start zeroed, locks nest, resizes
 * keep content, and injected or oversized allocations return null. Misuse (a second dispose,
 * locking a pointer never issued, unlocking an unlocked handle) goes to problems(). Handles still
 * live go to leakReport() with their size, including those an effect makes through the handle
 * suite and leaves at shutdown.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "HandleTable.h"
#include "HostFixture.h"

using fmrhost::HandleTable;

TEST(HandleTable, ReportsLeaksDoubleFreesAndUnknownHandles) {
    HandleTable t;
    // Left live so that leakReport() names it by its 12 bytes.
    PF_Handle kept = t.create(12);
    PF_Handle freed = t.create(3);
    ASSERT_TRUE(kept && freed);
    t.dispose(freed);
    t.dispose(freed);  // second dispose
    int notAHandle = 0;
    // This address was never issued by create, so the lock is logged as one on an unknown handle.
    t.lock(reinterpret_cast<PF_Handle>(&notAHandle));
    t.unlock(kept);  // never locked
    const auto problems = t.problems();
    // The first dispose of freed is normal; only the second one counts.
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_TRUE(mentions(problems, "dispose of disposed handle"));
    EXPECT_TRUE(mentions(problems, "lock of unknown handle"));
    EXPECT_TRUE(mentions(problems, "unlock of unlocked handle"));
    const auto leaks = t.leakReport();
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_NE(leaks[0].find("12 bytes"), std::string::npos);
    t.dispose(kept);
    EXPECT_TRUE(t.leakReport().empty());
    EXPECT_EQ(t.liveCount(), 0u);
}

TEST(HandleTable, LocksNestAndBlocksKeepTheirContent) {
    HandleTable t;
    PF_Handle h = t.create(4);
    EXPECT_EQ(t.size(h), 4u);
    EXPECT_EQ(*static_cast<uint32_t*>(*h), 0u);  // cleared
    void* a = t.lock(h);
    void* b = t.lock(h);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, *h);
    EXPECT_EQ(t.lockCount(h), 2);
    std::memcpy(a, "abcd", 4);
    // Refused while the lock count is 2, and logged: this is the one problem counted at the end.
    EXPECT_EQ(t.resize(8, &h), PF_Err_BAD_CALLBACK_PARAM);  // locked
    t.unlock(h);
    t.unlock(h);
    ASSERT_EQ(t.resize(8, &h), PF_Err_NONE);
    EXPECT_EQ(t.size(h), 8u);
    // Growing keeps the old bytes and zero-fills the new tail.
    EXPECT_EQ(std::memcmp(*h, "abcd\0\0\0\0", 8), 0);
    t.dispose(h);
    EXPECT_EQ(t.lockCount(h), -1);
    EXPECT_EQ(t.problems().size(), 1u);  // the locked resize
}

TEST(HandleTable, InjectedAndOversizedAllocationsFail) {
    HandleTable t;
    // Only the next create fails.
    t.failAllocations(1);
    EXPECT_EQ(t.create(4), nullptr);
    PF_Handle h = t.create(4);
    EXPECT_NE(h, nullptr);
    // A request of 2^60 bytes also yields null, and it is not logged as misuse.
    EXPECT_EQ(t.create(uint64_t(1) << 60), nullptr);
    t.dispose(h);
    EXPECT_TRUE(t.problems().empty());
}

TEST_F(HostFixture, ACleanEffectLeavesNoHandlesBehind) {
    fmrhost::EffectInstance& fx = host.createInstance();
    std::vector<uint8_t> flat;
    ASSERT_EQ(host.sequenceFlatten(fx, &flat), PF_Err_NONE);
    ASSERT_EQ(host.sequenceResetup(fx, flat), PF_Err_NONE);
    host.shutdown();
    EXPECT_TRUE(host.problems().empty());
    // front() is streamed only when the expectation fails, so the report then has an entry.
    EXPECT_TRUE(host.leakReport().empty()) << host.leakReport().front();
    EXPECT_EQ(host.handles().liveCount(), 0u);
}

TEST_F(HostFixture, HandlesTheEffectLeaksOrFreesTwiceAreReported) {
    fmrhost::EffectInstance& fx = host.createInstance();
    ASSERT_EQ(inside(fx,
                     [](PF_InData* in, PF_OutData*, PF_ParamDef**) {
                         const PF_HandleSuite1* hs =
                             acquire<PF_HandleSuite1>(in, kPFHandleSuite, 1);
                         hs->host_new_handle(77);  // leaked
                         PF_Handle h = hs->host_new_handle(5);
                         hs->host_dispose_handle(h);
                         hs->host_dispose_handle(h);
                         in->pica_basicP->ReleaseSuite(kPFHandleSuite, 1);
                         return PF_Err_NONE;
                     }),
              PF_Err_NONE);
    host.shutdown();
    EXPECT_TRUE(mentions(host.problems(), "dispose of disposed handle"));
    ASSERT_EQ(host.leakReport().size(), 1u);
    EXPECT_NE(host.leakReport()[0].find("77 bytes"), std::string::npos);
}
