// A simulation run through the stand-in host, in process: the handshake of every
// frame, what the preview shows after a run, one thread team for all of a run's
// loops, aborts by Escape and by the close box and the run that continues after them,
// a failed step ending in one alert that says what failed, a cache directory that
// refuses the frames, a host query that keeps a run from starting, and the run's clock
// arithmetic.

#include "effect/RunFingerprint.h"
#include "host/SimulationRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "EffectHarness.h"
#include "HostTestSupport.h"
#include "fluid/QUICKKernels2D.h"
#include "host/AESimulationHost.h"
#include "host/PluginContext.h"
#include "host/RenderParams.h"
#include "model/ParamIndex.h"
#include "model/ParamRange.h"
#include "runtime/Exception.h"
#include "runtime/Parallel.h"
#include "runtime/RowTeam.h"
#include "sim/Simulation2D.h"
#include "support/LoadedObjects.h"
#include "support/LogTail.h"
#include "support/WaitUntil.h"

namespace {

hosttest::TestHome testHome;

using effecttest::EffectHost;

// A fire: a layer with an emitter disc, at 25 fps; by default a small one of 40 × 24,
// 2 s long.
fmrhost::HostProject smallScene(int width = 40, int height = 24, int frames = 50) {
    const float clear[4] = {0, 0, 0, 0};
    fmrhost::DiscSource::Shape disc;
    disc.radius = 0.3f;
    return effecttest::emitterScene(width, height, frames, clear, disc);
}

// Parameter check-outs of a run, counted by parameter index.
struct CountingCheckout {
    static inline std::map<PF_ParamIndex, int> counts;
    static inline PF_Err (*original)(PF_ProgPtr, PF_ParamIndex, A_long, A_long, A_u_long,
                                     PF_ParamDef*) = nullptr;
    static PF_Err checkout(PF_ProgPtr ref, PF_ParamIndex index, A_long time, A_long step,
                           A_u_long scale, PF_ParamDef* param) {
        ++counts[index];
        return original(ref, index, time, step, scale, param);
    }
};

class SimulationRunTest : public ::testing::Test {
protected:
    SimulationRunTest() : effect(smallScene()) {
        for (ParamIndex p : {ParamDensityLayer, ParamTemperatureLayer, ParamFuelLayer})
            effect.fx->setLayer(p, 2);
    }

    // One run, as the panel's update command starts it; check-outs counted.
    PF_Err run() {
        CountingCheckout::counts.clear();
        return effect.inside([&](PF_InData* in) {
            context = EffectHost::contextOf(in);
            ProjectSettings settings(in);  // as the panel notes them first
            noteRunSettings(settings, *context);
            PF_InData counted = *in;
            CountingCheckout::original = in->inter.checkout_param;
            counted.inter.checkout_param = CountingCheckout::checkout;
            return runSimulation(&counted, context);
        });
    }
    int checkouts(ParamIndex index) { return CountingCheckout::counts[index]; }
    std::vector<fmrhost::DialogService::Record> alerts() {
        return effect.host.dialogs().records(fmrhost::DialogService::Kind::Message);
    }

    EffectHost effect;
    PluginContext* context = nullptr;
};

TEST_F(SimulationRunTest, ATwoSecondLayerFromFrameZeroHandsOverEveryFrameOnce) {
    effect.inside([](PF_InData* in) {
        EffectHost::contextOf(in)->cacheDirectory().markStale();
        return PF_Err_NONE;
    });
    ASSERT_EQ(run(), PF_Err_NONE);
    ASSERT_NE(context, nullptr);
    // The start event and one event per finished step: frameDone (texture layer) and
    // prepareFrame (its first parameter) on each of the 51, advance handing over 50.
    EXPECT_EQ(checkouts(ParamTextureLayer), 51);
    EXPECT_EQ(checkouts(ParamDifferentialVelocity), 51);
    EXPECT_EQ(context->simulation->frameCounter, 50);
    EXPECT_EQ(context->time.num, 49.0);  // the last frame handed over started at 49/25
    EXPECT_EQ(context->time.den, 25.0);
    EXPECT_TRUE(context->simulation->started);
    EXPECT_EQ(context->simulation->width, 40u);
    EXPECT_FALSE(context->cacheDirectory().needsResimulation());
    EXPECT_FALSE(context->updateFailed);
    EXPECT_TRUE(alerts().empty());
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
    EXPECT_TRUE(effect.host.problems().empty()) << effect.host.problems().front();

    // The preview showed the last frame: its final title counts every frame.
    const auto windows = effect.host.windows().records();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title.rfind("50/50 - 2. Emitter", 0),
              std::string::npos);  // the layer is "Layer 1"
    EXPECT_EQ(windows[0].title.rfind("50/50 - 1. ", 0), 0u) << windows[0].title;
    EXPECT_FALSE(windows[0].open);

