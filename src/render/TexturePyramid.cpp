/*
 * Builds a chain of four-channel float images, each level half the size of the one before it.
 * levelCount picks how many levels a size allows. build wraps the source as level 0 without
 * copying, then fills each further level from the one below with halve, in order, because each
 * level reads the previous one.
 */
#include "render/TexturePyramid.h"

#include <bit>
#include <cstddef>
#include "runtime/Parallel.h"

namespace {

// One level from the one below: the mean of each 2 × 2 block.
void halve(const ImageBuffer& below, ImageBuffer& level) {
    // Output row y reads rows 2y and 2y + 1 below, which exist because the level's height is the
    // lower height halved; an odd last row or column below is dropped.
    const std::int64_t rows = level.height;
    const std::uint32_t width = level.width;
    fmr::forEachRow(0, rows, std::size_t(width) * 4, [=, &below, &level](std::int64_t yy) {
        const std::uint32_t y = std::uint32_t(yy);
        const float* top = below.floatRow(2 * y);
        const float* bottom = below.floatRow(2 * y + 1);
        float* out = level.floatRow(y);
        for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t c = 0; c < 4; ++c) {
                const std::size_t left = 8 * x + c;
                // left is channel c of pixel 2x, and left + 4 is the same channel of pixel 2x + 1.
                out[4 * x + c] =
                    0.25f * (((top[left] + top[left + 4]) + bottom[left]) + bottom[left + 4]);
            }
        }
    });
}

}  // namespace

std::uint32_t TexturePyramid::levelCount(std::uint32_t width, std::uint32_t height) noexcept {
    if (width == 0 || height == 0) return 0;
    const std::uint32_t log2Width = std::uint32_t(std::bit_width(width)) - 1;
    // Example: 1024 × 768 gives floor(log2 1024) = 10, so 5 levels, the last 64 × 48; 1024 × 1
    // falls to one level.
    std::uint32_t count = log2Width / 2 < 2 ? 2 : log2Width / 2;
    // Level i is (width >> i) × (height >> i): stop before one of them reaches 0.
    while (count > 1 && ((width >> (count - 1)) == 0 || (height >> (count - 1)) == 0)) --count;
    return count;
}

void TexturePyramid::build(const ImageBuffer& source) {
    const std::uint32_t count = levelCount(source.width, source.height);
    if (levels_.size() != count) levels_ = std::vector<ImageBuffer>(count);
    if (count == 0) return;
    levels_[0] = ImageBuffer::wrap(const_cast<std::uint8_t*>(source.pixels.data), source.width,
                                   source.height, source.rowBytes);
    for (std::uint32_t i = 1; i < count; ++i) {
        // 16 bytes per pixel, four floats, which is the layout halve reads.
        levels_[i].resize(levels_[i - 1].width / 2, levels_[i - 1].height / 2, 16);
        halve(levels_[i - 1], levels_[i]);
    }
}
