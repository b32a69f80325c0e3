#pragma once
// PNG files through libpng: any PNG reads as a float RGBA image (8- and 16-bit
// channels, grey, palette and missing alpha expanded); writes 8- or 16-bit RGBA, whole
// or not at all (StagedFile.h).

#include <string>

#include "RgbaImage.h"

namespace fmrhost {

// Throws std::runtime_error with the path and libpng's reason on failure.
RgbaImage readPng(const std::string& path);
// bits: 8 or 16. Values are clamped to 0..1 and rounded.
void writePng(const std::string& path, const RgbaImage& image, int bits = 8);

}  // namespace fmrhost
