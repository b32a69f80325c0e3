#pragma once
// A small QuickDraw for the panel port (FMR_QDPort): the current port of the thread,
// the pen, foreground and background colours, and text in the one built-in bitmap
// font (BitmapFont.h): metrics, measuring, truncation and drawing.
//
// Every write is clipped to the port's pixels. Without a current port, or with a
// record that is not a port (see QuickDrawPort.h), drawing calls do nothing; metric
// and measuring calls need no port.
//
// Threads: the current port belongs to the calling thread; a port is drawn into by
// one thread at a time (the host's main thread).

#include <cstdint>

#include "platform/hostapi/QuickDrawPort.h"

namespace qd {

using GrafPtr = FMR_QDPort*;
using RGBColor = FMR_RGBColor;

// QuickDraw's rectangle: 16-bit, top-left inclusive, bottom-right exclusive.
struct Rect {
    std::int16_t top = 0;
    std::int16_t left = 0;
    std::int16_t bottom = 0;
    std::int16_t right = 0;
};

struct FontInfo {
    std::int16_t ascent = 0;
    std::int16_t descent = 0;
    std::int16_t widMax = 0;
    std::int16_t leading = 0;
};

enum TruncCode : std::int16_t { truncEnd = 0 };
enum TruncResult : std::int16_t { NotTruncated = 0, Truncated = 1 };

// True when the record is a port that can be drawn into.
bool isDrawable(const FMR_QDPort* port) noexcept;

// The pixel word 0xFFRRGGBB of a 16-bit colour (each component's high byte).
std::uint32_t pixelOf(const RGBColor& colour) noexcept;

void SetPort(GrafPtr port) noexcept;
GrafPtr GetPort() noexcept;

void RGBForeColor(const RGBColor* colour) noexcept;
void RGBBackColor(const RGBColor* colour) noexcept;
void MoveTo(int h, int v) noexcept;

// Metrics of the port font (the same for every port).
void GetFontInfo(FontInfo* info) noexcept;
// Advance width in pixels of text[first .. first + count).
int TextWidth(const char* text, int first, int count) noexcept;
// The box the text occupies with the pen at (0, 0): left 0, right its width, top
// -ascent, bottom descent.
void QDTextBounds(int count, const char* text, Rect* bounds) noexcept;
// Shortens text[0 .. *length) in place to fit `width` pixels, ending it with the
// ellipsis (which takes the place of one dropped character, so the text never grows).
// When not even the ellipsis fits, *length becomes 0. Returns NotTruncated when the
// text already fits.
std::int16_t TruncText(int width, char* text, std::int16_t* length, TruncCode code) noexcept;
// Draws text[first .. first + count) in the foreground colour with its baseline at the
// pen and moves the pen right by its width. Only the glyphs' pixels are written (the
// background shows through).
void DrawText(const char* text, int first, int count) noexcept;

}  // namespace qd
