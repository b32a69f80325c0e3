// The simulation driver against a scripted solver: sub-step planning, one stored
// frame per completed frame, abort and resume, reset and resize, and the failure
// paths (solver construction, divergence, a store that throws).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/GridType.h"
#include "runtime/Rational.h"
#include "sim/Simulation2D.h"
#include "sim/SubStepPlanner.h"
#include "support/LogTail.h"
#include "support/TempHome.h"
#include "support/WaitUntil.h"

namespace {

using fmr::FloatGrid;
using fmr::Simulation2D;
using fmr::SolverSources;
using fmr::SubStepPlanner;

// ---- Log capture ----------------------------------------------------------------------

// The log goes to HOME/.fumora2d.log, opened by the first line a process writes:
// each test process gets a HOME of its own before anything logs.
const fmrtest::TempHome testHome(
    (std::filesystem::temp_directory_path() / "fmr_simhome_XXXXXX").string());

// Lines logged after construction, without their time stamps.
struct LogTail : fmrtest::LogTail {
    // Reads the log file of the process-wide temporary HOME. A LogTail made in a test sees only
    // the lines written after it was constructed.
    LogTail() : fmrtest::LogTail(testHome.logFile()) {}
};

// ---- The scripted solver ----------------------------------------------------------------

// What the fake solver does, owned by the test and shared by every solver built.
struct Script {
    // Stable-step bound returned by the n-th velocity step (1-based, counted over
    // the simulation's life).
    std::function<double(int)> bound = [](int) { return 1.0; };
    // When false, resize records the call and then returns false without touching any grid. Tests
    // use this to make both solver construction and a later driver resize fail.
    bool resizeOk = true;
    // This is compared with velocitySteps inside stepScalars. A sub-step runs begin, scalars,
    // velocity, so the value is the number of sub-steps already done. For example, 2 throws in the
    // third sub-step of the run. The default -1 never matches, because the count starts at 0.
    int throwInScalarsAtStep = -1;  // velocity steps done when stepScalars throws
    bool throwInGetter = false;     // velocityV throws while a frame is stored
    bool throwInEndStep = false;
    // When set, colorGrid1 returns null. StoresTheFieldsTheSourcesAsk shows that no colour grid is
    // then stored at all.
    bool nullColor1 = false;

    // Recorded over all solvers.
    int built = 0;
    // Counts velocity steps across every solver built. It is the argument passed to bound, and the
    // value u is filled with.
    int velocitySteps = 0;
    std::vector<double> dts;  // dt of every beginStep
    // Records the names of solver calls in the order the driver makes them, including calls made
    // while the solver is being constructed.
    std::vector<std::string> calls;
    // Reads the solver's own parameters, not the driver's. This shows when the driver copies its
    // parameters into the solver.
    std::vector<double> gravitySeen;  // parameters.gravity at each beginStep
};

// A solver that does no physics. It records each call into the shared Script and fills u with the
// running sub-step count, so a stored frame shows which sub-step it ended on. It raises faults
// when the Script asks for them.
class FakeKernels final : public fmr::FluidKernels2D {
public:
    // Each construction is counted, so tests can see when a failed solver is dropped and a new one
    // built.
    explicit FakeKernels(Script& script) : script_(script) { ++script_.built; }

