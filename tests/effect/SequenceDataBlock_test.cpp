#include "effect/SequenceDataBlock.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Host.h"

namespace {

class SequenceDataBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        const void* suite = nullptr;
        ASSERT_EQ(host.basicSuite()->AcquireSuite(kPFHandleSuite, kPFHandleSuiteVersion1, &suite),
                  kSPNoError);
        handles = static_cast<const PF_HandleSuite1*>(suite);
    }
    void TearDown() override {
        host.basicSuite()->ReleaseSuite(kPFHandleSuite, kPFHandleSuiteVersion1);
        // Every handle a test makes must be disposed before this point, or the live count stays
        // above zero and the test fails.
        EXPECT_EQ(host.handles().liveCount(), 0u);
    }

    PF_Handle block(uint64_t size) { return handles->host_new_handle(size); }

    fmrhost::Host host;
    const PF_HandleSuite1* handles = nullptr;
};

TEST_F(SequenceDataBlockTest, OnlyALiveBlockOfTheRightSizeAndMagicYieldsTheContext) {
    // The pointer is only stored and compared here, so any recognisable nonzero value does.
    auto* context = reinterpret_cast<PluginContext*>(uintptr_t{0x1234567890});

    PF_Handle live = block(SequenceDataBlock::kSize);
    SequenceDataBlock::write(*live, context);
    EXPECT_EQ(SequenceDataBlock::lookupWith(handles, live), context);

    // Too small for magic and pointer (a 4-byte handle of the old layout).
    PF_Handle small = block(4);
    // Only the first 4 of the pointer's 8 bytes are copied, filling the whole 4-byte block.
    std::memcpy(*small, &context, 4);
    EXPECT_EQ(SequenceDataBlock::lookupWith(handles, small), nullptr);

    // A flat record: tag 0, path length, path, flag.
    PF_Handle flat = block(9 + 4);
    // The block is 13 bytes: 4 of tag, 4 of length, 4 of path and 1 flag byte, so a record of a
    // different size than kSize is also refused.
    const uint32_t n = 4;
    std::memcpy(static_cast<char*>(*flat) + 4, &n, 4);
    std::memcpy(static_cast<char*>(*flat) + 8, "/tmp", 4);
    EXPECT_EQ(SequenceDataBlock::lookupWith(handles, flat), nullptr);

    // Right size, wrong magic.
    PF_Handle other = block(SequenceDataBlock::kSize);
    // With every byte 0x11, the magic field cannot match whatever write stores there.
    std::memset(*other, 0x11, SequenceDataBlock::kSize);
    EXPECT_EQ(SequenceDataBlock::lookupWith(handles, other), nullptr);

    // Right magic, no context.
    PF_Handle none = block(SequenceDataBlock::kSize);
    SequenceDataBlock::write(*none, nullptr);
    EXPECT_EQ(SequenceDataBlock::lookupWith(handles, none), nullptr);

    EXPECT_EQ(SequenceDataBlock::lookupWith(handles, nullptr), nullptr);

    // Disposing all five handles keeps the live count at zero for TearDown.
    for (PF_Handle h : {live, small, flat, other, none}) handles->host_dispose_handle(h);
}

}  // namespace
