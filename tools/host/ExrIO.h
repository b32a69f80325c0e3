#pragma once
// OpenEXR files through the OpenEXR library: float renders are written as 32-bit
// float R, G, B, A scan lines (straight, not premultiplied, as the effect renders
// them), ZIP-compressed, so the values round-trip bit for bit. A file is written whole
// or not at all (StagedFile.h).

#include <string>

#include "RgbaImage.h"

namespace fmrhost {

class StagedFile;

// Throws std::runtime_error with the path and the library's reason on failure.
void writeExr(const std::string& path, const RgbaImage& image);
// The same into `file`, committed once every write succeeded, the last one (the
// scan-line table, written when the library's file object goes) among them.
void writeExrInto(StagedFile& file, const RgbaImage& image);
// Reads R, G, B and A (a missing channel reads as 0, a missing A as 1).
RgbaImage readExr(const std::string& path);

}  // namespace fmrhost
