// Smart pre-render and render through the stand-in host, the effect linked in: the
// render queue starting a run only when the cache does not reach a frame (and from
// frame 0 when it is stale), the three depths with the input layer as alpha mask, an
// output that is offset, smaller, downsampled or padded, and how far the disk cache
// reaches.

#include "effect/SmartRender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "EffectHarness.h"
#include "FrameFileGrids.h"
#include "HostTestSupport.h"
#include "host/DiskCacheScan.h"
#include "host/PluginContext.h"
#include "model/ParamIndex.h"
#include "runtime/Directory.h"
#include "runtime/GridType.h"
#include "sim/FieldFile.h"
#include "support/LogTail.h"
#include "support/WaitUntil.h"

namespace {

hosttest::TestHome testHome;

using effecttest::EffectHost;

constexpr int kFrames = 8;
// The input layer's alpha: 128 in 8 bits.
constexpr float kInputAlpha = 128.0f / 255.0f;

// A Time Scale over the layer's frames: none given (1), one value, or keys (seconds,
// value) that the host interpolates, as a slow-motion ramp does.
struct TimeScale {
    const char* name;
    std::vector<std::pair<double, double>> keys;

    void setOn(fmrhost::EffectInstance& fx) const {
        if (keys.size() == 1) fx.setValue(ParamTimeScale, keys[0].second);
        if (keys.size() > 1) fx.setKeys(ParamTimeScale, keys);
    }
};
// From 1 at frame 0 to 0.5 at the last frame (25 frames a second).
const TimeScale kTimeScaleRamp{"a Time Scale keyed from 1 to 0.5",
                               {{0.0, 1.0}, {(kFrames - 1) / 25.0, 0.5}}};

// A 40 × 24 layer (alpha 128) with an emitter disc of density, temperature and fuel.
fmrhost::HostProject scene(int32_t width = 40, int32_t height = 24) {
    const float input[4] = {0.2f, 0.3f, 0.4f, kInputAlpha};
    fmrhost::DiscSource::Shape disc;
    disc.radius = 0.3f;
    return effecttest::emitterScene(width, height, kFrames, input, disc);
}

// Opens the cache's directory again, as it is used: nothing is known of its frames
// (their grid set, their times), as in a process that has run no simulation.
void openAgain(fmr::BufferedFieldStream<float>& cache) {
    using Use = fmr::BufferedFieldStream<float>::DirectoryUse;
    const std::string dir = cache.directoryPath();
    ASSERT_TRUE(cache.openCacheDirectory(dir.c_str(), false,
                                         cache.isTemporary() ? Use::Temporary : Use::Kept));
    ASSERT_EQ(cache.runGridTypes(), 0u);
}

class SmartRenderTest : public ::testing::Test {
protected:
    explicit SmartRenderTest(fmrhost::HostProject project = scene()) : effect(std::move(project)) {
        for (ParamIndex p : {ParamDensityLayer, ParamTemperatureLayer, ParamFuelLayer})
            effect.fx->setLayer(p, 2);
        effect.fx->setValue(ParamAlphaMode, 3);  // "Opaque": the mask alone decides the alpha
        effect.inside([&](PF_InData* in) {
            context = EffectHost::contextOf(in);
            return PF_Err_NONE;
        });
    }

    std::unique_ptr<fmrhost::World> render(int64_t frame, const fmrhost::RenderRequest& request,
                                           PF_Err* err = nullptr) {
        std::unique_ptr<fmrhost::World> out;
        const PF_Err e = effect.host.render(*effect.fx, frame, request, &out);
        if (err) *err = e;
        return out;
    }
    std::unique_ptr<fmrhost::World> render(int64_t frame, int32_t depth = 8) {
        fmrhost::RenderRequest request;
        request.depth = depth;
        return render(frame, request);
    }
    void queue(bool rendering) {
        effect.host.setRenderQueueState(rendering ? AEGP_RenderQueueState_RENDERING
                                                  : AEGP_RenderQueueState_STOPPED);
    }
    size_t runs() { return effect.host.windows().records().size(); }
    int framesOfRun(size_t run) { return effect.host.windows().records().at(run).framesPresented; }
    static bool allZero(const fmrhost::World& world) {
        for (uint8_t b : world.bytes())
            if (b) return false;
        return true;
    }

    // Some pixel glows: red above half and well above blue.
    static bool showsFire(const fmrhost::World& world) {
        for (int32_t y = 0; y < world.height(); ++y)
            for (int32_t x = 0; x < world.width(); ++x) {
                float argb[4];
                world.pixel(x, y, argb);
                if (argb[1] > 0.5f && argb[1] > argb[3] + 0.2f) return true;
            }
        return false;
    }

