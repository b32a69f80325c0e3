/*
 * Draws on the calling thread's current port. SetPort picks the record, the colour and pen setters
 * change the state stored in that record, and DrawText reads this state to stamp bitmap-font
 * glyphs pixel by pixel, advance the pen and append the characters to the port's text buffer.
 * Every drawing call checks isDrawable first, so an unset or malformed port turns it into a no-op.
 * The metric calls read only font constants.
 */
#include "platform/quickdraw/QuickDraw.h"

#include <cstring>

#include "platform/quickdraw/BitmapFont.h"

namespace qd {

namespace {

// Each thread has its own current port. It starts null, so drawing before SetPort does nothing.
thread_local GrafPtr currentPort = nullptr;

std::uint32_t* pixelRow(FMR_QDPort* port, int y) noexcept {
    return reinterpret_cast<std::uint32_t*>(port->pixels +
                                            static_cast<std::size_t>(y) * port->rowBytes);
}

// Pixels outside the port are dropped here, which is how glyphs partly off the port get clipped. A
// check that x is less than width, together with rowBytes being at least 4 × width, keeps the
// write inside the row.
void putPixel(FMR_QDPort* port, long x, long y, std::uint32_t word) noexcept {
    if (x < 0 || y < 0 || x >= port->width || y >= port->height) return;
    pixelRow(port, static_cast<int>(y))[x] = word;
}

// Appends what DrawText drew, and a line feed, to the port's text when it keeps one.
void keepText(FMR_QDPort* port, const char* text, int count) noexcept {
    // A negative or already full length leaves the buffer as it is.
    if (!port->text || port->textCapacity <= 0 || port->textLength < 0 ||
        port->textLength >= port->textCapacity)
        return;
    // Room leaves one byte for the NUL. With capacity 8 and length 3, room is 4: "abcd" is kept
    // without its line feed, while "ab" becomes "ab\n".
    const long room = static_cast<long>(port->textCapacity) - 1 - port->textLength;
    long kept = 0;
    for (; kept < count && kept < room; ++kept) port->text[port->textLength + kept] = text[kept];
    if (kept < room) port->text[port->textLength + kept++] = '\n';
    port->textLength += static_cast<A_long>(kept);
    port->text[port->textLength] = '\0';
}

}  // namespace

bool isDrawable(const FMR_QDPort* port) noexcept {
    return port && port->magic == FMR_QD_PORT_MAGIC && port->pixels && port->width > 0 &&
           port->height > 0 && port->rowBytes >= 4 * static_cast<long>(port->width);
}

std::uint32_t pixelOf(const RGBColor& c) noexcept {
    // For example, red 0xFFFF, green 0x8000 and blue 0 give 0xFFFF8000.
    return 0xFF000000u | (static_cast<std::uint32_t>(c.red >> 8) << 16) |
           (static_cast<std::uint32_t>(c.green >> 8) << 8) |
           static_cast<std::uint32_t>(c.blue >> 8);
}

void SetPort(GrafPtr port) noexcept { currentPort = port; }
GrafPtr GetPort() noexcept { return currentPort; }

void RGBForeColor(const RGBColor* colour) noexcept {
    if (isDrawable(currentPort) && colour) currentPort->foreColor = *colour;
}

void RGBBackColor(const RGBColor* colour) noexcept {
    if (isDrawable(currentPort) && colour) currentPort->backColor = *colour;
}

void MoveTo(int h, int v) noexcept {
    if (!isDrawable(currentPort)) return;
    currentPort->penH = h;
    currentPort->penV = v;
}

void GetFontInfo(FontInfo* info) noexcept {
    if (!info) return;
    info->ascent = font::kAscent;
    info->descent = font::kDescent;
    info->widMax = font::kAdvance;
    info->leading = font::kLeading;
}

int TextWidth(const char*, int, int count) noexcept {
    return count > 0 ? count * font::kAdvance : 0;
}

void QDTextBounds(int count, const char* text, Rect* bounds) noexcept {
    if (!bounds) return;
    bounds->left = 0;
    bounds->top = -font::kAscent;
    bounds->bottom = font::kDescent;
    bounds->right = static_cast<std::int16_t>(TextWidth(text, 0, count));
}

std::int16_t TruncText(int width, char* text, std::int16_t* length, TruncCode) noexcept {
    if (!length || *length <= 0) return NotTruncated;
    if (TextWidth(text, 0, *length) <= width) return NotTruncated;
    // Keep as many characters as fit beside the ellipsis.
    const int kept = width / font::kAdvance - 1;
    if (kept < 0 || !text) {
        *length = 0;
        return Truncated;
    }
    text[kept] = static_cast<char>(font::kEllipsis);
    *length = static_cast<std::int16_t>(kept + 1);
    return Truncated;
}

void DrawText(const char* text, int first, int count) noexcept {
    GrafPtr port = currentPort;
    if (!isDrawable(port) || !text || count <= 0 || first < 0) return;
    const std::uint32_t word = pixelOf(port->foreColor);
    // Glyph row r lands at penV - 7 + r, so row 6 sits just above the baseline and the descender
    // rows 7 and 8 fall on and below it.
    const long top = static_cast<long>(port->penV) - font::kAscent;
    for (int i = 0; i < count; ++i) {
        const long left = static_cast<long>(port->penH) + static_cast<long>(i) * font::kAdvance;
        const std::uint8_t* rows = font::glyph(static_cast<unsigned char>(text[first + i]));
        for (int r = 0; r < font::kGlyphRows; ++r) {
            for (int c = 0; c < font::kGlyphWidth; ++c) {
                // Bit 4 is the leftmost column, so column c tests 0x10 >> c.
                if (rows[r] & (0x10 >> c)) putPixel(port, left + c, top + r, word);
            }
        }
    }
    // The pen advances by the full width even when glyphs were clipped away.
    port->penH += TextWidth(text, first, count);
    keepText(port, text + first, count);
}

}  // namespace qd
