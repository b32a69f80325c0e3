/*
 * Copies a 32-bit image into a port unscaled, first clipping it to the port so that each visible
 * row becomes a single memcpy of its visible span.
 */
#include "platform/quickdraw/QuickTime.h"

#include <algorithm>
#include <cstring>

namespace qt {

void DecompressImage(const std::uint8_t* pixels, int width, int height, int rowBytes,
                     FMR_QDPort* port, const qd::Rect& destination) noexcept {
    // A rowBytes below 4 * width would make the source rows overlap. Such an image copies nothing,
    // the same as an image without pixels or a port that is not drawable.
    if (!qd::isDrawable(port) || !pixels || width <= 0 || height <= 0 || rowBytes < 4 * width)
        return;
    const long x0 = destination.left;
    const long y0 = destination.top;
    // The part of the image that lands inside the port.
    const long firstColumn = std::max(0L, -x0);
    // For example, an image 100 wide at x0 = -10 in a port 50 wide gives columns 10 to 60, so 50
    // pixels land in port columns 0 to 49.
    const long lastColumn = std::min<long>(width, static_cast<long>(port->width) - x0);
    const long firstRow = std::max(0L, -y0);
    const long lastRow = std::min<long>(height, static_cast<long>(port->height) - y0);
    if (firstColumn >= lastColumn || firstRow >= lastRow) return;
    // Every visible row copies the same span: four bytes for each clipped column.
    const std::size_t bytes = static_cast<std::size_t>(lastColumn - firstColumn) * 4;
    for (long row = firstRow; row < lastRow; ++row) {
        const std::uint8_t* from =
            pixels + static_cast<std::size_t>(row) * rowBytes + firstColumn * 4;
        std::uint8_t* to = port->pixels + static_cast<std::size_t>(y0 + row) * port->rowBytes +
                           static_cast<std::size_t>(x0 + firstColumn) * 4;
        std::memcpy(to, from, bytes);
    }
}

}  // namespace qt
