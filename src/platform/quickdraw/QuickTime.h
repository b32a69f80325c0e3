#pragma once
// The image transfer of the panel: copies a 32-bit image (bytes B, G, R, A per pixel,
// the panel port's order) into a port with the image's top-left corner at the
// rectangle's top-left. The whole image is copied unscaled, clipped to the port; the
// rectangle's size does not matter. A record that is not a port, or an image without
// pixels, copies nothing.

#include <cstdint>

#include "platform/quickdraw/QuickDraw.h"

namespace qt {

void DecompressImage(const std::uint8_t* pixels, int width, int height, int rowBytes,
                     FMR_QDPort* port, const qd::Rect& destination) noexcept;

}  // namespace qt