    // The call is recorded before resizeOk is checked, so failed resizes also appear in calls.
    bool resize(std::uint32_t nx, std::uint32_t ny) override {
        script_.calls.push_back("resize " + std::to_string(nx) + "x" + std::to_string(ny));
        if (!script_.resizeOk) return false;
        // Grids get one cell of padding on each side. For example, 10x7 becomes 12x9, the same
        // padded size the driver reports in the resize test.
        for (FloatGrid* g : all()) g->resize(nx + 2, ny + 2);
        return true;
    }
    // Records whether a fuel source was handed over. In
    // CallsTheSolverInOrderWithTheMasterParameters no fuel is enabled, so the call appears as
    // plain "sources".
    void setSources(const SolverSources& sources) override {
        script_.calls.push_back(sources.fuel ? "sources fuel" : "sources");
    }
    void beginStep(double dt, double) override {
        script_.calls.push_back("begin");
        script_.dts.push_back(dt);
        script_.gravitySeen.push_back(parameters.gravity);
    }
    // The call is recorded first, so the call list still shows that the end of the frame was
    // reached when it throws.
    void endStep(bool) override {
        script_.calls.push_back("end");
        if (script_.throwInEndStep)
            throw fmr::Exception("scripted end-of-frame failure", "FakeKernels");
    }
    // The driver is expected to pass no progress receiver to the solver. Progress goes only
    // through the driver's own receiver.
    double stepVelocity(double, fmr::ProgressReceiver* receiver) override {
        EXPECT_EQ(receiver, nullptr);
        script_.calls.push_back("velocity");
        const int n = ++script_.velocitySteps;
        // The stored u tells which sub-step the frame ended on.
        u.fill(float(n));
        // Written into the solver's parameters, so StoresOneFramePerCompletedFrame can check that
        // the driver copies it back after the frame.
        parameters.pressureSolverUsed = 4;
        // The returned value is the stable-step bound the driver plans the next sub-step with.
        return script_.bound(n);
    }
    void stepScalars(double, bool) override {
        script_.calls.push_back("scalars");
        // Throws before the velocity step, so the failing sub-step adds nothing to velocitySteps.
        if (script_.velocitySteps == script_.throwInScalarsAtStep)
            throw fmr::Exception("scripted solver failure", "FakeKernels");
    }
    FloatGrid* velocityU() override { return &u; }
    FloatGrid* velocityV() override {
        // The driver reads this while filling a frame for the cache, so throwing here fails the
        // store, not the simulation step.
        if (script_.throwInGetter) throw std::runtime_error("getter failed");
        return &v;
    }
    // Grids this solver lacks are returned as null. The stored-frame cases show which grids the
    // driver then keeps.
    FloatGrid* auxVelocityU1() override { return nullptr; }
    FloatGrid* auxVelocityV1() override { return nullptr; }
    FloatGrid* auxVelocityU2() override { return nullptr; }
    FloatGrid* auxVelocityV2() override { return nullptr; }
    FloatGrid* auxVelocityU3() override { return nullptr; }
    FloatGrid* auxVelocityV3() override { return nullptr; }
    FloatGrid* auxScalar() override { return nullptr; }
    FloatGrid* temperature() override { return &temperature_; }
    FloatGrid* density() override { return &density_; }
    FloatGrid* fuel() override { return &fuel_; }
    FloatGrid* levelSet() override { return nullptr; }
    FloatGrid* frontSpeed() override { return nullptr; }
    FloatGrid* textureU() override { return &tu; }
    FloatGrid* textureV() override { return &tv; }
    FloatGrid* colorGrid0() override { return &color[0]; }
    FloatGrid* colorGrid1() override { return script_.nullColor1 ? nullptr : &color[1]; }
    FloatGrid* colorGrid2() override { return &color[2]; }
    FloatGrid* colorGrid3() override { return &color[3]; }
    // Zeroes all eleven grids. The call is recorded, so tests can see when the driver resets the
    // solver.
    void reset() override {
        script_.calls.push_back("reset");
        for (FloatGrid* g : all()) g->fill(0.0f);
    }

private:
    // The grids this solver owns. Both resize and reset iterate this list, so a grid left out of
    // it would keep its old size and contents.
    std::vector<FloatGrid*> all() {
        return {&u,  &v,        &temperature_, &density_, &fuel_,   &tu,
                &tv, &color[0], &color[1],     &color[2], &color[3]};
    }
    Script& script_;
    FloatGrid u, v, temperature_, density_, fuel_, tu, tv, color[4];
};

// The driver with the scripted solver for solver type 0; other types go to the
// driver's own factory.
class TestSimulation : public Simulation2D {
public:
    // Shared by every FakeKernels this simulation builds, so the counts and call lists keep
    // running across rebuilds.
    Script script;

protected:
    // Only type 0 is scripted. Other types go to the base factory, which for 7 and -1 fails with
    // "Unknown solver type".
    std::unique_ptr<fmr::FluidKernels2D> newKernels(std::int32_t type) override {
        if (type == 0) return std::make_unique<FakeKernels>(script);
        return Simulation2D::newKernels(type);
    }
};

// Answers go on, except once: false before sub-step `abortAt` (0-based, over the
// whole run). Records every call.
class Receiver : public fmr::ProgressReceiver {
public:
    // With no script the receiver never refuses. abortAt is compared with the number of sub-steps
    // done over the whole run, not within one frame.
    explicit Receiver(const Script* script = nullptr, int abortAt = -1)
        : script_(script), abortAt_(abortAt) {}
    bool progress(int done, int total) override {
        calls.emplace_back(done, total);
        // Because of done < total, a frame's final report, where done equals total, is never
        // refused. The aborted flag makes the refusal happen only once.
        if (script_ && !aborted && script_->velocitySteps == abortAt_ && done < total) {
            aborted = true;
            return false;
        }
        return true;
    }
    std::vector<std::pair<int, int>> calls;
    bool aborted = false;

private:
    const Script* script_;
    int abortAt_;
};

// The frame duration, 1/25 s = 0.04 s, set by Fixture.
constexpr double kD = 1.0 / 25.0;

// A small simulation at 1/25 s per frame with a cache directory of its own.
struct Fixture {
    fmrtest::TempFolder folder;
    TestSimulation sim;

    explicit Fixture(bool withCache = true) {
        sim.resize(6, 4, true);
        sim.frameDurationNumerator = 1.0;
        sim.frameDurationDenominator = 25.0;
        if (withCache) {
            // Each fixture has its own cache directory under its temporary folder. Fixtures built
            // without a cache are used where stored frames are not examined.
            EXPECT_TRUE(sim.frameCache.openCacheDirectory((folder / "cache").c_str(), true));
        }
    }

    // Updates until `frames` frames are stored; returns the updates it took.
    int runFrames(int frames, fmr::ProgressReceiver* receiver) {
        int updates = 0;
        // The cap of 100 updates stops the loop if the driver never advances frameCounter. Updates
        // that abort still count, which is why an aborted run of three frames takes 4 updates.
        while (sim.frameCounter < frames && updates < 100) {
            sim.update(receiver);
            ++updates;
        }
        return updates;
    }

