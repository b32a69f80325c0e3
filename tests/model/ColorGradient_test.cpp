/*
 * These tests cover ColorGradient, a doubly linked list of colour keys kept in position order with
 * first, last and count, and the functions around it. insertKey, appendKey, moveKey, removeKey and
 * assign edit the list; sampleGradient reads a colour at any position, and interpolateGradients
 * blends two gradients. GradientFlat stores a gradient as a 4-byte little-endian key count
 * followed by 20 bytes per key, as red, green, blue, alpha and position floats. After every edit
 * the tests check that the links, last and count still agree.
 */
#include "model/ColorGradient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Positions in list order, walking the next links.
std::vector<float> positions(const ColorGradient& g) {
    std::vector<float> out;
    for (const ColorGradientKey* k = g.first; k; k = k->next) out.push_back(k->position);
    return out;
}

// Checks the links both ways and the count.
void expectConsistent(const ColorGradient& g) {
    // Each key's previous must be the key just walked, last must be the final key, and count must
    // match the walk.
    uint32_t n = 0;
    const ColorGradientKey* previous = nullptr;
    for (const ColorGradientKey* k = g.first; k; k = k->next, ++n) {
        EXPECT_EQ(k->previous, previous);
        previous = k;
    }
    EXPECT_EQ(g.last, previous);
    EXPECT_EQ(g.count, n);
}

// An opaque grey, handy because its red equals the value passed.
GradientColor grey(float v) { return {v, v, v, 1.0f}; }

// Builds flat data by hand with any count, including counts that disagree with the number of
// floats given, so damaged buffers can be made.
std::vector<uint8_t> flat(std::initializer_list<float> keyFloats, uint32_t count) {
    std::vector<uint8_t> out(4 + keyFloats.size() * 4);
    const uint8_t c[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16),
                          uint8_t(count >> 24)};
    std::memcpy(out.data(), c, 4);
    size_t at = 4;
    for (float f : keyFloats) {
        std::memcpy(out.data() + at, &f, 4);  // little-endian host
        at += 4;
    }
    return out;
}

}  // namespace

TEST(ColorGradient, InsertKeyKeepsPositionsSortedAndOverwritesEqualOnes) {
    ColorGradient g;
    g.insertKey(grey(0.5f), 0.5f);
    g.insertKey(grey(0.0f), 0.0f);
    g.insertKey(grey(1.0f), 1.0f);
    g.insertKey(grey(0.25f), 0.25f);
    // Inserting at an existing position overwrites that key's colour and adds no key; the red
    // check below finds 0.9 on the third key.
    g.insertKey(grey(0.9f), 0.5f);  // same position: new colour, no new key
    EXPECT_EQ(positions(g), (std::vector<float>{0.0f, 0.25f, 0.5f, 1.0f}));
    EXPECT_FLOAT_EQ(g.first->next->next->red, 0.9f);
    expectConsistent(g);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN position compares false with every key, so it lands at the end and makes a fifth key.
    g.insertKey(grey(0.3f), nan);
    EXPECT_TRUE(std::isnan(g.last->position));
    EXPECT_EQ(g.count, 5u);
    expectConsistent(g);
}

TEST(ColorGradient, SampleGradient) {
    ColorGradient empty;
    // An empty gradient samples as all zeros.
    const GradientColor none = sampleGradient(empty, 0.5f);
    EXPECT_EQ(none.red + none.green + none.blue + none.alpha, 0.0f);

    ColorGradient g;  // red at 0.2, blue at 0.6
    g.insertKey({1, 0, 0, 1}, 0.2f);
    g.insertKey({0, 0, 1, 0}, 0.6f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float at;
        GradientColor want;
    };
    // 0.4 lies halfway between the keys, so f = 0.2 / 0.4 = 0.5 and the colour is half red and
    // half blue with alpha 0.5.
    const float f = (0.4f - 0.2f) / (0.6f - 0.2f);
    const Case cases[] = {
        {-1.0f, {1, 0, 0, 1}},  // below the first key
        {-inf, {1, 0, 0, 1}},
        {0.2f, {1, 0, 0, 1}},  // exactly at the first key
        {0.4f, {1 + (0 - 1) * f, 0, 0 + 1 * f, 1 + (0 - 1) * f}},
        {0.6f, {0, 0, 1, 0}},  // at the last key
        {5.0f, {0, 0, 1, 0}},  // above it
        {inf, {0, 0, 1, 0}},
        {nan, {0, 0, 1, 0}},  // NaN: no key is greater, the last
    };
    for (const Case& c : cases) {
        const GradientColor got = sampleGradient(g, c.at);
        EXPECT_EQ(got.red, c.want.red) << c.at;
        EXPECT_EQ(got.green, c.want.green) << c.at;
        EXPECT_EQ(got.blue, c.want.blue) << c.at;
        EXPECT_EQ(got.alpha, c.want.alpha) << c.at;
    }

    // With one key, every position samples that key's colour, NaN included.
    ColorGradient single;
    single.insertKey({0.1f, 0.2f, 0.3f, 0.4f}, 0.5f);
    for (float at : {0.0f, 0.5f, 1.0f, nan}) {
        EXPECT_EQ(sampleGradient(single, at).blue, 0.3f);
    }
}

