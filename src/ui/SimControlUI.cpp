/*
 * Builds the panel's logo once at construction by rasterising the bitmap font's glyphs into a 213
 * × 48 BGRA image. On each draw the panel fills its canvas grey, blends the logo over it and hands
 * on to Widget::draw.
 */
#include "ui/SimControlUI.h"

#include <algorithm>
#include <cstring>

#include "platform/quickdraw/BitmapFont.h"

namespace fmr {

namespace {

// Each button is made with new and the panel as parent; the destructor deletes both.
template <class B>
B* makeButton(SimControlUI* panel, const char* text) {
    auto* button = new B(panel);
    button->label = ByteBuffer::fromText(text);
    button->flat = false;
    return button;
}

// Whether logo pixel (x, y) lies on a letter of the name: the glyphs enlarged `scale`
// times, the text centred in the logo.
bool onLetter(const char* name, int scale, int x, int y) {
    const int length = static_cast<int>(std::strlen(name));
    // The last cell's trailing scale pixels are left out of the width used for centring, but the
    // bounds test below still spans full cells.
    const int textWidth = length * qd::font::kAdvance * scale - scale;
    const int textHeight = qd::font::kAscent * scale;
    const int left = (SimControlUI::kLogoWidth - textWidth) / 2;
    const int top = (SimControlUI::kLogoHeight - textHeight) / 2;
    const int gx = x - left, gy = y - top;
    if (gx < 0 || gy < 0 || gx >= length * qd::font::kAdvance * scale || gy >= textHeight)
        return false;
    const int cell = gx / (qd::font::kAdvance * scale);
    const int column = (gx % (qd::font::kAdvance * scale)) / scale;
    const int row = gy / scale;
    if (column >= qd::font::kGlyphWidth) return false;
    // Glyph rows are bit masks: column 0 tests 0x10 and each further column the next lower bit;
    // columns at or beyond kGlyphWidth are blank.
    return (qd::font::glyph(static_cast<unsigned char>(name[cell]))[row] & (0x10 >> column)) != 0;
}

}  // namespace

ImageBuffer makeLogo() {
    constexpr const char* kName = "FUMORA.2D";
    constexpr int kScale = 3;
    ImageBuffer logo;
    logo.resize(SimControlUI::kLogoWidth, SimControlUI::kLogoHeight, 4);
    for (int y = 0; y < SimControlUI::kLogoHeight; ++y) {
        std::uint8_t* row = logo.byteRow(static_cast<std::uint32_t>(y));
        for (int x = 0; x < SimControlUI::kLogoWidth; ++x) {
            std::uint8_t* p = row + 4 * x;
            if (onLetter(kName, kScale, x, y)) {
                // Yellow at the top of the letters to deep red at their foot.
                const int t = std::clamp((y - 13) * 255 / 22, 0, 255);
                p[0] = static_cast<std::uint8_t>(40 - 40 * t / 255);    // blue
                p[1] = static_cast<std::uint8_t>(230 - 190 * t / 255);  // green
                p[2] = 255;                                             // red
                p[3] = 255;
            } else {
                bool rim = false;
                // A pixel off the letters with a letter pixel among its eight neighbours becomes
                // the partly opaque black rim.
                for (int dy = -1; dy <= 1 && !rim; ++dy)
                    for (int dx = -1; dx <= 1 && !rim; ++dx)
                        rim = onLetter(kName, kScale, x + dx, y + dy);
                p[0] = p[1] = p[2] = 0;
                p[3] = rim ? 160 : 0;
            }
        }
    }
    return logo;
}

SimControlUI::SimControlUI(Widget* parent) : Widget(parent) {
    updateButton = makeButton<UpdateButton>(this, "update");
    restartButton = makeButton<RestartButton>(this, "restart");
    logo = makeLogo();
}

SimControlUI::~SimControlUI() {
    delete updateButton;
    delete restartButton;
}

void SimControlUI::layout(int x, int y, int w, int h) {
    // The width passed on is raised to at least the logo width plus 66.
    Widget::layout(x, y, std::max(w, static_cast<int>(logo.width) + 66), h);
    restartButton->layout(3, 3, 60, 20);
    updateButton->layout(3, 26, 60, 20);
}

void SimControlUI::blendLogo() {
    const long W = canvas.width, H = canvas.height;
    if (!canvas.pixels.data || W == 0 || H == 0 || logo.empty()) return;
    // Clamping x0 to W - 1 keeps the start inside a narrow canvas, and x1 and y1 clip the logo at
    // the canvas edges. Example: panel byte 200 under a rim pixel (colour 0, alpha 160) gives (0 -
    // 200) × 0.627 + 200 ≈ 74.5, stored as 74.
    const long x0 = std::min(W - 1, static_cast<long>(kLogoLeft));
    const long y0 = 0;
    const long x1 = std::min(W, x0 + static_cast<long>(logo.width));
    const long y1 = std::min(H, y0 + static_cast<long>(logo.height));
    for (long y = y0; y < y1; ++y) {
        std::uint8_t* dst =
            reinterpret_cast<std::uint8_t*>(canvas.row(static_cast<std::uint32_t>(y)));
        const std::uint8_t* src = logo.byteRow(static_cast<std::uint32_t>(y - y0));
        for (long x = x0; x < x1; ++x) {
            const std::uint8_t* s = src + 4 * (x - x0);
            std::uint8_t* d = dst + 4 * x;
            const float a = static_cast<float>(s[3] * (1.0 / 255.0));
            for (int c = 0; c < 3; ++c) {
                const float from = d[c];
                d[c] = static_cast<std::uint8_t>((static_cast<float>(s[c]) - from) * a + from);
            }
        }
    }
}

void SimControlUI::draw(qd::GrafPtr port, const qd::Rect& rect) {
    // Nothing is drawn while hidden; the order matters because the logo blends over the freshly
    // filled grey.
    if (!visible) return;
    canvas.fill(kFaceGrey);
    blendLogo();
    Widget::draw(port, rect);
}

}  // namespace fmr