    // Frame k as stored: its time, its grid ids and the value of its u.
    struct Stored {
        bool present = false;
        Rational time;
        Rational duration;
        std::vector<std::uint32_t> ids;
        float u = -1.0f;
    };
    // CacheFrameGuard holds frame k while it is read. If the frame is not in the cache, present
    // stays false. If it has no VelocityU entry, u keeps the value -1.
    Stored stored(int frame) {
        Stored s;
        fmr::CacheFrameGuard guard(sim.frameCache, frame);
        if (!guard) return s;
        const fmr::FieldFrame& f = *guard.frame();
        s.present = true;
        s.time = Rational::fromPair(f.timeNumerator, f.timeDenominator);
        s.duration = Rational::fromPair(f.frameDurationNumerator, f.frameDurationDenominator);
        // Ids are collected in stored order, so tests compare both which grids were stored and
        // their order.
        for (std::uint32_t i = 0; i < f.gridCount; ++i) s.ids.push_back(f.entry(i).typeId);
        // grid[0] is a padding cell. FakeKernels fills the whole of u with one value, so any cell
        // gives the same number.
        if (const fmr::FieldFrameEntry* e = f.find(fmr::GridType::VelocityU)) s.u = e->grid[0];
        return s;
    }
    bool fileExists(int frame) const {
        char name[64];
        // The frame number is zero-padded to ten digits. For example, frame 3 becomes
        // fmr_sim_cache_0000000003.bcf.
        std::snprintf(name, sizeof name, "/cache/fmr_sim_cache_%010i.bcf", frame);
        return std::filesystem::exists(folder.path() + name);
    }
};

// ---- Planner ----------------------------------------------------------------------------

struct PlanCase {
    const char* what;
    int type;
    double D, maxDt;
    // The plan before the call. steps, subSteps and usedDt are the values expected after it.
    SubStepPlanner::Plan in;
    int steps, subSteps;
    double usedDt;
};

// Calls plan() directly on a copy of each row's input plan. The cases show that type 0 moves the
// step count down by one at a time: 4 steps under a bound of 10 become 3 steps of 1/3, not 1. Type
// 3 re-plans to the ceiling either way: 4 steps become 1 step of 0.5 under a bound of 1.
TEST(SimulationPlanner, RevisesThePlanBeforeEachSubStep) {
    // When the bound is tiny, the step count is capped at maxSteps. usedDt is then 1/maxSteps even
    // though this exceeds the bound.
    const int big = SubStepPlanner::maxSteps;
    const PlanCase cases[] = {
        {"first frame, D below the bound", 0, 0.04, 1.0, {0.04, 0.04, 1, 1}, 1, 1, 0.04},
        {"D above 1 s after a reset", 0, 2.5, 1.0, {2.5, 2.5, 1, 1}, 3, 3, 2.5 / 3},
        {"bound shrinks: more steps at once", 0, 0.04, 0.015, {0.04, 0.04, 1, 1}, 3, 3, 0.04 / 3},
        {"bound grows: one step back", 0, 0.04, 0.03, {0.04, 0.04 / 3, 3, 3}, 2, 2, 0.02},
        {"whole frame at n steps too long", 0, 0.04, 0.03, {0.02, 0.02, 1, 2}, 1, 2, 0.02},
        {"generous bound, one at a time", 0, 1.0, 10.0, {1.0, 0.25, 4, 4}, 3, 3, 1.0 / 3},
        {"never below one step", 0, 1.0, 10.0, {1.0, 1.0, 1, 1}, 1, 1, 1.0},
        {"rest of frame at m steps too long", 0, 1.0, 0.3, {0.5, 0.25, 2, 4}, 2, 4, 0.25},
        {"ceiling rule", 3, 0.5, 0.25, {0.5, 0.5, 1, 1}, 2, 2, 0.25},
        {"ceiling rule re-plans upward too", 3, 0.5, 1.0, {0.5, 0.125, 4, 4}, 1, 1, 0.5},
        {"tiny bound is clamped", 0, 1.0, 1e-300, {1.0, 1.0, 1, 1}, big, big, 1.0 / big},
        {"tiny bound, ceiling rule", 3, 1.0, 1e-300, {1.0, 1.0, 1, 1}, big, big, 1.0 / big},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        SubStepPlanner::Plan p = c.in;
        SubStepPlanner::plan(c.type, c.D, c.maxDt, p);
        EXPECT_EQ(p.stepsRemaining, c.steps);
        EXPECT_EQ(p.subSteps, c.subSteps);
        // The tolerance is relative, so the 2.5 s case and the 1/maxSteps case are judged by the
        // same standard.
        EXPECT_NEAR(p.usedDt, c.usedDt, 1e-12 * c.usedDt);
        // plan() revises only the steps, the sub-steps and dt. It must leave the time left
        // unchanged.
        EXPECT_EQ(p.remainingTime, c.in.remainingTime);
    }
}

// Whatever the plan was, the next sub-step never exceeds the stability bound, and
// the planned steps cover the time left exactly. The ratios of time left to bound
// include ones that round down (1.33, 2.4) and ones just above a whole number.
TEST(SimulationPlanner, NoSubStepIsLongerThanTheBound) {
    // 1/30 s and 0.036 s have no exact binary form, so the checks below allow for rounding.
    const double remaining[] = {0.04, 0.036, 1.0 / 30, 0.5, 2.5};
    const double bounds[] = {0.03, 0.015, 0.0199, 0.2001, 0.7, 1.9};
    for (int type : {0, 3}) {
        for (double rem : remaining) {
            for (double bound : bounds) {
                SCOPED_TRACE(::testing::Message()
                             << "type " << type << ", " << rem << " s left, bound " << bound);
                // Every combination starts from the frame planned as one step, the state after a
                // reset.
                SubStepPlanner::Plan p{rem, rem, 1, 1};  // the frame planned as one step
                SubStepPlanner::plan(type, rem, bound, p);
                // A relative slack of 1e-12 allows for division rounding. Anything larger means a
                // sub-step really goes over the bound.
                EXPECT_LE(p.usedDt, bound * (1 + 1e-12));
                // The steps left times dt must give back the time left, so the frame ends exactly
                // on its duration.
                EXPECT_NEAR(p.usedDt * p.stepsRemaining, rem, 1e-12 * rem);
            }
        }
    }
}

// A fluid at rest has no speed and so no step bound: the frame is done in as few
// sub-steps as the plan allows, without converting the bound to an integer.
TEST(SimulationPlanner, InfiniteBoundIsNoLimit) {
    const double inf = std::numeric_limits<double>::infinity();
    for (int type : {0, 3}) {
        SCOPED_TRACE(type);
        // Starting from a plan of 4 steps, the test accepts any count from 1 to 4. This covers
        // both the one-step-back rule and the ceiling rule.
        SubStepPlanner::Plan p{0.04, 0.01, 4, 4};
        SubStepPlanner::plan(type, 0.04, inf, p);
        EXPECT_GE(p.stepsRemaining, 1);
        EXPECT_LE(p.stepsRemaining, 4);
        EXPECT_GE(p.subSteps, 1);
        EXPECT_DOUBLE_EQ(p.usedDt * p.stepsRemaining, 0.04);
    }
}

// NaN, negative infinity, both zeros and negative bounds must raise SolverDivergenceException. The
// plan must be left exactly as it was, as the two checks after the throw confirm.
TEST(SimulationPlanner, UnusableBoundIsDivergence) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                          -std::numeric_limits<double>::infinity(), 0.0, -0.0, -1.0};
    for (int type : {0, 3}) {
        for (double maxDt : bad) {
            SCOPED_TRACE(maxDt);
            SubStepPlanner::Plan p{0.04, 0.04, 2, 2};
            EXPECT_THROW(SubStepPlanner::plan(type, 0.04, maxDt, p),
                         fmr::SolverDivergenceException);
            EXPECT_EQ(p.stepsRemaining, 2);
            EXPECT_EQ(p.subSteps, 2);
        }
    }
}

// ---- Frames -----------------------------------------------------------------------------

// Bounds for the three-frame script: frame 0 one step, frame 1 three, frame 2 two.
double threeFrameBound(int step) { return step <= 3 ? 0.015 : 0.03; }
// Traced: frame 0 runs one step of 0.04, and step 1 returns 0.015. Frame 1 plans ceil(0.04/0.015)
// = 3 steps of 0.04/3. Step 4 returns 0.03, so frame 2 drops one step, giving 2 steps of 0.02. The
// last sub-steps of the frames are therefore 1, 4 and 6.
const int kStepsPerFrame[] = {1, 3, 2};

