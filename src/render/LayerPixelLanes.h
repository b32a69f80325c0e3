#pragma once

// A layer's pixels as float channels, one pixel at a time or four at a time (lane i of
// a four-float vector from pixel i), for code that converts a layer straight into
// something else rather than through a float image (render/LayerConversion.h).
//
//   channelsOf / channelsOf4   float(channel) of each channel, exact (integer
//                              channels are below 2^24, float channels unchanged)
//   scaledRGBA                 channel · scale + 0: the float RGBA layerToFloatRGBA
//                              makes of the pixel, bit for bit (the zero bias turns a
//                              -0 product into +0)
//   rgbaOf4                    four pixels of a float RGBA image, as channels
//   keptOrZero                 a value where a condition holds, +0 elsewhere, as a
//                              select on the bits (no branch, so a loop of it stays
//                              vectorised; the four-lane form takes the lane masks a
//                              vector comparison gives)
// The vectors are GCC's vector extensions (SSE2 on x86-64); each lane does the float
// operation the one-pixel form does, so a lane holds the bits the one-pixel form
// gives. Pure functions on borrowed pixels, which may sit at any address; any thread.

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/hostapi/EffectWorld.h"

using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));
using UInt4 = std::uint32_t __attribute__((vector_size(16)));

// Red, green, blue and alpha of one pixel (T = float) or of four (T = Float4).
template <typename T>
struct Channels {
    T red, green, blue, alpha;
};
using LayerRGBA = Channels<float>;

inline Channels<float> channelsOf(const PF_Pixel8& p) {
    return {float(p.red), float(p.green), float(p.blue), float(p.alpha)};
}
inline Channels<float> channelsOf(const PF_Pixel16& p) {
    return {float(p.red), float(p.green), float(p.blue), float(p.alpha)};
}
inline Channels<float> channelsOf(const PF_PixelFloat& p) {
    return {p.red, p.green, p.blue, p.alpha};
}

namespace lanes {

template <typename V>
inline V load(const void* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline Float4 toFloat(UInt4 v) { return __builtin_convertvector(Int4(v), Float4); }

// Four vectors of four channels each (v[i] = pixel i) to four vectors of one
// channel each (lane i = pixel i), in the vectors' channel order.
inline void transpose(const Float4 v[4], Float4 out[4]) {
    const Float4 t0 = __builtin_shuffle(v[0], v[1], Int4{0, 4, 1, 5});
    const Float4 t1 = __builtin_shuffle(v[2], v[3], Int4{0, 4, 1, 5});
    const Float4 t2 = __builtin_shuffle(v[0], v[1], Int4{2, 6, 3, 7});
    const Float4 t3 = __builtin_shuffle(v[2], v[3], Int4{2, 6, 3, 7});
    out[0] = __builtin_shuffle(t0, t1, Int4{0, 1, 4, 5});
    out[1] = __builtin_shuffle(t0, t1, Int4{2, 3, 6, 7});
    out[2] = __builtin_shuffle(t2, t3, Int4{0, 1, 4, 5});
    out[3] = __builtin_shuffle(t2, t3, Int4{2, 3, 6, 7});
}

}  // namespace lanes

// Pixels p[0..3]. 8 bits: one 32-bit word a pixel, alpha in its low byte.
inline Channels<Float4> channelsOf4(const PF_Pixel8* p) {
    const UInt4 w = lanes::load<UInt4>(p);
    const UInt4 byte = UInt4{} + 0xFFu;
    return {lanes::toFloat((w >> 8) & byte), lanes::toFloat((w >> 16) & byte),
            lanes::toFloat(w >> 24), lanes::toFloat(w & byte)};
}

// 16 bits: two words a pixel, alpha and red, then green and blue.
inline Channels<Float4> channelsOf4(const PF_Pixel16* p) {
    const UInt4 lo = lanes::load<UInt4>(p), hi = lanes::load<UInt4>(p + 2);
    const UInt4 alphaRed = __builtin_shuffle(lo, hi, UInt4{0, 2, 4, 6});
    const UInt4 greenBlue = __builtin_shuffle(lo, hi, UInt4{1, 3, 5, 7});
    const UInt4 half = UInt4{} + 0xFFFFu;
    return {lanes::toFloat(alphaRed >> 16), lanes::toFloat(greenBlue & half),
            lanes::toFloat(greenBlue >> 16), lanes::toFloat(alphaRed & half)};
}

// Float: alpha, red, green, blue a pixel.
inline Channels<Float4> channelsOf4(const PF_PixelFloat* p) {
    const Float4 v[4] = {lanes::load<Float4>(p), lanes::load<Float4>(p + 1),
                         lanes::load<Float4>(p + 2), lanes::load<Float4>(p + 3)};
    Float4 c[4];
    lanes::transpose(v, c);
    return {c[1], c[2], c[3], c[0]};
}

// Pixels 0..3 of a float RGBA image row (red, green, blue, alpha a pixel).
inline Channels<Float4> rgbaOf4(const float* rgba) {
    const Float4 v[4] = {lanes::load<Float4>(rgba), lanes::load<Float4>(rgba + 4),
                         lanes::load<Float4>(rgba + 8), lanes::load<Float4>(rgba + 12)};
    Float4 c[4];
    lanes::transpose(v, c);
    return {c[0], c[1], c[2], c[3]};
}

template <typename T>
inline Channels<T> scaledRGBA(const Channels<T>& c, float scale) {
    constexpr float bias = 0.0f;
    return {scale * c.red + bias, scale * c.green + bias, scale * c.blue + bias,
            scale * c.alpha + bias};
}

template <typename Pixel>
inline LayerRGBA layerPixelRGBA(const Pixel& p, float scale) {
    return scaledRGBA(channelsOf(p), scale);
}

inline float keptOrZero(bool keep, float value) {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(value) & (0u - std::uint32_t(keep)));
}
inline Float4 keptOrZero(Int4 keep, Float4 value) { return Float4(Int4(value) & keep); }