    EffectHost effect;
    PluginContext* context = nullptr;
};

TEST_F(SmartRenderTest, TheQueueSimulatesOnlyWhatTheCacheDoesNotReachAndRestartsAStaleCache) {
    // Outside the queue nothing simulates: an empty cache renders transparent black.
    auto empty = render(3);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(allZero(*empty));
    EXPECT_EQ(runs(), 0u);

    // In the queue the first frame starts a run over the whole layer from frame 0.
    queue(true);
    auto first = render(3);
    ASSERT_EQ(runs(), 1u);
    EXPECT_EQ(context->simulation->frameCounter, kFrames);
    EXPECT_FALSE(allZero(*first));

    // Frames the cache reaches start nothing, also after the RAM window emptied.
    render(5);
    render(kFrames - 1);
    EXPECT_EQ(runs(), 1u);

    // A parameter change makes the cache stale: the queue starts over from frame 0.
    ASSERT_EQ(effect.host.changeParam(*effect.fx, ParamBuoyancy), PF_Err_NONE);
    EXPECT_TRUE(context->cacheDirectory().needsResimulation());
    PF_Err err = -1;
    render(5, fmrhost::RenderRequest(), &err);
    EXPECT_EQ(err, PF_Err_NONE);
    ASSERT_EQ(runs(), 2u);
    EXPECT_EQ(framesOfRun(1), framesOfRun(0));  // every frame again, not a continuation
    EXPECT_FALSE(context->cacheDirectory().needsResimulation());
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
    EXPECT_TRUE(effect.host.problems().empty()) << effect.host.problems().front();
}

TEST_F(SmartRenderTest, AnAbortedQueueRunStartsNoOtherUntilARenderOutsideTheQueue) {
    queue(true);
    effect.host.windows().escapeAfter(2);
    render(6);
    ASSERT_EQ(runs(), 1u);
    EXPECT_TRUE(context->queueRunAborted);
    render(7);
    EXPECT_EQ(runs(), 1u);  // the rest of the queue renders what the cache holds

    queue(false);
    render(7);
    EXPECT_FALSE(context->queueRunAborted);
    queue(true);
    render(7);
    EXPECT_EQ(runs(), 2u);
    EXPECT_EQ(context->simulation->frameCounter, kFrames);
}

// A run stopped after a few frames leaves the cache short of the layer's end: a
// queued render of the first frame it lacks starts a run that continues from there
// (the stopped run's frames stay as they are), and the frame shows the fire.
TEST_F(SmartRenderTest, TheFirstFrameMissingAfterAStoppedRunStartsARunAndShowsTheFire) {
    queue(true);
    effect.host.windows().escapeAfter(3);
    render(kFrames - 1);
    ASSERT_EQ(runs(), 1u);
    const int stored = context->simulation->frameCounter;
    ASSERT_GT(stored, 0);
    ASSERT_LT(stored, kFrames - 1);
    context->frameCache().resetWindow();  // every finished frame on disk
    ASSERT_EQ(scanDiskCacheFrames(context->frameCache(), 0, kFrames - 1), stored);

    queue(false);
    render(0);  // outside the queue: the stopped run no longer holds the queue back
    // What a run started over would change: the files of the frames the stopped run
    // made (deleted and written again).
    ByteBuffer firstFile = ByteBuffer::fromText(context->cacheDirectory().directoryInUse());
    context->frameCache().frameFileName(firstFile, 0);
    struct stat before {};
    ASSERT_EQ(::stat(firstFile.text(), &before), 0);
    queue(true);
    const auto frame = render(stored);
    EXPECT_EQ(runs(), 2u);
    EXPECT_EQ(context->simulation->frameCounter, kFrames);
    // The run went on from the first frame missing.
    struct stat after {};
    ASSERT_EQ(::stat(firstFile.text(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(showsFire(*frame));
    EXPECT_TRUE(effect.host.problems().empty()) << effect.host.problems().front();
}

TEST_F(SmartRenderTest, TimesThatAreNoFrameRenderEmptyAndStartNoRun) {
    queue(true);
    auto out = render(-2);
    ASSERT_TRUE(out);
    EXPECT_TRUE(allZero(*out));
    EXPECT_EQ(runs(), 0u);
}

// The input layer (alpha 128) masks an opaque render at every depth.
TEST_F(SmartRenderTest, TheInputLayersAlphaMasksTheOutputAtEveryDepth) {
    queue(true);
    render(4);
    queue(false);
    struct Case {
        int32_t depth;
        float alpha;
    } cases[] = {{8, 128.0f / 255.0f}, {16, 16448.0f / 32768.0f}, {32, kInputAlpha}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        auto out = render(4, c.depth);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->width(), 40);
        for (int32_t y : {0, 12, 23})
            for (int32_t x : {0, 20, 39}) {
                float argb[4];
                out->pixel(x, y, argb);
                EXPECT_FLOAT_EQ(argb[0], c.alpha) << x << "," << y;
            }
    }
}

// The pre-render answers the input layer's rectangle, at the render's downsampling,
// as its result and as its maximum result.
TEST_F(SmartRenderTest, ThePreRenderAnswersTheLayersRectangleAsResultAndMaximum) {
    struct Case {
        PF_RationalScale downsample;
        A_long width, height;
    } cases[] = {{{1, 1}, 40, 24}, {{1, 2}, 20, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        fmrhost::RenderRequest request;
        request.downsampleX = request.downsampleY = c.downsample;
        render(2, request);
        ASSERT_TRUE(effect.fx->preRenderAnswer());
        const fmrhost::PreRenderAnswer& answer = *effect.fx->preRenderAnswer();
        for (const PF_LRect& r : {answer.resultRect, answer.maxResultRect}) {
            EXPECT_EQ(r.left, 0);
            EXPECT_EQ(r.top, 0);
            EXPECT_EQ(r.right, c.width);
            EXPECT_EQ(r.bottom, c.height);
        }
        EXPECT_FALSE(answer.solid);
        EXPECT_EQ(answer.flags, 0);
    }
    EXPECT_TRUE(effect.host.problems().empty()) << effect.host.problems().front();
}

// A still layer whose channels are whole numbers of 1 / `levels`: a world of the
// depth with that many levels holds it exactly, so a render at that depth reads the
// very texture a float render reads.
class SteppedLayer : public fmrhost::LayerSource {
public:
    SteppedLayer(int32_t width, int32_t height, int32_t levels)
        : width_(width), height_(height), levels_(levels) {}
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    fmrhost::RgbaImage frame(int64_t) const override {
        fmrhost::RgbaImage image(width_, height_);
        for (int32_t y = 0; y < height_; ++y)
            for (int32_t x = 0; x < width_; ++x)
                for (int32_t c = 0; c < 4; ++c) {
                    // Every colour from 0 to 1, alpha from a half to 1.
                    const int32_t k = (x * 37 + y * 101 + c * 53) % 256;
                    const int32_t step = (c == 3 ? 255 + k : 2 * k) * levels_ / 510;
                    image.at(x, y)[c] = float(step) / float(levels_);
                }
        return image;
    }
    nlohmann::json toJson() const override { return {{"type", "stepped"}}; }

private:
    int32_t width_, height_, levels_;
};

// Each channel of an 8- or 16-bit frame is the float frame's value in that depth's
// levels (0..255, 0..32768), clamped and rounded: never more than half a level off,
// with the texture layer read at the frame's depth or without one.
TEST_F(SmartRenderTest, EightAndSixteenBitFramesAreTheFloatFrameRoundedToTheirLevels) {
    const float opaque[4] = {0.2f, 0.3f, 0.4f, 1.0f};  // the mask changes no alpha
    effect.host.project().layers[0].source = std::make_shared<fmrhost::SolidSource>(40, 24, opaque);
    effect.host.project().layers.push_back(
        fmrhost::ProjectLayer{3, "Texture", std::make_shared<SteppedLayer>(40, 24, 255)});
    effect.fx->setValue(ParamUseTexture, 1);  // the frames carry texture coordinates
    effect.fx->setValue(ParamAlphaMode, 1);   // "Source"
    queue(true);
    render(4);
    queue(false);

    struct Case {
        const char* mode;
        int32_t popup;  // "Render Mode"
        int32_t depth;
    } cases[] = {
        {"All Sources", 1, 8}, {"All Sources", 1, 16},      {"Texture", 5, 8},
        {"Texture", 5, 16},    {"Refracted Texture", 6, 8}, {"Refracted Texture", 6, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " at " + std::to_string(c.depth) + " bits");
        const float white = c.depth == 8 ? 255.0f : 32768.0f;
        const bool texture = c.popup != 1;
        effect.fx->setValue(ParamRenderMode, c.popup);
        effect.fx->setLayer(ParamTextureLayer, texture ? 3 : 0);
        effect.host.project().layers[2].source =
            std::make_shared<SteppedLayer>(40, 24, int32_t(white));
        const auto exact = render(4, 32);
        const auto frame = render(4, c.depth);
        ASSERT_TRUE(exact && frame);
        float worst = 0.0f, brightest = 0.0f;
        std::string where;
        for (int32_t y = 0; y < 24; ++y)
            for (int32_t x = 0; x < 40; ++x) {
                float want[4], got[4];
                exact->pixel(x, y, want);
                frame->pixel(x, y, got);
                for (int ch = 0; ch < 4; ++ch) {
                    const float level = std::min(std::max(want[ch], 0.0f), 1.0f) * white;
                    const float off = std::fabs(std::round(got[ch] * white) - level);
                    if (off > worst) {
                        worst = off;
                        where = "pixel " + std::to_string(x) + "," + std::to_string(y) +
                                " channel " + "ARGB"[ch] + ": " + std::to_string(got[ch] * white) +
                                " for " + std::to_string(level);
                    }
                    if (ch > 0) brightest = std::max(brightest, want[ch]);
                }
            }
        EXPECT_LE(worst, 0.5f + 1e-3f) << where;
        EXPECT_GT(brightest, 0.5f);  // the frame shows something to compare
    }
}

// An output that covers part of the layer gets the matching part of the whole
// render; padding bytes and nothing else keep the host's canary; a downsampled
// render is the layer's size times the factor.
TEST_F(SmartRenderTest, OffsetPaddedAndDownsampledOutputsGetTheirPartOnly) {
    queue(true);
    render(4);
    queue(false);
    const auto whole = render(4);
    ASSERT_TRUE(whole);

    fmrhost::RenderRequest part;
    part.rect = PF_LRect{10, 4, 30, 20};
    part.rowPadding = 12;
    part.canary = 0xAB;
    const auto out = render(4, part);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->width(), 20);
    ASSERT_EQ(out->height(), 16);
    const PF_EffectWorld& w = *out->def();
    for (int32_t y = 0; y < 16; ++y) {
        const uint8_t* row = out->bytes().data() + size_t(y) * size_t(w.rowbytes);
        EXPECT_EQ(std::memcmp(row,
                              whole->bytes().data() +
                                  size_t(y + 4) * size_t(whole->def()->rowbytes) + 10 * 4,
                              20 * 4),
                  0)
            << "row " << y;
        for (int32_t b = 20 * 4; b < w.rowbytes; ++b)
            EXPECT_EQ(row[b], 0xAB) << "row " << y << " byte " << b;
    }

    // Beyond the layer's edge: only the overlap is the render's, the rest is cleared.
    fmrhost::RenderRequest over;
    over.rect = PF_LRect{30, 20, 50, 30};
    over.canary = 0xAB;
    const auto edge = render(4, over);
    ASSERT_TRUE(edge);
    float argb[4];
    edge->pixel(9, 3, argb);
    EXPECT_FLOAT_EQ(argb[0], 128.0f / 255.0f);
    edge->pixel(10, 4, argb);
    EXPECT_EQ(argb[0], 0.0f);

    fmrhost::RenderRequest half;
    half.downsampleX = PF_RationalScale{1, 2};
    half.downsampleY = PF_RationalScale{1, 2};
    const auto small = render(4, half);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width(), 20);
    EXPECT_EQ(small->height(), 12);
    EXPECT_EQ(context->renderImage.width, 20u);
    EXPECT_FALSE(allZero(*small));
}

// How far the disk cache reaches: frame files in time order (equal times too), a
// leftover older than its predecessor, swapped bounds, and the memo that spares
// reopening the files.
TEST_F(SmartRenderTest, TheDiskCacheReachesTheFirstMissingOrOutOfOrderFrame) {
    queue(true);
    render(0);  // frames 0 .. kFrames - 1 on disk
    fmr::BufferedFieldStream<float>& cache = context->frameCache();
    cache.resetWindow();  // nothing in RAM: the files alone answer
    const std::string dir = cache.directoryPath();
    auto fileOf = [&](int frame) {
        ByteBuffer name = ByteBuffer::fromText(dir);
        cache.frameFileName(name, frame);
        return name.string();
    };
    // Times one second apart, in frame order.
    auto setTime = [&](int frame, long seconds) {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, fileOf(frame).c_str(), times, 0), 0);
    };
    for (int f = 0; f < kFrames; ++f) setTime(f, 1000000 + f);

