#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Host.h"
#include "platform/gl/GLSurface.h"
#include "runtime/Exception.h"
#include "support/TempHome.h"
#include "ui/HostDialogSuite.h"
#include "ui/PreviewWindow.h"

namespace {

// A temporary home directory whose log the tests search for reported failures.
fmrtest::TempHome home("/tmp/fmr_preview_home_XXXXXX");

using fmrhost::WindowService;

// A run in miniature: `frames` steps, each "simulated" by a thread that reports back
// with the window's user event, as the simulation worker does.
class ScriptedRun : public SimulationHost {
public:
    explicit ScriptedRun(std::uint32_t frames) : frames(frames) {}
    // Joining here ensures no worker thread outlives the run object.
    ~ScriptedRun() { joinWorkers(); }

    // Fills in the totals, records how many steps were handed out (the frame count shown in the
    // title), lets an optional show callback upload a picture, then invalidates so the window
    // redraws.
    bool frameDone() override {
        ++frameDoneCalls;
        window->figures.totalFrames = frames;
        window->figures.framesPerSecond = 25.0;
        window->recordFrame(handed);
        if (show) {
            // Makes the window's context current so that the callback's uploads go to it, then
            // restores the previous context afterwards.
            window->makeCurrent();
            show(*window);
            window->restoreContext();
        }
        window->invalidate();
        return true;
    }
    bool prepareFrame() override {
        ++prepareCalls;
        // handed counts the steps so far. With throwAt = 1, the start event's prepareFrame passes
        // at 0 and advance hands out step 1; the next event's prepareFrame then throws.
        if (throwAt >= 0 && handed == std::uint32_t(throwAt))
            throw fmr::Exception("Failed to post user event", "");
        return true;
    }
    bool advance() override {
        ++advanceCalls;
        // Returning false tells the window the run is finished. For 3 frames that is the fourth
        // call, after steps 1 to 3.
        if (handed >= frames) return false;
        ++handed;
        const bool fail = failAt >= 0 && handed == std::uint32_t(failAt);
        // The reply comes from another thread, so the window's posts have to work off its own
        // thread.
        workers.emplace_back([this, fail] {
            if (fail) {
                // A signal of kind 1 ends the run, as the worker-failure test shows: no frameDone
                // follows for that step.
                window->signalUserEvent(1);
            } else {
                window->postUserEvent(0);
            }
        });
        return true;
    }
    void updateResimulateFlag() override {}
    void abort() override { ++abortCalls; }

    // Emptying the list after joining keeps the destructor from joining the same threads twice.
    void joinWorkers() {
        for (std::thread& t : workers) t.join();
        workers.clear();
    }

    // Set by runPreview before open, so workers and frameDone can reach the window.
    PreviewWindow* window = nullptr;
    std::uint32_t frames;
    std::uint32_t handed = 0;
    int failAt = -1;   // this step reports a failure through the path that cannot fail
    int throwAt = -1;  // prepareFrame throws after this many steps
    std::function<void(PreviewWindow&)> show;
    int frameDoneCalls = 0, prepareCalls = 0, advanceCalls = 0, abortCalls = 0;

private:
    std::vector<std::thread> workers;
};

class PreviewWindowTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(host.suitesHeld(), 0);
        EXPECT_TRUE(host.problems().empty()) << host.problems().front();
        // Re-enables GL, so a test that disabled it does not affect the next one.
        fmr::platform::GLSurface::setDisabled(false);
    }

    // Opens a preview of width × height for `run` and runs it to its end.
    bool runPreview(ScriptedRun& run, std::int32_t width = 64, std::int32_t height = 48) {
        // The window sits at (100, 100), and "1. layer" is the first title the host records.
        PreviewWindow window(&run, 100, 100, width, height, "1. layer");
        run.window = &window;
        // Before the window opens and after it has gone, posts reach nobody.
        window.postUserEvent(0);
        window.signalUserEvent(1);
        // open() runs the modal loop and returns only when the run has ended.
        const bool ok = window.open();
        // Workers may still be running after the loop ends; they are joined while the window they
        // post to still exists.
        run.joinWorkers();
        window.postUserEvent(0);
        EXPECT_FALSE(window.isOpen());
        return ok;
    }

    fmrhost::Host host;
    fmr::DialogServiceScope scope{host.basicSuite()};
};

