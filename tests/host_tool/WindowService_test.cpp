/*
 * These tests drive fmrhost::WindowService the way an effect would: they report windows opened,
 * frames presented, retitles and closes, then poll nextAction to learn what a simulated person
 * does. Queued scripts (escapeAfter, closeAfter, addScript) are each taken by the next window
 * opened and fire once after their frame count. A stop signal, a patience limit and a preview
 * directory also feed into the same poll. records() keeps one entry per window in opening order
 * after it closes, and the last test reaches the service through the Host's suite interface
 * instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "HostFixture.h"
#include "PngIO.h"
#include "StopSignals.h"
#include "WindowService.h"
#include "platform/hostapi/WindowSuite.h"
#include "support/TempHome.h"

using fmrhost::WindowService;

namespace {

// Only the action code matters here; width and height are filled in only by a resize, which the
// test reads through nextAction directly.
int32_t act(WindowService& w, int32_t id) {
    int32_t width = 0, height = 0;
    return w.nextAction(id, &width, &height);
}

TEST(WindowService, EachScriptedActionBelongsToOneWindowAndFiresOnceAfterItsFrames) {
    WindowService w;
    // Two scripts wait before any window exists, and windows take them in the order they were
    // queued.
    w.escapeAfter(2);
    w.closeAfter(0);
    EXPECT_EQ(w.pendingScripts(), 2u);

    // Window 7 takes the escape-after-2-frames script, so nothing fires until two presented calls
    // have been counted.
    w.opened(7, "first", 100, 100, 64, 48);
    EXPECT_EQ(act(w, 7), FMR_WindowAction_NONE);
    // presented answers whether a picture of the frame is wanted; without a preview directory it
    // says no, but the frame still counts.
    EXPECT_FALSE(w.presented(7, 64, 48));  // nobody asked for pictures
    EXPECT_EQ(act(w, 7), FMR_WindowAction_NONE);
    w.presented(7, 64, 48);
    EXPECT_EQ(act(w, 7), FMR_WindowAction_ESCAPE);
    EXPECT_EQ(act(w, 7), FMR_WindowAction_NONE) << "once";
    w.retitled(7, "1/2 - first");
    w.closed(7);

    // The close-after-0 script fires on the very first poll, with no frame presented.
    w.opened(8, "second", 0, 0, 10, 10);
    EXPECT_EQ(act(w, 8), FMR_WindowAction_CLOSE);
    w.closed(8);

    w.opened(9, "third", 0, 0, 10, 10);  // no script left: nobody acts
    for (int i = 0; i < 5; ++i) w.presented(9, 10, 10);
    EXPECT_EQ(act(w, 9), FMR_WindowAction_NONE);
    w.closed(9);
    // After closed, polls for the same id get NONE even if a script or signal would apply.
    EXPECT_EQ(act(w, 9), FMR_WindowAction_NONE) << "closed windows are not polled";

    // Serials count windows from 1 in opening order, so the third window opened (id 9) has serial
    // 3.
    const auto records = w.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].titles, (std::vector<std::string>{"first", "1/2 - first"}));
    EXPECT_EQ(records[0].framesPresented, 2);
    EXPECT_FALSE(records[0].open);
    EXPECT_EQ(records[2].serial, 3);
    EXPECT_FALSE(records[2].script);

    int32_t width = 0, height = 0;
    // The resize script hands its size back through nextAction's out parameters when it fires.
    w.addScript(WindowService::Script{WindowService::Act::Resize, 0, 320, 200});
    w.opened(10, "fourth", 0, 0, 10, 10);
    EXPECT_EQ(w.nextAction(10, &width, &height), FMR_WindowAction_RESIZE);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 200);
    // A negative frame count is refused with runtime_error rather than queued.
    EXPECT_THROW(w.escapeAfter(-1), std::runtime_error);
}

// A signal that asks the command to stop is the person's Escape in every open window,
// once each, before any scripted action and in windows without one.
TEST(WindowService, AStopSignalPressesEscapeOnceInEachOpenWindow) {
    // Window 1 holds the close script, so its Escape shows the stop outranks a script.
    WindowService w;
    w.closeAfter(0);
    w.opened(1, "scripted", 0, 0, 10, 10);
    w.opened(2, "unscripted", 0, 0, 10, 10);
    // The stop state is process-wide, shared with StopSignals, and must be cleared at the end or
    // later tests would see Escapes.
    fmrhost::setStopSignal(SIGINT);
    EXPECT_EQ(act(w, 1), FMR_WindowAction_ESCAPE);
    EXPECT_EQ(act(w, 2), FMR_WindowAction_ESCAPE);
    EXPECT_EQ(act(w, 2), FMR_WindowAction_NONE) << "once";
    w.opened(3, "opened after the signal", 0, 0, 10, 10);
    // Windows opened after the signal still get their one Escape.
    EXPECT_EQ(act(w, 3), FMR_WindowAction_ESCAPE);
    fmrhost::setStopSignal(0);
    w.opened(4, "after the stop was forgotten", 0, 0, 10, 10);
    EXPECT_EQ(act(w, 4), FMR_WindowAction_NONE);
}

// A person out of patience closes a window that has shown no new frame for that
// long, once, and the host reports it; the patience comes from the environment.
TEST(WindowService, APersonOutOfPatienceClosesAStalledWindowOnceAndItIsReported) {
    WindowService w;
    std::vector<std::string> lines;
    w.setGiveUpObserver([&](const std::string& line) { lines.push_back(line); });
    // An hour of patience: a fresh frame keeps the window from being given up.
    w.setPatience(std::chrono::hours(1));
    w.opened(3, "a run", 0, 0, 10, 10);
    w.presented(3, 10, 10);
    EXPECT_EQ(act(w, 3), FMR_WindowAction_NONE);
    // Patience of 1 ms with a 5 ms sleep guarantees the stall is longer than the patience.
    w.setPatience(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(act(w, 3), FMR_WindowAction_CLOSE);
    EXPECT_EQ(act(w, 3), FMR_WindowAction_NONE) << "once";
    ASSERT_EQ(lines.size(), 1u);
    // The report quotes the title and counts the frames shown before the stall.
    EXPECT_NE(lines[0].find("\"a run\" showed no new frame"), std::string::npos);
    EXPECT_NE(lines[0].find("after 1 frames"), std::string::npos);
    EXPECT_TRUE(w.records().at(0).abandoned);

    // The host counts it among the effect's problems.
    fmrhost::Host host;
    // The Host's service forwards the give-up line into its problems list.
    host.windows().setPatience(std::chrono::milliseconds(1));
    host.windows().opened(4, "another run", 0, 0, 10, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(act(host.windows(), 4), FMR_WindowAction_CLOSE);
    EXPECT_TRUE(mentions(host.problems(), "\"another run\" showed no new frame"));

    // The variable is saved and restored so the cases below leave the environment as they found
    // it.
    const char* saved = std::getenv("FMR_HOST_PATIENCE_SECONDS");
    const std::string kept = saved ? saved : "";
    struct Case {
        const char* text;  // none: unset
        std::int64_t milliseconds;
    } cases[] = {{"2.5", 2500}, {"30", 30000}, {"0", 0},    {"-4", 0},
                 {"soon", 0},   {"", 0},       {nullptr, 0}};
    for (const Case& c : cases) {
        if (c.text)
            ::setenv("FMR_HOST_PATIENCE_SECONDS", c.text, 1);
        else
            ::unsetenv("FMR_HOST_PATIENCE_SECONDS");
        // A new WindowService per case, since the expected patience follows the environment at
        // construction.
        EXPECT_EQ(WindowService().patience().count(), c.milliseconds)
            << (c.text ? c.text : "unset");
    }
    if (saved)
        ::setenv("FMR_HOST_PATIENCE_SECONDS", kept.c_str(), 1);
    else
        ::unsetenv("FMR_HOST_PATIENCE_SECONDS");
}

TEST(WindowService, PreviewDirectoryGetsEveryPresentedFrameAsPng) {
    fmrtest::TempFolder folder;
    WindowService w;
    const std::string dir = folder / "frames";
    w.setPreviewDirectory(dir);
    w.opened(3, "t", 0, 0, 2, 1);
    // Two RGBA pixels, the second with alpha 128, then two padding bytes because rows are 10 bytes
    // apart.
    const uint8_t pixels[] = {255, 0, 0, 255, 0, 0, 255, 128, 9, 9};  // rows 10 bytes apart
    for (int frame = 0; frame < 2; ++frame) {
        ASSERT_TRUE(w.presented(3, 2, 1));
        w.picture(3, 2, 1, 10, pixels);
    }
    w.closed(3);
    EXPECT_EQ(w.records()[0].picturesSaved, 2);
    // Names carry the window serial in three digits and the frame number in five, both counted
    // from 1.
    EXPECT_TRUE(std::filesystem::exists(dir + "/preview-001-00001.png"));
    const fmrhost::RgbaImage png = fmrhost::readPng(dir + "/preview-001-00002.png");
    ASSERT_EQ(png.width, 2);
    // Bytes are read as red, green, blue, alpha and scaled by 1/255.
    EXPECT_FLOAT_EQ(png.at(0, 0)[0], 1.0f);
    EXPECT_FLOAT_EQ(png.at(1, 0)[2], 1.0f);
    EXPECT_NEAR(png.at(1, 0)[3], 128.0f / 255.0f, 1e-6);
}

TEST(WindowService, TheSuiteIsServedToTheEffectOnTheMainThreadOnly) {
    fmrhost::Host host;
    const void* p = nullptr;
    SPBasicSuite* basic = host.basicSuite();
    // The window suite is acquired through the basic suite by name and version, as an effect
    // would.
    ASSERT_EQ(basic->AcquireSuite(kFMRWindowSuite, kFMRWindowSuiteVersion1, &p), kSPNoError);
    const auto* suite = static_cast<const FMR_WindowSuite1*>(p);
    host.windows().closeAfter(1);
    suite->windowOpened(5, "w", 1, 2, 3, 4);
    // No preview directory, so framePresented returns 0: no picture wanted.
    EXPECT_EQ(suite->framePresented(5, 3, 4), 0);
    FMR_WindowAction a{-1, -1, -1};
    suite->nextAction(5, &a);
    EXPECT_EQ(a.what, FMR_WindowAction_CLOSE);
    EXPECT_TRUE(host.problems().empty());
    // A call from another thread is recorded as a problem; the assertions below expect exactly
    // one.
    std::thread other([&] { suite->windowRetitled(5, "from elsewhere"); });
    other.join();
    suite->windowClosed(5);
    basic->ReleaseSuite(kFMRWindowSuite, kFMRWindowSuiteVersion1);
    ASSERT_EQ(host.problems().size(), 1u);
    EXPECT_NE(host.problems()[0].find("windowRetitled called from a thread other than"),
              std::string::npos);
}

}  // namespace
