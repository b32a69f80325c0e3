#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Host.h"
#include "ProjectSession.h"
#include "effect/CommandDispatch.h"
#include "effect/PanelEvents.h"
#include "host/CacheLocation.h"
#include "host/PluginContext.h"
#include "host/SimulationRun.h"
#include "model/ParamIndex.h"
#include "support/TempHome.h"

namespace {

const fmrtest::TempHome testHome("/tmp/fmr_panel_home_XXXXXX");

using Kind = fmrhost::DialogService::Kind;

// The run the panel starts, as seen from here: the context and its started flag.
struct RunRecord {
    int runs = 0;
    PluginContext* context = nullptr;
    bool startedAtRun = true;
};
RunRecord runRecord;

PF_Err recordRun(PF_InData*, PluginContext* context) {
    ++runRecord.runs;
    runRecord.context = context;
    runRecord.startedAtRun = context->simulation->started;
    return PF_Err_NONE;
}

constexpr PF_Rect kSimArea{0, 0, 100, 300};
constexpr PF_Rect kCacheArea{100, 0, 142, 300};
constexpr PF_Rect kColorArea{200, 0, 242, 300};

// The effect linked into this test, driven by the stand-in host (so that the run
// starter set here is the one the panel uses).
class PanelEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        runRecord = RunRecord{};
        setPanelRunStarter(recordRun);
        host.dialogs().setEcho(false);
        host.useEntryPoint(dispatchCommand);
        host.setProject(fmrhost::HostProject::builtInScene());
        ASSERT_EQ(host.globalSetup(), PF_Err_NONE);
        ASSERT_EQ(host.paramsSetup(), PF_Err_NONE);
        fx = &host.createInstance();
    }
    void TearDown() override {
        setPanelRunStarter(nullptr);
        host.shutdown();
        EXPECT_EQ(host.problems(), std::vector<std::string>{});
    }

    PF_Err send(PF_EventExtra& e) { return host.event(*fx, e); }

    // Press at (x, y) of the area and release there, after the area was drawn (a host
    // shows the panel before anyone clicks it; drawing lays the controls out).
    PF_Err click(int index, PF_Rect area, int x, int y, int clicks = 1) {
        PF_EventExtra draw = fmrhost::Host::makeEvent(PF_Event_DRAW, index, area);
        send(draw);
        PF_EventExtra down = fmrhost::Host::makeEvent(
            PF_Event_DO_CLICK, index, area, A_short(area.left + x), A_short(area.top + y));
        down.u.do_click.num_clicks = clicks;
        PF_Err err = send(down);
        EXPECT_TRUE(down.u.do_click.send_drag);
        EXPECT_EQ(down.evt_out_flags, PF_EO_HANDLED_EVENT);
        PF_EventExtra up = fmrhost::Host::makeEvent(PF_Event_DRAG, index, area,
                                                    A_short(area.left + x), A_short(area.top + y));
        up.u.do_click.last_time = 1;
        const PF_Err upErr = send(up);
        return err ? err : upErr;
    }

    // The instance's context, found through an update run.
    PluginContext* context() {
        if (!runRecord.context) click(ParamSimulationControl, kSimArea, 10, 30);
        return runRecord.context;
    }

    ColorGradient* gradientOf(int index) {
        PF_Handle h = fx->arbitraryValue(index);
        if (!h) return nullptr;
        ColorGradient* g = *static_cast<ColorGradient**>(host.handles().lock(h));
        host.handles().unlock(h);
        return g;
    }

    fmrhost::Host host;
    fmrhost::EffectInstance* fx = nullptr;
};

}  // namespace

TEST_F(PanelEventsTest, EventsOutsideTheControlsAreHandledOrLeftAsTheHostSays) {
    PF_EventExtra idle = fmrhost::Host::makeEvent(PF_Event_IDLE, ParamSimulationControl, kSimArea);
    EXPECT_EQ(send(idle), PF_Err_NONE);
    EXPECT_EQ(idle.evt_out_flags, PF_EO_NONE);
    PF_EventExtra elsewhere = fmrhost::Host::makeEvent(PF_Event_DO_CLICK, 3, kSimArea, 10, 10);
    EXPECT_EQ(send(elsewhere), PF_Err_NONE);
    EXPECT_EQ(elsewhere.evt_out_flags, PF_EO_HANDLED_EVENT);
    EXPECT_EQ(runRecord.runs, 0);
}

