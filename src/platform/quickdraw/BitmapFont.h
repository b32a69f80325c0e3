#pragma once
// The one font of the panel port: a built-in 5 x 7 bitmap font in 6-pixel cells, so
// that text lands on the same pixels on every machine (no system fonts). Glyphs
// cover printable ASCII and the ellipsis that text truncation inserts; any other
// byte draws as a blank cell. Every glyph advances the pen by kAdvance.
//
// A glyph is 9 rows of 5 bits (bit 4 is the leftmost column): rows 0 to 6 lie above
// the baseline (row 6 touches it), rows 7 and 8 are descenders below it.

#include <cstdint>

namespace qd::font {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphRows = 9;
constexpr int kAdvance = 6;
constexpr int kAscent = 7;
constexpr int kDescent = 2;
constexpr int kLeading = 1;
// The truncation mark (the Mac Roman ellipsis).
constexpr unsigned char kEllipsis = 0xC9;

// The rows of the glyph for byte c; all zero for bytes without a glyph.
const std::uint8_t* glyph(unsigned char c) noexcept;

}  // namespace qd::font
