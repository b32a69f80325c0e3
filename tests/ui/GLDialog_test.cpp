/*
 * Drives the GLDialog base through RecordingDialog, a subclass that counts each hook call. open()
 * runs a modal loop. initGL posts a user event, each user event runs the next scripted step and
 * posts another, and the dialog calls quitModal once the steps run out, which makes open() return.
 * The tests check three things: a move alone does not call resize while a size change does and
 * triggers a redraw; initGL runs once per open() even if the window is shown twice; a throwing
 * initGL ends the loop, calls onFailure, is logged, closes the window and still allows a later
 * open.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Host.h"
#include "support/TempHome.h"
#include "ui/GLDialog.h"
#include "ui/HostDialogSuite.h"

namespace {

// A temporary home directory, whose log the failure test searches for the reported message.
fmrtest::TempHome home("/tmp/fmr_gldialog_home_XXXXXX");

// Records the base's calls; each user event runs the next scripted step, and the
// loop quits when the script is used up.
class RecordingDialog : public fmr::GLDialog {
public:
    std::vector<std::function<void(RecordingDialog&)>> steps;
    // Counters for the base's calls, read by the tests after open() returns.
    int initCalls = 0, drawCalls = 0, closeCalls = 0, failures = 0;
    std::vector<std::pair<int, int>> resizes;
    bool throwInInit = false;

    // Exposes the base's window so that steps can move, resize, hide or show it mid-loop.
    fmr::platform::Window& win() { return *window; }

protected:
    void initGL() override {
        ++initCalls;
        if (throwInInit) throw std::runtime_error("GL set-up failed");
        // This first user event starts the script; if initGL throws, it is never posted.
        postUserEvent(0);
    }
    void resize(std::int32_t w, std::int32_t h) override { resizes.emplace_back(w, h); }
    void draw() override { ++drawCalls; }
    void onClose() override { ++closeCalls; }
    void onUserEvent(std::uint32_t) override {
        // The script is used up: quitting here is the only way the loop ends normally.
        if (next == steps.size()) {
            quitModal();
            return;
        }
        steps[next++](*this);
        // Each step posts the next event, so the steps run one per event in order.
        postUserEvent(0);
    }
    void onFailure() noexcept override { ++failures; }

private:
    // Index of the next step; it is not reset between opens, so a second open with no steps left
    // quits at once.
    std::size_t next = 0;
};

class GLDialogTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(host.suitesHeld(), 0);
        EXPECT_TRUE(host.problems().empty());
    }
    fmrhost::Host host;
    // Declared after host, so the scope is built after it and destroyed before it.
    fmr::DialogServiceScope scope{host.basicSuite()};
};

TEST_F(GLDialogTest, AMoveIsNotAResizeAndASizeChangeRedrawsAtTheNewSize) {
    RecordingDialog d;
    int drawsBefore = 0;
    d.steps.push_back([](RecordingDialog& r) {
        // Same size as at open, new position: this must not reach resize().
        r.win().setBounds({150, 120, 64, 48});
    });  // moved only
    d.steps.push_back([&](RecordingDialog& r) {
        drawsBefore = r.drawCalls;
        r.win().setBounds({150, 120, 80, 20});
    });
    d.steps.push_back([](RecordingDialog&) {});
    EXPECT_TRUE(d.open({100, 100, 64, 48}, "t"));
    // Only the size at open and the one real change reach resize().
    EXPECT_EQ(d.resizes, (std::vector<std::pair<int, int>>{{64, 48}, {80, 20}}));
    EXPECT_EQ(d.width, 80);
    EXPECT_EQ(d.height, 20);
    // At least one draw came after the size change, so the new size was redrawn.
    EXPECT_GT(d.drawCalls, drawsBefore);
}

TEST_F(GLDialogTest, GLSetUpRunsOncePerOpenNotPerShowing) {
    RecordingDialog d;
    d.steps.push_back([](RecordingDialog& r) {
        // Hiding and showing again gives a second showing event, yet initCalls stays at 1.
        r.win().hide();
        r.win().show();  // a second showing event of the same window
    });
    d.steps.push_back([](RecordingDialog&) {});
    EXPECT_TRUE(d.open({0, 0, 16, 16}, "t"));
    EXPECT_EQ(d.initCalls, 1);
    EXPECT_TRUE(d.open({0, 0, 16, 16}, "t"));  // a new open sets up afresh
    EXPECT_EQ(d.initCalls, 2);
    const auto windows = host.windows().records();
    ASSERT_EQ(windows.size(), 3u);  // shown twice in the first open, once in the second
}

TEST_F(GLDialogTest, AFailingGLSetUpEndsTheLoopAndOpenSaysSo) {
    RecordingDialog d;
    d.throwInInit = true;
    // open() reports the failed set-up by returning false rather than throwing.
    EXPECT_FALSE(d.open({0, 0, 16, 16}, "t"));
    EXPECT_EQ(d.failures, 1);
    EXPECT_FALSE(d.isOpen());
    // The host's record of the window shows it closed after the failure.
    EXPECT_FALSE(host.windows().records().back().open);
    EXPECT_NE(home.log().find("Preview window event failed: GL set-up failed"), std::string::npos);
    // The dialog opens again afterwards.
    d.throwInInit = false;
    EXPECT_TRUE(d.open({0, 0, 16, 16}, "t"));
}

}  // namespace