TEST_F(PreviewWindowTest, RunsEveryStepAndTheLastDrawShowsAllFramesDone) {
    ScriptedRun run(3);
    EXPECT_TRUE(runPreview(run));
    // The start event and one event per step: frameDone, prepareFrame and advance each.
    EXPECT_EQ(run.frameDoneCalls, 4);
    EXPECT_EQ(run.prepareCalls, 4);
    EXPECT_EQ(run.advanceCalls, 4);
    EXPECT_EQ(run.abortCalls, 1);  // advance at the end
    const auto windows = host.windows().records();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_FALSE(windows[0].open);
    EXPECT_EQ(windows[0].titles.front(), "1. layer");
    // rfind with position 0 is a prefix test: the last title is the status line showing 3 of 3
    // frames.
    EXPECT_EQ(windows[0].titles.back().rfind("3/3 - 1. layer - ", 0), 0u)
        << windows[0].titles.back();
    EXPECT_EQ(windows[0].left, 100);
    EXPECT_EQ(windows[0].width, 64);
    // Each of the four frameDone calls invalidates the window, so at least four frames reach the
    // screen.
    EXPECT_GE(windows[0].framesPresented, 4);
}

TEST_F(PreviewWindowTest, EscapeAndTheCloseBoxAbortTheRun) {
    for (const WindowService::Act act : {WindowService::Act::Escape, WindowService::Act::Close}) {
        SCOPED_TRACE(act == WindowService::Act::Escape ? "Escape" : "close box");
        // The host performs this act during the run of a 1000-frame job.
        host.windows().addScript(WindowService::Script{act, 2, 0, 0});
        ScriptedRun run(1000);
        EXPECT_TRUE(runPreview(run));
        EXPECT_GE(run.abortCalls, 1);
        // Fewer than 10 steps out of 1000 shows the act ended the run early rather than letting it
        // finish.
        EXPECT_LT(run.handed, 10u);
        const auto windows = host.windows().records();
        EXPECT_TRUE(windows.back().acted);
        EXPECT_FALSE(windows.back().open);
    }
    // The same dialog object class opened again with nobody acting runs to the end.
    ScriptedRun run(2);
    EXPECT_TRUE(runPreview(run));
    // Two steps handed out plus the call that returns false.
    EXPECT_EQ(run.advanceCalls, 3);
}

TEST_F(PreviewWindowTest, WorkerFailureReportedThroughTheSignalEndsTheRun) {
    ScriptedRun run(10);
    run.failAt = 2;
    // A failure reported by signal ends the run in the ordinary way, so open() still returns true.
    EXPECT_TRUE(runPreview(run));
    EXPECT_EQ(run.handed, 2u);
    EXPECT_EQ(run.frameDoneCalls, 2);  // the start and step 1; step 2 failed
    EXPECT_EQ(run.abortCalls, 1);
}

TEST_F(PreviewWindowTest, AnExceptionInAHandlerEndsTheLoopNotTheProcess) {
    ScriptedRun run(10);
    run.throwAt = 1;
    // An exception thrown in a handler makes open() return false and is logged; abort still runs
    // once.
    EXPECT_FALSE(runPreview(run));
    EXPECT_EQ(run.prepareCalls, 2);
    EXPECT_EQ(run.advanceCalls, 1);  // the rest of that event is skipped
    EXPECT_EQ(run.abortCalls, 1);
    EXPECT_FALSE(host.windows().records().back().open);
    EXPECT_NE(home.log().find("Preview window event failed: Failed to post user event"),
              std::string::npos);
}

TEST_F(PreviewWindowTest, WithoutAScreenTheRunStillRuns) {
    // With the window suite refused there is no window at all, yet every step still runs.
    host.refuseSuite(kFMRWindowSuite, kFMRWindowSuiteVersion1);
    ScriptedRun run(3);
    EXPECT_TRUE(runPreview(run));
    EXPECT_EQ(run.advanceCalls, 4);
    EXPECT_TRUE(host.windows().records().empty());
}