// Each enable hands the solver exactly its own source grids; a disabled source is null.
TEST(SimulationDriver, EnabledSourcesAreTheEnabledGrids) {
    Simulation2D sim;
    // Each case pairs one enable flag with the SolverSources fields it must set, and the
    // Simulation2D grid each field must point to.
    struct Case {
        bool Simulation2D::*enable;
        std::vector<std::pair<FloatGrid * SolverSources::*, FloatGrid Simulation2D::*>> grids;
    };
    const std::vector<Case> cases = {
        {&Simulation2D::velocityEnabled,
         {{&SolverSources::velocityX, &Simulation2D::velocitySourceU},
          {&SolverSources::velocityY, &Simulation2D::velocitySourceV},
          {&SolverSources::velocityMask, &Simulation2D::velocitySourceMask}}},
        {&Simulation2D::temperatureEnabled,
         {{&SolverSources::temperature, &Simulation2D::temperatureSource},
          {&SolverSources::temperatureMask, &Simulation2D::temperatureSourceMask}}},
        {&Simulation2D::densityEnabled, {{&SolverSources::density, &Simulation2D::densitySource}}},
        {&Simulation2D::fuelEnabled, {{&SolverSources::fuel, &Simulation2D::fuelSource}}},
        {&Simulation2D::frontSourceEnabled, {{&SolverSources::front, &Simulation2D::frontSource}}},
        {&Simulation2D::divergenceEnabled,
         {{&SolverSources::divergence, &Simulation2D::divergenceSource}}},
        {&Simulation2D::obstacleEnabled,
         {{&SolverSources::obstacleMask, &Simulation2D::obstacleSource}}},
        {&Simulation2D::obstacleVelocityEnabled,
         {{&SolverSources::obstacleVelocityX, &Simulation2D::obstacleVelocitySourceU},
          {&SolverSources::obstacleVelocityY, &Simulation2D::obstacleVelocitySourceV}}},
        {&Simulation2D::colorEnabled,
         {{&SolverSources::colorRed, &Simulation2D::colorSourceR},
          {&SolverSources::colorGreen, &Simulation2D::colorSourceG},
          {&SolverSources::colorBlue, &Simulation2D::colorSourceB},
          {&SolverSources::colorAlpha, &Simulation2D::colorSourceA}}},
    };
    // Every pointer field of SolverSources, used to check that an enable sets nothing beyond its
    // own grids.
    FloatGrid* SolverSources::*const every[] = {&SolverSources::velocityX,
                                                &SolverSources::velocityY,
                                                &SolverSources::velocityMask,
                                                &SolverSources::temperature,
                                                &SolverSources::temperatureMask,
                                                &SolverSources::density,
                                                &SolverSources::fuel,
                                                &SolverSources::front,
                                                &SolverSources::divergence,
                                                &SolverSources::obstacleMask,
                                                &SolverSources::obstacleVelocityX,
                                                &SolverSources::obstacleVelocityY,
                                                &SolverSources::colorRed,
                                                &SolverSources::colorGreen,
                                                &SolverSources::colorBlue,
                                                &SolverSources::colorAlpha};
    // Holds only while SolverSources contains nothing but grid pointers. A field added to the
    // struct without being added here fails the build.
    static_assert(sizeof(every) / sizeof(every[0]) * sizeof(FloatGrid*) == sizeof(SolverSources));
    std::size_t named = 0;
    for (const Case& c : cases) {
        // The flag is switched off again at once, so each case starts from a simulation with every
        // source disabled.
        sim.*c.enable = true;
        const SolverSources sources = sim.enabledSources();
        sim.*c.enable = false;
        const SolverSources off = sim.enabledSources();
        for (const auto& [field, grid] : c.grids) {
            EXPECT_EQ(sources.*field, &(sim.*grid));
            EXPECT_EQ(off.*field, nullptr);
        }
        std::size_t set = 0;  // nothing else is switched on
        // Counts every non-null field. Any source set by the wrong enable raises the count above
        // the case's own grids.
        for (FloatGrid* SolverSources::*field : every) set += sources.*field != nullptr;
        EXPECT_EQ(set, c.grids.size());
        named += c.grids.size();
    }
    // The cases name 16 pairs in total, the same as the entries of every, so each source field is
    // tied to some enable.
    EXPECT_EQ(named, std::size(every));  // every source has an enable
}

TEST(SimulationDriver, StoresOneFramePerCompletedFrame) {
    Fixture fx;
    fx.sim.script.bound = threeFrameBound;
    // Fuel alone makes the stored frame carry three grids besides the two kept in every case.
    fx.sim.fuelEnabled = true;
    Receiver receiver;
    // Without aborts, each update completes exactly one frame.
    EXPECT_EQ(fx.runFrames(3, &receiver), 3);

    // The dt of each beginStep, following the plan traced at kStepsPerFrame.
    const std::vector<double> expected = {kD, kD / 3, kD / 3, kD / 3, 0.02, 0.02};
    ASSERT_EQ(fx.sim.script.dts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(fx.sim.script.dts[i], expected[i], 1e-15);
    // One solver serves all three frames. It is not rebuilt per frame.
    EXPECT_EQ(fx.sim.script.built, 1);

    // Progress over the frame's sub-steps, then the frame reported complete.
    const std::vector<std::pair<int, int>> progress = {{0, 1}, {1, 1}, {0, 3}, {1, 3}, {2, 3},
                                                       {9, 9}, {0, 2}, {1, 2}, {4, 4}};
    // Before each sub-step the receiver gets (done, planned). One report per frame then has done
    // equal to total. Its values 1/1, 9/9 and 4/4 are the square of the frame's sub-step count.
    EXPECT_EQ(receiver.calls, progress);
    // The receiver is held only during an update and is cleared afterwards.
    EXPECT_EQ(fx.sim.outer, nullptr);
    EXPECT_EQ(fx.sim.frameCounter, 3);
    EXPECT_EQ(Rational::fromPair(fx.sim.timeNumerator, fx.sim.timeDenominator), Rational(3, 25));
    // The solver's record comes back after the frame.
    EXPECT_EQ(fx.sim.parameters.pressureSolverUsed, 4);

    // The value stored in u is the number of the run's sub-step that ended each frame.
    const float lastStep[] = {1, 4, 6};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Fixture::Stored s = fx.stored(k);
        ASSERT_TRUE(s.present);
        // Frame k carries time k/25, while the clock after three frames stands at 3/25.
        EXPECT_EQ(s.time, Rational(k, 25));
        EXPECT_EQ(s.duration, Rational(1, 25));
        EXPECT_EQ(s.u, lastStep[k]);
        EXPECT_EQ(s.ids, (std::vector<std::uint32_t>{5, 6, 2, 3, 4}));
    }
    EXPECT_FALSE(fx.stored(3).present);
}