    struct Case {
        int first, last, expected;
    } cases[] = {{0, 20, kFrames}, {0, 5, 6}, {7, 3, 8}, {5, 5, 6}};
    for (const Case& c : cases) {
        EXPECT_EQ(scanDiskCacheFrames(cache, c.first, c.last), c.expected)
            << c.first << ".." << c.last;
    }
    setTime(4, 1000000 + 2);  // older than frame 3
    EXPECT_EQ(scanDiskCacheFrames(cache, 0, 20), 4);
    // One time for all (a coarse clock, a copied or unpacked cache): in order still.
    for (int f = 0; f < kFrames; ++f) setTime(f, 1000000);
    EXPECT_EQ(scanDiskCacheFrames(cache, 0, 20), kFrames);
    for (int f = 0; f < kFrames; ++f) setTime(f, 1000000 + f);

    // The memo: a second scan starts after the last frame it found valid, until the
    // cache touches its files again.
    DiskCacheScanMemo memo;
    EXPECT_EQ(scanDiskCacheFrames(cache, 0, 3, &memo), 4);
    EXPECT_EQ(memo.lastValid, 3);
    EXPECT_EQ(scanDiskCacheFrames(cache, 0, 20, &memo), kFrames);  // on from frame 4
    EXPECT_EQ(memo.lastValid, kFrames - 1);
    ::unlink(fileOf(2).c_str());  // behind the cache's back: the memo still answers
    EXPECT_EQ(scanDiskCacheFrames(cache, 0, 20, &memo), kFrames);
    EXPECT_EQ(scanDiskCacheFrames(cache, 0, 20), 2);
    cache.deleteCacheFiles();  // the cache's own change forgets the memo
    EXPECT_EQ(scanDiskCacheFrames(cache, 0, 20, &memo), 0);
}

