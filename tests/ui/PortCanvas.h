#pragma once
// A panel port over a pixel array of the test's own, filled with one colour.

#include <cstdint>
#include <vector>

#include "platform/hostapi/QuickDrawPort.h"

struct PortCanvas {
    PortCanvas(int width, int height, std::uint32_t fill = 0xFFFFFFFFu)
        : pixels(static_cast<std::size_t>(width) * height, fill) {
        port.magic = FMR_QD_PORT_MAGIC;
        port.width = width;
        port.height = height;
        port.rowBytes = 4 * width;
        port.pixels = reinterpret_cast<A_u_char*>(pixels.data());
    }
    std::uint32_t at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * port.width + x];
    }
    int count(std::uint32_t word) const {
        int n = 0;
        for (std::uint32_t p : pixels) n += p == word;
        return n;
    }
    // Pixels of the given colour inside [x0, x1) x [y0, y1).
    int count(std::uint32_t word, int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += at(x, y) == word;
        return n;
    }

    std::vector<std::uint32_t> pixels;
    FMR_QDPort port{};
};
