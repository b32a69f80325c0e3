/*
 * Tests the simulation control panel: construction sets the logo size, layout places two buttons
 * at the left edge, clicks store a command in pendingCommand, and draw blends the logo over the
 * grey panel image before copying it to the port. The tests that click or draw lay the panel out
 * at (0, 0, 100, 50) first, since the button frames come from layout.
 */
#include <gtest/gtest.h>

#include "ui/PortCanvas.h"
#include "ui/SimControlUI.h"

namespace {

using fmr::SimControlUI;

// The panel's grey as ARGB; 0xC2 is the 194 used in the blend arithmetic below.
constexpr std::uint32_t kFace = 0xFFC2C2C2u;

// A press and a release at the same point.
void click(SimControlUI& panel, int x, int y) {
    panel.mouseDown(x, y);
    panel.mouseUp(x, y);
}

void setLogoPixel(SimControlUI& panel, int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                  std::uint8_t a) {
    // Logo pixels are four bytes in B, G, R, A order, so x is scaled by 4 from the row start. The
    // write goes straight into the panel's logo, so it shows at the next draw.
    std::uint8_t* p = panel.logo.byteRow(static_cast<std::uint32_t>(y)) + 4 * x;
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = a;
}

}  // namespace

TEST(SimControlUI, LayoutAndButtons) {
    SimControlUI panel;
    EXPECT_EQ(panel.logo.width, 213u);
    EXPECT_EQ(panel.logo.height, 48u);
    panel.layout(0, 0, 100, 50);
    // The width comes from the panel's content, not the 100 asked for. The logo sits at column 70;
    // its 213 columns would end at 283, but the image stops at 279, so logo columns from 209 on
    // are cut.
    EXPECT_EQ(panel.image()->width, 279u);
    EXPECT_EQ(panel.restartButton->frame.x, 3);
    EXPECT_EQ(panel.restartButton->frame.y, 3);
    EXPECT_EQ(panel.updateButton->frame.y, 26);
    EXPECT_EQ(panel.updateButton->label.string(), "update");
    EXPECT_EQ(panel.restartButton->label.string(), "restart");
    ASSERT_EQ(panel.children().size(), 2u);
    EXPECT_EQ(panel.children().front(), panel.updateButton);
}

TEST(SimControlUI, ClicksPostTheCommandAndTheLastOneWins) {
    struct Case {
        std::vector<std::pair<int, int>> clicks;
        std::uint32_t command;
    };
    const Case cases[] = {
        {{{10, 10}}, fmr::SimControlRestart},
        {{{10, 30}}, fmr::SimControlUpdate},
        {{{10, 10}, {10, 30}}, fmr::SimControlUpdate},
        {{{10, 24}}, fmr::SimControlNone},  // between the buttons
        {{{70, 10}}, fmr::SimControlNone},  // on the logo
    };
    // A fresh panel for each case, so pendingCommand starts unset; with two clicks, the later
    // command overwrites the earlier.
    for (const Case& c : cases) {
        SimControlUI panel;
        panel.layout(0, 0, 100, 50);
        for (auto [x, y] : c.clicks) click(panel, x, y);
        EXPECT_EQ(panel.pendingCommand, c.command);
    }
}

TEST(SimControlUI, TheLogoIsBlendedOverTheGreyPanel) {
    SimControlUI panel;
    panel.layout(0, 0, 100, 50);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 213; ++x) setLogoPixel(panel, x, y, 0, 0, 0, 0);
    setLogoPixel(panel, 0, 0, 10, 20, 30, 255);        // copied
    setLogoPixel(panel, 5, 47, 0, 0, 0, 128);          // half over grey
    setLogoPixel(panel, 208, 10, 255, 255, 255, 255);  // column 278: the image's last
    setLogoPixel(panel, 209, 10, 255, 255, 255, 255);  // column 279: clipped away
    PortCanvas canvas(300, 60, 0xFFFFFFFFu);
    qd::Rect rect;
    rect.right = 300;
    rect.bottom = 60;
    panel.draw(&canvas.port, rect);
    const fmr::WidgetImage& im = *panel.image();
    // Logo pixel (0, 0) lands at image column 70: bytes B 10, G 20, R 30 read back as 0xFF1E140A.
    EXPECT_EQ(im.at(70, 0), 0xFF1E140Au);
    EXPECT_EQ(im.at(69, 0), kFace);
    // (0 - 194) x (128 / 255) + 194 = 96.6 -> 96; the panel's alpha stays.
    EXPECT_EQ(im.at(75, 47), 0xFF606060u);
    EXPECT_EQ(im.at(278, 10), 0xFFFFFFFFu);
    EXPECT_EQ(im.at(100, 20), kFace);
    EXPECT_EQ(canvas.at(70, 0), 0xFF1E140Au);
    // The canvas was filled white and the panel image ends at column 278, so this pixel is the
    // port's own.
    EXPECT_EQ(canvas.at(279, 10), 0xFFFFFFFFu);  // beyond the panel image: the port's own
    EXPECT_EQ(canvas.at(3, 3), 0xFF8C8C8Cu);     // restart's bevel over the panel
}

TEST(SimControlUI, TheBuiltInLogoHasOpaqueLettersOnAClearGround) {
    // Counts fully opaque and fully clear alpha bytes over every pixel of the built-in logo.
    const ImageBuffer logo = fmr::makeLogo();
    int opaque = 0, clear = 0;
    for (std::uint32_t y = 0; y < logo.height; ++y)
        for (std::uint32_t x = 0; x < logo.width; ++x) {
            const std::uint8_t a = logo.byteRow(y)[4 * x + 3];
            opaque += a == 255;
            clear += a == 0;
        }
    EXPECT_GT(opaque, 300);
    EXPECT_GT(clear, 213 * 48 / 2);
    EXPECT_EQ(logo.byteRow(0)[3], 0);  // the corner is clear
}