// A scan that starts after frame 0 in a cache that knows nothing of the run's times (a
// directory just opened) learns where its first frame starts from the frame files
// before it: frames of a keyframed Time Scale reach the end; another frame's file
// among them ends the reach at the scan's first frame, as nothing then tells where it
// starts.
TEST_F(SmartRenderTest, AScanFromALaterFrameLearnsWhereItStartsFromTheFramesBeforeIt) {
    kTimeScaleRamp.setOn(*effect.fx);
    queue(true);
    render(0);
    fmr::BufferedFieldStream<float>& cache = context->frameCache();
    const std::string dir = cache.directoryPath();
    auto fileOf = [&](int frame) {
        ByteBuffer name = ByteBuffer::fromText(dir);
        cache.frameFileName(name, frame);
        return name.string();
    };
    openAgain(cache);
    EXPECT_EQ(scanDiskCacheFrames(cache, 4, kFrames - 1), kFrames);
    const std::string aside = fileOf(2) + ".aside";
    ASSERT_EQ(::rename(fileOf(2).c_str(), aside.c_str()), 0);
    std::filesystem::copy_file(fileOf(3), fileOf(2));
    openAgain(cache);
    EXPECT_EQ(scanDiskCacheFrames(cache, 4, kFrames - 1), 4);
    EXPECT_EQ(scanDiskCacheFrames(cache, 0, kFrames - 1), 2);
    ASSERT_EQ(::rename(aside.c_str(), fileOf(2).c_str()), 0);
}

