#pragma once

// The levels of the texture that the refracted-texture mode samples: level 0 is a
// borrowed view of the source image (no copy); level i is level i − 1 halved (sizes
// truncated), each pixel the mean of its 2 × 2 block.
//
// Level count: floor(log2(source width)) / 2, at least 2, but never a level below
// 1 × 1: a texture one pixel high (or wide) keeps level 0 alone.
//
// Storage: the level array is replaced only when the count changes; each level keeps
// its buffer while its size does, so a steady texture size allocates nothing. The
// levels above 0 are recomputed by every build; each level is one pass over its rows
// on the row team, pixel by pixel, so the bits do not depend on the thread
// count. The view of level 0 is valid while the source keeps its pixels.

#include <cstdint>
#include <vector>

#include "runtime/ImageBuffer.h"

class TexturePyramid {
public:
    static std::uint32_t levelCount(std::uint32_t width, std::uint32_t height) noexcept;

    // Rebuilds every level from `source` (not empty).
    void build(const ImageBuffer& source);

    std::uint32_t count() const noexcept { return std::uint32_t(levels_.size()); }
    const ImageBuffer& level(std::uint32_t i) const noexcept { return levels_[i]; }

private:
    std::vector<ImageBuffer> levels_;
};
