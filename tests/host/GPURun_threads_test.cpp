// Whole simulation runs through the stand-in host with "GPU support" on, on the
// stand-in CUDA driver: a run on the device, one whose launches fail and one whose GPU
// set-up fails for want of device memory. The worker steps (and clears the GPU switch
// when its set-up fails) while the main thread shows the preview, so ThreadSanitizer
// sees the switch, the failure counts and the status line across the two threads. The
// status line's device word says where the instance's steps ran.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "EffectHarness.h"
#include "HostTestSupport.h"
#include "gpu/StandinControl.h"
#include "host/PluginContext.h"
#include "host/SimulationRun.h"
#include "model/ParamIndex.h"
#include "sim/Simulation2D.h"
#include "support/LogTail.h"

namespace {

// The driver is chosen before anything makes the device object.
const bool standinChosen = ::setenv("FMR_CUDA_DRIVER", gputest::kStandinPath, 1) == 0;
hosttest::TestHome testHome;

using effecttest::EffectHost;

constexpr int kFrames = 6;
const char* const kLaunchFailed = "GPU kernel launch failed - falling back to CPU simulation";
const char* const kOutOfMemory =
    "Failed to allocate enough GPU memory - falling back to CPU simulation";

// A flame from a disc on a clear layer of 48 × 32, kFrames frames at 25 fps.
fmrhost::HostProject flameScene() {
    const float clear[4] = {0, 0, 0, 0};
    fmrhost::DiscSource::Shape disc;
    disc.centerY = 0.8f;
    disc.radius = 0.25f;
    return effecttest::emitterScene(48, 32, kFrames, clear, disc);
}

struct RunResult {
    PF_Err error = PF_Err_NONE;
    int frames = 0;
    std::string statusLine;                // the preview's last title
    std::vector<std::string> statusLines;  // every status line the preview showed
    bool lastFrameOnDevice = false;
};

// One run of the flame with GPU support on; `fault` sets up the stand-in's fault
// before it starts, and the stand-in works again afterwards.
RunResult runOnStandin(void (*fault)()) {
    EXPECT_TRUE(standinChosen);
    gputest::useKernelModules();
    EffectHost effect(flameScene());
    for (ParamIndex p : {ParamDensityLayer, ParamTemperatureLayer, ParamFuelLayer})
        effect.fx->setLayer(p, 2);
    effect.fx->setValue(ParamGPUSupport, 1);
    fault();
    RunResult result;
    result.error = effect.inside([&](PF_InData* in) {
        PluginContext* context = EffectHost::contextOf(in);
        const PF_Err err = runSimulation(in, context);
        const fmr::Simulation2D& sim = *context->simulation;
        result.frames = sim.frameCounter;
        result.lastFrameOnDevice = sim.kernels && sim.kernels->frameRanOnDevice();
        return err;
    });
    gputest::standinFail("cuLaunchGrid", 0);
    gputest::standinSetMemoryLimit(static_cast<std::size_t>(-1));
    const auto windows = effect.host.windows().records();
    if (!windows.empty()) {
        result.statusLine = windows.back().title;
        for (const std::string& title : windows.back().titles)
            if (title.find(" left") != std::string::npos) result.statusLines.push_back(title);
    }
    return result;
}

bool says(const std::string& statusLine, const char* word) {
    return statusLine.find(std::string("(") + word + ")") != std::string::npos;
}

// The status lines of frames finished (not the run's first, "0/6 - ...").
std::vector<std::string> frameLines(const RunResult& run) {
    std::vector<std::string> lines;
    for (const std::string& line : run.statusLines)
        if (line.rfind("0/", 0) != 0) lines.push_back(line);
    return lines;
}

}  // namespace

// Every line says GPU, the run's first too, before any frame is done.
TEST(GPURun, TheDevicesStepsSayGPU) {
    const fmrtest::LogTail log(testHome.logFile());
    const RunResult run = runOnStandin([] {});
    EXPECT_EQ(run.error, PF_Err_NONE);
    EXPECT_EQ(run.frames, kFrames);
    EXPECT_TRUE(run.lastFrameOnDevice);
    EXPECT_TRUE(says(run.statusLine, "GPU")) << run.statusLine;
    ASSERT_FALSE(run.statusLines.empty());
    EXPECT_EQ(run.statusLines.front().rfind("0/6 - ", 0), 0u) << run.statusLines.front();
    for (const std::string& line : run.statusLines) EXPECT_TRUE(says(line, "GPU")) << line;
    EXPECT_EQ(log.countStartingWith("Failed"), 0);
    EXPECT_EQ(log.count(kLaunchFailed), 0);
}

// The process-wide switch stays on (nothing but this instance failed), yet every
// frame after the failure is the CPU's, and the status line says so.
TEST(GPURun, ARunWhoseLaunchesFailEndsOnTheCPUAndSaysSo) {
    const fmrtest::LogTail log(testHome.logFile());
    const RunResult run = runOnStandin([] { gputest::standinFail("cuLaunchGrid", 719); });
    EXPECT_EQ(run.error, PF_Err_NONE);
    EXPECT_EQ(run.frames, kFrames);
    EXPECT_FALSE(run.lastFrameOnDevice);
    EXPECT_TRUE(says(run.statusLine, "CPU")) << run.statusLine;
    EXPECT_EQ(frameLines(run).size(), std::size_t(kFrames));
    for (const std::string& line : frameLines(run)) EXPECT_TRUE(says(line, "CPU")) << line;
    EXPECT_EQ(log.count(kLaunchFailed), 1);
}

// The worker's failed set-up clears the switch while the main thread draws.
TEST(GPURun, ARunWhoseSetUpFailsRunsOnTheCPUAndSaysSo) {
    const fmrtest::LogTail log(testHome.logFile());
    const RunResult run = runOnStandin([] { gputest::standinSetMemoryLimit(4096); });
    EXPECT_EQ(run.error, PF_Err_NONE);
    EXPECT_EQ(run.frames, kFrames);
    EXPECT_FALSE(run.lastFrameOnDevice);
    EXPECT_TRUE(says(run.statusLine, "CPU")) << run.statusLine;
    for (const std::string& line : frameLines(run)) EXPECT_TRUE(says(line, "CPU")) << line;
    EXPECT_EQ(log.count(kOutOfMemory), 1);
}

// A run whose device fault loses the context ends on the CPU; the next run with GPU
// support on gets a new context and runs on the device again, and says so.
TEST(GPURun, TheRunAfterALostContextRunsOnTheDeviceAgain) {
    const fmrtest::LogTail log(testHome.logFile());
    const RunResult lost =
        runOnStandin([] { gputest::standinLoseContextAt("cuLaunchGrid", 40, 719); });
    EXPECT_EQ(lost.error, PF_Err_NONE);
    EXPECT_EQ(lost.frames, kFrames);
    EXPECT_FALSE(lost.lastFrameOnDevice);
    EXPECT_EQ(log.count(kLaunchFailed), 1);

    const RunResult next = runOnStandin([] {});
    EXPECT_EQ(next.error, PF_Err_NONE);
    EXPECT_EQ(next.frames, kFrames);
    EXPECT_TRUE(next.lastFrameOnDevice);
    for (const std::string& line : next.statusLines) EXPECT_TRUE(says(line, "GPU")) << line;
    EXPECT_EQ(log.count("The GPU context was lost (cuCtxSynchronize returned 719) - a new one "
                        "is made"),
              1);
    EXPECT_EQ(log.countStartingWith("Failed to set up the GPU fields"), 0);
    EXPECT_EQ(log.count(kLaunchFailed), 1);
}
