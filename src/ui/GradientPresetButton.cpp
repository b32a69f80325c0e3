/*
 * Draws a preset gradient as a strip over the base button face and, on click, copies the preset's
 * keys into the bound target and flags the owning editor as modified with no selection.
 */
#include "ui/GradientPresetButton.h"

#include "ui/ColorGradientUI.h"

namespace fmr {

GradientPresetButton::GradientPresetButton(ColorGradientUI* editor)
    : Button(editor), owner_(editor) {}

void GradientPresetButton::setPreset(const ColorGradient* keys, ColorGradient* gradient) noexcept {
    preset = keys;
    target = gradient;
    dirty = true;
}

WidgetImage* GradientPresetButton::image() {
    Button::image();
    if (!preset || canvas.width <= 4 || !canvas.pixels.data || canvas.height < 3) return &canvas;
    const std::uint32_t w = canvas.width, h = canvas.height;
    std::uint32_t* strip = canvas.row(2);
    for (std::uint32_t i = 0; i + 4 < w; ++i) {
        // t runs from 0 toward 1 across the w - 4 inner columns: w = 14 gives t = 0, 0.1 … 0.9.
        const float t = static_cast<float>(i) / static_cast<float>(w - 4);
        strip[2 + i] = displayWord(sampleGradient(*preset, t));
    }
    if (h >= 6) {
        for (std::uint32_t y = 3; y <= h - 3; ++y)
            std::copy(strip + 2, strip + 2 + (w - 4), canvas.row(y) + 2);
    }
    return &canvas;
}

void GradientPresetButton::clicked() {
    if (!target || !preset) return;
    target->clear();
    target->appendCopyOf(*preset);
    if (owner_) {
        owner_->modified = true;
        // The old key indices may not exist in the replaced list, so the selection is dropped.
        owner_->selectedKey = -1;
    }
}

}  // namespace fmr