    const std::string log = testHome.log();
    // The threads the run's loops use: its team, one a processor the process may use.
    const std::string usingLine = "] using " + std::to_string(fmr::solverThreads()) + " threads\n";
    EXPECT_NE(log.find(usingLine), std::string::npos) << log;
    EXPECT_NE(log.find("] Simulation thread terminated\n"), std::string::npos);

    // "update" at the end of the layer simulates nothing more.
    ASSERT_EQ(run(), PF_Err_NONE);
    EXPECT_EQ(context->simulation->frameCounter, 50);
    EXPECT_EQ(checkouts(ParamDifferentialVelocity), 1);
}

// What the preview shows after a run is the last finished frame: every channel of
// every pixel is that frame's render clamped to [0, 1] in 8 bits, and the window's
// last picture is that image over the checkerboard. The fire of an 8-bit project,
// and in a float project a texture brighter than white refracted by the flow; a
// one-frame layer's run ends showing its frame 0 simulated (the fire over the texture
// layer), not the texture layer alone.
TEST(SimulationRunPreview, ShowsTheLastFinishedFrameInEveryPixel) {
    struct Case {
        const char* name;
        int32_t bitDepth;
        int32_t renderMode;  // popup value
        int frames;          // of the layer
    } cases[] = {{"fire", 8, 1, 50}, {"bright texture", 32, 6, 50}, {"one frame of fire", 8, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fmrhost::HostProject project = smallScene(40, 24, c.frames);
        project.bitDepth = c.bitDepth;
        const float bright[4] = {1.5f, 0.6f, 0.2f, 1.0f};
        effecttest::addSolidLayer(project, 3, 40, 24, bright);
        EffectHost effect(std::move(project));
        for (ParamIndex p : {ParamDensityLayer, ParamTemperatureLayer, ParamFuelLayer})
            effect.fx->setLayer(p, 2);
        effect.fx->setLayer(ParamTextureLayer, 3);
        effect.fx->setValue(ParamRenderMode, c.renderMode);
        effect.host.windows().keepLastPicture(true);
        PluginContext* context = nullptr;
        ImageBuffer frame;
        frame.resize(40, 24, 16);
        ASSERT_EQ(effect.inside([&](PF_InData* in) {
            context = EffectHost::contextOf(in);
            const PF_Err err = runSimulation(in, context);
            // The last finished frame again, with the render parameters of its time.
            const int last = context->simulation->frameCounter - 1;
            RenderSettings settings;
            if (err || last < 0) return err ? err : PF_Err_INTERNAL_STRUCT_DAMAGED;
            const PF_Err readError = readRenderParams(A_long(last) * in->time_step, in, settings);
            context->render(last, &frame, &context->sourceImage, &settings);
            return readError;
        }),
                  PF_Err_NONE);

        const ImageBuffer& preview = context->previewImage;
        ASSERT_EQ(preview.width, 40u);
        ASSERT_EQ(preview.height, 24u);
        const std::optional<fmrhost::RgbaImage> picture = effect.host.windows().lastPicture();
        if (picture) {
            ASSERT_EQ(picture->width, 40);
            ASSERT_EQ(picture->height, 24);
        }
        float brightest = 0.0f;
        int wrong = 0, notTexture = 0;
        for (std::uint32_t y = 0; y < 24; ++y)
            for (std::uint32_t x = 0; x < 40; ++x) {
                const float* want = frame.floatRow(y) + 4 * x;
                const std::uint8_t* got = preview.byteRow(y) + 4 * x;
                const std::uint8_t texture[4] = {255, 153, 51, 255};  // `bright` in 8 bits
                notTexture += std::memcmp(got, texture, 4) != 0;
                float shown[4];
                for (int ch = 0; ch < 4; ++ch) {
                    brightest = std::max(brightest, want[ch]);
                    shown[ch] = std::min(std::max(want[ch], 0.0f), 1.0f);
                    const int level = int(shown[ch] * 255.0f + 0.5f);
                    if (got[ch] != level && ++wrong <= 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << ch << ": "
                                      << int(got[ch]) << " for " << want[ch];
                }
                if (!picture) continue;  // no GL here: nothing is drawn
                // Over the checkerboard's squares of 10 pixels, black and grey 16.
                const float checker = ((x / 10) + (y / 10)) % 2 ? 16.0f / 255.0f : 0.0f;
                for (int ch = 0; ch < 3; ++ch) {
                    const float over = shown[ch] * shown[3] + checker * (1.0f - shown[3]);
                    const float seen = picture->at(int(x), int(y))[ch];
                    if (std::fabs(seen - over) > 2.5f / 255.0f && ++wrong <= 5)
                        ADD_FAILURE() << "picture at " << x << "," << y << " channel " << ch << ": "
                                      << seen * 255.0f << " for " << over * 255.0f;
                }
            }
        EXPECT_EQ(wrong, 0);
        // The fire shows over the texture layer (refracted, a uniform texture stays
        // itself).
        if (c.renderMode == 1) {
            EXPECT_GT(notTexture, 0);
        }
        EXPECT_GT(brightest, c.bitDepth == 32 ? 1.0f : 0.5f);
    }
}

TEST(SimulationRunThreads, TheRunsLoopsShareOneTeamAndNoOpenMPRuntimeIsLoaded) {
    // Large enough that the solver's, the import's and the preview's loops are shared
    // out: on a second pool of threads beside the team, each would spin after its
    // loops while the team works.
    EffectHost effect(smallScene(256, 144, 4));
    for (ParamIndex p : {ParamDensityLayer, ParamTemperatureLayer, ParamFuelLayer})
        effect.fx->setLayer(p, 2);
    PluginContext* context = nullptr;
    ASSERT_EQ(effect.inside([&](PF_InData* in) {
        context = EffectHost::contextOf(in);
        return runSimulation(in, context);
    }),
              PF_Err_NONE);
    EXPECT_EQ(context->simulation->frameCounter, 4);
    EXPECT_FALSE(fmrtest::objectLoaded("libgomp"));
    if (fmr::solverThreads() > 1) {
        EXPECT_GT(fmr::RowTeam::counts().jobs, 0u);
    }
}

TEST_F(SimulationRunTest, AbortedByEscapeOrCloseTheNextRunContinuesAfterTheLastFinishedFrame) {
    for (bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "close box");
        context = nullptr;
        if (escape)
            effect.host.windows().escapeAfter(3);
        else
            effect.host.windows().closeAfter(3);
        ASSERT_EQ(run(), PF_Err_NONE);
        const std::int32_t stored = context->simulation->frameCounter;
        EXPECT_GT(stored, 0);
        EXPECT_LT(stored, 50);
        EXPECT_TRUE(context->abortRequested);
        EXPECT_TRUE(alerts().empty());

        context->cacheDirectory().markStale();
        ASSERT_EQ(run(), PF_Err_NONE);
        // A continued run leaves the re-simulate flag, and simulates each frame once.
        EXPECT_TRUE(context->cacheDirectory().needsResimulation());
        EXPECT_EQ(context->simulation->frameCounter, 50);
        EXPECT_EQ(checkouts(ParamDifferentialVelocity), 51 - stored);
        EXPECT_EQ(effect.fx->openCheckouts(), 0u);

        context->simulation->started = false;  // the next round restarts from frame 0
    }
    EXPECT_TRUE(effect.host.problems().empty());
}

// The real solver, except that its velocity step diverges.
class DivergingKernels : public fmr::QUICKKernels2D {
public:
    double stepVelocity(double, fmr::ProgressReceiver*) override {
        throw fmr::SolverDivergenceException("Solver aborted: divergent solution", "");
    }
};

// A failed step ends the run with one alert: the instability text when the solver
// diverged, and what failed when anything else did.
TEST_F(SimulationRunTest, AFailedStepEndsTheRunWithOneAlertThatSaysWhatFailed) {
    struct Case {
        const char* name;
        std::function<void(fmr::Simulation2D&)> breakSolver;
        const char* alert;
    };
    const Case cases[] = {
        {"the solver diverges",
         [](fmr::Simulation2D& sim) {
             auto kernels = std::make_unique<DivergingKernels>();
             kernels->parameters = sim.parameters;
             kernels->reset();
             ASSERT_TRUE(kernels->resize(sim.width, sim.height));
             sim.kernels = std::move(kernels);
         },
         "Simulation became unstable and had to be aborted!"},
        {"no solver of its type",
         [](fmr::Simulation2D& sim) {
             sim.parameters.solverType = 99;
             sim.kernels.reset();
         },
         "The simulation stopped: Unknown solver type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        effect.host.dialogs().clearRecords();
        // Run once so the simulation exists at this grid size, then break its solver.
        effect.host.windows().escapeAfter(1);
        ASSERT_EQ(run(), PF_Err_NONE);
        c.breakSolver(*context->simulation);
        ASSERT_EQ(run(), PF_Err_NONE);
        EXPECT_TRUE(context->updateFailed);
        const auto shown = alerts();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "FUMORA.2D Exception");
        EXPECT_EQ(shown[0].text.rfind(c.alert, 0), 0u) << shown[0].text;
        EXPECT_EQ(effect.fx->openCheckouts(), 0u);
        context->simulation->parameters.solverType = 0;
        context->simulation->kernels.reset();
        context->simulation->started = false;
    }
}

// A cache directory that takes no frame: the run ends with an alert that says how
// many frames could not be stored, in which directory and why, never the instability
// text. With room in RAM the run finishes the layer and the frames wait there; with
// the window full of refused frames it stops.
TEST_F(SimulationRunTest, ACacheThatRefusesWritesEndsTheRunWithAnAlertNamingTheDirectory) {
    struct Case {
        double ramMegabytes;
        bool finishes;
    } cases[] = {{0, false}, {250, true}};  // a small window first: it only ever grows here
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ramMegabytes);
        effect.host.dialogs().clearRecords();
        effect.fx->setValue(ParamRAMCacheSize, c.ramMegabytes);
        std::string directory;
        effect.inside([&](PF_InData* in) {
            directory = EffectHost::contextOf(in)->frameCache().directoryPath();
            return PF_Err_NONE;
        });
        // A folder where each frame file would be written.
        for (int frame = 0; frame < 50; ++frame) {
            char name[64];
            std::snprintf(name, sizeof name, "/fmr_sim_cache_%010i.bcf.part", frame);
            ASSERT_TRUE(std::filesystem::create_directories(directory + name + "/x"));
        }
        ASSERT_EQ(run(), PF_Err_NONE);
        const int simulated = context->simulation->frameCounter;
        if (c.finishes)
            EXPECT_EQ(simulated, 50);
        else
            EXPECT_LT(simulated, 50);
        const auto shown = alerts();
        ASSERT_EQ(shown.size(), 1u);
        const std::string& text = shown[0].text;
        EXPECT_EQ(text.find("unstable"), std::string::npos) << text;
        EXPECT_NE(text.find("could not be stored: cannot write to the cache directory " +
                            directory + ": " + std::strerror(EISDIR)),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.rfind("The simulation stopped: ", 0) == 0, !c.finishes) << text;
        const int unsaved = context->frameCache().windowState().unsavedFrames;
        EXPECT_GT(unsaved, 0);
        EXPECT_NE(text.find(std::to_string(unsaved) + " simulated frame"), std::string::npos)
            << text;

        // Room again: the frames kept in RAM reach the directory by themselves.
        for (int frame = 0; frame < 50; ++frame) {
            char name[64];
            std::snprintf(name, sizeof name, "/fmr_sim_cache_%010i.bcf.part", frame);
            std::filesystem::remove_all(directory + name);
        }
        ASSERT_TRUE(fmrtest::waitUntil(
            [&] { return context->frameCache().windowState().unsavedFrames == 0; }));
        context->simulation->started = false;
    }
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
}

