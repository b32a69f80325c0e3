/*
 * Edits a bound colour gradient, which the widget does not own. The widget paints a bar sampled
 * from the gradient, a marker under it for each key, and three preset buttons on the left. A click
 * in the marker band selects an inner key or inserts one with the colour already shown at that
 * point. Moves drag the selected key, and leaving the widget vertically removes it. A double click
 * opens the colour picker for the key under the pointer. selectedKey is an index into the key
 * list, and modified records every edit for the host.
 */
#include "ui/ColorGradientUI.h"

#include <algorithm>
#include <cmath>

#include "model/FireColorRamp.h"
#include "ui/ColorPicker.h"

namespace fmr {

namespace {

constexpr std::uint32_t kBackground = 0xFFAAAAAAu;
constexpr int kMinimumWidth = 210;
constexpr int kMinimumHeight = 42;

std::uint8_t displayByte(float c) noexcept {
    // Values clamp to 0..255 and truncate, so 0.5 becomes 127. NaN gives 0.
    if (!(c > 0.0f)) return 0;  // also not a number
    if (c >= 1.0f) return 255;
    return static_cast<std::uint8_t>(c * 255.0f);
}

void fillPresets(ColorGradient& fire, ColorGradient& blackWhite, ColorGradient& black) {
    for (const ColorKeyValue& k : FireColorRamp) {
        if (k.position > 1.0f) break;  // the table's end marker
        fire.insertKey(GradientColor{k.red, k.green, k.blue, k.alpha}, k.position);
    }
    blackWhite.insertKey(GradientColor{0, 0, 0, 1}, 0.0f);
    blackWhite.insertKey(GradientColor{1, 1, 1, 1}, 1.0f);
    // The all-black preset still needs two keys, one at each end.
    black.insertKey(GradientColor{0, 0, 0, 1}, 0.0f);
    black.insertKey(GradientColor{0, 0, 0, 1}, 1.0f);
}

}  // namespace

// Packs a colour as alpha, red, green, blue from the high byte down.
std::uint32_t displayWord(const GradientColor& c) noexcept {
    return (static_cast<std::uint32_t>(displayByte(c.alpha)) << 24) |
           (static_cast<std::uint32_t>(displayByte(c.red)) << 16) |
           (static_cast<std::uint32_t>(displayByte(c.green)) << 8) | displayByte(c.blue);
}

ColorGradientUI::ColorGradientUI(Widget* parent) : Widget(parent) {
    for (GradientPresetButton*& button : presetButtons) {
        button = new GradientPresetButton(this);
        // The preset buttons show no text.
        button->hideLabel = 1;
    }
    fillPresets(firePreset, blackWhitePreset, blackPreset);
    // Laying out at the minimum size gives the canvas pixels before the host's first layout.
    layout(0, 0, kMinimumWidth, kMinimumHeight);
}

ColorGradientUI::~ColorGradientUI() {
    for (GradientPresetButton* button : presetButtons) delete button;
}

void ColorGradientUI::bind(ColorGradient* edited) noexcept {
    gradient = edited;
    presetButtons[0]->setPreset(&firePreset, edited);
    presetButtons[1]->setPreset(&blackWhitePreset, edited);
    presetButtons[2]->setPreset(&blackPreset, edited);
    // The host may hand over another list between events: a selection that is not an
    // inner key of it is dropped.
    if (!edited || selectedKey <= 0 || selectedKey >= static_cast<long>(edited->count) - 1)
        selectedKey = -1;
}

void ColorGradientUI::layout(int x, int y, int w, int h) {
    const int width = std::max(w, kMinimumWidth);
    const int height = std::max(h, kMinimumHeight);
    markerWidth = 7;
    markerHeight = 12;
    arrowRows = 3;
    boxHeight = 9;
    presetColumn = 6;
    topMargin = 3;
    barHeight = 16;
    // The bar runs from x 56 to width - 7, leaving 6 pixels on the right to match presetColumn. At
    // width 210 the bar is 148 pixels wide.
    barWidth = width - 62;
    barLeft = 56;
    // The preset buttons are 40 x 10 at x 6 and y 3, 16 and 29.
    for (int i = 0; i < 3; ++i) presetButtons[i]->layout(presetColumn, topMargin + 13 * i, 40, 10);
    Widget::layout(x, y, width, height);
}

std::optional<int> ColorGradientUI::markerLeft(float position) const noexcept {
    const float centre =
        static_cast<float>(barLeft) + 0.5f + static_cast<float>(barWidth - 1) * position;
    // Far outside the widget a marker is neither drawn nor hit (this also keeps the
    // conversion to int defined).
    if (!(std::fabs(centre) < 1.0e6f)) return std::nullopt;
    // Position 0 maps to centre 56.5, so left is 53. Position 0.5 on a 148-pixel bar maps to 130,
    // so left is 127.
    return static_cast<int>(centre) - markerWidth / 2;
}

bool ColorGradientUI::inMarkerBand(int y) const noexcept {
    const int top = topMargin + barHeight;
    // With the defaults this is y 19..31, the rows just below the bar where markers are drawn.
    return y >= top && y <= top + markerHeight;
}

bool ColorGradientUI::markerHit(const ColorGradientKey& key, int x) const noexcept {
    const std::optional<int> m = markerLeft(key.position);
    // The hit range is inclusive at both ends, so it is one pixel wider than the 7-pixel marker.
    return m && x >= *m && x <= *m + markerWidth;
}

void ColorGradientUI::drawKeyMarker(int left, int top, std::uint32_t colour) {
    const long W = canvas.width, H = canvas.height;
    // Every write is clipped to the canvas, so markers at the edges are partly drawn.
    auto put = [&](long x, long y, std::uint32_t word) {
        if (x >= 0 && y >= 0 && x < W && y < H) canvas.row(static_cast<std::uint32_t>(y))[x] = word;
    };
    // The arrow's rows narrow upward, 5, 3 and 1 pixels wide, so its tip points at the bar.
    for (int k = 1; k <= arrowRows; ++k)
        for (int i = 0; i < markerWidth - 2 * k; ++i)
            put(static_cast<long>(left) + k + i, static_cast<long>(top) + arrowRows - k, colour);
    const long boxTop = static_cast<long>(top) + arrowRows;
    // Below the arrow is a box bordered in black and filled with the key's colour.
    for (int r = 0; r < boxHeight; ++r) {
        const bool edge = r == 0 || r == boxHeight - 1;
        for (int c = 0; c < markerWidth; ++c) {
            const bool border = edge || c == 0 || c == markerWidth - 1;
            put(static_cast<long>(left) + c, boxTop + r, border ? kBlack : colour);
        }
    }
}

// The whole image is repainted on every call. No dirty flag is kept.
WidgetImage* ColorGradientUI::image() {
    if (!canvas.pixels.data) return &canvas;
    canvas.fill(kBackground);
    const int barTop = topMargin;
    std::uint32_t* bar = canvas.row(static_cast<std::uint32_t>(barTop)) + barLeft;
    // One row is sampled per column, with t from 0 at the first pixel to 1 at the last. The other
    // rows are copies of it.
    for (int i = 0; i < barWidth; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(barWidth - 1);
        bar[i] = gradient ? displayWord(sampleGradient(*gradient, t)) : 0u;
    }
    for (int r = 1; r < barHeight; ++r)
        std::copy(bar, bar + barWidth,
                  canvas.row(static_cast<std::uint32_t>(barTop + r)) + barLeft);
    if (gradient) {
        for (const ColorGradientKey* k = gradient->first; k; k = k->next) {
            const std::optional<int> m = markerLeft(k->position);
            if (!m) continue;
            drawKeyMarker(*m, topMargin + barHeight,
                          displayWord(GradientColor{k->red, k->green, k->blue, k->alpha}));
        }
    }
    return &canvas;
}

void ColorGradientUI::mouseDown(int x, int y) {
    Widget::mouseDown(x, y);
    if (!gradient) return;
    // A click outside the marker band drops the selection.
    if (!inMarkerBand(y)) {
        selectedKey = -1;
        return;
    }
    int index = 0;
    for (ColorGradientKey* k = gradient->first; k; k = k->next, ++index) {
        if (!markerHit(*k, x)) continue;
        // A hit on the first or last key neither inserts a key nor selects one.
        if (k == gradient->first || k == gradient->last) return;  // end keys stay put
        selectedKey = index;
        // dragOffset keeps the pointer's distance from the marker centre, so the key does not jump
        // when the drag starts.
        dragOffset = *markerLeft(k->position) + markerWidth / 2 - x;
        return;
    }
    // Clicks within 6 pixels of either side insert nothing and clear the selection.
    if (x < presetColumn || x > static_cast<int>(canvas.width) - presetColumn) {
        selectedKey = -1;
        return;
    }
    // On a 148-pixel bar, x 130 gives t = 74 / 147, about 0.503. Points left or right of the bar
    // clamp to 0 or 1.
    const float t =
        std::clamp(static_cast<float>(x - barLeft) / static_cast<float>(barWidth - 1), 0.0f, 1.0f);
    // The new key takes the colour already shown at t, so the bar looks unchanged after the
    // insert.
    const GradientColor c = sampleGradient(*gradient, t);
    const ColorGradient::Inserted inserted = gradient->insertKey(c, t);
    if (inserted.changed) modified = true;
    // An insert that lands on an end key leaves nothing to drag.
    if (inserted.key == gradient->first || inserted.key == gradient->last) {
        selectedKey = -1;
        return;
    }
    // The index is looked up after the insert, because the list order decides it.
    selectedKey = gradient->indexOf(inserted.key);
    dragOffset = *markerLeft(t) + markerWidth / 2 - x;
    modified = true;
}

void ColorGradientUI::dragKey(int x, int y) {
    if (!gradient || selectedKey < 0) return;
    ColorGradientKey* key = gradient->keyAt(selectedKey);
    if (!key) {
        selectedKey = -1;
        return;
    }
    // Dragging above or below the widget deletes the dragged key.
    if (y < 0 || y > static_cast<int>(canvas.height)) {
        gradient->removeKey(key);
        modified = true;
        selectedKey = -1;
        return;
    }
    const float t =
        std::clamp(static_cast<float>(dragOffset + x - barLeft) / static_cast<float>(barWidth - 1),
                   0.0f, 1.0f);
    // An unchanged position leaves modified untouched.
    if (t == key->position) return;
    gradient->moveKey(key, t);
    // moveKey may reorder the list, so the index is read again.
    selectedKey = gradient->indexOf(key);
    modified = true;
}

void ColorGradientUI::mouseMoved(int x, int y) {
    dragKey(x, y);
    Widget::mouseMoved(x, y);
}

void ColorGradientUI::mouseUp(int x, int y) {
    dragKey(x, y);
    // The last position is applied first, and only then is the selection dropped.
    selectedKey = -1;
    Widget::mouseUp(x, y);
}

void ColorGradientUI::mouseDoubleClicked(int x, int y) {
    Widget::mouseDoubleClicked(x, y);
    if (!gradient || !inMarkerBand(y)) return;
    ColorGradientKey* key = gradient->first;
    while (key && !markerHit(*key, x)) key = key->next;
    if (!key) return;
    // Each channel is scaled to 0..65535 after clamping to 0..1, with NaN taken as 0.
    auto component = [](float c) {
        return static_cast<std::uint16_t>(std::clamp(std::isnan(c) ? 0.0f : c, 0.0f, 1.0f) *
                                          65535.0f);
    };
    const FMR_RGBColor initial{component(key->red), component(key->green), component(key->blue)};
    FMR_RGBColor chosen{};
    if (pickColor("Choose Color", initial, 100, 100, chosen)) {
        // The picker's 16-bit channels are scaled back into 0..1.
        const float scale = 1.0f / 65535.0f;
        key->red = chosen.red * scale;
        key->green = chosen.green * scale;
        key->blue = chosen.blue * scale;
        // The key keeps its alpha.
    }
    modified = true;
}

}  // namespace fmr