TEST_F(PanelEventsTest, RestartAndUpdateStartRunsAndTheLayerRendersAgain) {
    PluginContext* ctx = context();  // one update run
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(runRecord.runs, 1);
    ctx->simulation->started = true;
    const int dirty = host.projectDirtyCount();

    ASSERT_EQ(click(ParamSimulationControl, kSimArea, 10, 30), PF_Err_NONE);  // update
    EXPECT_EQ(runRecord.runs, 2);
    EXPECT_TRUE(runRecord.startedAtRun);
    ASSERT_EQ(click(ParamSimulationControl, kSimArea, 10, 10), PF_Err_NONE);  // restart
    EXPECT_EQ(runRecord.runs, 3);
    EXPECT_FALSE(runRecord.startedAtRun);
    EXPECT_NE(host.lastOutData().out_flags & PF_OutFlag_FORCE_RERENDER, 0);
    // The cache is temporary: the project must remember the run.
    EXPECT_EQ(host.projectDirtyCount(), dirty + 2);
    EXPECT_EQ(fx->changeFlags(ParamSimulationControl), PF_ChangeFlag_CHANGED_VALUE);
    EXPECT_EQ(ctx->simControlUI->pendingCommand, 0u);

    click(ParamSimulationControl, kSimArea, 10, 24);  // between the buttons
    EXPECT_EQ(runRecord.runs, 3);
}

TEST_F(PanelEventsTest, AnUpdateTheHostKeptFromRunningSaysWhy) {
    setPanelRunStarter(
        [](PF_InData*, PluginContext*) -> PF_Err { return PF_Err_BAD_CALLBACK_PARAM; });
    for (const int y : {30, 10}) {  // update, restart
        host.dialogs().clearRecords();
        ASSERT_EQ(click(ParamSimulationControl, kSimArea, 10, y), PF_Err_NONE);
        const auto alerts = host.dialogs().records(Kind::Message);
        ASSERT_EQ(alerts.size(), 1u) << y;
        EXPECT_EQ(alerts[0].title, "FUMORA.2D Exception");
        EXPECT_NE(alerts[0].text.find("error " + std::to_string(PF_Err_BAD_CALLBACK_PARAM)),
                  std::string::npos)
            << alerts[0].text;
    }
    // A run that started says nothing more.
    setPanelRunStarter(recordRun);
    host.dialogs().clearRecords();
    click(ParamSimulationControl, kSimArea, 10, 30);
    EXPECT_TRUE(host.dialogs().records(Kind::Message).empty());
}