// ---- Frames the render cannot have -------------------------------------------------

// A restart stopped after a few frames serves no frame of the parameters before it:
// the frames it did not reach render empty outside the queue and fail in the queue.
TEST_F(SmartRenderTest, AStoppedRestartRendersNoFrameOfTheParametersBefore) {
    queue(true);
    render(0);
    ASSERT_EQ(runs(), 1u);
    queue(false);
    std::vector<std::vector<uint8_t>> before;
    for (int f = 0; f < kFrames; ++f) {
        auto out = render(f);
        ASSERT_TRUE(out && !allZero(*out)) << f;
        before.push_back(out->bytes());
    }

    effect.fx->setValue(ParamBuoyancy, 10.0);
    ASSERT_EQ(effect.host.changeParam(*effect.fx, ParamBuoyancy), PF_Err_NONE);
    queue(true);
    effect.host.windows().escapeAfter(5);
    render(0);
    ASSERT_EQ(runs(), 2u);
    const int reached = context->simulation->frameCounter;
    ASSERT_GT(reached, 1);
    ASSERT_LT(reached, kFrames);

    // The rest of the queue first: the aborted run starts no other.
    for (bool inQueue : {true, false}) {
        queue(inQueue);
        for (int f = 1; f < kFrames; ++f) {
            SCOPED_TRACE(::testing::Message() << "frame " << f << (inQueue ? " in the queue" : ""));
            PF_Err err = PF_Err_NONE;
            auto out = render(f, fmrhost::RenderRequest(), &err);
            if (err == PF_Err_NONE) {
                ASSERT_TRUE(out);
                EXPECT_NE(out->bytes(), before[f]);
            }
            if (f < reached) {
                EXPECT_EQ(err, PF_Err_NONE);
                EXPECT_FALSE(allZero(*out));
            } else if (inQueue) {
                EXPECT_NE(err, PF_Err_NONE);  // the aborted queue run did not get there
            } else {
                EXPECT_TRUE(err == PF_Err_NONE && allZero(*out));  // not simulated yet
            }
        }
    }
    EXPECT_EQ(runs(), 2u);
}

// A 256 × 160 layer with texture and colour under a RAM budget of 1 MB: every frame
// (eleven grids of 258 × 162) is larger than the budget.
class FramesAboveTheBudget : public SmartRenderTest {
protected:
    FramesAboveTheBudget() : SmartRenderTest(scene(256, 160)) {
        effect.fx->setLayer(ParamColorLayer, 2);
        effect.fx->setValue(ParamUseTexture, 1);
        effect.fx->setValue(ParamRAMCacheSize, 1);
    }
    fmr::BufferedFieldStream<float>& cache() { return context->frameCache(); }
    std::string fileOf(int frame) {
        ByteBuffer name = ByteBuffer::fromText(cache().directoryPath());
        cache().frameFileName(name, frame);
        return name.string();
    }
};

using hosttest::FrameGrids;
using hosttest::readGrids;
using hosttest::writeGrids;

// Rewrites a frame file with its grids as they are, except what `change` does to them.
void rewriteFrame(const std::string& path,
                  const std::function<void(uint32_t type, fmr::FloatGrid&)>& change) {
    FrameGrids grids = readGrids(path);
    for (auto& [h, grid] : grids) change(h.gridType, grid);
    writeGrids(path, grids);
}

// How the run that made the frames ran, and whether the cache that reads them back
// made them (it knows their grids and times) or not (its directory opened again).
struct RunOfTheFrames {
    const char* id;
    TimeScale timeScale;
    bool openedAgain;
};

void PrintTo(const RunOfTheFrames& run, std::ostream* os) { *os << run.id; }

class FramesAboveTheBudgetOfARun : public FramesAboveTheBudget,
                                   public ::testing::WithParamInterface<RunOfTheFrames> {};