TEST(GradientFlat, RoundTripKeepsEveryBit) {
    ColorGradient g;
    // A -0 position and a NaN colour test that writing and reading keep the exact bits.
    g.insertKey({0.0f, 0.1f, 0.2f, 0.3f}, -0.0f);
    g.insertKey({1e-30f, -5.0f, 3.25f, 1.0f}, 0.7f);
    g.insertKey({std::numeric_limits<float>::quiet_NaN(), 0, 0, 1}, 1.0f);  // NaN colours survive
    std::vector<uint8_t> buffer(GradientFlat::flatSize(g.count));
    // 3 keys take 4 + 3 * 20 = 64 bytes.
    ASSERT_EQ(buffer.size(), 64u);
    GradientFlat::write(g, buffer.data());
    // The count is written low byte first.
    EXPECT_EQ(buffer[0], 3);

    ColorGradient back;
    ASSERT_EQ(GradientFlat::read(buffer.data(), buffer.size(), back), GradientFlat::ReadResult::Ok);
    std::vector<uint8_t> again(buffer.size());
    GradientFlat::write(back, again.data());
    EXPECT_EQ(again, buffer);
    expectConsistent(back);
}

TEST(GradientFlat, MalformedData) {
    using R = GradientFlat::ReadResult;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        R result;
        std::vector<float> positions;
    };
    // Two bytes are too short to hold the count, so it is damaged, while an empty buffer reads as
    // an empty gradient.
    std::vector<uint8_t> twoBytes = {1, 0};
    std::vector<uint8_t> longer = flat({1, 1, 1, 1, 0.5f}, 1);
    longer.push_back(0);
    // Each key is five floats: colour first, position last. 0xFFFFFFFF keys would need about 86
    // GB, so the count has to be checked against the cap and the buffer size before anything is
    // read.
    const Case cases[] = {
        {"empty buffer", {}, R::Ok, {}},
        {"size 2", twoBytes, R::Damaged, {}},
        {"count 0 in 4 bytes", flat({}, 0), R::Ok, {}},
        {"count 0 in 8 bytes", flat({0}, 0), R::Damaged, {}},
        {"count beyond the data", flat({1, 1, 1, 1, 0.5f}, 2), R::Damaged, {}},
        {"count above the cap", flat({}, GradientFlat::kMaxKeys + 1), R::Damaged, {}},
        {"huge count", flat({}, 0xFFFFFFFFu), R::Damaged, {}},
        {"longer than the count", longer, R::Damaged, {0.5f}},
        {"repeated positions",
         flat({1, 0, 0, 1, 1.0f, 0, 1, 0, 1, 0.5f, 0, 0, 1, 1, 0.5f}, 3),
         R::Ok,
         {0.5f, 1.0f}},
        {"non-finite positions skipped",
         flat({1, 0, 0, 1, nan, 0, 1, 0, 1, 0.25f, 0, 0, 1, 1, inf, 0, 0, 1, 1, -inf}, 4),
         R::Ok,
         {0.25f}},
    };
    for (const Case& c : cases) {
        ColorGradient g;
        EXPECT_EQ(GradientFlat::read(c.data.data(), c.data.size(), g), c.result) << c.what;
        EXPECT_EQ(positions(g), c.positions) << c.what;
        expectConsistent(g);
    }

    // At a repeated position the later key's colour wins.
    ColorGradient g;
    // The green key and the blue key share 0.5; the blue one comes later, so it wins.
    const auto data = flat({1, 0, 0, 1, 1.0f, 0, 1, 0, 1, 0.5f, 0, 0, 1, 1, 0.5f}, 3);
    ASSERT_EQ(GradientFlat::read(data.data(), data.size(), g), R::Ok);
    EXPECT_EQ(g.first->blue, 1.0f);
    EXPECT_EQ(g.first->green, 0.0f);
}

