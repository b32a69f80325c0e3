// `fmr-host render` as a library call on the plug-in: a short project rendered in the
// render queue's state into PNG and EXR files, whose pixels are those of the same
// frames rendered again in process, and the frame range and depth checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "ExrIO.h"
#include "PluginHostFixture.h"
#include "PngIO.h"
#include "RenderSequence.h"
#include "support/TempHome.h"

namespace {

const fmrtest::TempHome testHome("/tmp/fmr_rendseq_home_XXXXXX");

// The built-in fire, small and short.
void writeSmallFire(const std::string& path) {
    fmrhost::HostProject p = fmrhost::HostProject::builtInScene();
    p.width = 64;
    p.height = 36;
    p.durationFrames = 6;
    for (fmrhost::ProjectLayer& layer : p.layers) {
        nlohmann::json j = layer.source->toJson();
        j["width"] = p.width;
        j["height"] = p.height;
        layer.source = fmrhost::LayerSource::fromJson(j, "", p.width, p.height);
    }
    p.save(path);
}

class RenderSequenceTest : public PluginHostTest {};

TEST_F(RenderSequenceTest, FramesOnDiskAreTheInProcessRendersAtEveryDepth) {
    fmrtest::TempFolder dir;
    const std::string project = dir / "fire.json";
    writeSmallFire(project);
    for (const int32_t depth : {8, 16, 32}) {
        SCOPED_TRACE(depth);
        fmrhost::RenderSequenceOptions options;
        options.outputDirectory = dir / ("out" + std::to_string(depth));
        options.first = 1;
        options.last = 3;
        options.depth = depth;
        std::ostringstream out, err;
        ASSERT_EQ(fmrhost::renderSequence(*host, project, options, out, err), 0) << err.str();
        EXPECT_NE(out.str().find("3 frames written"), std::string::npos) << out.str();
        EXPECT_FALSE(std::filesystem::exists(fmrhost::frameFileName(options, 0)));
        EXPECT_FALSE(std::filesystem::exists(fmrhost::frameFileName(options, 4)));

        // Frame 2 again, in process, from the cache directory the saved project names.
        fmrhost::EffectInstance& fx = *host->instances().front();
        ASSERT_EQ(host->sequenceResetup(fx), PF_Err_NONE);
        std::unique_ptr<fmrhost::World> world;
        ASSERT_EQ(host->render(fx, 2, depth, &world), PF_Err_NONE);
        ASSERT_TRUE(world);
        const fmrhost::RgbaImage expected = world->toImage();
        const std::string file = fmrhost::frameFileName(options, 2);
        const fmrhost::RgbaImage written =
            depth == 32 ? fmrhost::readExr(file) : fmrhost::readPng(file);
        ASSERT_EQ(written.width, 64);
        ASSERT_EQ(written.height, 36);
        float brightest = 0.0f;
        for (size_t i = 0; i < expected.pixels.size(); ++i) {
            ASSERT_NEAR(written.pixels[i], expected.pixels[i],
                        depth == 8    ? 0.5f / 255
                        : depth == 16 ? 0.5f / 65535
                                      : 0.0f)
                << "value " << i;
            if (i % 4 != 3) brightest = std::max(brightest, expected.pixels[i]);
        }
        EXPECT_GT(brightest, 0.1f);  // the fire shows
        host->shutdown();
        host = std::make_unique<fmrhost::Host>();
        host->dialogs().setEcho(false);
        host->loadPlugin(FMR_PLUGIN_PATH);
    }
}

TEST(RenderSequenceOptions, FrameRangesAndFileNames) {
    int64_t a = -1, b = -1;
    EXPECT_TRUE(fmrhost::parseFrameRange("0:99", &a, &b));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 99);
    for (const char* bad : {"", "3", "5:2", "-1:3", "a:b", "1:2:3", "1:", ":4"})
        EXPECT_FALSE(fmrhost::parseFrameRange(bad, &a, &b)) << bad;
    fmrhost::RenderSequenceOptions options;
    options.outputDirectory = "out";
    EXPECT_EQ(fmrhost::frameFileName(options, 7), "out/frame_00007.png");
    options.depth = 32;
    EXPECT_EQ(fmrhost::frameFileName(options, 12345), "out/frame_12345.exr");
}

// The frames a render covers of a 6-frame layer: a range past its end is cut there
// and says so, one that starts past it renders nothing.
TEST(RenderSequenceOptions, FramesOfTheLayer) {
    struct Case {
        int64_t first, last;  // asked for (last below first: to the end)
        int64_t from, to;
        bool cut, outside;
    };
    const Case cases[] = {
        {0, -1, 0, 5, false, false}, {2, 4, 2, 4, false, false},      {0, 5, 0, 5, false, false},
        {4, 99, 4, 5, true, false},  {0, 100, 0, 5, true, false},     {5, 5, 5, 5, false, false},
        {6, 6, 6, 5, false, true},   {200, 210, 200, 5, false, true}, {3, -1, 3, 5, false, false},
        {7, -1, 7, 5, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ":" + std::to_string(c.last));
        fmrhost::RenderSequenceOptions options;
        options.first = c.first;
        options.last = c.last;
        const fmrhost::LayerFrames frames = fmrhost::framesToRender(options, 6);
        EXPECT_EQ(frames.first, c.from);
        EXPECT_EQ(frames.last, c.to);
        EXPECT_EQ(frames.cut, c.cut);
        EXPECT_EQ(frames.outside, c.outside);
    }
}

}  // namespace