// Every frame file that cannot be used is re-simulated by the render queue and drawn
// as the run first made it; outside the queue its render fails. Never an empty success,
// whether the render starts at the frame or the frame before it was drawn first (and the
// cache read the frame ahead into RAM then). A frame larger than the RAM budget is no
// such frame: it comes back from disk, whatever Time Scale the run had (a frame then
// lasts the Time Scale of its frame times the layer's frame duration), also in a cache
// that did not make it.
TEST_P(FramesAboveTheBudgetOfARun, AFrameThatCannotBeReadIsResimulatedInTheQueueAndFailsOutsideIt) {
    GetParam().timeScale.setOn(*effect.fx);
    // The frame after frame 0: the window of two frames, emptied, reads it ahead when
    // frame 0 is asked for.
    constexpr int kFrame = 1;
    queue(true);
    render(0);
    ASSERT_EQ(runs(), 1u);
    const auto reference = render(kFrame);  // after the window has moved on
    ASSERT_TRUE(reference && !allZero(*reference));
    ASSERT_GT(context->frameCache().windowState().bytesHeld, 0u);
    const FrameGrids whole = readGrids(fileOf(kFrame));
    ASSERT_EQ(whole.size(), 11u);

    struct Case {
        std::string name;
        std::function<void(const std::string&)> damage;
        bool readable;
    };
    std::vector<Case> cases = {
        {"undamaged, larger than the RAM budget", [](const std::string&) {}, true},
        {"cut inside a grid",
         [](const std::string& p) {
             ASSERT_EQ(::truncate(p.c_str(), off_t(std::filesystem::file_size(p) / 2)), 0);
         },
         false},
        {"only the file header",
         [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 11), 0); }, false},
        {"grids two columns wider than the simulation's (one would be a face grid)",
         [](const std::string& p) {
             rewriteFrame(p, [](uint32_t, fmr::FloatGrid& g) {
                 fmr::FloatGrid wider(g.nx + 2, g.ny);
                 wider.fill(0.25f);
                 g = std::move(wider);
             });
         },
         false},
        {"a FIFO",
         [](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
         },
         false},
        {"a density that is not a number",
         [](const std::string& p) {
             rewriteFrame(p, [](uint32_t type, fmr::FloatGrid& g) {
                 if (type == fmr::GridType::Density) g[g.size() / 2] = std::nanf("");
             });
         },
         false},
        {"a v velocity that is not a number",
         [](const std::string& p) {
             rewriteFrame(p, [](uint32_t type, fmr::FloatGrid& g) {
                 if (type == fmr::GridType::VelocityV) g[g.size() / 3] = std::nanf("");
             });
         },
         false},
        {"an infinite v velocity",
         [](const std::string& p) {
             rewriteFrame(p, [](uint32_t type, fmr::FloatGrid& g) {
                 if (type == fmr::GridType::VelocityV)
                     g[g.size() / 3] = -std::numeric_limits<float>::infinity();
             });
         },
         false},
        {"the file of frame 7 under its name",
         [&](const std::string& p) {
             std::filesystem::copy_file(fileOf(7), p,
                                        std::filesystem::copy_options::overwrite_existing);
         },
         false},
        {"its first grids, then the rest of frame 6's",
         [&](const std::string& p) {
             FrameGrids mixed = readGrids(p);
             FrameGrids next = readGrids(fileOf(6));
             for (size_t i = mixed.size() / 2; i < mixed.size(); ++i)
                 mixed[i] = std::move(next.at(i));
             writeGrids(p, mixed);
         },
         false},
    };
    for (size_t kept = 1; kept < whole.size(); ++kept) {
        std::vector<size_t> first(kept);
        for (size_t i = 0; i < kept; ++i) first[i] = i;
        cases.push_back(
            {"cut after grid " + std::to_string(kept) + " of " + std::to_string(whole.size()),
             [&whole, first](const std::string& p) { writeGrids(p, whole, first); }, false});
    }

    const std::string path = fileOf(kFrame);
    // Draws frame kFrame: straight away, or after the frame before it, when the cache
    // reads frame kFrame ahead (it is then in RAM, or the read-ahead has refused it).
    auto reach = [&](bool readAhead, PF_Err& err) {
        cache().resetWindow();  // nothing in RAM: the file answers
        if (GetParam().openedAgain) openAgain(cache());
        if (readAhead) {
            const fmrtest::LogTail log(testHome.logFile());
            render(kFrame - 1, fmrhost::RenderRequest(), &err);
            EXPECT_EQ(err, PF_Err_NONE);
            EXPECT_TRUE(fmrtest::waitUntil([&] {
                return cache().holdsFrame(kFrame) ||
                       log.countStartingWith("Failed to read " + path + ":") > 0;
            }));
        }
        return render(kFrame, fmrhost::RenderRequest(), &err);
    };
    for (const Case& c : cases) {
        for (const bool readAhead : {false, true}) {
            SCOPED_TRACE(c.name + (readAhead ? ", read ahead" : ", rendered first"));
            c.damage(path);

            queue(false);
            PF_Err err = PF_Err_NONE;
            auto out = reach(readAhead, err);
            if (c.readable) {
                EXPECT_EQ(err, PF_Err_NONE);
                ASSERT_TRUE(out);
                EXPECT_EQ(out->bytes(), reference->bytes());
            } else {
                EXPECT_NE(err, PF_Err_NONE);
            }

            const size_t runsBefore = runs();
            queue(true);
            out = reach(readAhead, err);
            EXPECT_EQ(err, PF_Err_NONE);
            ASSERT_TRUE(out);
            EXPECT_EQ(out->bytes(), reference->bytes());
            EXPECT_EQ(runs(), runsBefore + (c.readable ? 0u : 1u));
        }
    }
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FramesAboveTheBudgetOfARun,
    ::testing::Values(RunOfTheFrames{"TimeScaleOne", {"no Time Scale set", {}}, false},
                      RunOfTheFrames{"TimeScaleHalf", {"a Time Scale of 0.5", {{0.0, 0.5}}}, false},
                      RunOfTheFrames{"TimeScaleRamp", kTimeScaleRamp, false},
                      RunOfTheFrames{"TimeScaleRampOpenedAgain", kTimeScaleRamp, true}),
    [](const ::testing::TestParamInfo<RunOfTheFrames>& info) { return info.param.id; });