TEST_F(PreviewWindowTest, WithoutGLTheWindowRunsAndShowsNoPixels) {
    // With GL disabled, uploads draw nothing and no picture is kept, but the title still advances
    // to 2/2 and the reason is logged.
    fmr::platform::GLSurface::setDisabled(true);
    host.windows().keepLastPicture(true);
    ScriptedRun run(2);
    run.show = [](PreviewWindow& w) {
        EXPECT_FALSE(w.hasGL());
        ImageBuffer image;
        image.resize(8, 4, 4);
        w.uploadImageRGBA8(image);
    };
    EXPECT_TRUE(runPreview(run));
    EXPECT_EQ(run.advanceCalls, 3);
    EXPECT_FALSE(host.windows().lastPicture());
    EXPECT_EQ(host.windows().records().back().titles.back().rfind("2/2 - ", 0), 0u);
    EXPECT_NE(home.log().find("No OpenGL context, the preview shows nothing: OpenGL is turned off"),
              std::string::npos);
}

// Going by the table: when the window is wider than the image, h is 1 and w is the image's aspect
// (16/9 in a 2:1 window); otherwise w is the window's aspect and h is w divided by the image's
// aspect (0.5 / 2 = 0.25).
TEST(PreviewAspect, HalfExtentsKeepTheImagesAspect) {
    struct Case {
        double window, image;
        float w, h;
    } cases[] = {
        {400.0 / 300.0, 1.0, 1.0f, 1.0f},  // 300 × 300 centred in 400 × 300
        {0.5, 2.0, 0.5f, 0.25f},           // 200 × 400 with 400 × 200: full width, a quarter high
        {1.0, 1.0, 1.0f, 1.0f},
        {2.0, 16.0 / 9.0, float(16.0 / 9.0), 1.0f},
    };
    for (const Case& c : cases) {
        const PreviewWindow::HalfExtents e = PreviewWindow::aspectHalfExtents(c.window, c.image);
        EXPECT_FLOAT_EQ(e.w, c.w);
        EXPECT_FLOAT_EQ(e.h, c.h);
    }
}

// ---- pictures read back from the GL surface

class PreviewPictureTest : public PreviewWindowTest {
protected:
    void SetUp() override {
        std::string why;
        // A 1 × 1 surface is only a probe; without one, every picture test is skipped along with
        // its reason.
        if (!fmr::platform::GLSurface::create(1, 1, &why))
            GTEST_SKIP() << "no OpenGL here: " << why;
        host.windows().keepLastPicture(true);
    }

    static void expectPixel(const fmrhost::RgbaImage& p, int x, int y, int r, int g, int b, int a) {
        const float* px = p.at(x, y);
        // Channels are floats in 0..1, scaled and rounded to the nearest byte, so grey 16 reads
        // back as 16.
        EXPECT_EQ(int(px[0] * 255.0f + 0.5f), r) << "at " << x << "," << y;
        EXPECT_EQ(int(px[1] * 255.0f + 0.5f), g) << "at " << x << "," << y;
        EXPECT_EQ(int(px[2] * 255.0f + 0.5f), b) << "at " << x << "," << y;
        EXPECT_EQ(int(px[3] * 255.0f + 0.5f), a) << "at " << x << "," << y;
    }
    // The checkerboard: 10-pixel squares, black at the top left, then grey 16.
    static void expectChecker(const fmrhost::RgbaImage& p, int x, int y) {
        // Even square parity gives black: (5, 5) lies in square (0, 0), black, while (15, 5) lies
        // in square (1, 0), grey.
        const int v = ((x / 10) + (y / 10)) % 2 ? 16 : 0;
        expectPixel(p, x, y, v, v, v, 255);
    }
};

// A 100 × 100 image in four quadrants: red, green / blue, white.
ImageBuffer quadrants8(std::uint32_t width, std::uint32_t height) {
    ImageBuffer image;
    image.resize(width, height, 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = image.byteRow(y) + x * 4;
            // The halves split at width / 2, so for 100 pixels columns 50 and above are the right
            // half.
            const bool right = x >= width / 2;
            const bool bottom = y >= height / 2;
            // Red goes top-left and bottom-right, green top-right and bottom-right, blue the whole
            // bottom, which makes the bottom-right white and the bottom-left blue.
            p[0] = (!bottom && !right) || (bottom && right) ? 255 : 0;
            p[1] = (!bottom && right) || (bottom && right) ? 255 : 0;
            p[2] = bottom ? 255 : 0;
            p[3] = 255;
        }
    }
    return image;
}

ImageBuffer toFloat(const ImageBuffer& bytes) {
    ImageBuffer image;
    // The third argument is bytes per pixel: 16 holds four floats, where the 8-bit images use 4.
    image.resize(bytes.width, bytes.height, 16);
    for (std::uint32_t y = 0; y < bytes.height; ++y)
        for (std::uint32_t i = 0; i < bytes.width * 4; ++i)
            image.floatRow(y)[i] = bytes.byteRow(y)[i] / 255.0f;
    return image;
}

