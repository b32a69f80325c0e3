#pragma once
// A pixel buffer the host owns and hands to the effect as a PF_EffectWorld, in 8-bit,
// 16-bit (0 to 32768) or float ARGB.

#include <cstdint>
#include <memory>
#include <vector>

#include "RgbaImage.h"
#include "platform/hostapi/EffectWorld.h"

namespace fmrhost {

class World {
public:
    // depth: 8, 16 or 32 (float). Pixels start transparent black. Width or height 0
    // gives an empty world with no pixels.
    World(int32_t width, int32_t height, int32_t depth);
    // The same with `rowPadding` bytes after each row's pixels and every byte of the
    // storage set to `fill` (a canary that shows what the effect did not write).
    World(int32_t width, int32_t height, int32_t depth, int32_t rowPadding, uint8_t fill);
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    static bool validDepth(int32_t depth) { return depth == 8 || depth == 16 || depth == 32; }

    PF_EffectWorld* def() { return &def_; }
    const PF_EffectWorld* def() const { return &def_; }
    int32_t width() const { return def_.width; }
    int32_t height() const { return def_.height; }
    int32_t depth() const { return depth_; }

    // Whole-image conversion: 8 and 16 bits round to nearest and clamp; float copies.
    void fill(const RgbaImage& image);  // sizes must match
    RgbaImage toImage() const;

    // Scaled copy for a downsampled render: trunc(width · x) by trunc(height · y)
    // pixels, each the nearest source pixel (columns floor(c / x), rows floor(r / y)).
    std::unique_ptr<World> downsampled(PF_RationalScale x, PF_RationalScale y) const;
    const std::vector<uint8_t>& bytes() const { return storage_; }

    // One pixel as float (alpha, red, green, blue order of the world, scaled to 0..1).
    void pixel(int32_t x, int32_t y, float argb[4]) const;
    void setPixel(int32_t x, int32_t y, const float argb[4]);

private:
    int32_t depth_;
    std::vector<uint8_t> storage_;
    PF_EffectWorld def_{};
};

}  // namespace fmrhost
