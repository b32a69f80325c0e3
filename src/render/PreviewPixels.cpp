#include "render/PreviewPixels.h"

#include <cstddef>

#include "runtime/Parallel.h"

void convertToPreview8(const ImageBuffer& image, ImageBuffer& preview) {
    preview.resize(image.width, image.height, 4);
    const std::int64_t rows = image.pixels.data ? image.height : 0;
    const std::uint32_t values = 4 * image.width;
    fmr::forEachRow(0, rows, values, [=, &image, &preview](std::int64_t y) {
        const float* src = image.floatRow(std::uint32_t(y));
        std::uint8_t* dst = preview.byteRow(std::uint32_t(y));
        for (std::uint32_t i = 0; i < values; ++i) dst[i] = previewByte(src[i]);
    });
}