// A project holding values no control can set: the run works with its ranges' ends and
// says so once per value, not once per frame.
TEST_F(SimulationRunTest, ValuesOutsideTheirRangesRunAtTheirRangesEnds) {
    effect.fx->setValue(ParamResolutionScale, 1e-300);  // would ask for 2^32 - 1 cells a side
    effect.fx->setValue(ParamRAMCacheSize, 1e12);
    effect.fx->setValue(ParamGravity, 1e38);  // would make the solver diverge
    effect.fx->setValue(ParamRenderMode, 99.0);
    // The process logs a parameter's clamp again only for another value: values of
    // their own held first make this run's values news, however often the test runs.
    declaredSliderValue(ParamGravity, -1e38);
    declaredPopupValue(ParamRenderMode, 0);
    const fmrtest::LogTail log(testHome.logFile());
    ASSERT_EQ(run(), PF_Err_NONE);
    EXPECT_EQ(context->simulation->width, 80u);  // the 40 × 24 layer at "Resolution Scale" 0.5
    EXPECT_EQ(context->simulation->height, 48u);
    EXPECT_EQ(context->frameCache().memoryLimit, 8000ull << 20);
    EXPECT_EQ(context->simulation->parameters.gravity, 100.0);
    EXPECT_EQ(context->simulation->frameCounter, 50);
    EXPECT_FALSE(context->updateFailed);
    EXPECT_TRUE(alerts().empty());
    EXPECT_EQ(log.count("\"Gravity\" 1e+38 is outside -100 to 100: 100 is used"), 1);
    EXPECT_EQ(log.count("\"Render Mode\" 99 is outside 1 to 7: 7 is used"), 1);
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
}

