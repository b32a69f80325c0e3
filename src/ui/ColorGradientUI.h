#pragma once
// The editor of a colour-gradient parameter: a colour bar showing the gradient, a row
// of key markers below it that the user drags, inserts (press on empty band space),
// deletes (drag out of the widget vertically) and recolours (double click, through
// the system colour picker), and three preset buttons on the left (fire ramp, black
// to white, black to black).
//
// The editor edits the bound gradient in place and never owns it: the host's event
// handling binds the parameter's gradient before each event (`bind`) and, when
// `modified` is set after a pointer event, marks the parameter changed and clears it.
// Gradient data may come from a project file and is never trusted for drawing:
// keys at non-finite positions are neither drawn nor hit, markers are clipped to the
// image and colours are clamped to [0, 1] for display. The end keys of the list are
// never selected, so they are never moved or deleted.
//
// Ownership: the editor owns its three built-in gradients and its preset buttons.
// Main thread only.

#include <cstdint>
#include <optional>

#include "model/ColorGradient.h"
#include "ui/GradientPresetButton.h"

namespace fmr {

class ColorGradientUI : public Widget {
public:
    explicit ColorGradientUI(Widget* parent = nullptr);
    ~ColorGradientUI() override;

    // Makes `edited` (none allowed) the gradient under edit and the presets' target; a
    // selection that is no longer an inner key index of it is dropped.
    void bind(ColorGradient* edited) noexcept;

    // Sized max(w, 210) x max(h, 42); the bar is (width - 62) wide from column 56.
    void layout(int x, int y, int w, int h) override;
    // Rendered anew on every call: background, bar, markers.
    WidgetImage* image() override;
    void mouseMoved(int x, int y) override;
    void mouseDown(int x, int y) override;
    void mouseUp(int x, int y) override;
    void mouseDoubleClicked(int x, int y) override;

    // The marker's left column for a key position; none for a position that cannot be
    // placed (not finite, or far outside the widget).
    std::optional<int> markerLeft(float position) const noexcept;

    ColorGradient* gradient = nullptr;
    int selectedKey = -1;
    ColorGradient firePreset;
    ColorGradient blackWhitePreset;
    ColorGradient blackPreset;
    GradientPresetButton* presetButtons[3] = {nullptr, nullptr, nullptr};
    int dragOffset = 0;

    int markerWidth = 7;
    int markerHeight = 12;
    int arrowRows = 3;
    int boxHeight = 9;
    int presetColumn = 6;
    int topMargin = 3;
    int barHeight = 16;
    int barWidth = 148;
    int barLeft = 56;

    bool modified = false;

private:
    bool inMarkerBand(int y) const noexcept;
    bool markerHit(const ColorGradientKey& key, int x) const noexcept;
    void dragKey(int x, int y);
    void drawKeyMarker(int left, int top, std::uint32_t colour);
};

// The pixel word of a gradient colour, each component clamped to [0, 1] (not a
// number counts as 0) and truncated to a byte.
std::uint32_t displayWord(const GradientColor& colour) noexcept;

}  // namespace fmr
