#pragma once
// A float image, straight (not premultiplied) red, green, blue, alpha per pixel,
// rows packed. The common currency of layer sources, PNG files and host worlds.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fmrhost {

struct RgbaImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> pixels;  // width * height * 4

    RgbaImage() = default;
    RgbaImage(int32_t w, int32_t h)
        : width(w), height(h), pixels(size_t(w) * size_t(h) * 4, 0.0f) {}

    float* at(int32_t x, int32_t y) { return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
    const float* at(int32_t x, int32_t y) const {
        return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
    }
    bool empty() const { return width <= 0 || height <= 0; }
};

}  // namespace fmrhost