// The last frames of a run that the cache directory refused stay unsaved in the window,
// which then has no room to read a sound frame back from disk. The queue's render of
// such a frame draws it all the same (read outside the window), without starting the
// run over (that would drop the unsaved frames to make them again, into the same
// directory) and leaving the unsaved frames as they are; once the directory takes
// them, the frame comes through the window, the same.
TEST_F(FramesAboveTheBudget, AFrameKeptOutOfRAMByRefusedFramesIsDrawnWithoutARun) {
    const std::vector<std::string> inTheWay = {fileOf(kFrames - 2) + ".part/x",
                                               fileOf(kFrames - 1) + ".part/x"};
    for (const std::string& dir : inTheWay) std::filesystem::create_directories(dir);
    queue(true);
    render(kFrames - 1);
    ASSERT_EQ(runs(), 1u);
    ASSERT_EQ(cache().windowState().unsavedFrames, 2);

    PF_Err err = PF_Err_NONE;
    auto kept = render(0, fmrhost::RenderRequest(), &err);
    EXPECT_EQ(err, PF_Err_NONE);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(allZero(*kept));
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(cache().windowState().unsavedFrames, 2);

    for (const std::string& dir : inTheWay)
        std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
    std::string why;
    ASSERT_EQ(cache().writeBackNow(why), 0) << why;
    auto out = render(0, fmrhost::RenderRequest(), &err);
    EXPECT_EQ(err, PF_Err_NONE);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->bytes(), kept->bytes());
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
}

// The scan reads every chunk header of a frame file: a frame cut inside a chunk or at
// any chunk boundary, one with no grid, a grid type twice, grids not of the
// simulation's size, chunks of two frames, the file of another frame, or anything but
// a regular file ends the reach there. Whether the cache knows the run's grid set (it
// stored or read frames of it: that alone tells) or not (a directory just opened: the
// frames before the damaged one, or for the first those after it, tell). The run's
// Time Scale is keyed, so its frames' durations differ.
TEST_F(SmartRenderTest, TheScanEndsAtAFrameFileWhoseChunksAreNotAWholeFrame) {
    constexpr int kDamaged = 4;
    kTimeScaleRamp.setOn(*effect.fx);
    queue(true);
    render(0);
    fmr::BufferedFieldStream<float>& cache = context->frameCache();
    cache.resetWindow();
    ASSERT_NE(cache.runGridTypes(), 0u);
    auto fileOf = [&](int frame) {
        ByteBuffer name = ByteBuffer::fromText(cache.directoryPath());
        cache.frameFileName(name, frame);
        return name.string();
    };
    // The damaged frame is one with frames before it, then the first.
    std::string path;
    FrameGrids whole;
    auto inTimeOrder = [&] {
        for (int f = 0; f < kFrames; ++f) {
            struct timespec times[2] = {{1000000 + f, 0}, {1000000 + f, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, fileOf(f).c_str(), times, 0), 0) << f;
        }
    };
    auto otherFrame = [&] { return fileOf(path == fileOf(0) ? 2 : 0); };
    struct Case {
        std::string name;
        std::function<void()> damage;
        bool sound;  // the scan reaches the end
    };
    std::vector<Case> cases = {
        {"whole", [] {}, true},
        {"cut inside a chunk",
         [&] {
             ASSERT_EQ(::truncate(path.c_str(), off_t(std::filesystem::file_size(path) - 5)), 0);
         },
         false},
        {"only the file header", [&] { ASSERT_EQ(::truncate(path.c_str(), 11), 0); }, false},
        {"a grid type twice",
         [&] {
             std::vector<size_t> twice;
             for (size_t i = 0; i < whole.size(); ++i) twice.push_back(i);
             twice.push_back(0);
             writeGrids(path, whole, twice);
         },
         false},
        {"grids a row taller than the simulation's",
         [&] {
             rewriteFrame(path, [](uint32_t, fmr::FloatGrid& g) {
                 fmr::FloatGrid taller(g.nx, g.ny + 2);
                 taller.fill(0.5f);
                 g = std::move(taller);
             });
         },
         false},
        {"a FIFO",
         [&] {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
         },
         false},
        {"the file of another frame under its name",
         [&] {
             std::filesystem::copy_file(otherFrame(), path,
                                        std::filesystem::copy_options::overwrite_existing);
         },
         false},
        {"its first grids, then the rest of another frame's",
         [&] {
             FrameGrids mixed = readGrids(path);
             FrameGrids other = readGrids(otherFrame());
             for (size_t i = mixed.size() / 2; i < mixed.size(); ++i)
                 mixed[i] = std::move(other.at(i));
             writeGrids(path, mixed);
         },
         false},
    };
    const size_t grids = readGrids(fileOf(kDamaged)).size();
    ASSERT_GE(grids, 3u);
    for (size_t kept = 1; kept < grids; ++kept) {
        cases.push_back({"cut after grid " + std::to_string(kept) + " of " + std::to_string(grids),
                         [&, kept] {
                             std::vector<size_t> first(kept);
                             for (size_t i = 0; i < kept; ++i) first[i] = i;
                             writeGrids(path, whole, first);
                         },
                         false});
    }
    for (const bool known : {true, false}) {
        if (!known) openAgain(cache);
        for (const int damaged : {kDamaged, 0}) {
            path = fileOf(damaged);
            whole = readGrids(path);
            // With the set known, the scan starts at the damaged frame (as it does on
            // from its memo) and the frame after it is gone: nothing on disk tells a
            // frame cut short, only the set the cache knows.
            const std::string next = fileOf(damaged + 1);
            const std::string aside = next + ".aside";
            const int first = known ? damaged : 0;
            const int end = known ? damaged + 1 : kFrames;
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name + ", frame " + std::to_string(damaged) +
                             (known ? ", grid set known" : ", grid set not known"));
                ::unlink(path.c_str());
                writeGrids(path, whole);
                c.damage();
                inTimeOrder();
                if (known) {
                    ASSERT_EQ(::rename(next.c_str(), aside.c_str()), 0);
                }
                EXPECT_EQ(scanDiskCacheFrames(cache, first, kFrames - 1), c.sound ? end : damaged);
                if (known) {
                    ASSERT_EQ(::rename(aside.c_str(), next.c_str()), 0);
                }
            }
            ::unlink(path.c_str());
            writeGrids(path, whole);
        }
    }
}

