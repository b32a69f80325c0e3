// Predictive codec of field-file payloads: every value is predicted from its
// already coded neighbours by the 3-D Lorenzo predictor (zeros outside the
// grid), the prediction and the value are mapped to ordered integers, and their
// difference is coded as a size class through an adaptive range coder followed by
// the remaining bits verbatim. The coder is lossless for every bit pattern.
//
// The neighbours are read straight from the grid (the encoder's input, the
// decoder's output), which at that point holds exactly the values a padded ring
// buffer would hold; the padding is +0.0f, written as literal zeros in the same
// positions of the prediction sum so that the float operations are the same.
#include <bit>
#include <cstring>

#include "runtime/Exception.h"
#include "sim/FieldCodec.h"

namespace fmr {

namespace {

constexpr std::uint32_t kSymbols = 65;      // 0..64, 32 = exact prediction
constexpr std::uint32_t kTotal = 1u << 16;  // cumulative frequency total
constexpr std::uint32_t kBottom = 1u << 16;

inline std::uint32_t floatBits(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

inline float bitsFloat(std::uint32_t b) {
    float x;
    std::memcpy(&x, &b, 4);
    return x;
}

// Orders floats by value as unsigned integers (-0 just below +0).
inline std::uint32_t orderedFromBits(std::uint32_t b) {
    std::uint32_t v = ~b;
    return (v >> 31) ? (v ^ 0x7FFFFFFFu) : v;
}

inline std::uint32_t bitsFromOrdered(std::uint32_t y) {
    std::uint32_t v = (y >> 31) ? (y ^ 0x7FFFFFFFu) : y;
    return ~v;
}

// Adaptive frequency model shared by both directions. C is the cumulative table
// used for coding; F accumulates frequencies between rescales.
struct FrequencyModel {
    std::uint32_t F[kSymbols];
    std::uint32_t C[kSymbols + 1];
    std::uint8_t bucket[128];  // decoder: first symbol whose range reaches bucket*512
    std::uint32_t incr = 0, more = 0, left = 0, interval = 12;
    bool firstRescale = true;
    bool withBuckets;

    explicit FrequencyModel(bool buckets) : withBuckets(buckets) {
        for (std::uint32_t i = 0; i < kSymbols; ++i) F[i] = i < 16 ? 1009 : 1008;
        rescale();
    }

    void rescale() {
        if (!firstRescale) interval = interval * 2 > 1024 ? 1024 : interval * 2;
        firstRescale = false;
        C[kSymbols] = kTotal;
        std::uint32_t sum = 0;
        for (int i = int(kSymbols) - 1; i >= 0; --i) {
            C[i] = C[i + 1] - F[i];
            F[i] = (F[i] >> 1) | 1u;
            sum += F[i];
        }
        const std::uint32_t missing = kTotal - sum;
        incr = missing / interval;
        more = missing % interval;
        left = interval - more;
        if (withBuckets) {
            std::uint32_t s = 0;
            for (std::uint32_t b = 0; b < 128; ++b) {
                while (C[s + 1] <= b * 512) ++s;
                bucket[b] = std::uint8_t(s);
            }
        }
    }

    inline void update(std::uint32_t s) {
        if (left == 0) {
            if (more == 0) {
                rescale();
            } else {
                incr += 1;
                left = more;
                more = 0;
            }
        }
        left -= 1;
        F[s] += incr;
    }

    // Symbol s with C[s] <= t < C[s+1]; t < kTotal.
    inline std::uint32_t find(std::uint32_t t) const {
        std::uint32_t s = bucket[t >> 9];
        while (C[s + 1] <= t) ++s;
        return s;
    }
};

class RangeEncoder {
public:
    RangeEncoder(std::uint8_t* out, std::size_t capacity)
        : out_(out), begin_(out), end_(out + capacity) {}

    // Bytes a value may still need: three operations of at most five bytes, plus
    // the four bytes of the final flush.
    bool roomForValue() const { return std::size_t(end_ - out_) >= 19; }

    inline void encodeSymbol(std::uint32_t c0, std::uint32_t c1) {
        const std::uint32_t q = range_ >> 16;
        low_ += q * c0;
        range_ = q * (c1 - c0);
        normalize();
    }

    inline void encodeBits(std::uint32_t v, std::uint32_t k) {
        range_ >>= k;
        low_ += range_ * v;
        normalize();
    }

    std::size_t finish() {
        if (end_ - out_ < 4) throw Exception("Predictive encoder output buffer too small.", "");
        for (int i = 0; i < 4; ++i) {
            *out_++ = std::uint8_t(low_ >> 24);
            low_ <<= 8;
        }
        return std::size_t(out_ - begin_);
    }

private:
    inline void normalize() {
        while (((low_ ^ (low_ + range_)) >> 24) == 0) {
            *out_++ = std::uint8_t(low_ >> 24);
            low_ <<= 8;
            range_ <<= 8;
        }
        if (range_ < kBottom) {
            *out_++ = std::uint8_t(low_ >> 24);
            *out_++ = std::uint8_t(low_ >> 16);
            low_ <<= 16;
            range_ = 0u - low_;
        }
    }

    std::uint8_t* out_;
    std::uint8_t* begin_;
    std::uint8_t* end_;
    std::uint32_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFFu;
};

class RangeDecoder {
public:
    RangeDecoder(const std::uint8_t* in, std::size_t length) : in_(in), end_(in + length) {
        if (length < 4) throw Exception("Predictive payload too short.", "");
        code_ = (std::uint32_t(in[0]) << 24) | (std::uint32_t(in[1]) << 16) |
                (std::uint32_t(in[2]) << 8) | std::uint32_t(in[3]);
        in_ += 4;
    }

    inline std::uint32_t decodeSymbol(FrequencyModel& model) {
        const std::uint32_t q = range_ >> 16;
        const std::uint32_t t = (code_ - low_) / q;
        if (t >= kTotal) throw Exception("Predictive payload is corrupt.", "");
        const std::uint32_t s = model.find(t);
        // The interval comes from the table as it was before this symbol's
        // update, which may rebuild it.
        const std::uint32_t c0 = model.C[s];
        const std::uint32_t c1 = model.C[s + 1];
        model.update(s);
        low_ += q * c0;
        range_ = q * (c1 - c0);
        normalize();
        return s;
    }

    inline std::uint32_t decodeBits(std::uint32_t k) {
        range_ >>= k;
        const std::uint32_t v = (code_ - low_) / range_;
        if (v >> k) throw Exception("Predictive payload is corrupt.", "");
        low_ += v * range_;
        normalize();
        return v;
    }

private:
    inline std::uint32_t next() {
        if (in_ == end_) throw Exception("Predictive payload ends early.", "");
        return *in_++;
    }

    inline void normalize() {
        while (((low_ ^ (low_ + range_)) >> 24) == 0) {
            code_ = (code_ << 8) | next();
            low_ <<= 8;
            range_ <<= 8;
        }
        if (range_ < kBottom) {
            code_ = (code_ << 8) | next();
            code_ = (code_ << 8) | next();
            low_ <<= 16;
            range_ = 0u - low_;
        }
    }

    const std::uint8_t* in_;
    const std::uint8_t* end_;
    std::uint32_t code_ = 0;
    std::uint32_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFFu;
};

// Lorenzo prediction, evaluated left to right in single precision:
// ((((((a + b) - c) + d) - e) + f) - g) with a = (x-1, y-1, z-1), b = (x-1, y, z),
// c = (x, y-1, z-1), d = (x, y-1, z), e = (x-1, y, z-1), f = (x, y, z-1),
// g = (x-1, y-1, z). Missing neighbours are +0.0f.
//
// Row pointers: cur = row (y, z), up = (y-1, z), back = (y, z-1), backUp = (y-1, z-1);
// a null pointer stands for a padding row. x = 0 has padding on its left.
// IEEE 754 leaves the payload of a NaN result open, and compilers may swap the
// operands of a float addition, which decides the payload on x86. Encoder and
// decoder (and builds with other compilers) must still agree bit for bit, so a
// NaN prediction is recomputed here with one fixed rule, that of x86 SSE for
// "left op right": the left operand if it is a NaN, else the right one, quieted;
// a NaN made from numbers (inf - inf) is the default NaN 0xFFC00000.
float nanRule(float left, float right, bool subtract) {
    if (left != left) return bitsFloat(floatBits(left) | 0x00400000u);
    if (right != right) return bitsFloat(floatBits(right) | 0x00400000u);
    const float r = subtract ? left - right : left + right;
    return r == r ? r : bitsFloat(0xFFC00000u);
}

[[gnu::noinline]] float predictNaN(float a, float b, float c, float d, float e, float f, float g) {
    float p = nanRule(a, b, false);
    p = nanRule(p, c, true);
    p = nanRule(p, d, false);
    p = nanRule(p, e, true);
    p = nanRule(p, f, false);
    return nanRule(p, g, true);
}

template <bool Up, bool Back>
inline float predictAt(const float* cur, const float* up, const float* back, const float* backUp,
                       std::size_t x) {
    const float zero = 0.0f;
    const float a = Up && Back && x > 0 ? backUp[x - 1] : zero;
    const float b = x > 0 ? cur[x - 1] : zero;
    const float c = Up && Back ? backUp[x] : zero;
    const float d = Up ? up[x] : zero;
    const float e = Back && x > 0 ? back[x - 1] : zero;
    const float f = Back ? back[x] : zero;
    const float g = Up && x > 0 ? up[x - 1] : zero;
    const float pred = ((((((a + b) - c) + d) - e) + f) - g);
    if (pred != pred) [[unlikely]]
        return predictNaN(a, b, c, d, e, f, g);
    return pred;
}

// The row coders work on local copies of the model and the coder: the bytes
// and floats they store could otherwise alias that state (char stores, and no
// strict aliasing in this build) and force it through memory on every value.
template <bool Up, bool Back>
void encodeRow(float const* cur, const float* up, const float* back, const float* backUp,
               std::size_t nx, FrequencyModel& sharedModel, RangeEncoder& sharedCoder) {
    FrequencyModel model = sharedModel;
    RangeEncoder coder = sharedCoder;
    for (std::size_t x = 0; x < nx; ++x) {
        if (!coder.roomForValue())
            throw Exception("Predictive encoder output buffer too small.", "");
        const float pred = predictAt<Up, Back>(cur, up, back, backUp, x);
        const std::uint32_t r = orderedFromBits(floatBits(cur[x]));
        const std::uint32_t p = orderedFromBits(floatBits(pred));
        if (r == p) {
            coder.encodeSymbol(model.C[32], model.C[33]);
            model.update(32);
            continue;
        }
        const bool above = r > p;
        const std::uint32_t d = above ? r - p : p - r;
        const std::uint32_t k = 31u - std::uint32_t(std::countl_zero(d));
        const std::uint32_t s = above ? 33 + k : 31 - k;
        coder.encodeSymbol(model.C[s], model.C[s + 1]);
        model.update(s);
        const std::uint32_t m = d - (1u << k);
        if (k > 16) {
            coder.encodeBits(m & 0xFFFFu, 16);
            coder.encodeBits(m >> 16, k - 16);
        } else if (k > 0) {
            coder.encodeBits(m, k);
        }
    }
    sharedModel = model;
    sharedCoder = coder;
}

template <bool Up, bool Back>
void decodeRow(float* cur, const float* up, const float* back, const float* backUp, std::size_t nx,
               FrequencyModel& sharedModel, RangeDecoder& sharedCoder) {
    FrequencyModel model = sharedModel;
    RangeDecoder coder = sharedCoder;
    for (std::size_t x = 0; x < nx; ++x) {
        const float pred = predictAt<Up, Back>(cur, up, back, backUp, x);
        const std::uint32_t p = orderedFromBits(floatBits(pred));
        const std::uint32_t s = coder.decodeSymbol(model);
        std::uint32_t r = p;
        if (s != 32) {
            const std::uint32_t k = s > 32 ? s - 33 : 31 - s;
            std::uint32_t m;
            if (k > 16) {
                m = coder.decodeBits(16);
                m |= coder.decodeBits(k - 16) << 16;
            } else {
                m = k > 0 ? coder.decodeBits(k) : 0;
            }
            r = s > 32 ? p + (1u << k) + m : p - (1u << k) - m;
        }
        cur[x] = bitsFloat(bitsFromOrdered(r));
    }
    sharedModel = model;
    sharedCoder = coder;
}

// Walks the grid in linear order, handing each row with its neighbour rows to
// the row coder specialised for which neighbour rows exist.
template <typename Grid, typename RowFn>
void forEachRow(Grid* data, std::size_t nx, std::size_t ny, std::size_t nz, RowFn&& rows) {
    // An empty grid has no rows to visit, however large its other dimensions.
    if (nx == 0 || ny == 0 || nz == 0) return;
    const std::size_t plane = nx * ny;
    for (std::size_t z = 0; z < nz; ++z) {
        for (std::size_t y = 0; y < ny; ++y) {
            Grid* cur = data + z * plane + y * nx;
            const float* up = y > 0 ? cur - nx : nullptr;
            const float* back = z > 0 ? cur - plane : nullptr;
            const float* backUp = (y > 0 && z > 0) ? cur - plane - nx : nullptr;
            rows(cur, up, back, backUp, y > 0, z > 0);
        }
    }
}

}  // namespace

std::size_t encodePredictiveFloat(const FloatGrid& grid, std::uint8_t* out, std::size_t capacity) {
    FrequencyModel model(false);
    RangeEncoder coder(out, capacity);
    const std::size_t nx = grid.nx;
    forEachRow(static_cast<const float*>(grid.data), nx, grid.ny, grid.nz,
               [&](const float* cur, const float* up, const float* back, const float* backUp,
                   bool hasUp, bool hasBack) {
                   if (hasUp && hasBack)
                       encodeRow<true, true>(cur, up, back, backUp, nx, model, coder);
                   else if (hasUp)
                       encodeRow<true, false>(cur, up, back, backUp, nx, model, coder);
                   else if (hasBack)
                       encodeRow<false, true>(cur, up, back, backUp, nx, model, coder);
                   else
                       encodeRow<false, false>(cur, up, back, backUp, nx, model, coder);
               });
    return coder.finish();
}

void decodePredictiveFloat(const std::uint8_t* payload, std::size_t length, FloatGrid& grid) {
    FrequencyModel model(true);
    RangeDecoder coder(payload, length);
    const std::size_t nx = grid.nx;
    forEachRow(grid.data, nx, grid.ny, grid.nz,
               [&](float* cur, const float* up, const float* back, const float* backUp, bool hasUp,
                   bool hasBack) {
                   if (hasUp && hasBack)
                       decodeRow<true, true>(cur, up, back, backUp, nx, model, coder);
                   else if (hasUp)
                       decodeRow<true, false>(cur, up, back, backUp, nx, model, coder);
                   else if (hasBack)
                       decodeRow<false, true>(cur, up, back, backUp, nx, model, coder);
                   else
                       decodeRow<false, false>(cur, up, back, backUp, nx, model, coder);
               });
}

}  // namespace fmr
