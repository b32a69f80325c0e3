/*
 * Converts between the host's float RGBA images and a PF_EffectWorld buffer the world allocates
 * itself, in 8-bit, 16-bit or float ARGB. The pixel type is picked from depth_ at run time, and
 * the per-channel conversion from the channel type at compile time. Rows are addressed through
 * rowbytes, so no conversion here reads or writes the padding past a row's pixels. downsampled
 * makes a nearest-neighbour copy at the same depth.
 */
#include "World.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace fmrhost {

namespace {

template <typename T>
T toChannel(float v, float maxValue) {
    // Zero, negatives and NaN become 0; the +0.5 rounds to nearest, and anything at or above white
    // clamps. At 8 bits, 0.5 gives 128 (127.5 + 0.5) and 1.2 gives 255.
    if (!(v > 0.0f)) return T(0);  // NaN too
    float s = v * maxValue + 0.5f;
    if (s >= maxValue) return T(maxValue);
    return T(s);
}

// One host pixel of a depth from alpha, red, green and blue: integer channels
// rounded and clamped to the depth's white, float ones as they are.
template <typename Pixel>
void storePixel(Pixel& p, float a, float r, float g, float b) {
    using Channel = decltype(Pixel::alpha);
    if constexpr (std::is_same_v<Channel, float>) {
        p = Pixel{a, r, g, b};
    } else {
        // White at 16 bits is 32768, not 65535. Float channels skip all of this and keep values
        // outside 0..1.
        constexpr float white = std::is_same_v<Channel, uint8_t> ? 255.0f : 32768.0f;
        p.alpha = toChannel<Channel>(a, white);
        p.red = toChannel<Channel>(r, white);
        p.green = toChannel<Channel>(g, white);
        p.blue = toChannel<Channel>(b, white);
    }
}

// Every pixel of `image` (RGBA) into host pixels (ARGB) of one depth, row by row.
template <typename Pixel>
void fillAs(uint8_t* data, int32_t rowBytes, const RgbaImage& image) {
    for (int32_t y = 0; y < image.height; ++y) {
        Pixel* row = reinterpret_cast<Pixel*>(data + size_t(y) * size_t(rowBytes));
        const float* c = image.at(0, y);
        for (int32_t x = 0; x < image.width; ++x, c += 4)
            storePixel(row[x], c[3], c[0], c[1], c[2]);
    }
}

}  // namespace

World::World(int32_t width, int32_t height, int32_t depth) : World(width, height, depth, 0, 0) {}

World::World(int32_t width, int32_t height, int32_t depth, int32_t rowPadding, uint8_t fill)
    : depth_(depth) {
    if (!validDepth(depth)) throw std::invalid_argument("world depth must be 8, 16 or 32");
    if (width < 0 || height < 0 || rowPadding < 0)
        throw std::invalid_argument("negative world size");
    def_.world_flags = PF_WorldFlag_WRITEABLE | (depth == 16 ? PF_WorldFlag_DEEP : 0) |
                       (depth == 32 ? PF_WorldFlag_FLOAT : 0);
    // The pixel size comes from PF_WorldPixelBytes on the same flags the effect sees.
    const int32_t pixelBytes = PF_WorldPixelBytes(def_.world_flags);
    def_.width = width;
    def_.height = height;
    // Padding bytes keep the fill value, since the conversions never touch them.
    def_.rowbytes = width * pixelBytes + rowPadding;
    storage_.assign(size_t(def_.rowbytes) * size_t(height), fill);
    // A world with height 0, or width 0 and no padding, has no storage and hands the effect a null
    // data pointer.
    def_.data = storage_.empty() ? nullptr : storage_.data();
    def_.extent_hint = PF_LRect{0, 0, width, height};
    def_.pix_aspect_ratio = PF_RationalScale{1, 1};
}