TEST(GradientFlat, ManyKeysReadQuicklyInAnyOrder) {
    // The largest count the reader accepts.
    const uint32_t n = GradientFlat::kMaxKeys;
    std::vector<uint8_t> data(GradientFlat::flatSize(n));
    const uint8_t c[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    std::memcpy(data.data(), c, 4);
    for (int order = 0; order < 2; ++order) {
        for (uint32_t i = 0; i < n; ++i) {
            // In order first, then in a scrambled order.
            const uint32_t k = order == 0 ? i : (i * 40503u) % n;
            const float pos = static_cast<float>(k) / n;
            // Red equals position, so the check on last below proves the colours travel with their
            // positions.
            const float key[5] = {pos, 0, 0, 1, pos};
            std::memcpy(data.data() + 4 + 20 * i, key, 20);
        }
        ColorGradient g;
        ASSERT_EQ(GradientFlat::read(data.data(), data.size(), g), GradientFlat::ReadResult::Ok);
        ASSERT_EQ(g.count, n);
        EXPECT_EQ(g.first->position, 0.0f);
        EXPECT_EQ(g.last->red, g.last->position);
        expectConsistent(g);
    }
}

namespace {

// The blend as the host's interpolation is defined: left keys appended with the right
// side sampled, then right keys inserted one by one.
void blendByInsertion(const ColorGradient& left, const ColorGradient& right, float t,
                      ColorGradient& out) {
    // A linear mix: t = 0 keeps a and t = 1 gives b.
    auto mix = [t](const GradientColor& a, const GradientColor& b) {
        return GradientColor{a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t,
                             a.blue + (b.blue - a.blue) * t, a.alpha + (b.alpha - a.alpha) * t};
    };
    // Left keys are appended in their own order, each mixed with the right gradient sampled at its
    // position.
    for (const ColorGradientKey* k = left.first; k; k = k->next) {
        out.appendKey(
            mix({k->red, k->green, k->blue, k->alpha}, sampleGradient(right, k->position)),
            k->position);
    }
    // Right keys go through insertKey, so at a position the left already has, the right-side mix
    // replaces the colour.
    for (const ColorGradientKey* k = right.first; k; k = k->next) {
        out.insertKey(mix(sampleGradient(left, k->position), {k->red, k->green, k->blue, k->alpha}),
                      k->position);
    }
}

// Raw bits, so NaN compares equal to NaN and -0 differs from 0.
std::vector<uint32_t> bitsOf(const ColorGradient& g) {
    std::vector<uint32_t> out;
    for (const ColorGradientKey* k = g.first; k; k = k->next) {
        for (float f : {k->red, k->green, k->blue, k->alpha, k->position}) {
            uint32_t b;
            std::memcpy(&b, &f, 4);
            out.push_back(b);
        }
    }
    return out;
}

}  // namespace

TEST(ColorGradient, InterpolationMatchesKeyByKeyInsertion) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Positions drawn from a small pool so that both sides share many of them; -0 and
    // 0 count as one position.
    const float pool[] = {-inf, -1.0f, -0.0f, 0.0f, 0.1f, 0.25f, 0.3f,
                          0.5f, 0.75f, 0.9f,  1.0f, 2.0f, inf};
    uint32_t seed = 12345;
    auto next = [&seed] {
        // A linear congruential generator with a fixed seed, so every run builds the same 400
        // cases.
        seed = seed * 1664525u + 1013904223u;
        return seed >> 16;  // the low bits of this generator repeat quickly
    };
    auto colour = [&next] {
        return GradientColor{float(next() % 1000) / 999.0f, float(next() % 1000) / 999.0f,
                             float(next() % 1000) / 999.0f, float(next() % 1000) / 999.0f};
    };
    for (int round = 0; round < 400; ++round) {
        ColorGradient sides[2];
        for (ColorGradient& side : sides) {
            // Up to 7 keys per side, and zero keys happens too.
            const uint32_t keys = next() % 8;
            // Kind 0 appends without sorting, kind 1 inserts sorted and then adds a NaN key at the
            // end, and kinds 2 to 7 insert sorted.
            const uint32_t kind = next() % 8;  // 0: appended in any order, 1: with a NaN
            for (uint32_t i = 0; i < keys; ++i) {
                const float at = pool[next() % (sizeof pool / sizeof pool[0])];
                if (kind == 0) {
                    side.appendKey(colour(), at);
                } else {
                    side.insertKey(colour(), at);
                }
            }
            if (kind == 1) side.appendKey(colour(), nan);
        }
        // Every fifth round uses t = 0; the rest use t in thousandths from 0 to 1.
        const float t = round % 5 == 0 ? 0.0f : float(next() % 1001) / 1000.0f;
        ColorGradient want;
        blendByInsertion(sides[0], sides[1], t, want);
        ColorGradient got;
        interpolateGradients(sides[0], sides[1], t, got);
        // The fast blend must match the insertion-based reference bit for bit.
        ASSERT_EQ(bitsOf(got), bitsOf(want)) << "round " << round;
        expectConsistent(got);
    }
}

