/*
 * Fills the 8-bit preview from the float image row by row on the row team. An image without pixels
 * runs no rows.
 */
#include "render/PreviewPixels.h"

#include "runtime/Parallel.h"

void convertToPreview8(const ImageBuffer& image, ImageBuffer& preview) {
    preview.resize(image.width, image.height, 4);
    const std::int64_t rows = image.pixels.data ? image.height : 0;
    const std::size_t values = std::size_t(image.width) * 4;
    fmr::forEachRow(0, rows, values, [=, &image, &preview](std::int64_t y) {
        previewBytes(image.floatRow(std::uint32_t(y)), preview.byteRow(std::uint32_t(y)), values);
    });
}