// The same pixels with alpha first and rows padded, as a host world holds them.
ImageBuffer toARGB(const ImageBuffer& rgba) {
    ImageBuffer image;
    // The rows are allocated three pixels wider, then the width is set back, so each row ends with
    // 12 bytes past the picture that the upload has to skip.
    image.resize(rgba.width + 3, rgba.height, 4);
    image.width = rgba.width;
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        for (std::uint32_t x = 0; x < rgba.width; ++x) {
            const std::uint8_t* p = rgba.byteRow(y) + x * 4;
            std::uint8_t* q = image.byteRow(y) + x * 4;
            // Moves alpha to the front: R, G, B, A becomes A, R, G, B.
            q[0] = p[3];
            q[1] = p[0];
            q[2] = p[1];
            q[3] = p[2];
        }
    }
    return image;
}

TEST_F(PreviewPictureTest, KnownFrameDrawsACentredSquareOverTheCheckerboard) {
    const ImageBuffer bytes = quadrants8(100, 100);
    const ImageBuffer floats = toFloat(bytes);
    const ImageBuffer argb = toARGB(bytes);
    // All three layouts carry the same pixels and must draw the same picture.
    for (const int layout : {0, 1, 2}) {
        SCOPED_TRACE(layout == 0 ? "RGBA 8-bit" : layout == 1 ? "ARGB 8-bit" : "float RGBA");
        ScriptedRun run(1);
        run.show = [&](PreviewWindow& w) {
            if (layout == 0) {
                w.uploadImageRGBA8(bytes);
            } else if (layout == 1) {
                w.uploadImageARGB8(argb);
            } else {
                w.uploadImage(floats);
            }
        };
        ASSERT_TRUE(runPreview(run, 400, 300));
        const std::optional<fmrhost::RgbaImage> picture = host.windows().lastPicture();
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->width, 400);
        ASSERT_EQ(picture->height, 300);
        // 300 × 300 from x = 50 to 349, each image pixel 3 × 3 window pixels.
        expectPixel(*picture, 50, 0, 255, 0, 0, 255);
        // Image pixel (49, 49), the last red one, covers window columns 50 + 49 × 3 to 50 + 49 × 3
        // + 2, so its far edge is 199.
        expectPixel(*picture, 199, 149, 255, 0, 0, 255);
        expectPixel(*picture, 200, 0, 0, 255, 0, 255);
        expectPixel(*picture, 349, 149, 0, 255, 0, 255);
        expectPixel(*picture, 50, 150, 0, 0, 255, 255);
        expectPixel(*picture, 349, 299, 255, 255, 255, 255);
        // Columns 0 to 49 and 350 to 399 lie outside the centred square and must show the
        // checkerboard at every row.
        for (int y : {0, 5, 15, 299}) {
            for (int x : {0, 5, 15, 49, 350, 399}) expectChecker(*picture, x, y);
        }
    }
}

TEST_F(PreviewPictureTest, AResizedWindowRedrawsAtItsNewSize) {
    // 200 × 400 showing a 400 × 200 image: full width, 100 rows high, centred.
    host.windows().addScript(WindowService::Script{WindowService::Act::Resize, 1, 200, 400});
    const ImageBuffer bytes = quadrants8(400, 200);
    ScriptedRun run(3);
    run.show = [&](PreviewWindow& w) { w.uploadImageRGBA8(bytes); };
    ASSERT_TRUE(runPreview(run, 400, 300));
    const std::optional<fmrhost::RgbaImage> picture = host.windows().lastPicture();
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 200);
    ASSERT_EQ(picture->height, 400);
    // The image fills rows 150 to 249, each image pixel half a window pixel, so rows 149 and 250
    // still show the checkerboard.
    expectChecker(*picture, 0, 149);
    expectPixel(*picture, 0, 150, 255, 0, 0, 255);
    expectPixel(*picture, 199, 150, 0, 255, 0, 255);
    expectPixel(*picture, 0, 249, 0, 0, 255, 255);
    expectPixel(*picture, 199, 249, 255, 255, 255, 255);
    expectChecker(*picture, 199, 250);
}

}  // namespace