namespace {

// Keys at offset, offset + 1 and so on, each grey with value equal to its position.
void fillRamp(ColorGradient& g, int keys, float offset) {
    for (int i = 0; i < keys; ++i) g.appendKey(grey(offset + float(i)), offset + float(i));
}

}  // namespace

// The renderer copies each colour parameter into its settings every frame: the copy
// must equal the source whatever the two sizes, and reuse the keys it already has.
TEST(ColorGradientAssign, CopiesAnySizeIntoAnySizeReusingItsKeys) {
    // Offsets 100 and 0.5 make target and source positions differ, so a copy that skipped
    // positions would fail.
    for (int targetKeys : {0, 1, 3, 5}) {
        for (int sourceKeys : {0, 1, 3, 5}) {
            SCOPED_TRACE(testing::Message() << targetKeys << " <- " << sourceKeys);
            ColorGradient target, source;
            fillRamp(target, targetKeys, 100.0f);
            fillRamp(source, sourceKeys, 0.5f);
            const ColorGradientKey* firstBefore = target.first;
            target.assign(source);
            expectConsistent(target);
            EXPECT_EQ(positions(target), positions(source));
            for (const ColorGradientKey *a = target.first, *b = source.first; a && b;
                 a = a->next, b = b->next) {
                EXPECT_EQ(a->red, b->red);
                EXPECT_EQ(a->alpha, b->alpha);
            }
            // When both sides have keys, the target's first key object is reused rather than freed
            // and reallocated.
            if (targetKeys > 0 && sourceKeys > 0) {
                EXPECT_EQ(target.first, firstBefore);
            }
        }
    }
    ColorGradient self;
    fillRamp(self, 3, 0.0f);
    // Assigning a gradient to itself must leave it unchanged.
    self.assign(self);
    EXPECT_EQ(positions(self), (std::vector<float>{0.0f, 1.0f, 2.0f}));
}

TEST(ColorGradient, InsertKeySaysWhichKeyHoldsTheColourAndWhetherAnythingChanged) {
    ColorGradient g;
    const ColorGradient::Inserted added = g.insertKey(grey(0.5f), 0.5f);
    EXPECT_TRUE(added.changed);
    EXPECT_EQ(added.key, g.first);

    const ColorGradient::Inserted before = g.insertKey(grey(0.0f), 0.0f);
    EXPECT_TRUE(before.changed);
    EXPECT_EQ(before.key, g.first);
    EXPECT_EQ(added.key, g.last);

    // Same position and same colour: changed is false, and the existing key is returned.
    const ColorGradient::Inserted same = g.insertKey(grey(0.5f), 0.5f);
    EXPECT_FALSE(same.changed) << "the key already had this colour";
    EXPECT_EQ(same.key, added.key);
    EXPECT_EQ(g.count, 2u);

    GradientColor alphaOnly = grey(0.5f);
    alphaOnly.alpha = 0.5f;
    // A difference in alpha alone counts as a change.
    const ColorGradient::Inserted recoloured = g.insertKey(alphaOnly, 0.5f);
    EXPECT_TRUE(recoloured.changed);
    EXPECT_EQ(recoloured.key, added.key);
    EXPECT_FLOAT_EQ(added.key->alpha, 0.5f);
    expectConsistent(g);
}