TEST(SimulationDriver, FluidAtRestRunsFramesWithoutABound) {
    Fixture fx;
    fx.sim.script.bound = [](int) { return std::numeric_limits<double>::infinity(); };
    Receiver receiver;
    EXPECT_EQ(fx.runFrames(3, &receiver), 3);
    EXPECT_EQ(fx.sim.frameCounter, 3);
}

TEST(SimulationDriver, CallsTheSolverInOrderWithTheMasterParameters) {
    Fixture fx(false);
    fx.sim.script.bound = threeFrameBound;
    fx.sim.parameters.gravity = 1.5;
    fx.sim.update(nullptr);
    // Changed between two updates, so the next frame must pick up the new value.
    fx.sim.parameters.gravity = 2.5;  // the host changes a parameter between frames
    fx.sim.update(nullptr);

    // The first two calls come from building the solver and are checked separately below.
    const std::vector<std::string> calls(fx.sim.script.calls.begin() + 2,
                                         fx.sim.script.calls.end());
    const std::vector<std::string> expected = {
        "sources",  "begin", "scalars", "velocity", "end",  // frame 0
        "sources",  "begin", "scalars", "velocity", "begin", "scalars",
        "velocity", "begin", "scalars", "velocity", "end"};
    // A new solver is reset first and then resized to the driver's 6x4 grid.
    EXPECT_EQ(
        std::vector<std::string>(fx.sim.script.calls.begin(), fx.sim.script.calls.begin() + 2),
        (std::vector<std::string>{"reset", "resize 6x4"}));
    EXPECT_EQ(calls, expected);
    // Each of frame 1's three beginSteps sees 2.5. The copy is made once per frame, before the
    // first sub-step.
    EXPECT_EQ(fx.sim.script.gravitySeen, (std::vector<double>{1.5, 2.5, 2.5, 2.5}));
}

