/*
 * Tests the two float-grid codecs through fmr's encode and decode functions. The run-length format
 * is little-endian words: a positive count precedes that many literal values, and a negative count
 * precedes one value repeated that many times. The predictive format is a range-coded stream.
 * Helpers build grids from vectors, size output buffers from each codec's bound and shrink them to
 * the returned length. Run-length output is checked against hand-written examples and a
 * value-by-value reference, and predictive output against pinned streams and a hash. Both codecs
 * must round-trip every shape and pattern, and damaged input must raise fmr::Exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "runtime/Exception.h"
#include "sim/FieldCodec.h"
#include "support/SameBits.h"

using fmr::FloatGrid;
using fmrtest::bitsOf;
using fmrtest::fromBits;

namespace {

// Copies the raw bytes of values into a new grid, four bytes per float, so values must not hold
// more entries than nx*ny*nz. An empty vector copies nothing.
FloatGrid gridOf(const std::vector<float>& values, std::uint32_t nx, std::uint32_t ny = 1,
                 std::uint32_t nz = 1) {
    FloatGrid g(nx, ny, nz);
    if (!values.empty()) std::memcpy(g.data, values.data(), values.size() * 4);
    return g;
}

std::vector<std::uint8_t> encodeRLE(const FloatGrid& g) {
    // Allocates the codec's worst-case size for the cell count, then shrinks to the byte count
    // encodeFloatRLE returns.
    std::vector<std::uint8_t> out(fmr::runLengthEncodedBound(g.size()));
    out.resize(fmr::encodeFloatRLE(g, out.data()));
    return out;
}

std::vector<std::uint8_t> encodePredictive(const FloatGrid& g) {
    std::vector<std::uint8_t> out(fmr::predictiveEncodedBound(g.size()));
    // This encoder is given the buffer's capacity and throws fmr::Exception when the stream would
    // not fit (see EncoderRefusesATooSmallBuffer).
    out.resize(fmr::encodePredictiveFloat(g, out.data(), out.size()));
    return out;
}

// Little-endian i32/f32 words, the way the payload stores them.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> ws) {
    // Writes each word low byte first, so words({1}) is 01 00 00 00.
    std::vector<std::uint8_t> out;
    for (std::uint32_t w : ws)
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(w >> (8 * i)));
    return out;
}

// Converts a signed block count to its 32-bit two's-complement word, so count(-4) is 0xFFFFFFFC,
// the form a run header takes in the payload.
std::uint32_t count(std::int32_t c) { return std::uint32_t(c); }

// Values that stress the float map and the run rules.
std::vector<float> specialValues() {
    // Signed zeros, infinities, NaNs of both signs, denormals and the float extremes. The trailing
    // zeros of both signs give stretches whose members differ in bits but compare equal as floats.
    const float inf = std::numeric_limits<float>::infinity();
    return {0.0f,
            -0.0f,
            1.0f,
            -1.0f,
            inf,
            -inf,
            fromBits(0x7FC00000),
            fromBits(0xFFC00000),
            fromBits(0x7F800001),
            fromBits(0xFFBFFFFF),
            fromBits(0x00000001),
            fromBits(0x80000001),
            std::numeric_limits<float>::max(),
            std::numeric_limits<float>::lowest(),
            std::numeric_limits<float>::min(),
            0.0f,
            0.0f,
            -0.0f,
            0.0f};
}

// ---- Run-length ---------------------------------------------------------------

struct RleExample {
    const char* name;
    std::vector<float> values;
    std::vector<std::uint8_t> bytes;
};

TEST(RunLengthCodec, EncodesTheDocumentedExamples) {
    // The examples fix the block rules. Three or more equal values form a run. A pair forms a run
    // only when it ends the grid. A lone value or an inner pair joins the surrounding literal
    // block. Trace {1,2,3,3}: 1 and 2 become count(2) with two words, then the final pair becomes
    // count(-2) with one word.
    const std::vector<RleExample> examples = {
        {"literal, run, literal",
         {1, 2, 2, 2, 2, 3},
         words({count(1), bitsOf(1), count(-4), bitsOf(2), count(1), bitsOf(3)})},
        {"final pair is a run", {5, 5}, words({count(-2), bitsOf(5)})},
        {"inner pair stays literal", {7, 7, 8}, words({count(3), bitsOf(7), bitsOf(7), bitsOf(8)})},
        {"single value", {4}, words({count(1), bitsOf(4)})},
        {"all equal", {9, 9, 9, 9, 9}, words({count(-5), bitsOf(9)})},
        {"literal then final pair",
         {1, 2, 3, 3},
         words({count(2), bitsOf(1), bitsOf(2), count(-2), bitsOf(3)})},
        {"empty", {}, {}},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.name);
        // Using the value count as nx makes each example a single row.
        FloatGrid g = gridOf(ex.values, std::uint32_t(ex.values.size()));
        EXPECT_EQ(encodeRLE(g), ex.bytes);
        // Decodes the expected bytes rather than the encoder's output, so the decoder is checked
        // against the format on its own.
        FloatGrid back(std::uint32_t(ex.values.size()), 1, 1);
        fmr::decodeFloatRLE(ex.bytes.data(), ex.bytes.size(), back);
        for (std::size_t i = 0; i < ex.values.size(); ++i) EXPECT_EQ(back[i], ex.values[i]);
    }
}

TEST(RunLengthCodec, SignedZerosJoinRunsButNaNsStayLiteral) {
    // The two NaNs differ in bits. NaN never compares equal, even to itself, so the repeated nan1
    // still stays literal. Meanwhile +0.0 and -0.0 compare equal and form a three-value run.
    const float nan1 = fromBits(0x7FC01234), nan2 = fromBits(0xFFC00001);
    FloatGrid g = gridOf({0.0f, -0.0f, 0.0f, nan1, nan1, nan2}, 6);
    const auto bytes = encodeRLE(g);
    // The run stores only the bits of its first value, +0.0, so the -0.0 in the middle is not
    // kept.
    EXPECT_EQ(bytes, words({count(-3), 0u, count(3), 0x7FC01234u, 0x7FC01234u, 0xFFC00001u}));
    FloatGrid back(6, 1, 1);
    fmr::decodeFloatRLE(bytes.data(), bytes.size(), back);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bitsOf(back[i]), 0u) << i;  // three +0.0
    EXPECT_EQ(bitsOf(back[3]), 0x7FC01234u);
    EXPECT_EQ(bitsOf(back[5]), 0xFFC00001u);
}

// Equal as floats, and bit-exact except for zeros inside a run.
void expectRunLengthEqual(const FloatGrid& a, const FloatGrid& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Zeros inside a run come back with the sign of the run's first value, so any two zeros
        // are accepted. Every other value, NaNs included, must match bit for bit, because NaNs and
        // unequal values stay literal.
        if (a[i] == 0.0f && b[i] == 0.0f) continue;
        ASSERT_EQ(bitsOf(a[i]), bitsOf(b[i])) << "at " << i;
    }
}

// Builds n values of the kind chosen by 0 to 6. Kinds 1, 2, 4 and 6 draw from rng, so the order of
// calls with a fixed seed fixes the data. Random bits in kind 1 include NaNs and infinities.
std::vector<float> testPattern(int kind, std::size_t n, std::mt19937& rng) {
    std::vector<float> v(n);
    const auto specials = specialValues();
    for (std::size_t i = 0; i < n; ++i) {
        switch (kind) {
            case 0:
                v[i] = 0.0f;
                break;
            case 1:
                v[i] = fromBits(rng());
                break;  // random bits
            case 2:
                v[i] = (rng() % 8 == 0) ? float(rng() % 3) : 0.0f;
                break;  // sparse
            case 3:
                v[i] = float((i / 5) % 3);
                break;  // runs of 5
            case 4:
                v[i] = specials[rng() % specials.size()];
                break;  // specials
            case 5:
                v[i] = float(std::sin(0.01 * double(i))) * 300.0f;
                break;  // smooth
            default:
                // Odd indices are 1.0, and even ones are 1.0 or 2.0 at random, so runs of 1.0 are
                // broken by single 2.0 values.
                v[i] = (i % 2) ? 1.0f : 1.0f + float(rng() % 2);
                break;  // short runs
        }
    }
    return v;
}

TEST(RunLengthCodec, RoundTripsEveryPatternAndSize) {
    // The sizes cover empty, every length up to five, and sizes that are not multiples of kind 3's
    // stretch of five.
    std::mt19937 rng(42);
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 31u, 1000u, 4099u}) {
        for (int kind = 0; kind < 7; ++kind) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " kind=" << kind);
            FloatGrid g = gridOf(testPattern(kind, n, rng), std::uint32_t(n));
            const auto bytes = encodeRLE(g);
            // The worst case is one literal block: a count word plus four bytes per value.
            EXPECT_LE(bytes.size(), 4 * n + 4);
            FloatGrid back(std::uint32_t(n), 1, 1);
            // Prefilling exposes any cell the decoder does not write, since expectRunLengthEqual
            // would then see 12345 instead of the input.
            back.fill(12345.0f);
            fmr::decodeFloatRLE(bytes.data(), bytes.size(), back);
            expectRunLengthEqual(g, back);
        }
    }
}

// The block rules written out value by value, without any skipping.
std::vector<std::uint8_t> referenceRLE(const std::vector<float>& v) {
    std::vector<std::uint8_t> out;
    auto put = [&](std::uint32_t w) {
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(w >> (8 * i)));
    };
    auto literal = [&](std::size_t a, std::size_t b) {
        put(std::uint32_t(std::int32_t(b - a)));
        for (std::size_t i = a; i < b; ++i) put(bitsOf(v[i]));
    };
    auto run = [&](std::size_t a, std::size_t b) {
        // A run stores its length negated and the bits of its first value, which is why a run of
        // mixed-sign zeros takes the first zero's sign.
        put(std::uint32_t(-std::int32_t(b - a)));
        put(bitsOf(v[a]));
    };
    const std::size_t n = v.size();
    if (n == 0) return out;
    // litStart marks the first value not yet emitted, and runStart the first value of the current
    // stretch of equal values. When a stretch of three or more ends, any pending literal before it
    // is written, then the run, and litStart moves past it.
    std::size_t litStart = 0, runStart = 0;
    float cur = v[0];
    for (std::size_t i = 1; i < n; ++i) {
        if (v[i] != cur) {
            // With {1,2,2,2,2,3}, at i=5 the stretch from index 1 to 4 has length 4, so
            // literal(0,1) and run(1,5) are written and litStart becomes 5.
            if (i - runStart >= 3) {
                if (runStart > litStart) literal(litStart, runStart);
                run(runStart, i);
                litStart = i;
            }
            runStart = i;
            cur = v[i];
        }
    }
    if (litStart == n) return out;
    // A final stretch of one value joins the pending literal (runStart moves to n). A final
    // stretch of two or more becomes a run, written alone if nothing is pending, else after the
    // literal. For {1,2,3,3}, runStart=2 and litStart=0, giving literal(0,2) then run(2,4).
    if (n - runStart <= 1)
        runStart = n;
    else if (runStart == litStart) {
        run(runStart, n);
        return out;
    }
    literal(litStart, runStart);
    if (runStart < n) run(runStart, n);
    return out;
}

TEST(RunLengthCodec, MatchesTheBlockRulesValueByValue) {
    std::mt19937 rng(99);
    const auto specials = specialValues();
    // Runs 400 random sequences of length 0 to 199, each of which must equal the reference byte
    // for byte.
    for (int trial = 0; trial < 400; ++trial) {
        // Random mixes of short and long runs, literals, zeros of both signs, NaNs.
        const std::size_t n = rng() % 200;
        std::vector<float> v;
        while (v.size() < n) {
            const float value =
                (rng() % 3 == 0) ? specials[rng() % specials.size()] : float(rng() % 4);
            // One value in four repeats 1 to 12 times, so stretches land on both sides of the
            // three-value run threshold and the final-pair rule.
            const std::size_t repeat = (rng() % 4 == 0) ? 1 + rng() % 12 : 1;
            for (std::size_t k = 0; k < repeat && v.size() < n; ++k) v.push_back(value);
        }
        FloatGrid g = gridOf(v, std::uint32_t(n));
        ASSERT_EQ(encodeRLE(g), referenceRLE(v)) << "trial " << trial;
    }
}

TEST(RunLengthCodec, RejectsDamagedPayloads) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        const char* error;  // the check that must refuse it, before any write past the grid
    };
    const char* const pastGrid = "Run-length block runs past the grid.";
    const char* const pastPayload = "Run-length block runs past the payload.";
    const char* const unwritten = "Run-length payload leaves grid cells unwritten.";
    // Every case decodes into a four-cell grid, so counts above 4 overrun it and counts covering
    // fewer leave cells unwritten. The count 0x80000000 is INT32_MIN, whose negation does not fit
    // in int32, so it has its own refusal.
    const std::vector<Case> cases = {
        {"not whole words",
         {1, 0, 0, 0, 0, 0, 0x80, 0x3F, 7},
         "Run-length payload is not a whole number of words."},
        {"literal past the grid", words({count(5), 0, 0, 0, 0, 0}), pastGrid},
        {"literal past the payload", words({count(4), 0, 0}), pastPayload},
        {"run past the grid", words({count(-5), 0}), pastGrid},
        {"run past the grid after literals", words({count(2), 0, 0, count(-3), 0}), pastGrid},
        {"run past the grid, more blocks after it", words({count(-5), 0, count(-1), 0}), pastGrid},
        {"run without its value", words({count(-2)}), pastPayload},
        {"INT32_MIN count", words({0x80000000u, 0}), "Run-length block has an invalid count."},
        {"cells left unwritten", words({count(-3), 0}), unwritten},
        {"only empty blocks", words({0, 0}), unwritten},
        {"empty payload", {}, unwritten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FloatGrid g(4, 1, 1);
        try {
            fmr::decodeFloatRLE(c.payload.data(), c.payload.size(), g);
            // Reached only if the decoder returned, which counts as a failure for every case here.
            ADD_FAILURE() << "accepted";
        } catch (const fmr::Exception& e) {
            EXPECT_STREQ(e.message, c.error);
        }
    }
    // Empty blocks are skipped.
    FloatGrid g(4, 1, 1);
    // The zero-count blocks before and after the run are passed over, and the run of 4 fills cells
    // 0 to 3.
    const auto ok = words({0, count(-4), bitsOf(2.5f), 0});
    fmr::decodeFloatRLE(ok.data(), ok.size(), g);
    EXPECT_EQ(g[3], 2.5f);
}

// ---- Predictive ---------------------------------------------------------------

void expectBitExact(const FloatGrid& a, const FloatGrid& b) {
    ASSERT_EQ(a.size(), b.size());
    // The predictive codec must reproduce every bit, signed zeros and NaN payloads included,
    // unlike the run-length check above.
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bitsOf(a[i]), bitsOf(b[i])) << "at " << i;
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
    // Computes a 64-bit FNV-1a hash, so a long expected stream can be pinned by its size and hash
    // instead of a byte table.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// Expected streams below come from a separate, literal implementation of the
// coder (padded ring buffer and all), so they pin the byte format.
TEST(PredictiveCodec, MatchesReferenceStreams) {
    // An empty grid still encodes to four bytes, the same four the decoder accepts in
    // EmptyGridWithLargeOtherDimensionsCostsNothing.
    EXPECT_EQ(encodePredictive(FloatGrid()), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(encodePredictive(gridOf({1.0f}, 1)),
              (std::vector<std::uint8_t>{0xF4, 0x2F, 0x0F, 0xAF, 0x44, 0x00, 0x00, 0x00}));

    const std::vector<std::uint32_t> bits = {
        0x00134F06, 0x00062E3F, 0x00000000, 0x3F079C7A, 0x00000000, 0x3F0C902E, 0xF12DBBE8,
        0x00000000, 0x710403B8, 0x00000000, 0x80000000, 0x3F1C63A4, 0x3F1EAAC7, 0x3F210C40,
        0x3F23BB77, 0x00000000, 0x00000000, 0x006876D4, 0x3F2DE074, 0x3F307AEE, 0x00000000,
        0x3F35CAFF, 0x3F385173, 0x3F3B059E, 0x712B06D0, 0x001FCC71, 0x3F42A971, 0x80000000,
        0x3F47B162, 0x3F4A5B84, 0x80000000, 0x3F4F2A19, 0x70CFB77F, 0x00000000, 0xF13A1CDA,
        0x3F59BC47, 0x3F5C5A2D, 0x0058FF70, 0x003F930A, 0x3F63D14D};
    std::vector<float> values;
    for (auto b : bits) values.push_back(fromBits(b));
    const std::vector<std::uint8_t> expected = {
        0xD1, 0xF6, 0x08, 0xA2, 0x90, 0x80, 0xA9, 0x4A, 0x75, 0xDE, 0x14, 0x0F, 0xB4, 0x5A, 0x66,
        0x97, 0xDD, 0x2A, 0x74, 0xC1, 0xE5, 0xEA, 0x12, 0x59, 0x06, 0x02, 0xC4, 0x43, 0xC7, 0x19,
        0x18, 0x41, 0xB8, 0x6D, 0xAC, 0x5D, 0x91, 0x6F, 0xB6, 0xC0, 0x02, 0xB8, 0xDB, 0xD9, 0x2A,
        0x8A, 0xBD, 0xDF, 0x57, 0x2C, 0x3E, 0xFC, 0xC0, 0x59, 0x40, 0x9A, 0x53, 0x80, 0x72, 0x4D,
        0x84, 0xB4, 0xD3, 0xF4, 0x8F, 0xD0, 0x53, 0x79, 0xC1, 0xBC, 0x6F, 0x2E, 0x59, 0x4B, 0x98,
        0x0E, 0xD5, 0xE2, 0xE5, 0xC9, 0x39, 0xD2, 0xF0, 0xCD, 0x6B, 0xEE, 0x29, 0x0E, 0xAD, 0xA4,
        0xAD, 0x0A, 0x12, 0xE4, 0x4A, 0xDD, 0xC2, 0xCA, 0x61, 0xF4, 0x4C, 0x65, 0x24, 0x38, 0x9B,
        0xF8, 0x3A, 0x03, 0x5F, 0x4D, 0x2B, 0xE6, 0x8E, 0x0D, 0xDD, 0xA7, 0x32, 0xF0, 0xC8, 0xE8,
        0x61, 0x33, 0xE0, 0xCD, 0xE0, 0x07, 0x8C, 0xAF, 0xE2, 0xCF, 0x65, 0x80, 0xDC, 0x03, 0xF6,
        0x31, 0x87, 0x9E, 0x48, 0xF8, 0x05, 0x7B, 0x19, 0x8D, 0x69, 0xDA, 0x0B, 0xAD, 0x9B, 0x76,
        0x33, 0x63, 0x2A, 0xAB, 0xCD, 0x96, 0x42, 0x19, 0x88, 0x4E, 0x00, 0x00};
    // The 40 values fill a 5x4x2 grid, so prediction crosses row and plane edges.
    FloatGrid g = gridOf(values, 5, 4, 2);
    EXPECT_EQ(encodePredictive(g), expected);

    // A longer 3-D stream that goes through many model rescales.
    std::vector<float> longValues;
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 64; ++x) {
                // i is the linear index with x fastest, the order gridOf copies the vector in.
                // Every seventh value becomes -0.0, and the remaining multiples of 13 alternate by
                // parity between a value near the float maximum and a denormal.
                const int i = (z * 8 + y) * 64 + x;
                float v = float(x * x + 3 * y + z) * 0.125f;
                if (i % 7 == 0)
                    v = -0.0f;
                else if (i % 13 == 0)
                    v = (i % 2) ? 3.0e38f : -2.5e-40f;
                longValues.push_back(v);
            }
    const auto longStream = encodePredictive(gridOf(longValues, 64, 8, 3));
    EXPECT_EQ(longStream.size(), 4403u);
    EXPECT_EQ(fnv1a(longStream), 0x7510402160c43810ull);
}

TEST(PredictiveCodec, RoundTripsBitExactForEveryShapeAndPattern) {
    std::mt19937 rng(7);
    // The shapes include empty grids with nonzero other dimensions, single rows, single columns
    // and single pillars along each axis, and odd sizes.
    const std::uint32_t shapes[][3] = {{0, 0, 0},   {0, 5, 1},  {1, 1, 1}, {2, 1, 1},
                                       {1, 9, 1},   {9, 1, 1},  {3, 3, 3}, {17, 5, 2},
                                       {64, 33, 1}, {1, 1, 40}, {31, 7, 6}};
    for (const auto& s : shapes) {
        const std::size_t n = std::size_t(s[0]) * s[1] * s[2];
        for (int kind = 0; kind < 7; ++kind) {
            SCOPED_TRACE(testing::Message()
                         << s[0] << "x" << s[1] << "x" << s[2] << " kind=" << kind);
            FloatGrid g = gridOf(testPattern(kind, n, rng), s[0], s[1], s[2]);
            const auto bytes = encodePredictive(g);
            ASSERT_LE(bytes.size(), fmr::predictiveEncodedBound(n));
            FloatGrid back(s[0], s[1], s[2]);
            // A prefill of -7.0 makes any unwritten cell fail the bit-exact check.
            back.fill(-7.0f);
            fmr::decodePredictiveFloat(bytes.data(), bytes.size(), back);
            expectBitExact(g, back);
        }
    }
}

TEST(PredictiveCodec, SmoothAndConstantFieldsCompress) {
    FloatGrid zeros(256, 256, 1);
    EXPECT_LT(encodePredictive(zeros).size(), 200u);  // symbol 32 only, ever cheaper

    FloatGrid smooth(256, 256, 1);
    for (std::uint32_t y = 0; y < 256; ++y)
        for (std::uint32_t x = 0; x < 256; ++x)
            smooth(x, y) = 300.0f + 20.0f * std::sin(0.02f * float(x)) * std::cos(0.03f * float(y));
    // The smooth field must fit in under two thirds of its raw size: 256*256*4*2/3 = 174762 bytes.
    EXPECT_LT(encodePredictive(smooth).size(), smooth.size() * 4 * 2 / 3);
}

// Prediction from a NaN plane makes every value of the next plane the largest
// size class with 31 verbatim bits, which drives the model and the range coder's
// interval to their extremes.
TEST(PredictiveCodec, SurvivesExtremeSymbolStatistics) {
    const std::uint32_t nx = 64, ny = 64;
    FloatGrid g(nx, ny, 3);
    for (std::size_t i = 0; i < nx * ny; ++i) g[i] = fromBits(0xFFC00000);  // negative NaN
    for (std::size_t i = nx * ny; i < 3 * nx * ny; ++i) g[i] = 1.0f + float(i % 3);
    const auto bytes = encodePredictive(g);
    FloatGrid back(nx, ny, 3);
    fmr::decodePredictiveFloat(bytes.data(), bytes.size(), back);
    expectBitExact(g, back);
}

TEST(PredictiveCodec, EmptyGridWithLargeOtherDimensionsCostsNothing) {
    FloatGrid g;
    // nx is zero, so the grid has no cells whatever ny and nz are. The decoder must accept the
    // four-byte stream, and the encoder must write exactly four bytes into an eight-byte buffer.
    g.nx = 0;
    g.ny = 3;
    g.nz = 150000000;  // no storage: zero elements
    const std::uint8_t flush[4] = {0, 0, 0, 0};
    fmr::decodePredictiveFloat(flush, 4, g);
    std::uint8_t out[8];
    EXPECT_EQ(fmr::encodePredictiveFloat(g, out, sizeof out), 4u);
}

TEST(PredictiveCodec, EncoderRefusesATooSmallBuffer) {
    std::mt19937 rng(3);
    FloatGrid g = gridOf(testPattern(1, 100, rng), 100);
    // 4n+4 bytes cannot hold the predictive stream for 100 random-bit values, so the encoder must
    // throw.
    std::vector<std::uint8_t> out(4 * 100 + 4);
    EXPECT_THROW(fmr::encodePredictiveFloat(g, out.data(), out.size()), fmr::Exception);
    // Even an empty grid needs four bytes, so a three-byte buffer must be refused.
    std::vector<std::uint8_t> tiny(3);
    EXPECT_THROW(fmr::encodePredictiveFloat(FloatGrid(), tiny.data(), tiny.size()), fmr::Exception);
}

TEST(PredictiveCodec, DamagedStreamsThrowOrDecodeInsideTheGrid) {
    std::mt19937 rng(11);
    FloatGrid g = gridOf(testPattern(5, 600, rng), 30, 20);
    const auto bytes = encodePredictive(g);

    // The decoder consumes exactly the encoder's bytes, so every cut throws.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        FloatGrid back(30, 20, 1);
        EXPECT_THROW(fmr::decodePredictiveFloat(bytes.data(), cut, back), fmr::Exception) << cut;
    }
    // Flipped bytes and random garbage either throw or decode to some values.
    for (int trial = 0; trial < 300; ++trial) {
        // The first 150 trials flip one random bit of the valid stream, and the rest replace every
        // byte. A trial passes if decoding either returns or throws fmr::Exception. Any other
        // exception escapes the catch and fails the test.
        auto damaged = bytes;
        if (trial < 150) {
            damaged[rng() % damaged.size()] ^= std::uint8_t(1u << (rng() % 8));
        } else {
            for (auto& b : damaged) b = std::uint8_t(rng());
        }
        FloatGrid back(30, 20, 1);
        try {
            fmr::decodePredictiveFloat(damaged.data(), damaged.size(), back);
        } catch (const fmr::Exception&) {
        }
    }
}

}  // namespace