TEST(ColorGradient, KeyAtAndIndexOfCountFromTheFirstKey) {
    ColorGradient g;
    for (float p : {0.0f, 0.5f, 1.0f}) g.insertKey(grey(p), p);
    EXPECT_EQ(g.keyAt(0), g.first);
    EXPECT_EQ(g.keyAt(1), g.first->next);
    EXPECT_EQ(g.keyAt(2), g.last);
    // Out-of-range indices, negative ones included, give null.
    EXPECT_EQ(g.keyAt(3), nullptr);
    EXPECT_EQ(g.keyAt(-1), nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g.indexOf(g.keyAt(i)), i);

    ColorGradient other;
    other.insertKey(grey(0.0f), 0.0f);
    // A key from another gradient, or null, has index -1.
    EXPECT_EQ(g.indexOf(other.first), -1);
    EXPECT_EQ(g.indexOf(nullptr), -1);
}

TEST(ColorGradient, RemoveKeyRelinksItsNeighbours) {
    struct Case {
        const char* name;
        int index;
        std::vector<float> left;
    };
    const Case cases[] = {
        {"first", 0, {0.5f, 1.0f}}, {"inner", 1, {0.0f, 1.0f}}, {"last", 2, {0.0f, 0.5f}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColorGradient g;
        for (float p : {0.0f, 0.5f, 1.0f}) g.insertKey(grey(p), p);
        g.removeKey(g.keyAt(c.index));
        EXPECT_EQ(positions(g), c.left);
        expectConsistent(g);
    }
    // Removing the only key leaves first null and count 0.
    ColorGradient single;
    single.insertKey(grey(0.0f), 0.0f);
    single.removeKey(single.first);
    EXPECT_EQ(single.first, nullptr);
    expectConsistent(single);
}

TEST(ColorGradient, MoveKeyKeepsPositionsAscendingAndStaysOnItsSideOfEqualOnes) {
    struct Move {
        int index;
        float position;
    };
    struct Case {
        const char* name;
        std::vector<Move> moves;
        // Each key starts grey at its position, so red records where it started and shows where it
        // ended up in the order.
        std::vector<float> reds;  // each key's start position
        std::vector<float> positions;
    };
    const Case cases[] = {
        {"past two keys to the right",
         {{1, 0.8f}},
         {0.0f, 0.5f, 0.75f, 0.25f, 1.0f},
         {0.0f, 0.5f, 0.75f, 0.8f, 1.0f}},
        {"past two keys to the left",
         {{3, 0.1f}},
         {0.0f, 0.75f, 0.25f, 0.5f, 1.0f},
         {0.0f, 0.1f, 0.25f, 0.5f, 1.0f}},
        {"onto its right neighbour, then onto its left ones: each stays on its side",
         {{1, 0.5f}, {3, 0.5f}},
         {0.0f, 0.25f, 0.5f, 0.75f, 1.0f},
         {0.0f, 0.5f, 0.5f, 0.5f, 1.0f}},
        {"an end key to the front",
         {{4, -1.0f}},
         {1.0f, 0.0f, 0.25f, 0.5f, 0.75f},
         {-1.0f, 0.0f, 0.25f, 0.5f, 0.75f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColorGradient g;
        for (float p : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) g.insertKey(grey(p), p);
        // Each move looks up its key by its current index, after the earlier moves.
        for (const Move& m : c.moves) g.moveKey(g.keyAt(m.index), m.position);
        std::vector<float> reds;
        for (const ColorGradientKey* k = g.first; k; k = k->next) reds.push_back(k->red);
        EXPECT_EQ(reds, c.reds);
        EXPECT_EQ(positions(g), c.positions);
        expectConsistent(g);
    }
}