std::unique_ptr<World> World::downsampled(PF_RationalScale x, PF_RationalScale y) const {
    if (x.den == 0 || y.den == 0 || x.num == 0 || y.num == 0)
        throw std::invalid_argument("downsample factor of 0");
    // Sizes truncate: width 101 at x = 1/2 gives 50 columns, and column c reads source column c *
    // 2.
    const int32_t w = int32_t(int64_t(def_.width) * x.num / int64_t(x.den));
    const int32_t h = int32_t(int64_t(def_.height) * y.num / int64_t(y.den));
    auto out = std::make_unique<World>(w, h, depth_);
    const size_t pixelBytes = size_t(PF_WorldPixelBytes(def_.world_flags));
    for (int32_t r = 0; r < h; ++r) {
        // The min keeps the source index inside the world when the ratio lands past its last row
        // or column.
        const int64_t sr = std::min<int64_t>(int64_t(r) * y.den / y.num, def_.height - 1);
        const uint8_t* src = storage_.data() + size_t(sr) * size_t(def_.rowbytes);
        uint8_t* dst = out->storage_.data() + size_t(r) * size_t(out->def_.rowbytes);
        for (int32_t c = 0; c < w; ++c) {
            const int64_t sc = std::min<int64_t>(int64_t(c) * x.den / x.num, def_.width - 1);
            std::memcpy(dst + size_t(c) * pixelBytes, src + size_t(sc) * pixelBytes, pixelBytes);
        }
    }
    return out;
}

void World::pixel(int32_t x, int32_t y, float argb[4]) const {
    // x and y must lie inside the world. At 16 bits, values over 32768 read back above 1.
    const uint8_t* row = storage_.data() + size_t(y) * size_t(def_.rowbytes);
    if (depth_ == 8) {
        const PF_Pixel8& p = reinterpret_cast<const PF_Pixel8*>(row)[x];
        argb[0] = p.alpha / 255.0f;
        argb[1] = p.red / 255.0f;
        argb[2] = p.green / 255.0f;
        argb[3] = p.blue / 255.0f;
    } else if (depth_ == 16) {
        const PF_Pixel16& p = reinterpret_cast<const PF_Pixel16*>(row)[x];
        argb[0] = p.alpha / 32768.0f;
        argb[1] = p.red / 32768.0f;
        argb[2] = p.green / 32768.0f;
        argb[3] = p.blue / 32768.0f;
    } else {
        const PF_PixelFloat& p = reinterpret_cast<const PF_PixelFloat*>(row)[x];
        argb[0] = p.alpha;
        argb[1] = p.red;
        argb[2] = p.green;
        argb[3] = p.blue;
    }
}

void World::setPixel(int32_t x, int32_t y, const float argb[4]) {
    uint8_t* row = storage_.data() + size_t(y) * size_t(def_.rowbytes);
    if (depth_ == 8)
        storePixel(reinterpret_cast<PF_Pixel8*>(row)[x], argb[0], argb[1], argb[2], argb[3]);
    else if (depth_ == 16)
        storePixel(reinterpret_cast<PF_Pixel16*>(row)[x], argb[0], argb[1], argb[2], argb[3]);
    else
        storePixel(reinterpret_cast<PF_PixelFloat*>(row)[x], argb[0], argb[1], argb[2], argb[3]);
}

void World::fill(const RgbaImage& image) {
    if (image.width != def_.width || image.height != def_.height)
        throw std::invalid_argument("image and world sizes differ");
    // With no rows or columns there is nothing to write, and storage_.data() may be null.
    if (image.width == 0 || image.height == 0) return;
    if (depth_ == 8)
        fillAs<PF_Pixel8>(storage_.data(), def_.rowbytes, image);
    else if (depth_ == 16)
        fillAs<PF_Pixel16>(storage_.data(), def_.rowbytes, image);
    else
        fillAs<PF_PixelFloat>(storage_.data(), def_.rowbytes, image);
}

RgbaImage World::toImage() const {
    RgbaImage image(def_.width, def_.height);
    for (int32_t y = 0; y < def_.height; ++y)
        for (int32_t x = 0; x < def_.width; ++x) {
            float argb[4];
            pixel(x, y, argb);
            float* c = image.at(x, y);
            // The world stores alpha first; the image keeps it last.
            c[0] = argb[1];
            c[1] = argb[2];
            c[2] = argb[3];
            c[3] = argb[0];
        }
    return image;
}

}  // namespace fmrhost
