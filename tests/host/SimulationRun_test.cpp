// A simulation run through the stand-in host, in process: the handshake of every
// frame, one thread team for all of a run's loops, aborts by Escape and by the close
// box and the run that continues after them, a solver failure ending in one alert, a
// host query that keeps a run from starting, and the run's clock arithmetic.

#include "host/SimulationRun.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "EffectHarness.h"
#include "HostTestSupport.h"
#include "effect/ParamIndex.h"
#include "host/AESimulationHost.h"
#include "host/PluginContext.h"
#include "runtime/Parallel.h"
#include "runtime/RowTeam.h"
#include "sim/Simulation2D.h"
#include "support/OpenMPCounters.h"

namespace {

hosttest::TestHome testHome;

using effecttest::EffectHost;

// A fire: a layer with an emitter disc, at 25 fps; by default a small one of 40 × 24,
// 2 s long.
fmrhost::HostProject smallScene(int width = 40, int height = 24, int frames = 50) {
    fmrhost::HostProject project = fmrhost::HostProject::builtInScene();
    project.width = width;
    project.height = height;
    project.durationFrames = frames;
    project.layers.clear();
    const float clear[4] = {0, 0, 0, 0};
    effecttest::addSolidLayer(project, 1, width, height, clear);
    fmrhost::DiscSource::Shape disc;
    disc.radius = 0.3f;
    project.layers.push_back(fmrhost::ProjectLayer{
        2, "Emitter", std::make_shared<fmrhost::DiscSource>(width, height, disc)});
    return project;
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
        EffectHost::contextOf(in)->frameCache().needsResimulation = true;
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
    EXPECT_FALSE(context->frameCache().needsResimulation);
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

TEST(SimulationRunThreads, TheRunsLoopsShareOneTeamAndOpenNoOpenMPRegion) {
    // Large enough that the solver's, the import's and the preview's loops are shared
    // out: on a second pool of threads beside the team, each would spin after its
    // loops while the team works.
    EffectHost effect(smallScene(256, 144, 4));
    for (ParamIndex p : {ParamDensityLayer, ParamTemperatureLayer, ParamFuelLayer})
        effect.fx->setLayer(p, 2);
    const fmrtest::OpenMPCounts before = fmrtest::openMPCounts();
    PluginContext* context = nullptr;
    ASSERT_EQ(effect.inside([&](PF_InData* in) {
        context = EffectHost::contextOf(in);
        return runSimulation(in, context);
    }),
              PF_Err_NONE);
    EXPECT_EQ(context->simulation->frameCounter, 4);
    EXPECT_EQ(fmrtest::openMPCounts().regions, before.regions);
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

        context->frameCache().needsResimulation = true;
        ASSERT_EQ(run(), PF_Err_NONE);
        // A continued run leaves the re-simulate flag, and simulates each frame once.
        EXPECT_TRUE(context->frameCache().needsResimulation);
        EXPECT_EQ(context->simulation->frameCounter, 50);
        EXPECT_EQ(checkouts(ParamDifferentialVelocity), 51 - stored);
        EXPECT_EQ(effect.fx->openCheckouts(), 0u);

        context->simulation->started = false;  // the next round restarts from frame 0
    }
    EXPECT_TRUE(effect.host.problems().empty());
}

TEST_F(SimulationRunTest, ASolverFailureEndsTheRunWithOneUnstableAlert) {
    // Run once so the simulation exists at this grid size, then break its solver.
    effect.host.windows().escapeAfter(1);
    ASSERT_EQ(run(), PF_Err_NONE);
    context->simulation->parameters.solverType = 99;
    context->simulation->kernels.reset();
    ASSERT_EQ(run(), PF_Err_NONE);
    EXPECT_TRUE(context->updateFailed);
    const auto shown = alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "FUMORA.2D Exception");
    EXPECT_EQ(shown[0].text.rfind("Simulation became unstable and had to be aborted!", 0), 0u);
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

TEST(SimulationRunClock, FramesOfTheLayerAreTheExactFloor) {
    struct Case {
        std::int64_t value, scale, timeScale, timeStep;
        std::uint32_t frames;
    } cases[] = {
        {2, 1, 25, 1, 50},
        {29, 25, 25, 1, 29},  // 29/25 s · 25 fps in doubles is 28.999…
        {1001, 30000, 30000, 1001, 1},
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

TEST(SimulationRunClock, TimeScaleSetsTheSimulatedFrameLength) {
    const Rational frame = Rational::fromPair(1, 25);
    const Rational half = AESimulationHost::simulationFrameDuration(0.5, frame);
    EXPECT_EQ(half.num, 1.0);
    EXPECT_EQ(half.den, 50.0);
    const Rational same = AESimulationHost::simulationFrameDuration(1.0, frame);
    EXPECT_EQ(same.num, 1.0);
    EXPECT_EQ(same.den, 25.0);
}

}  // namespace
