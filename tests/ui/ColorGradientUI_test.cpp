/*
 * Tests of the gradient editor. Layout grows the image to at least 210 x 42, with three preset
 * buttons on the left and a bar 62 pixels narrower than the image. The bar shows the bound
 * gradient from x 56, and each key has a marker below it. A press in the marker band selects a key
 * or inserts one, a move drags it, and a release above or below the image deletes it, while end
 * keys stay put. Presets replace the gradient, a double click asks the host's colour picker, and
 * odd gradients, or no gradient at all, must still draw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Host.h"
#include "ui/ColorGradientUI.h"
#include "ui/HostDialogSuite.h"
#include "ui/PortCanvas.h"

namespace {

using fmr::ColorGradientUI;

// The widget's background grey, and the black of marker outlines.
constexpr std::uint32_t kBackground = 0xFFAAAAAAu;
constexpr std::uint32_t kBlack = 0xFF000000u;

// Inserts a key whose red, green and blue all equal `grey`, with the given alpha, at `position`
// through insertKey.
void addKey(ColorGradient& g, float grey, float position, float alpha = 1.0f) {
    g.insertKey(GradientColor{grey, grey, grey, alpha}, position);
}

// Key positions in list order, walking from first along next.
std::vector<float> positions(const ColorGradient& g) {
    std::vector<float> out;
    for (const ColorGradientKey* k = g.first; k; k = k->next) out.push_back(k->position);
    return out;
}

// An opaque pixel word with the same byte in red, green and blue: 127 gives 0xFF7F7F7F.
std::uint32_t greyWord(int byte) {
    const auto b = static_cast<std::uint32_t>(byte);
    return 0xFF000000u | b << 16 | b << 8 | b;
}

// A black-to-white gradient of two end keys, bound to an editor laid out at 100 x 20, which grows
// to 210 x 42.
struct Editor {
    Editor() {
        addKey(gradient, 0.0f, 0.0f);
        addKey(gradient, 1.0f, 1.0f);
        ui.layout(0, 0, 100, 20);
        ui.bind(&gradient);
    }
    ColorGradient gradient;
    ColorGradientUI ui;
};

}  // namespace

TEST(ColorGradientUI, LayoutGrowsToTheMinimumAndPlacesThePresets) {
    ColorGradientUI ui;
    ui.layout(0, 0, 100, 20);
    EXPECT_EQ(ui.image()->width, 210u);
    EXPECT_EQ(ui.image()->height, 42u);
    // The bar is the image width less 62: 210 gives 148 here, and the 300-wide layout below gives
    // 238.
    EXPECT_EQ(ui.barWidth, 148);
    // Preset buttons are stacked 13 rows apart in a column at x 6, each 40 x 10, with their labels
    // hidden.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ui.presetButtons[i]->frame.x, 6);
        EXPECT_EQ(ui.presetButtons[i]->frame.y, 3 + 13 * i);
        EXPECT_EQ(ui.presetButtons[i]->frame.w, 40);
        EXPECT_EQ(ui.presetButtons[i]->frame.h, 10);
        EXPECT_NE(ui.presetButtons[i]->hideLabel, 0u);
    }
    // The fire, black-to-white and black presets hold 28, 2 and 2 keys.
    EXPECT_EQ(ui.firePreset.count, 28u);
    EXPECT_EQ(ui.firePreset.last->position, 1.0f);
    EXPECT_EQ(ui.blackWhitePreset.count, 2u);
    EXPECT_EQ(ui.blackPreset.count, 2u);
    ui.layout(0, 0, 300, 60);
    EXPECT_EQ(ui.barWidth, 238);
}

TEST(ColorGradientUI, BarPixelsOfABlackToWhiteGradient) {
    Editor e;
    const fmr::WidgetImage& im = *e.ui.image();
    int wrong = 0;
    // The bar covers x 56 to 203 and rows 3 to 18. Column i = x - 56 gets grey i / 147 x 255,
    // truncated, so x 130 (i 74) is 128 and x 203 is 255.
    for (int y = 0; y < 42; ++y) {
        for (int x = 46; x < 210; ++x) {  // right of the preset buttons
            std::uint32_t expected = kBackground;
            if (y >= 3 && y <= 18 && x >= 56 && x <= 203) {
                const int i = x - 56;
                expected = greyWord(static_cast<int>(static_cast<float>(i) / 147.0f * 255.0f));
            }
            if (y >= 19) continue;  // the marker band is checked below
            wrong += im.at(x, y) != expected;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(im.at(56, 3), kBlack);
    EXPECT_EQ(im.at(203, 18), 0xFFFFFFFFu);
}

TEST(ColorGradientUI, MarkersSitUnderTheirPositions) {
    struct Case {
        float position;
        int left;
    };
    // A marker is 7 columns wide, centred on its key's bar column, so its left edge is 3 less:
    // position 0 at column 56 gives 53, and position 1 at column 203 gives 200.
    for (const Case c : {Case{0.0f, 53}, Case{0.5f, 127}, Case{1.0f, 200}}) {
        SCOPED_TRACE(c.position);
        ColorGradient g;
        addKey(g, 0.0f, 0.0f);
        addKey(g, 1.0f, 1.0f);
        // A red key added to the two end keys gives a marker whose fill is easy to tell from its
        // black outline.
        g.insertKey(GradientColor{1.0f, 0.0f, 0.0f, 1.0f}, c.position);  // red marker
        ColorGradientUI ui;
        ui.bind(&g);
        EXPECT_EQ(ui.markerLeft(c.position), c.left);
        const fmr::WidgetImage& im = *ui.image();
        const std::uint32_t red = 0xFFFF0000u;
        const int m = c.left;
        // Arrow: one pixel at row 19, three at 20, five at 21.
        EXPECT_EQ(im.at(m + 3, 19), red);
        EXPECT_EQ(im.at(m + 2, 20), red);
        EXPECT_EQ(im.at(m + 4, 20), red);
        EXPECT_EQ(im.at(m + 1, 21), red);
        EXPECT_EQ(im.at(m + 5, 21), red);
        // Box rows 22 to 30: black top and bottom rows, black sides, red inside.
        for (int x = m; x < m + 7; ++x) {
            EXPECT_EQ(im.at(x, 22), kBlack);
            EXPECT_EQ(im.at(x, 30), kBlack);
        }
        EXPECT_EQ(im.at(m, 26), kBlack);
        EXPECT_EQ(im.at(m + 6, 26), kBlack);
        EXPECT_EQ(im.at(m + 3, 26), red);
        // Background just left of the box and just under it shows the marker ends at 7 columns and
        // at row 30.
        EXPECT_EQ(im.at(m - 1, 26), kBackground);
        EXPECT_EQ(im.at(m + 3, 31), kBackground);
    }
}

TEST(ColorGradientUI, InsertDragAndDelete) {
    struct Case {
        int releaseY;
        bool deleted;
    };
    // Release rows: -1 is above the image and 43 below it, and both delete the dragged key; rows
    // 42 and 25 keep it.
    for (const Case c : {Case{-1, true}, Case{43, true}, Case{42, false}, Case{25, false}}) {
        SCOPED_TRACE(c.releaseY);
        Editor e;
        // x 130 is bar column 74, so the new key sits at 74 / 147 with the colour interpolated
        // there, about 0.5034, and it becomes the selection at index 1.
        e.ui.mouseDown(130, 25);
        ASSERT_EQ(e.gradient.count, 3u);
        const ColorGradientKey* k = e.gradient.first->next;
        EXPECT_EQ(k->position, 74.0f / 147.0f);
        EXPECT_NEAR(k->red, 0.503401f, 1e-6f);
        EXPECT_EQ(k->alpha, 1.0f);
        EXPECT_EQ(e.ui.selectedKey, 1);
        EXPECT_TRUE(e.ui.modified);
        e.ui.modified = false;

        // The drag moves the key with the pointer: x 150 is column 94.
        e.ui.mouseMoved(150, 25);
        EXPECT_EQ(k->position, 94.0f / 147.0f);
        EXPECT_TRUE(e.ui.modified);

        // A release ends the drag and clears the selection, whether it deletes the key or not.
        e.ui.mouseUp(150, c.releaseY);
        EXPECT_EQ(e.gradient.count, c.deleted ? 2u : 3u);
        EXPECT_EQ(e.ui.selectedKey, -1);
        if (!c.deleted) {
            EXPECT_EQ(e.gradient.first->next->position, 94.0f / 147.0f);
        }
    }
}

TEST(ColorGradientUI, EndKeysAreNeverSelectedMovedOrDeleted) {
    // x 53 to 60 and 200 to 207 cover both end markers and one column past each. No press selects
    // anything, and the drag and the release above the image that follow change nothing.
    for (int x : {53, 56, 60, 200, 203, 207}) {
        SCOPED_TRACE(x);
        Editor e;
        e.ui.mouseDown(x, 25);
        EXPECT_EQ(e.ui.selectedKey, -1);
        e.ui.mouseMoved(120, 25);
        e.ui.mouseUp(120, -5);
        EXPECT_EQ(positions(e.gradient), (std::vector<float>{0.0f, 1.0f}));
        EXPECT_FALSE(e.ui.modified);
    }
}

TEST(ColorGradientUI, PressesThatInsertNothingOrOnlyAnEndKey) {
    {
        // Left of the bar: t clamps to 0, the first key keeps its colour, nothing selected.
        Editor e;
        e.ui.mouseDown(10, 25);
        EXPECT_EQ(e.gradient.count, 2u);
        EXPECT_EQ(e.ui.selectedKey, -1);
        EXPECT_FALSE(e.ui.modified);
    }
    {
        // Outside the band the selection is dropped and nothing changes.
        Editor e;
        // Row 18 is the bar's last row and row 32 is below the marker boxes, so neither press
        // inserts a key.
        e.ui.mouseDown(130, 18);
        e.ui.mouseDown(130, 32);
        EXPECT_EQ(e.gradient.count, 2u);
    }
    {
        // A key inserted in front of every other is a change, but is not selected.
        ColorGradient g;
        addKey(g, 0.5f, 0.5f);
        addKey(g, 1.0f, 1.0f);
        ColorGradientUI ui;
        ui.bind(&g);
        // x 60 is column 4, left of the first key at 0.5, so the new key becomes first, at 4 /
        // 147.
        ui.mouseDown(60, 25);
        EXPECT_EQ(g.count, 3u);
        EXPECT_EQ(g.first->position, 4.0f / 147.0f);
        EXPECT_EQ(ui.selectedKey, -1);
        EXPECT_TRUE(ui.modified);
    }
}

TEST(ColorGradientUI, DraggingPastANeighbourReordersButEqualPositionsKeepTheirSide) {
    ColorGradient g;
    addKey(g, 0.0f, 0.0f);
    addKey(g, 0.3f, 0.3f);
    addKey(g, 0.6f, 0.6f);
    addKey(g, 1.0f, 1.0f);
    ColorGradientUI ui;
    ui.bind(&g);
    // Grabbing at the marker's left edge plus 3 hits the key's own column.
    const int grab = *ui.markerLeft(0.6f) + 3;
    ui.mouseDown(grab, 25);
    ASSERT_EQ(ui.selectedKey, 2);
    // 80 columns to the left lands well before 0.3, so the dragged key (red 0.6) moves to index 1
    // and the selection index follows it.
    ui.mouseMoved(grab - 80, 25);  // well left of 0.3
    EXPECT_EQ(ui.selectedKey, 1);
    EXPECT_EQ(g.first->next->red, 0.6f);
    EXPECT_LT(g.first->next->position, 0.3f);
    ui.mouseUp(grab - 80, 25);

    // Onto exactly the neighbour's position: stays on its own side.
    ColorGradient h;
    addKey(h, 0.0f, 0.0f);
    // Positions 74 / 147 and 100 / 147 match bar columns 74 and 100, so a drag to x 130 lands
    // exactly on the neighbour at index 1.
    addKey(h, 0.5f, 74.0f / 147.0f);
    addKey(h, 0.7f, 100.0f / 147.0f);
    addKey(h, 1.0f, 1.0f);
    ui.bind(&h);
    ui.mouseDown(*ui.markerLeft(100.0f / 147.0f) + 3, 25);
    ASSERT_EQ(ui.selectedKey, 2);
    ui.mouseMoved(130, 25);
    // At equal positions the dragged key stays at index 2 instead of passing its neighbour.
    EXPECT_EQ(ui.selectedKey, 2);
    EXPECT_EQ(positions(h)[1], positions(h)[2]);
    EXPECT_EQ(h.first->next->next->red, 0.7f);
}

TEST(ColorGradientUI, ASelectionBeyondARebindGradientIsDropped) {
    ColorGradient longer;
    // Five keys at 0, 0.25, 0.5, 0.75 and 1; the one at 0.75 is index 3.
    for (int i = 0; i <= 4; ++i) addKey(longer, 0.25f * i, 0.25f * i);
    ColorGradient shorter;
    addKey(shorter, 0.0f, 0.0f);
    addKey(shorter, 1.0f, 1.0f);
    ColorGradientUI ui;
    ui.bind(&longer);
    ui.mouseDown(*ui.markerLeft(0.75f) + 3, 25);
    ASSERT_EQ(ui.selectedKey, 3);
    // Index 3 lies past the two keys of the new gradient, so bind drops the selection, and the
    // later release above the image deletes nothing.
    ui.bind(&shorter);
    EXPECT_EQ(ui.selectedKey, -1);
    ui.mouseMoved(100, 25);
    ui.mouseUp(100, -1);
    EXPECT_EQ(positions(shorter), (std::vector<float>{0.0f, 1.0f}));
}

TEST(ColorGradientUI, UntrustedGradientsAreDrawnSafely) {
    ColorGradient bright;  // colours out of range are clamped for display
    // A single key with red 2, green -1 and blue NaN: red clamps to 255 and the others draw as 0,
    // in the bar and in the marker box alike.
    bright.appendKey(GradientColor{2.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f},
                     0.0f);
    ColorGradientUI brightUI;
    brightUI.bind(&bright);
    EXPECT_EQ(brightUI.image()->at(56, 3), 0xFFFF0000u);
    EXPECT_EQ(brightUI.image()->at(56, 26), 0xFFFF0000u);  // inside the marker's box

    ColorGradient g;  // positions a project file may hold
    g.appendKey(GradientColor{0, 0, 0, 1}, 0.0f);
    g.appendKey(GradientColor{1, 1, 1, 1}, std::numeric_limits<float>::quiet_NaN());
    g.appendKey(GradientColor{1, 1, 1, 1}, std::numeric_limits<float>::infinity());
    g.appendKey(GradientColor{1, 1, 1, 1}, 1.0e30f);
    g.appendKey(GradientColor{1, 1, 1, 1}, -0.2f);  // marker partly left of the image
    g.appendKey(GradientColor{1, 1, 1, 1}, 1.05f);  // partly right of it
    ColorGradientUI ui;
    ui.bind(&g);
    const fmr::WidgetImage& im = *ui.image();
    // markerLeft gives no column for a NaN position or for 1e30, so those keys get no marker.
    EXPECT_FALSE(ui.markerLeft(std::numeric_limits<float>::quiet_NaN()).has_value());
    EXPECT_FALSE(ui.markerLeft(1.0e30f).has_value());
    // The 1.05 marker's centre lies past column 203, so its 7-column box starts near 207 and is
    // cut at the image's last column, 209.
    EXPECT_EQ(im.at(209, 22), kBlack);  // the 1.05 marker's box reaches the last column
    // A press and a double click on such a gradient must finish; the test asserts nothing more
    // about them.
    ui.mouseDown(100, 25);
    ui.mouseDoubleClicked(100, 25);

    ColorGradientUI unbound;  // no gradient: a bar of zeros, events do nothing
    EXPECT_EQ(unbound.image()->at(100, 10), 0u);
    unbound.mouseDown(130, 25);
    unbound.mouseUp(130, -1);
    PortCanvas canvas(220, 50);
    qd::Rect rect;
    // Drawing the unbound editor with a default rectangle leaves the tested canvas pixel at 0 as
    // well.
    unbound.draw(&canvas.port, rect);
    EXPECT_EQ(canvas.at(100, 10), 0u);
}

TEST(ColorGradientUI, PresetButtonsShowAndApplyTheirGradients) {
    Editor e;
    // The black-to-white preset button shows its gradient in columns 2 to 37, down to row 7, at t
    // = (x - 2) / 36: x 20 gives 0.5, and grey 127.
    const fmr::WidgetImage& strip = *e.ui.presetButtons[1]->image();
    EXPECT_EQ(strip.at(2, 2), kBlack);
    EXPECT_EQ(strip.at(20, 5), greyWord(127));  // t = 18 / 36
    EXPECT_EQ(strip.at(37, 7), greyWord(static_cast<int>(35.0f / 36.0f * 255.0f)));
    EXPECT_EQ(strip.at(38, 5), 0xFFC2C2C2u);  // the face beyond the strip
    EXPECT_EQ(strip.at(20, 8), 0xFFC2C2C2u);

    e.ui.mouseDown(10, 32);  // the black-to-black button (rows 29 to 38)
    e.ui.mouseUp(10, 32);
    ASSERT_EQ(e.gradient.count, 2u);
    EXPECT_EQ(e.gradient.last->red, 0.0f);
    EXPECT_EQ(e.gradient.last->alpha, 1.0f);
    EXPECT_TRUE(e.ui.modified);
    // The bar's right end, white before, is now black.
    EXPECT_EQ(e.ui.image()->at(203, 10), kBlack);  // the bar turned black

    // Row 6 lies inside the first button, rows 3 to 12, which holds the fire ramp.
    e.ui.mouseDown(10, 6);  // the fire ramp
    e.ui.mouseUp(10, 6);
    EXPECT_EQ(e.gradient.count, 28u);
}

TEST(ColorGradientUI, DoubleClickRecoloursAKeyThroughTheHostsPickerAndKeepsItsAlpha) {
    // A host whose dialog service gives the answer that answerColor set; the scope installs the
    // host's suite for the editor's colour request.
    fmrhost::Host host;
    host.dialogs().setEcho(false);
    fmr::DialogServiceScope scope(host.basicSuite());
    ColorGradient g;
    addKey(g, 0.0f, 0.0f);
    addKey(g, 0.5f, 0.25f, 0.75f);
    addKey(g, 1.0f, 1.0f);
    ColorGradientUI ui;
    ui.bind(&g);
    const int x = *ui.markerLeft(0.25f) + 3;
    ColorGradientKey* key = g.first->next;

    // Components are 16-bit, and each is scaled by 1 / 65535, so 65535 gives 1 and 32768 about
    // 0.5. Alpha is not asked for and stays 0.75.
    host.dialogs().answerColor(fmrhost::DialogService::Color{65535, 0, 32768});
    ui.mouseDoubleClicked(x, 25);
    EXPECT_EQ(key->red, 1.0f);
    EXPECT_EQ(key->green, 0.0f);
    EXPECT_EQ(key->blue, 32768 * (1.0f / 65535.0f));
    EXPECT_EQ(key->alpha, 0.75f);
    EXPECT_TRUE(ui.modified);
    const auto asked = host.dialogs().records(fmrhost::DialogService::Kind::Color);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Choose Color");
    EXPECT_EQ(asked[0].text, "32767 32767 32767");  // 0.5 x 65535 truncated

    host.dialogs().answerColor(std::nullopt);  // cancel: the key stays
    ui.mouseDoubleClicked(x, 25);
    EXPECT_EQ(key->red, 1.0f);
    // End keys are recoloured too.
    host.dialogs().answerColor(fmrhost::DialogService::Color{0, 65535, 0});
    // x 55 lies inside the first end key's marker (53 to 59); a double click recolours that key
    // without moving or removing it.
    ui.mouseDoubleClicked(55, 25);
    EXPECT_EQ(g.first->green, 1.0f);
    EXPECT_EQ(g.first->position, 0.0f);
    EXPECT_EQ(g.count, 3u);
    // No dialog suite is still held once the calls are done.
    EXPECT_EQ(host.suitesHeld(), 0);
}