TEST_F(PanelEventsTest, DiskCacheActions) {
    PluginContext* ctx = context();
    auto directory = [&] { return ctx->cacheDirectory().directoryInUse(); };
    const std::string first = directory();
    ASSERT_TRUE(ctx->cacheDirectory().isTemporary());

    // A release with no action still re-renders.
    const int dirty = host.projectDirtyCount();
    click(ParamDiskCache, kCacheArea, 150, 40);
    EXPECT_NE(host.lastOutData().out_flags & PF_OutFlag_FORCE_RERENDER, 0);
    EXPECT_EQ(host.projectDirtyCount(), dirty);

    // "New": a new temporary directory, marked for re-simulation.
    ctx->cacheDirectory().runFinished(true);
    ASSERT_FALSE(ctx->cacheDirectory().needsResimulation());
    click(ParamDiskCache, kCacheArea, 10, 10);
    EXPECT_NE(directory(), first);
    EXPECT_TRUE(ctx->cacheDirectory().isTemporary());
    EXPECT_TRUE(ctx->cacheDirectory().needsResimulation());
    EXPECT_EQ(host.projectDirtyCount(), dirty + 1);
    EXPECT_EQ(fx->changeFlags(ParamDiskCache), PF_ChangeFlag_CHANGED_VALUE);

    // "Open..." onto a folder of the user's: the files there are left as they were.
    fmrtest::TempFolder chosen;
    const std::string frameFile = chosen / "keep.bcf";
    { std::ofstream(frameFile, std::ios::binary) << "frame bytes"; }
    host.dialogs().answerFolder(chosen.path());
    click(ParamDiskCache, kCacheArea, 70, 10);
    EXPECT_EQ(directory(), chosen.path());
    EXPECT_FALSE(ctx->cacheDirectory().isTemporary());
    EXPECT_EQ(fmrtest::readFile(frameFile), "frame bytes");
    EXPECT_EQ(ctx->cachePathUI->path.string(), chosen.path());

    // "Open..." cancelled still marks the parameter changed.
    const int before = host.projectDirtyCount();
    host.dialogs().answerFolder(std::nullopt);
    click(ParamDiskCache, kCacheArea, 70, 10);
    EXPECT_EQ(directory(), chosen.path());
    EXPECT_EQ(host.projectDirtyCount(), before + 1);

    // "Save As..." into another folder moves the cache there.
    fmrtest::TempFolder target;
    host.dialogs().answerFolder(target.path());
    click(ParamDiskCache, kCacheArea, 140, 10);
    EXPECT_EQ(directory(), target.path());
    EXPECT_EQ(host.projectDirtyCount(), before + 2);
}

TEST_F(PanelEventsTest, NewOnATemporaryCacheWithFramesAsksFirst) {
    PluginContext* ctx = context();
    const std::string first = ctx->cacheDirectory().directoryInUse();
    ByteBuffer frame0 = ByteBuffer::fromText(first);
    ctx->frameCache().frameFileName(frame0, 0);
    { std::ofstream(frame0.string(), std::ios::binary) << "x"; }

    host.dialogs().answerConfirm(false);
    click(ParamDiskCache, kCacheArea, 10, 10);
    EXPECT_EQ(ctx->cacheDirectory().directoryInUse(), first);
    EXPECT_NE(host.lastOutData().out_flags & PF_OutFlag_FORCE_RERENDER, 0);
    const auto asked = host.dialogs().records(Kind::Confirm);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Fumora.2D Notice");

    host.dialogs().answerConfirm(true);
    click(ParamDiskCache, kCacheArea, 10, 10);
    EXPECT_NE(ctx->cacheDirectory().directoryInUse(), first);
}

TEST_F(PanelEventsTest, GradientEditorsEditTheParametersGradient) {
    ColorGradient* g = gradientOf(ParamDensityColor);
    ASSERT_NE(g, nullptr);
    const unsigned keys = g->count;
    const int dirty = host.projectDirtyCount();
    // An empty stretch of the marker band: a key goes in there.
    click(ParamDensityColor, kColorArea, 130, 25);
    EXPECT_EQ(g->count, keys + 1);
    EXPECT_EQ(host.projectDirtyCount(), dirty + 1);

    // A double click opens the picker on the key under the pointer: the last key, whose
    // marker sits at the end of a bar laid out over the area's 300 pixels.
    host.dialogs().answerColor(fmrhost::DialogService::Color{0, 65535, 0});
    click(ParamDensityColor, kColorArea, 293, 25, 2);
    EXPECT_EQ(host.dialogs().records(Kind::Color).size(), 1u);
    EXPECT_EQ(g->last->green, 1.0f);
    EXPECT_EQ(g->count, keys + 1);
}