// Frames cut short alike (a copy onto a disk that filled, a tool that truncated them
// all) hold the same fewer grids, so the frame beside a cut one can be cut the same
// way: with the run's grid set not known (a directory just opened), the scan's first
// frame is held against a few frames around it (four on each side, so four cut alike
// in a row do not vouch for each other), also where the cache knows where the frames
// start (a reader taught it: the frames before it are read for their grids all the
// same), and the reach ends at the first of them, not at the first whole frame after
// them.
TEST_F(SmartRenderTest, TheScanEndsAtTheFirstOfFramesCutShortAlike) {
    queue(true);
    render(0);
    fmr::BufferedFieldStream<float>& cache = context->frameCache();
    auto fileOf = [&](int frame) {
        ByteBuffer name = ByteBuffer::fromText(cache.directoryPath());
        cache.frameFileName(name, frame);
        return name.string();
    };
    std::vector<FrameGrids> whole(kFrames);
    for (int f = 0; f < kFrames; ++f) whole[size_t(f)] = readGrids(fileOf(f));
    // Files rewritten keep the frames' order in time, so that only their grids tell.
    auto inTimeOrder = [&] {
        for (int f = 0; f < kFrames; ++f) {
            struct timespec times[2] = {{1000000 + f, 0}, {1000000 + f, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, fileOf(f).c_str(), times, 0), 0) << f;
        }
    };
    struct Case {
        const char* name;
        std::vector<int> cut;  // each without its last grid
        int first;             // of the scan
        int reach;
        int taught = 0;  // the cache knows where frames 0 to taught - 1 start (and end)
    };
    const Case cases[] = {
        {"frames 0 and 1", {0, 1}, 0, 0},
        {"frames 0 to 2", {0, 1, 2}, 0, 0},
        {"frames 0 to 3", {0, 1, 2, 3}, 0, 0},
        {"frames 3 and 4, from frame 3", {3, 4}, 3, 3},
        {"frames 3 and 4, from frame 0", {3, 4}, 0, 3},
        {"the last two frames, from the first of them",
         {kFrames - 2, kFrames - 1},
         kFrames - 2,
         kFrames - 2},
        {"the last four frames, from the first of them",
         {kFrames - 4, kFrames - 3, kFrames - 2, kFrames - 1},
         kFrames - 4,
         kFrames - 4},
        {"the last four frames, from the first of them, after frames 0 and 1 taught the "
         "times",
         {kFrames - 4, kFrames - 3, kFrames - 2, kFrames - 1},
         kFrames - 4,
         kFrames - 4,
         2},
        {"the last four frames, from the first of them, after the frames before them "
         "taught the times",
         {kFrames - 4, kFrames - 3, kFrames - 2, kFrames - 1},
         kFrames - 4,
         kFrames - 4,
         kFrames - 4},
        {"the last four frames, from the last of them, after the frames before it taught "
         "the times",
         {kFrames - 4, kFrames - 3, kFrames - 2, kFrames - 1},
         kFrames - 1,
         kFrames - 1,
         kFrames - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int f : c.cut) {
            std::vector<size_t> kept(whole[size_t(f)].size() - 1);
            for (size_t i = 0; i < kept.size(); ++i) kept[i] = i;
            writeGrids(fileOf(f), whole[size_t(f)], kept);
        }
        inTimeOrder();
        openAgain(cache);
        if (c.taught > 0) {
            ASSERT_TRUE(cache.frameStart(c.taught));
            ASSERT_EQ(cache.runGridTypes(), 0u);
        }
        EXPECT_EQ(scanDiskCacheFrames(cache, c.first, kFrames - 1), c.reach);
        for (int f : c.cut) writeGrids(fileOf(f), whole[size_t(f)]);
        inTimeOrder();
        openAgain(cache);
        EXPECT_EQ(scanDiskCacheFrames(cache, c.first, kFrames - 1), kFrames) << "put back";
    }
}

}  // namespace
