#pragma once
// The simulation control panel: "update" (continue from the last simulated frame) and
// "restart" (start over from time zero) on a grey panel carrying the logo. It only
// records the command; the host's event handling reads and clears `pendingCommand`
// after each event and starts the run.
//
// Ownership: the panel owns and deletes its two buttons and its logo. Main thread only.

#include <cstdint>

#include "runtime/ImageBuffer.h"
#include "ui/Button.h"

namespace fmr {

enum SimControlCommand : std::uint32_t {
    SimControlNone = 0,
    SimControlUpdate = 1,
    SimControlRestart = 2,
};

class SimControlUI : public Widget {
public:
    static constexpr int kLogoWidth = 213;
    static constexpr int kLogoHeight = 48;
    static constexpr int kLogoLeft = 70;  // the logo's column in the panel

    explicit SimControlUI(Widget* parent = nullptr);
    ~SimControlUI() override;

    // The image is sized max(w, logo width + 66) x h; "restart" at (3, 3), "update" at
    // (3, 26), both 60 x 20.
    void layout(int x, int y, int w, int h) override;
    // Grey background, the logo blended over it, then the image and the buttons.
    void draw(qd::GrafPtr port, const qd::Rect& rect) override;

    // Blends `logo` into the panel image with its top-left at column 70 (or the last
    // column of a narrower image), row 0: each colour byte := trunc((logo - panel) x a +
    // panel) in single precision with a = logo alpha / 255; the panel's alpha stays.
    void blendLogo();

    ImageBuffer logo;  // 213 x 48, bytes B, G, R, A
    std::uint32_t pendingCommand = SimControlNone;
    UpdateButton* updateButton = nullptr;
    RestartButton* restartButton = nullptr;
};

// The panel's logo: the name set in the panel font, three times enlarged, in fire
// colours with a dark rim, on a transparent ground.
ImageBuffer makeLogo();

}  // namespace fmr
