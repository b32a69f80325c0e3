/*
 * Tests the arbitrary-data callbacks of the temperature gradient parameter. The flat form is a
 * native 4-byte key count followed by 20-byte keys of five floats: r, g, b, a and position. The
 * tests cover the flatten/unflatten round trip, copy and new, malformed flat data, missing values,
 * wrong buffers, failed host allocations, interpolation up to the largest size, comparison, and
 * refcons or selectors that carry no data. The fixture collects every handle it is given and
 * disposes of them in TearDown.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "effect/PluginHostFixture.h"

namespace {

constexpr int32_t kDensityColor = 62;
// Passed as the refcon to every gradient call in this file.
constexpr int32_t kTempColor = 63;

// Copied byte for byte as 20 bytes in the flat form.
struct Key {
    float r, g, b, a, position;
};

// The count is written separately from the keys, so a test can claim more keys than it supplies.
// One key with count 2 gives 24 bytes instead of the 44 that two keys would need.
std::vector<uint8_t> flatOf(const std::vector<Key>& keys, uint32_t count) {
    std::vector<uint8_t> out(4 + 20 * keys.size());
    std::memcpy(out.data(), &count, 4);
    for (size_t i = 0; i < keys.size(); ++i) std::memcpy(out.data() + 4 + 20 * i, &keys[i], 20);
    return out;
}

// Trusts the count, so it is only used on data that flatten produced.
std::vector<Key> keysOf(const std::vector<uint8_t>& flat) {
    uint32_t count = 0;
    std::memcpy(&count, flat.data(), 4);
    std::vector<Key> keys(count);
    for (uint32_t i = 0; i < count; ++i) std::memcpy(&keys[i], flat.data() + 4 + 20 * i, 20);
    return keys;
}

class GradientDataTest : public PluginHostTest {
protected:
    void SetUp() override {
        PluginHostTest::SetUp();
        setUpEffect();
    }

    // The handle is recorded even when it is null; TearDown skips null handles.
    PF_ArbitraryH unflatten(const std::vector<uint8_t>& flat) {
        PF_ArbitraryH h = nullptr;
        EXPECT_EQ(host->arbUnflatten(kTempColor, flat.data(), A_u_long(flat.size()), &h),
                  PF_Err_NONE);
        owned.push_back(h);
        return h;
    }

    std::vector<Key> keys(PF_ArbitraryH h) {
        std::vector<uint8_t> flat;
        EXPECT_EQ(host->arbFlattenToBytes(kTempColor, h, &flat), PF_Err_NONE);
        return keysOf(flat);
    }

    // Every collected handle is disposed of through the callback, so the fixture's own teardown
    // sees no leaks from this file.
    void TearDown() override {
        for (PF_ArbitraryH h : owned) {
            if (h) {
                EXPECT_EQ(host->arbDispose(kTempColor, h), PF_Err_NONE);
            }
        }
        PluginHostTest::TearDown();
    }

    std::vector<PF_ArbitraryH> owned;
};

TEST_F(GradientDataTest, FlatFormRoundTrip) {
    const PF_ArbitraryH fire = host->paramDef(kTempColor).u.arb_d.dephault;
    std::vector<uint8_t> flat;
    ASSERT_EQ(host->arbFlattenToBytes(kTempColor, fire, &flat), PF_Err_NONE);
    // (564 - 4) / 20 = 28 keys in the default fire gradient.
    ASSERT_EQ(flat.size(), 564u);
    const PF_ArbitraryH back = unflatten(flat);
    PF_ArbCompareResult same = -1;
    ASSERT_EQ(host->arbCompare(kTempColor, fire, back, &same), PF_Err_NONE);
    EXPECT_EQ(same, PF_ArbCompare_EQUAL);
    std::vector<uint8_t> again;
    ASSERT_EQ(host->arbFlattenToBytes(kTempColor, back, &again), PF_Err_NONE);
    // Flattening what was unflattened gives identical bytes, so the flat form loses nothing.
    EXPECT_EQ(again, flat);

    // COPY makes an equal, independent value.
    PF_ArbitraryH copy = nullptr;
    ASSERT_EQ(host->arbCopy(kTempColor, fire, &copy), PF_Err_NONE);
    owned.push_back(copy);
    ASSERT_NE(copy, nullptr);
    // A copy is a separate handle that compares equal, not the same handle returned again.
    EXPECT_NE(copy, fire);
    ASSERT_EQ(host->arbCompare(kTempColor, fire, copy, &same), PF_Err_NONE);
    EXPECT_EQ(same, PF_ArbCompare_EQUAL);

    // NEW gives an empty gradient, which flattens to a bare count.
    PF_ArbitraryH fresh = nullptr;
    ASSERT_EQ(host->arbNew(kTempColor, &fresh), PF_Err_NONE);
    owned.push_back(fresh);
    ASSERT_EQ(host->arbFlattenToBytes(kTempColor, fresh, &flat), PF_Err_NONE);
    EXPECT_EQ(flat, std::vector<uint8_t>({0, 0, 0, 0}));
}

TEST_F(GradientDataTest, MalformedFlatData) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        PF_Err result;
        size_t keys;
    };
    // One valid key (24 bytes) plus one extra byte, 25 bytes in all.
    std::vector<uint8_t> trailing = flatOf({{1, 1, 1, 1, 0.5f}}, 1);
    trailing.push_back(7);
    // Empty input is an empty gradient, while three bytes are too short for a count. Eight bytes
    // with count 0 leave 4 stray bytes. 65537 is one more than the largest count accepted, and
    // 0xFFFFFFFF would overflow 4 + 20 x count in 32 bits. Keys with a NaN position are dropped,
    // and keys at a repeated position merge, so three keys become two.
    const Case cases[] = {
        {"no data", {}, PF_Err_NONE, 0},
        {"three bytes", {1, 0, 0}, PF_Err_INTERNAL_STRUCT_DAMAGED, 0},
        {"count 0 in 4 bytes", flatOf({}, 0), PF_Err_NONE, 0},
        {"count 0 in 8 bytes", {0, 0, 0, 0, 0, 0, 0, 0}, PF_Err_INTERNAL_STRUCT_DAMAGED, 0},
        {"count larger than the data", flatOf({{1, 1, 1, 1, 0.5f}}, 2),
         PF_Err_INTERNAL_STRUCT_DAMAGED, 0},
        {"count above the cap", flatOf({}, 65537), PF_Err_INTERNAL_STRUCT_DAMAGED, 0},
        {"count that overflows 32 bits", flatOf({}, 0xFFFFFFFFu), PF_Err_INTERNAL_STRUCT_DAMAGED,
         0},
        {"trailing bytes", trailing, PF_Err_INTERNAL_STRUCT_DAMAGED, 0},
        {"NaN position skipped", flatOf({{1, 0, 0, 1, nan}, {0, 1, 0, 1, 0.5f}}, 2), PF_Err_NONE,
         1},
        {"unsorted and repeated",
         flatOf({{1, 0, 0, 1, 1}, {0, 1, 0, 1, 0.5f}, {0, 0, 1, 1, 0.5f}}, 3), PF_Err_NONE, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PF_ArbitraryH h = nullptr;
        EXPECT_EQ(host->arbUnflatten(kTempColor, c.data.data(), A_u_long(c.data.size()), &h),
                  c.result);
        if (c.result != PF_Err_NONE) {
            EXPECT_EQ(h, nullptr);  // nothing half-made is handed to the host
            continue;
        }
        ASSERT_NE(h, nullptr);
        owned.push_back(h);
        EXPECT_EQ(keys(h).size(), c.keys);
    }
    // The repeated position keeps the later colour, and the keys come out sorted.
    const auto k = keys(owned.back());
    EXPECT_EQ(k[0].position, 0.5f);
    // Of the two keys at 0.5, the later one is blue, so b is 1.
    EXPECT_EQ(k[0].b, 1.0f);
    EXPECT_EQ(k[1].position, 1.0f);
}

TEST_F(GradientDataTest, MissingValuesAndWrongBuffers) {
    // FLAT_SIZE of no value: the size of an empty gradient.
    A_u_long size = 12345;
    EXPECT_EQ(host->arbFlatSize(kTempColor, nullptr, &size), PF_Err_NONE);
    EXPECT_EQ(size, 4u);

    // FLATTEN into a buffer of the wrong size fails and writes nothing.
    const PF_ArbitraryH fire = host->paramDef(kTempColor).u.arb_d.dephault;
    // 563 is one byte short of the default's 564, so flattening fails and the 0xAB fill must
    // survive.
    std::vector<uint8_t> buffer(563, 0xAB);
    EXPECT_EQ(host->arbFlatten(kTempColor, fire, buffer.data(), A_u_long(buffer.size())),
              PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_EQ(buffer, std::vector<uint8_t>(563, 0xAB));

    // COPY of a handle holding no gradient: refused before a new handle is made.
    PF_Handle blank = host->handles().create(sizeof(void*));
    const size_t live = host->handles().liveCount();
    PF_ArbitraryH copy = nullptr;
    EXPECT_EQ(host->arbCopy(kTempColor, blank, &copy), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(host->handles().liveCount(), live);
    host->handles().dispose(blank);

    // COPY, NEW and UNFLATTEN without host memory: no handle, no leak.
    for (int which = 0; which < 3; ++which) {
        // Only the next host allocation fails, once for each of the three calls in turn.
        host->handles().failAllocations(1);
        PF_ArbitraryH out = nullptr;
        const std::vector<uint8_t> flat = flatOf({{1, 1, 1, 1, 0}}, 1);
        const PF_Err err = which == 0   ? host->arbCopy(kTempColor, fire, &out)
                           : which == 1 ? host->arbNew(kTempColor, &out)
                                        : host->arbUnflatten(kTempColor, flat.data(), 24, &out);
        EXPECT_EQ(err, PF_Err_OUT_OF_MEMORY) << which;
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(GradientDataTest, Interpolation) {
    const PF_ArbitraryH blackWhite = unflatten(flatOf({{0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}}, 2));
    const PF_ArbitraryH mid = unflatten(flatOf({{1, 0, 0, 1, 0.5f}}, 1));
    PF_ArbitraryH out = nullptr;
    // The result holds the union of positions {0, 0.5, 1}, with each side evaluated there and
    // blended halfway. At 0 the left is black with alpha 0 and the right's single key is opaque
    // red, giving r 0.5 and a 0.5. At 0.5 the left is grey 0.5, giving r (0.5+1)/2 = 0.75 and g
    // 0.25.
    ASSERT_EQ(host->arbInterp(kTempColor, blackWhite, mid, 0.5, &out), PF_Err_NONE);
    owned.push_back(out);
    const auto k = keys(out);
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0].position, 0.0f);
    EXPECT_EQ(k[1].position, 0.5f);
    EXPECT_EQ(k[2].position, 1.0f);
    // At 0: black and the single red key, halfway.
    EXPECT_EQ(k[0].r, 0.5f);
    EXPECT_EQ(k[0].a, 0.5f);
    // At 0.5: grey 0.5 from the left, red from the right.
    EXPECT_EQ(k[1].r, 0.75f);
    EXPECT_EQ(k[1].g, 0.25f);

    // One side missing: the side present is kept.
    for (bool leftMissing : {true, false}) {
        PF_ArbitraryH one = nullptr;
        // With one side null, the result compares equal to the side that is present.
        ASSERT_EQ(host->arbInterp(kTempColor, leftMissing ? nullptr : blackWhite,
                                  leftMissing ? blackWhite : nullptr, 0.3, &one),
                  PF_Err_NONE);
        owned.push_back(one);
        PF_ArbCompareResult same = -1;
        ASSERT_EQ(host->arbCompare(kTempColor, one, blackWhite, &same), PF_Err_NONE);
        EXPECT_EQ(same, PF_ArbCompare_EQUAL);
    }
}

// Two values of the largest size stored data may hold: the blend walks both once (a
// key-by-key insert would take seconds per call, and hosts interpolate every frame).
TEST_F(GradientDataTest, InterpolationOfLargestValues) {
    // 65536 keys per side, the largest count accepted. Even positions 2i/2n are shared, and odd i
    // moves the right side's key to (2i+1)/2n, so the union holds n + n/2 = 98304 keys.
    const uint32_t n = 65536;
    std::vector<Key> even(n), odd(n);
    for (uint32_t i = 0; i < n; ++i) {
        even[i] = {1, 0, 0, 1, float(2 * i) / float(2 * n)};
        odd[i] = {0, 0, 1, 1, float(2 * i + (i % 2 ? 1 : 0)) / float(2 * n)};  // half shared
    }
    const PF_ArbitraryH left = unflatten(flatOf(even, n));
    const PF_ArbitraryH right = unflatten(flatOf(odd, n));
    PF_ArbitraryH out = nullptr;
    ASSERT_EQ(host->arbInterp(kTempColor, left, right, 0.25, &out), PF_Err_NONE);
    owned.push_back(out);
    const auto k = keys(out);
    ASSERT_EQ(k.size(), n + n / 2);
    // Strictly increasing, so no position is repeated in the result.
    for (size_t i = 1; i < k.size(); ++i) ASSERT_LT(k[i - 1].position, k[i].position) << i;
    // At position 0 the left is red and the right is blue. At t = 0.25 that gives r 0.75 and b
    // 0.25.
    EXPECT_EQ(k[0].r, 0.75f);  // a shared position: red blended a quarter toward blue
    EXPECT_EQ(k[0].b, 0.25f);
}

TEST_F(GradientDataTest, Compare) {
    const PF_ArbitraryH a = unflatten(flatOf({{0, 0, 0, 1, 0}, {1, 1, 1, 1, 1}}, 2));
    const PF_ArbitraryH b = unflatten(flatOf({{0, 0, 0, 1, 0}, {1, 1, 1, 1, 1}}, 2));
    const PF_ArbitraryH fewer = unflatten(flatOf({{0, 0, 0, 1, 0}}, 1));
    // Differs from `a` only in the alpha of its second key.
    const PF_ArbitraryH otherAlpha = unflatten(flatOf({{0, 0, 0, 1, 0}, {1, 1, 1, 0.5f, 1}}, 2));
    // Empty input and an explicit count of 0 both unflatten to an empty gradient, and the two
    // compare equal.
    const PF_ArbitraryH empty1 = unflatten({});
    const PF_ArbitraryH empty2 = unflatten(flatOf({}, 0));
    struct Case {
        PF_ArbitraryH x, y;
        PF_ArbCompareResult want;
    };
    const Case cases[] = {
        {a, b, PF_ArbCompare_EQUAL},
        {a, fewer, PF_ArbCompare_NOT_EQUAL},
        {a, otherAlpha, PF_ArbCompare_NOT_EQUAL},
        {empty1, empty2, PF_ArbCompare_EQUAL},
        {nullptr, nullptr, PF_ArbCompare_EQUAL},
        {a, nullptr, PF_ArbCompare_NOT_EQUAL},
        {nullptr, a, PF_ArbCompare_NOT_EQUAL},
    };
    for (const Case& c : cases) {
        PF_ArbCompareResult got = -1;
        ASSERT_EQ(host->arbCompare(kTempColor, c.x, c.y, &got), PF_Err_NONE);
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(GradientDataTest, OtherParametersAndSelectorsDoNothing) {
    // The panels (refcons 1 and 5) carry no data.
    PF_ArbitraryH h = nullptr;
    // Refcons 1 and 5 give no handle and no error.
    EXPECT_EQ(host->arbNew(1, &h), PF_Err_NONE);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(host->arbNew(5, &h), PF_Err_NONE);
    EXPECT_EQ(h, nullptr);

    PF_ArbParamsExtra extra{};
    // A selector number that the callback does not handle leaves the out handle null and returns
    // no error.
    extra.which_function = 11;
    extra.u.new_func_params.refconPV = 3;
    extra.u.new_func_params.out_arbPH = &h;
    EXPECT_EQ(host->arbitrary(nullptr, kTempColor, extra), PF_Err_NONE);
    EXPECT_EQ(h, nullptr);

    // Print and scan leave the buffers alone.
    char text[16] = "untouched";
    std::memset(&extra, 0, sizeof extra);
    // Printing into a 16-byte buffer leaves its text unchanged.
    extra.which_function = PF_Arbitrary_PRINT_FUNC;
    extra.u.print_func_params.refconPV = 3;
    extra.u.print_func_params.bufPC = text;
    extra.u.print_func_params.buf_sizeLu = sizeof text;
    EXPECT_EQ(host->arbitrary(nullptr, kTempColor, extra), PF_Err_NONE);
    EXPECT_STREQ(text, "untouched");
}

}  // namespace