TEST_F(PanelEventsTest, DrawPaintsEachControlIntoTheHostsPort) {
    std::vector<std::uint32_t> pixels(300 * 250, 0u);
    FMR_QDPort port{};
    port.magic = FMR_QD_PORT_MAGIC;
    port.width = 300;
    port.height = 250;
    port.rowBytes = 4 * 300;
    port.pixels = reinterpret_cast<A_u_char*>(pixels.data());
    PF_Context panel{0x464D5243, PF_Window_EFFECT, &port};
    for (auto [index, area] : {std::pair{int(ParamSimulationControl), kSimArea},
                               std::pair{int(ParamDiskCache), kCacheArea},
                               std::pair{int(ParamDensityColor), kColorArea}}) {
        PF_EventExtra draw = fmrhost::Host::makeEvent(PF_Event_DRAW, index, area);
        draw.contextH = &panel;
        EXPECT_EQ(send(draw), PF_Err_NONE);
        EXPECT_EQ(draw.evt_out_flags, PF_EO_HANDLED_EVENT);
    }
    auto at = [&](int x, int y) { return pixels[size_t(y) * 300 + size_t(x)]; };
    EXPECT_EQ(at(3, 3), 0xFF8C8C8Cu);      // restart's bevel
    EXPECT_EQ(at(150, 90), 0xFFC2C2C2u);   // the control panel's grey
    EXPECT_EQ(at(3, 103), 0xFF8C8C8Cu);    // "New"
    EXPECT_EQ(at(50, 210), 0xFFAAAAAAu);   // the gradient editor's ground
    EXPECT_EQ(at(293, 203), 0xFFFFFFFFu);  // its bar, laid out over the area's width
    EXPECT_EQ(at(297, 210), 0xFFAAAAAAu);
    EXPECT_EQ(at(10, 245), 0u);  // below the 42 rows of the editor: untouched
}

TEST_F(PanelEventsTest, AColourParameterWithoutAGradientIsHandledAndLeftAlone) {
    PF_Handle h = fx->arbitraryValue(ParamFuelColor);
    ASSERT_NE(h, nullptr);
    auto** slot = static_cast<ColorGradient**>(host.handles().lock(h));
    ColorGradient* kept = *slot;
    *slot = nullptr;
    host.handles().unlock(h);
    std::vector<std::uint32_t> pixels(300 * 50, 7u);
    FMR_QDPort port{
        FMR_QD_PORT_MAGIC, 300, 50, 1200, reinterpret_cast<A_u_char*>(pixels.data()), 0, 0, {}, {},
        nullptr,           0,   0};
    PF_Context panel{0x464D5243, PF_Window_EFFECT, &port};
    PF_EventExtra draw =
        fmrhost::Host::makeEvent(PF_Event_DRAW, ParamFuelColor, PF_Rect{0, 0, 42, 300});
    draw.contextH = &panel;
    EXPECT_EQ(send(draw), PF_Err_NONE);
    EXPECT_EQ(draw.evt_out_flags, PF_EO_HANDLED_EVENT);
    click(ParamFuelColor, PF_Rect{0, 0, 42, 300}, 130, 25);
    EXPECT_EQ(pixels[0], 7u);
    *static_cast<ColorGradient**>(host.handles().lock(h)) = kept;
    host.handles().unlock(h);
}

TEST_F(PanelEventsTest, UpdateRunsTheSimulationAndItsFramesReachTheDiskCache) {
    // The simulation run itself, its result kept.
    static PF_Err runResult = -1;
    setPanelRunStarter(
        [](PF_InData* in, PluginContext* c) { return runResult = runSimulation(in, c); });
    host.windows().escapeAfter(3);
    ASSERT_EQ(click(ParamSimulationControl, kSimArea, 10, 30), PF_Err_NONE);
    EXPECT_NE(host.lastOutData().out_flags & PF_OutFlag_FORCE_RERENDER, 0);
    const fmrhost::EffectSettings saved = host.saveInstance(*fx);
    ASSERT_TRUE(saved.sequenceData.has_value());
    const std::optional<std::string> cache = fmrhost::flatSequenceCachePath(*saved.sequenceData);
    ASSERT_TRUE(cache.has_value());
    EXPECT_TRUE(holdsCacheFiles(cache->c_str())) << *cache;
    EXPECT_EQ(runResult, PF_Err_NONE);
    std::filesystem::remove_all(*cache);  // flattened: the directory is the project's now
}
