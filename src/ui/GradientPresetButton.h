#pragma once
// A small button of the gradient editor that shows a built-in gradient as a strip on
// its face and, when clicked, replaces the edited gradient's keys with copies of the
// built-in's keys. Neither gradient is owned: the editor owns the built-ins and the
// host's parameter owns the target, which the editor rebinds before each event.

#include "model/ColorGradient.h"
#include "ui/Button.h"

namespace fmr {

class ColorGradientUI;

class GradientPresetButton : public Button {
public:
    explicit GradientPresetButton(ColorGradientUI* owner);

    void setPreset(const ColorGradient* keys, ColorGradient* gradient) noexcept;
    // The button face, then (when wider than 4 pixels) the preset's colours from column
    // 2 on row 2, copied down to row height - 3.
    WidgetImage* image() override;
    void clicked() override;

    const ColorGradient* preset = nullptr;
    ColorGradient* target = nullptr;

private:
    ColorGradientUI* owner_;
};

}  // namespace fmr
