#pragma once

// The image record of the host side: a row-major pixel array with rows rowBytes
// apart, plus a second array that the resampler keeps its summed-area table in
// (double sums, empty until first needed; its size counts the sums it holds,
// pixels × channels, not bytes).
//
// Float images hold one f32 per pixel (one-channel fields) or red, green, blue,
// alpha as four f32 (RGBA). Host worlds are used through borrowed views (`wrap`),
// which never free the host's memory.
//
// Ownership follows ByteBuffer: the record frees what it owns in `release` and in
// its destructor, never a borrowed array. It is movable, not copyable (an image is
// large; copies are made on purpose with `resampleField4`).
//
// Threads: a record is used by one thread at a time; the parallel bodies that fill
// it split its rows between threads and never resize it while they run.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "runtime/ByteBuffer.h"

struct ImageBuffer {
    std::uint32_t rowBytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ByteBuffer pixels;
    ByteBuffer summedArea;

    ImageBuffer() noexcept = default;
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;
    ImageBuffer(ImageBuffer&& other) noexcept
        : rowBytes(std::exchange(other.rowBytes, 0)),
          width(std::exchange(other.width, 0)),
          height(std::exchange(other.height, 0)),
          pixels(std::move(other.pixels)),
          summedArea(std::move(other.summedArea)) {}
    ImageBuffer& operator=(ImageBuffer&& other) noexcept {
        if (this != &other) {
            release();
            rowBytes = std::exchange(other.rowBytes, 0);
            width = std::exchange(other.width, 0);
            height = std::exchange(other.height, 0);
            pixels = std::move(other.pixels);
            summedArea = std::move(other.summedArea);
        }
        return *this;
    }
    ~ImageBuffer() = default;

    // A borrowed view of a host buffer: size = rowBytes × height, no summed area.
    static ImageBuffer wrap(void* data, std::uint32_t width, std::uint32_t height,
                            std::uint32_t rowBytes) noexcept {
        ImageBuffer image;
        image.width = width;
        image.height = height;
        image.rowBytes = rowBytes;
        image.pixels = ByteBuffer::borrow(static_cast<std::uint8_t*>(data),
                                          static_cast<std::size_t>(rowBytes) * height);
        return image;
    }

    // Frees the summed-area table and then the pixels, each unless borrowed; the
    // record keeps its size fields (a caller resizes before reuse).
    void release() noexcept {
        summedArea.release();
        pixels.release();
    }

    // Makes the record an owned image of width × height pixels of `bytesPerPixel`
    // bytes with tightly packed rows. The pixel array is reallocated only when its
    // byte size changes or it is borrowed, so a steady size allocates nothing; the
    // contents are unspecified after a reallocation (zeroed) and kept otherwise.
    void resize(std::uint32_t newWidth, std::uint32_t newHeight, std::uint32_t bytesPerPixel) {
        const std::size_t newRowBytes = static_cast<std::size_t>(newWidth) * bytesPerPixel;
        const std::size_t bytes = newRowBytes * newHeight;
        if (bytes != pixels.size || pixels.borrowed) {
            pixels.release();
            pixels = ByteBuffer(bytes);
        }
        width = newWidth;
        height = newHeight;
        rowBytes = static_cast<std::uint32_t>(newRowBytes);
    }

    bool empty() const noexcept { return width == 0 || height == 0 || pixels.data == nullptr; }

    float* floatRow(std::uint32_t y) noexcept {
        return reinterpret_cast<float*>(pixels.data + static_cast<std::size_t>(y) * rowBytes);
    }
    const float* floatRow(std::uint32_t y) const noexcept {
        return reinterpret_cast<const float*>(pixels.data + static_cast<std::size_t>(y) * rowBytes);
    }
    std::uint8_t* byteRow(std::uint32_t y) noexcept {
        return pixels.data + static_cast<std::size_t>(y) * rowBytes;
    }
    const std::uint8_t* byteRow(std::uint32_t y) const noexcept {
        return pixels.data + static_cast<std::size_t>(y) * rowBytes;
    }
};

namespace fmr {
using ::ImageBuffer;
}  // namespace fmr