TEST(SimulationDriver, StoresTheFieldsTheSourcesAsk) {
    struct Case {
        const char* what;
        bool density, temperature, fuel, texture, color, nullColor1;
        std::vector<std::uint32_t> ids;
    };
    const Case cases[] = {
        {"no sources", false, false, false, false, false, false, {5, 6}},
        {"fuel alone brings density and temperature",
         false,
         false,
         true,
         false,
         false,
         false,
         {5, 6, 2, 3, 4}},
        {"density and temperature", true, true, false, false, false, false, {5, 6, 2, 3}},
        {"texture", false, false, false, true, false, false, {5, 6, 8, 9}},
        {"colour", false, false, false, false, true, false, {5, 6, 10, 11, 12, 13}},
        {"colour with one grid missing", false, false, false, false, true, true, {5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        fx.sim.densityEnabled = c.density;
        fx.sim.temperatureEnabled = c.temperature;
        fx.sim.fuelEnabled = c.fuel;
        fx.sim.textureEnabled = c.texture;
        fx.sim.colorEnabled = c.color;
        fx.sim.script.nullColor1 = c.nullColor1;
        // One update stores frame 0, whose ids are then compared with the case.
        fx.sim.update(nullptr);
        EXPECT_EQ(fx.stored(0).ids, c.ids);
    }
}

// ---- Abort and resume ----------------------------------------------------------------------

TEST(SimulationDriver, AbortAtAnySubStepResumesWithoutGapOrDuplicate) {
    Fixture reference(false);
    reference.sim.script.bound = threeFrameBound;
    reference.runFrames(3, nullptr);
    const std::vector<double> referenceDts = reference.sim.script.dts;
    ASSERT_EQ(referenceDts.size(), 6u);

    // first is the run index of the current frame's first sub-step. frame is the frame that
    // abortAt falls in.
    int frame = 0, first = 0;
    for (int abortAt = 0; abortAt < 6; ++abortAt) {
        // Moves to the next frame once abortAt passes the sub-steps of the current one.
        if (abortAt == first + kStepsPerFrame[frame]) first += kStepsPerFrame[frame++];
        // The sub-steps left in the frame at the abort. For example, abortAt 2 lies in frame 1,
        // whose first sub-step is 1, so 3 - (2 - 1) = 2 remain.
        const int remaining = kStepsPerFrame[frame] - (abortAt - first);
        SCOPED_TRACE(abortAt);

        Fixture fx;
        fx.sim.script.bound = threeFrameBound;
        LogTail log;
        // Refuses once, before the sub-step whose 0-based run index is abortAt.
        Receiver receiver(&fx.sim.script, abortAt);
        // The aborted update plus one update per frame.
        EXPECT_EQ(fx.runFrames(3, &receiver), 4);
        EXPECT_TRUE(receiver.aborted);

        EXPECT_EQ(log.count("aborting update after " + std::to_string(abortAt - first) +
                            " steps, " + std::to_string(remaining) + " remaining"),
                  1);
        EXPECT_EQ(log.count("continuing update, " + std::to_string(remaining) + " steps remaining"),
                  1);
        // Only the update right after the abort continues a frame. Every later frame starts fresh.
        EXPECT_EQ(log.countStartingWith("continuing update"), 1);

        // The resumed run must use the same dt sequence as the reference. This shows the abort
        // neither re-plans nor repeats sub-steps.
        ASSERT_EQ(fx.sim.script.dts.size(), referenceDts.size());
        for (std::size_t i = 0; i < referenceDts.size(); ++i)
            EXPECT_NEAR(fx.sim.script.dts[i], referenceDts[i], 1e-12 * referenceDts[i]) << i;
        const float lastStep[] = {1, 4, 6};
        for (int k = 0; k < 3; ++k) {
            const Fixture::Stored s = fx.stored(k);
            ASSERT_TRUE(s.present) << k;
            EXPECT_EQ(s.time, Rational(k, 25)) << k;
            EXPECT_EQ(s.u, lastStep[k]) << k;
        }
        EXPECT_FALSE(fx.stored(3).present);
        // Nothing is written beyond the third frame, on disk as well as in RAM.
        EXPECT_FALSE(fx.fileExists(3));
    }
}

TEST(SimulationDriver, AbortedFrameIsNotStoredAndTheClockStays) {
    Fixture fx;
    fx.sim.script.bound = threeFrameBound;
    fx.sim.update(nullptr);
    // After frame 0, velocitySteps is 1, so the refusal falls before frame 1's first sub-step.
    Receiver refuse(&fx.sim.script, 1);  // before frame 1's first sub-step
    fx.sim.update(&refuse);
    EXPECT_EQ(fx.sim.frameCounter, 1);
    // Frame 1's plan of three steps is kept for the next update, with none yet done.
    EXPECT_EQ(fx.sim.stepsRemaining, 3);
    EXPECT_EQ(fx.sim.stepsDone, 0);
    EXPECT_EQ(Rational::fromPair(fx.sim.timeNumerator, fx.sim.timeDenominator), Rational(1, 25));
    EXPECT_EQ(fx.sim.outer, nullptr);
    EXPECT_FALSE(fx.stored(1).present);
}

// ---- Reset and resize ---------------------------------------------------------------------

TEST(SimulationDriver, ResetStartsAgainAtTimeZeroWithAnEmptyCache) {
    Fixture fx;
    fx.sim.script.bound = threeFrameBound;
    fx.runFrames(2, nullptr);
    // After two frames, velocitySteps is 4. The refusal at 5 leaves frame 2 with one of its two
    // sub-steps done.
    Receiver refuse(&fx.sim.script, 5);  // interrupt frame 2
    fx.sim.update(&refuse);
    ASSERT_GT(fx.sim.stepsRemaining, 0);

    // Marks the sources so the reset's effect can be seen: the density source must go back to 0,
    // and the front source to infinity.
    fx.sim.densitySource.fill(3.0f);
    fx.sim.frontSource.fill(0.0f);
    fx.sim.script.calls.clear();
    fx.sim.reset(true);
    // The reset reaches the existing solver through its own reset. It does not rebuild the solver.
    EXPECT_EQ(fx.sim.script.calls, std::vector<std::string>{"reset"});
    EXPECT_EQ(fx.sim.frameCounter, 0);
    EXPECT_EQ(fx.sim.stepsRemaining, 0);
    EXPECT_EQ(fx.sim.subSteps, 1);
    // The plan returns to its first-frame state: one sub-step and a bound of 1.0.
    EXPECT_EQ(fx.sim.maxDt, 1.0);
    EXPECT_EQ(fx.sim.timeNumerator, 0.0);
    EXPECT_EQ(fx.sim.densitySource[7], 0.0f);
    EXPECT_TRUE(std::isinf(fx.sim.frontSource[7]));
    EXPECT_TRUE(std::isinf(fx.sim.frontAuxiliary[7]));
    // The reset empties the frames held in RAM.
    EXPECT_EQ(fx.sim.frameCache.windowState().framesHeld, 0);

    // The interrupted frame is gone: a fresh frame 0 with one sub-step of D.
    LogTail log;
    fx.sim.script.dts.clear();
    fx.sim.update(nullptr);
    EXPECT_EQ(log.countStartingWith("continuing update"), 0);
    // The interrupted plan is dropped: frame 0 runs as one sub-step of the whole duration.
    EXPECT_EQ(fx.sim.script.dts, std::vector<double>{kD});
    const Fixture::Stored s = fx.stored(0);
    ASSERT_TRUE(s.present);
    EXPECT_EQ(s.time, Rational(0, 1));
}

// A restart that stops early leaves nothing of the run before it: the frames the new
// run has not reached are gone from RAM and from the cache directory, so no frame of
// the old parameters can be served under their numbers.
TEST(SimulationDriver, AStoppedRestartLeavesNoFrameOfTheRunBefore) {
    Fixture fx;
    fx.runFrames(5, nullptr);
    // Frames reach disk asynchronously, so the test waits until none is left unsaved before
    // checking the files.
    ASSERT_TRUE(
        fmrtest::waitUntil([&] { return fx.sim.frameCache.windowState().unsavedFrames == 0; }));
    for (int frame = 0; frame < 5; ++frame) ASSERT_TRUE(fx.fileExists(frame)) << frame;

    fx.sim.reset(true);
    // Only two frames of the new run are made. Frames 2 to 4 of the first run must not survive
    // anywhere.
    fx.runFrames(2, nullptr);
    for (int frame = 2; frame < 5; ++frame) {
        EXPECT_FALSE(fx.fileExists(frame)) << frame;
        EXPECT_FALSE(fx.stored(frame).present) << frame;
    }
    for (int frame = 0; frame < 2; ++frame) {
        const Fixture::Stored s = fx.stored(frame);
        ASSERT_TRUE(s.present) << frame;
        EXPECT_EQ(s.time, Rational(frame, 25)) << frame;
    }
}

TEST(SimulationDriver, ResizeSetsGridSizesAndTheSameSizeChangesNothing) {
    Fixture fx(false);
    fx.sim.update(nullptr);
    fx.sim.velocitySourceU.fill(2.0f);
    // Keeps the buffer address to show that a resize to the same size keeps the same buffer.
    const float* data = fx.sim.velocitySourceU.data;
    {
        LogTail log;
        fx.sim.script.calls.clear();
        // The same size makes no solver call, writes no log line and leaves both the sources and
        // the frame count as they were.
        fx.sim.resize(6, 4, false);
        EXPECT_TRUE(fx.sim.script.calls.empty());
        EXPECT_EQ(log.countStartingWith("Simulation:"), 0);
        EXPECT_EQ(fx.sim.velocitySourceU.data, data);
        EXPECT_EQ(fx.sim.velocitySourceU[3], 2.0f);
        EXPECT_EQ(fx.sim.frameCounter, 1);
    }
    LogTail log;
    fx.sim.script.calls.clear();
    // A new size resizes the solver and then resets it, pads each source grid by two cells, clears
    // the sources and restarts at frame 0.
    fx.sim.resize(10, 7, true);
    EXPECT_EQ(log.count("Simulation: resizing grids to (10, 7)"), 1);
    EXPECT_EQ(fx.sim.script.calls, (std::vector<std::string>{"resize 10x7", "reset"}));
    EXPECT_EQ(fx.sim.paddedWidth, 12u);
    EXPECT_EQ(fx.sim.paddedHeight, 9u);
    for (FloatGrid* g : {&fx.sim.temperatureSource, &fx.sim.velocitySourceU, &fx.sim.colorSourceA,
                         &fx.sim.frontSource}) {
        EXPECT_EQ(g->nx, 12u);
        EXPECT_EQ(g->ny, 9u);
    }
    EXPECT_EQ(fx.sim.velocitySourceU[3], 0.0f);
    EXPECT_EQ(fx.sim.frameCounter, 0);
}

// ---- Failures ---------------------------------------------------------------------------

std::string messageOf(const std::function<void()>& f) {
    // Only fmr::Exception is caught. Any other exception type escapes and fails the test on its
    // own.
    try {
        f();
    } catch (const fmr::Exception& e) {
        return e.message;
    }
    return "(no fmr::Exception)";
}

TEST(SimulationDriverFaults, SolverTypesWithoutSolverAreExceptionsAndTheNextUpdateBuilds) {
    for (int type : {7, -1}) {
        SCOPED_TRACE(type);
        Fixture fx(false);
        // Neither value has a solver, so construction fails inside update.
        fx.sim.parameters.solverType = type;
        const std::string message = messageOf([&] { fx.sim.update(nullptr); });
        EXPECT_EQ(message, "Unknown solver type");
        // No half-built solver is kept, so the next update tries again.
        EXPECT_EQ(fx.sim.kernels, nullptr);
        EXPECT_EQ(fx.sim.outer, nullptr);
        EXPECT_EQ(fx.sim.frameCounter, 0);

        // Switching back to the scripted type builds a solver on the next update and completes
        // frame 0.
        fx.sim.parameters.solverType = 0;
        fx.sim.update(nullptr);
        EXPECT_NE(fx.sim.kernels, nullptr);
        EXPECT_EQ(fx.sim.kernelsType, 0);
        EXPECT_EQ(fx.sim.frameCounter, 1);
    }
}

TEST(SimulationDriverFaults, FailedSolverResizeIsAnExceptionAndTheNextUpdateRebuilds) {
    Fixture fx(false);
    fx.sim.script.resizeOk = false;
    // The failed solver was constructed and then dropped, so the next update builds a second one.
    EXPECT_EQ(messageOf([&] { fx.sim.update(nullptr); }),
              "Failed to resize simulation grids - out of memory?");
    EXPECT_EQ(fx.sim.kernels, nullptr);
    fx.sim.script.resizeOk = true;
    fx.sim.update(nullptr);
    EXPECT_EQ(fx.sim.script.built, 2);
    EXPECT_EQ(fx.sim.frameCounter, 1);

    // A solver that cannot follow a resize of the driver is dropped and rebuilt.
    fx.sim.script.resizeOk = false;
    // The driver still takes the new width even though the solver refuses it. The solver is
    // dropped and rebuilt on the next update.
    fx.sim.resize(20, 10, true);
    EXPECT_EQ(fx.sim.kernels, nullptr);
    EXPECT_EQ(fx.sim.width, 20u);
    fx.sim.script.resizeOk = true;
    fx.sim.script.calls.clear();
    fx.sim.update(nullptr);
    EXPECT_EQ(fx.sim.script.built, 3);
    // Index 0 is the new solver's reset, and index 1 is its resize to the driver's current size.
    EXPECT_EQ(fx.sim.script.calls.at(1), "resize 20x10");
}

TEST(SimulationDriverFaults, ExceptionsClearTheReceiverAndKeepTheLastCompletedSubStep) {
    struct Case {
        const char* what;
        std::function<void(Script&)> arm;
        bool divergence;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In the first three cases, step 2 is frame 1's first sub-step, and its bad bound ends the
    // planning of the second. In the fourth case, stepScalars throws in the second sub-step,
    // because by then velocitySteps is 2.
    const Case cases[] = {
        {"bound NaN", [nan](Script& s) { s.bound = [nan](int n) { return n == 2 ? nan : 0.015; }; },
         true},
        {"bound zero", [](Script& s) { s.bound = [](int n) { return n == 2 ? 0.0 : 0.015; }; },
         true},
        {"bound negative", [](Script& s) { s.bound = [](int n) { return n == 2 ? -1.0 : 0.015; }; },
         true},
        {"solver throws",
         [](Script& s) {
             s.bound = [](int) { return 0.015; };
             s.throwInScalarsAtStep = 2;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        c.arm(fx.sim.script);
        Receiver receiver;
        // Frame 0 is one sub-step whose bound of 0.015 makes frame 1 plan three.
        fx.sim.update(&receiver);  // frame 0, one sub-step
        // Frame 1: three planned; the bound of the first (or the solver in the
        // second) ends it.
        if (c.divergence)
            EXPECT_THROW(fx.sim.update(&receiver), fmr::SolverDivergenceException);
        else
            EXPECT_THROW(fx.sim.update(&receiver), fmr::Exception);
        EXPECT_EQ(fx.sim.outer, nullptr);
        // With no outer receiver, the driver's progress returns false.
        EXPECT_FALSE(fx.sim.progress(0, 1));
        // The one completed sub-step of frame 1 is kept, with two left. The clock and frame count
        // stay at the end of frame 0.
        EXPECT_EQ(fx.sim.stepsDone, 1);
        EXPECT_EQ(fx.sim.stepsRemaining, 2);
        EXPECT_EQ(fx.sim.frameCounter, 1);
        EXPECT_EQ(Rational::fromPair(fx.sim.timeNumerator, fx.sim.timeDenominator),
                  Rational(1, 25));
        EXPECT_FALSE(fx.stored(1).present);
    }
}

// A frame whose sub-steps are all done but which cannot be finished or stored is
// left out of the cache; the frames after it keep the times of their contents.
TEST(SimulationDriverFaults, FrameThatCannotBeFinishedOrStoredIsLeftOut) {
    struct Case {
        const char* what;
        bool Script::*fault;
    };
    const Case cases[] = {{"the fill throws", &Script::throwInGetter},
                          {"the solver's end of frame throws", &Script::throwInEndStep}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        // Frame 0 is stored normally before the fault is armed.
        fx.sim.update(nullptr);
        fx.sim.script.*c.fault = true;
        Receiver receiver;
        // With the default bound of 1.0, frame 1 has one sub-step. It runs, then the frame's fill
        // or end fails.
        EXPECT_ANY_THROW(fx.sim.update(&receiver));
        EXPECT_EQ(fx.sim.outer, nullptr);
        // All sub-steps ran, so nothing is left to resume. The next update starts frame 2.
        EXPECT_EQ(fx.sim.stepsRemaining, 0);
        // Frame numbers count frames simulated; the clock follows the solver.
        EXPECT_EQ(fx.sim.frameCounter, 2);
        EXPECT_EQ(Rational::fromPair(fx.sim.timeNumerator, fx.sim.timeDenominator),
                  Rational(2, 25));
        EXPECT_EQ(fx.sim.parameters.pressureSolverUsed, 4);
        fx.sim.script.*c.fault = false;
        // Frame 2 is made with the fault removed. Frame 1 is never stored.
        fx.sim.update(nullptr);

        EXPECT_TRUE(fx.stored(0).present);
        EXPECT_FALSE(fx.stored(1).present);
        EXPECT_FALSE(fx.fileExists(1));
        const Fixture::Stored s = fx.stored(2);
        ASSERT_TRUE(s.present);
        EXPECT_EQ(s.time, Rational(2, 25));
        // The u value of 3 shows frame 2 holds the third sub-step of the run, not a repeat of
        // frame 1.
        EXPECT_EQ(s.u, 3.0f);  // the third sub-step of the run
    }
}

// A cache directory that takes no frame: once both RAM slots hold frames it refused,
// the next frame fails with the reason instead of pushing one of them out, and once
// the directory takes frames again every frame kept reaches it.
TEST(SimulationDriverFaults, ACacheDirectoryThatRefusesWritesFailsTheFrameWithTheReason) {
    Fixture fx;
    const std::string cache = fx.folder / "cache";
    std::vector<std::string> blockers;
    // A non-empty directory at each frame's .part path stops that frame from being written there.
    for (int frame = 0; frame < 4; ++frame) {
        char name[64];
        std::snprintf(name, sizeof name, "/fmr_sim_cache_%010i.bcf.part", frame);
        blockers.push_back(cache + name);  // a folder where the frame would be written
        std::filesystem::create_directories(blockers.back() + "/x");
    }
    // Frames 0 and 1 are kept in RAM even though they cannot be written.
    fx.sim.update(nullptr);
    fx.sim.update(nullptr);
    try {
        // With both slots holding unwritten frames, frame 2 must fail instead of evicting one of
        // them.
        fx.sim.update(nullptr);
        ADD_FAILURE() << "the frame was stored";
    } catch (const fmr::Exception& e) {
        // rfind with position 0 tests that the message starts with the reason. The text after the
        // colon is not checked.
        EXPECT_EQ(
            std::string(e.message).rfind("cannot write to the cache directory " + cache + ": ", 0),
            0u)
            << e.message;
    }
    // Frame 2 is counted as simulated although it was never stored.
    EXPECT_EQ(fx.sim.frameCounter, 3);
    EXPECT_EQ(fx.sim.frameCache.windowState().unsavedFrames, 2);

    for (const std::string& b : blockers) std::filesystem::remove_all(b);
    fx.sim.update(nullptr);
    // Polls for up to about 20 s until the kept frames are written.
    for (int i = 0; i < 20000 && fx.sim.frameCache.windowState().unsavedFrames > 0; ++i)
        ::usleep(1000);
    for (int frame : {0, 1, 3}) EXPECT_TRUE(fx.fileExists(frame)) << frame;
    EXPECT_FALSE(fx.fileExists(2));
    // Frame 1 still holds its own sub-step after waiting in RAM.
    EXPECT_EQ(fx.stored(1).u, 2.0f);
}

TEST(SimulationDriverFaults, UnusableFrameDurationOrEmptyGridIsRefused) {
    // Cases: a zero, a negative, a zero-denominator and a NaN duration.
    const std::pair<double, double> durations[] = {{0, 1}, {-1, 25}, {1, 0}, {std::nan(""), 1}};
    for (auto [num, den] : durations) {
        SCOPED_TRACE(num);
        Fixture fx(false);
        fx.sim.frameDurationNumerator = num;
        fx.sim.frameDurationDenominator = den;
        EXPECT_EQ(messageOf([&] { fx.sim.update(nullptr); }), "Invalid frame duration");
        EXPECT_EQ(fx.sim.frameCounter, 0);
        // Refused before any sub-step runs.
        EXPECT_EQ(fx.sim.script.velocitySteps, 0);
    }
    // Never resized, so the grid has no cells.
    TestSimulation empty;
    EXPECT_EQ(messageOf([&] { empty.update(nullptr); }), "Simulation grid has no cells");
    // Refused before a solver is built.
    EXPECT_EQ(empty.script.built, 0);
}

TEST(SimulationDriver, ProgressScalesIntoTheFrameAndSurvivesLargeTotals) {
    struct Probe : fmr::ProgressReceiver {
        std::pair<int, int> last{0, 0};
        bool progress(int done, int total) override {
            last = {done, total};
            return true;
        }
    } probe;
    TestSimulation sim;
    sim.outer = &probe;
    sim.stepsDone = 2;
    sim.stepsRemaining = 3;
    EXPECT_TRUE(sim.progress(4, 10));
    // Traced: (2 * 10 + 4, (2 + 3) * 10) = (24, 50). The frame's sub-step progress is scaled into
    // the steps already done and the steps left.
    EXPECT_EQ(probe.last, std::make_pair(24, 50));
    sim.stepsDone = 1000;
    sim.stepsRemaining = 1000;
    // 1000 * 2^30 does not fit in an int, so the driver must reduce the pair. Only the ratio and a
    // positive total are checked.
    EXPECT_TRUE(sim.progress(1 << 29, 1 << 30));  // 2^40-sized products keep their ratio
    EXPECT_GT(probe.last.second, 0);
    EXPECT_NEAR(double(probe.last.first) / probe.last.second, 1000.5 / 2000.0, 1e-6);
    sim.outer = nullptr;
}

}  // namespace