TEST_F(SimulationRunTest, AFailedHostQueryEndsTheRunBeforeThePreviewWithTheMemoryLimitKept) {
    const PF_Err err = effect.inside([&](PF_InData* in) {
        context = EffectHost::contextOf(in);
        context->frameCache().memoryLimit = 12345;
        PF_InData failing =
            effecttest::FailingCheckout::failing(in, ParamRAMCacheSize, PF_Err_OUT_OF_MEMORY);
        return runSimulation(&failing, context);
    });
    EXPECT_EQ(err, PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(context->frameCache().memoryLimit, 12345u);
    EXPECT_EQ(context->previewWindow, nullptr);
    EXPECT_FALSE(context->simulation->started);
    EXPECT_TRUE(effect.host.windows().records().empty());
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
}

TEST_F(SimulationRunTest, AFailedRenderParameterReadingEndsTheRunWithTheTextureLayerCheckedIn) {
    const PF_Err err = effect.inside([&](PF_InData* in) {
        context = EffectHost::contextOf(in);
        PF_InData failing =
            effecttest::FailingCheckout::failing(in, ParamRenderMode, PF_Err_OUT_OF_MEMORY);
        return runSimulation(&failing, context);
    });
    EXPECT_EQ(err, PF_Err_NONE);
    EXPECT_TRUE(context->abortRequested);
    EXPECT_LE(context->simulation->frameCounter, 1);
    EXPECT_NE(testHome.log().find("] Error reading render parameters\n"), std::string::npos);
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
    EXPECT_TRUE(effect.host.problems().empty());
}

// The frames that start inside the layer: a layer that ends part of the way through a
// frame has that frame too (a run simulates it, its clock being still inside the layer).
TEST(SimulationRunClock, FramesOfTheLayerAreTheExactQuotientRoundedUp) {
    struct Case {
        std::int64_t value, scale, timeScale, timeStep;
        std::uint32_t frames;
    } cases[] = {
        {2, 1, 25, 1, 50},
        {29, 25, 25, 1, 29},  // 29/25 s · 25 fps in doubles is 28.999…
        {1001, 30000, 30000, 1001, 1},
        {1, 10, 25, 1, 3},                  // 2.5 frames
        {59, 50, 25, 1, 30},                // 29.5 frames
        {1161, 1000, 25, 1, 30},            // 29.025 frames: a sliver of the 30th
        {1159, 1000, 25, 1, 29},            // 28.975 frames
        {1, 1000, 25, 1, 1},                // a fortieth of a frame
        {10, 1, 30000, 1001, 300},          // 299.7 frames at 29.97 fps
        {100100, 30000, 30000, 1001, 100},  // whole at 29.97 fps
        {0, 1, 25, 1, 0},
        {-5, 1, 25, 1, 0},
        {1, 0, 25, 1, 0},
        {1LL << 40, 1, 1LL << 20, 1, 4294967295u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AESimulationHost::framesOfLayer(c.value, c.scale, c.timeScale, c.timeStep),
                  c.frames)
            << c.value << "/" << c.scale;
}

// "Time Scale" times a 1/25 s frame, the scale kept to millionths by rounding: 1.001 is
// 1000999.99… millionths in doubles, and a truncation would make it 1000999.
TEST(SimulationRunClock, TimeScaleSetsTheSimulatedFrameLength) {
    const Rational frame = Rational::fromPair(1, 25);
    const struct {
        double timeScale;
        double num, den;
    } cases[] = {
        {0.5, 1, 50},
        {1.0, 1, 25},
        {1.001, 1001, 25000},
        {-1.001, -1001, 25000},
        {1.0000004, 1, 25},              // below half a millionth: gone
        {1.0000006, 1000001, 25000000},  // above it: a millionth more
        {2.3456789, 2345679, 25000000},
    };
    for (const auto& c : cases) {
        const Rational length = AESimulationHost::simulationFrameDuration(c.timeScale, frame);
        EXPECT_EQ(length.num, c.num) << c.timeScale;
        EXPECT_EQ(length.den, c.den) << c.timeScale;
    }
}

}  // namespace
