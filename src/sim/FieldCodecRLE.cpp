// Run-length codec of field-file payloads: i32 count blocks, positive for that
// many literal floats, negative for one float repeated.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/Exception.h"
#include "sim/FieldCodec.h"

static_assert(std::endian::native == std::endian::little,
              "field files are little-endian; this build writes host order");

namespace fmr {

namespace {

inline std::uint8_t* putCount(std::uint8_t* out, std::int32_t count) {
    std::memcpy(out, &count, 4);
    return out + 4;
}

inline std::uint8_t* putLiterals(std::uint8_t* out, const float* v, std::size_t begin,
                                 std::size_t end) {
    out = putCount(out, std::int32_t(end - begin));
    std::memcpy(out, v + begin, (end - begin) * 4);
    return out + (end - begin) * 4;
}

inline std::uint8_t* putRun(std::uint8_t* out, const float* v, std::size_t begin, std::size_t end) {
    out = putCount(out, -std::int32_t(end - begin));
    // The run keeps the bits of its first value (+0 and -0 compare equal).
    std::memcpy(out, v + begin, 4);
    return out + 4;
}

// First index from i on whose value differs from cur (as floats), or n.
inline std::size_t runEnd(const float* v, std::size_t i, std::size_t n, float cur) {
#if defined(__SSE2__)
    const __m128 c = _mm_set1_ps(cur);
    while (i + 4 <= n && _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(v + i), c)) == 0xF) i += 4;
#endif
    while (i < n && v[i] == cur) ++i;
    return i;
}

// Passes over values that each differ from their predecessor, starting at i
// (v[i - 1] is the value just looked at). Returns an index j <= n such that
// every value in [i, j) differs from the one before it; j may be i.
inline std::size_t literalEnd(const float* v, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    while (i + 4 <= n &&
           _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(v + i), _mm_loadu_ps(v + i - 1))) == 0)
        i += 4;
#endif
    return i;
}

}  // namespace

std::size_t encodeFloatRLE(const FloatGrid& grid, std::uint8_t* out) {
    const std::size_t n = grid.size();
    if (n == 0) return 0;
    if (n > std::size_t(INT32_MAX)) throw Exception("Grid too large to encode.", "");
    const float* v = grid.data;
    std::uint8_t* const start = out;

    std::size_t litStart = 0;  // first value not yet written
    std::size_t runStart = 0;  // first value of the current run of equal values
    float cur = v[0];
    std::size_t i = 1;
    while (i < n) {
        i = runEnd(v, i, n, cur);
        if (i == n) break;
        // A run inside the grid pays off from three values on.
        if (i - runStart >= 3) {
            if (runStart > litStart) out = putLiterals(out, v, litStart, runStart);
            out = putRun(out, v, runStart, i);
            litStart = i;
        }
        ++i;
        // Values that differ from their predecessors each start a run of one,
        // which writes nothing: skip them in blocks.
        i = literalEnd(v, i, n);
        runStart = i - 1;
        cur = v[i - 1];
    }

    // The last run [runStart, n) is coded as a run from two values on.
    if (litStart == n) return std::size_t(out - start);
    if (n - runStart <= 1) {
        runStart = n;
    } else if (runStart == litStart) {
        out = putRun(out, v, runStart, n);
        return std::size_t(out - start);
    }
    out = putLiterals(out, v, litStart, runStart);
    if (runStart < n) out = putRun(out, v, runStart, n);
    return std::size_t(out - start);
}

void decodeFloatRLE(const std::uint8_t* payload, std::size_t length, FloatGrid& grid) {
    const std::size_t n = grid.size();
    if (length % 4 != 0) throw Exception("Run-length payload is not a whole number of words.", "");
    float* v = grid.data;
    const std::uint8_t* in = payload;
    const std::uint8_t* const end = payload + length;
    std::size_t pos = 0;
    while (in != end) {
        std::int32_t count;
        std::memcpy(&count, in, 4);
        in += 4;
        if (count > 0) {
            const std::size_t k = std::size_t(count);
            if (k > n - pos) throw Exception("Run-length block runs past the grid.", "");
            if (k > std::size_t(end - in) / 4)
                throw Exception("Run-length block runs past the payload.", "");
            std::memcpy(v + pos, in, k * 4);
            in += k * 4;
            pos += k;
        } else if (count < 0) {
            if (count == INT32_MIN) throw Exception("Run-length block has an invalid count.", "");
            const std::size_t k = std::size_t(-count);
            if (k > n - pos) throw Exception("Run-length block runs past the grid.", "");
            if (in == end) throw Exception("Run-length block runs past the payload.", "");
            float value;
            std::memcpy(&value, in, 4);
            in += 4;
            std::fill_n(v + pos, k, value);
            pos += k;
        }
        // A zero count is an empty block.
    }
    if (pos != n) throw Exception("Run-length payload leaves grid cells unwritten.", "");
}

}  // namespace fmr
