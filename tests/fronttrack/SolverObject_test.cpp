// The solver object: memory estimate, grids and their shared storage, multigrid
// levels, reset values, getters and progress forwarding.
#include <gtest/gtest.h>

#include <cstdint>

#include "FrontTestSupport.h"
#include "runtime/ProgressReceiver.h"

namespace {

using fmr::CUSLKernels2D;
using fmr::FloatGrid;
using namespace fronttest;

// Each case expects (nx + 2)(ny + 2) × 68 + (nx + 2)(ny + 3) × 32 bytes; for 1 × 1 that is 9 × 68
// + 12 × 32 = 612 + 384 = 996.
TEST(CUSLSolverObject, MemoryEstimateIsSixtyFourBit) {
    struct Case {
        std::uint32_t nx, ny;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {1, 1, 9 * 68 + 12 * 32},  // 996
        {100, 50, 102ull * 52 * 68 + 102ull * 53 * 32},
        // Above 60 million cells the figure no longer fits 32 bits.
        {10000, 8000, 10002ull * 8002 * 68 + 10002ull * 8003 * 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nx);
        EXPECT_EQ(CUSLKernels2D::memoryBytes(c.nx, c.ny), c.bytes);
    }
    EXPECT_EQ(CUSLKernels2D::memoryBytes(1, 1), 996u);
    // This catches a wrapped 32-bit result even if the case table above were computed with the
    // same wrap.
    EXPECT_GT(CUSLKernels2D::memoryBytes(10000, 8000), std::uint64_t(UINT32_MAX));
}

// The expected counts match one plus the floor of log2 of the larger side: 64 gives 7, 32 gives 6,
// 5 gives 3, and 1 gives 1.
TEST(CUSLSolverObject, MultigridLevelsFollowTheInterior) {
    struct Case {
        std::uint32_t nx, ny, levels;
    };
    for (const Case& c : {Case{1, 1, 1}, Case{64, 1, 7}, Case{5, 3, 3}, Case{32, 32, 6}}) {
        SCOPED_TRACE(c.nx);
        auto s = makeSolver(c.nx, c.ny);
        EXPECT_EQ(s->pressureMultigrid().levelCount(), c.levels);
    }
}

// For a 6 × 4 solver, u faces are (nx + 3) × (ny + 2) = 9 × 6, v faces (nx + 2) × (ny + 3) = 8 ×
// 7, and cells (nx + 2) × (ny + 2) = 8 × 6.
TEST(CUSLSolverObject, GridShapesAndGetters) {
    auto s = makeSolver(6, 4);
    EXPECT_EQ(s->velocityU()->nx, 9u);
    EXPECT_EQ(s->velocityU()->ny, 6u);
    EXPECT_EQ(s->velocityV()->nx, 8u);
    EXPECT_EQ(s->velocityV()->ny, 7u);
    for (FloatGrid* g : {s->auxVelocityU1(), s->auxVelocityU2(), s->auxVelocityU3()}) {
        EXPECT_EQ(g->nx, 9u);
        EXPECT_EQ(g->ny, 6u);
    }
    for (FloatGrid* g : {s->auxVelocityV1(), s->auxVelocityV2(), s->auxVelocityV3()}) {
        EXPECT_EQ(g->nx, 8u);
        EXPECT_EQ(g->ny, 7u);
    }
    for (FloatGrid* g : {s->auxScalar(), s->temperature(), s->density(), s->fuel(), s->levelSet(),
                         s->frontSpeed()}) {
        EXPECT_EQ(g->nx, 8u);
        EXPECT_EQ(g->ny, 6u);
        // The cell grids are views into shared storage, and each must start aligned.
        EXPECT_TRUE(g->isView());
        EXPECT_TRUE(g->isAligned());
    }
    // These optional grids are not allocated by this solver, so each getter must return null.
    for (FloatGrid* g : {s->textureU(), s->textureV(), s->colorGrid0(), s->colorGrid1(),
                         s->colorGrid2(), s->colorGrid3()})
        EXPECT_EQ(g, nullptr);
    EXPECT_TRUE(s->viewsConsistent());
}

// After construction every cell must hold its reset value: the ambient temperature, Dcj as the
// front speed, zero fuel and density, and a large positive level set.
TEST(CUSLSolverObject, ResetValues) {
    auto s = makeSolver(100, 50, [](fmr::SimulationParameters& p) {
        p.ambientTemperature = 20.0;
        p.Dcj = 1.5f;
    });
    // The far level-set value is built from the padded width, 100 + 2 = 102: 1.74 × 102 + 1 =
    // 178.48.
    const float far = 1.74f * 102.0f + 1.0f;  // 178.48
    for (std::size_t i = 0; i < s->levelSet()->size(); ++i) {
        ASSERT_EQ((*s->levelSet())[i], far);
        ASSERT_EQ((*s->temperature())[i], 20.0f);
        ASSERT_EQ((*s->frontSpeed())[i], 1.5f);
        ASSERT_EQ((*s->fuel())[i], 0.0f);
        ASSERT_EQ((*s->density())[i], 0.0f);
    }
    EXPECT_FALSE(s->isFrontInitialised());
    // A freshly reset solver reports one multigrid cycle.
    EXPECT_EQ(s->cyclesUsed(), 1);
}

// Resizing to the current shape must reuse the same buffer, checked through the temperature
// pointer, while still clearing the fields.
TEST(CUSLSolverObject, ResizeToTheSameSizeKeepsStorageAndResets) {
    auto s = makeSolver(10, 8);
    float* before = s->temperature()->data;
    (*s->density())(3, 3) = 0.5f;
    s->resize(10, 8);
    EXPECT_EQ(s->temperature()->data, before);
    EXPECT_EQ((*s->density())(3, 3), 0.0f);
    // A 10 × 8 solver gets 4 levels, as floor(log2 10) + 1.
    EXPECT_EQ(s->pressureMultigrid().levelCount(), 4u);
    EXPECT_TRUE(s->viewsConsistent());
}

// Sub-steps may swap buffers between grids, so the views must still agree after every step, not
// only at the end.
TEST(CUSLSolverObject, StepsExchangeStorageWithoutBreakingTheScratchViews) {
    auto s = makeSolver(12, 10, [](fmr::SimulationParameters& p) { p.Dcj = 1.0f; });
    // The seed front, x − 6.5 on the padded 14 × 12 grid, lies between padded columns 6 and 7.
    FloatGrid front = makeGrid(14, 12, [](float x, float) { return x - 6.5f; });
    FloatGrid none = makeGrid(14, 12, [](float, float) { return kInf; });
    FloatGrid fuel(14, 12);
    Sources src;
    src.front = &front;
    src.fuel = &fuel;
    src.applyTo(*s);
    for (int k = 0; k < 3; ++k) {
        subStep(*s, 0.25);
        // After the first step the front source is all infinite, so no new front is seeded and
        // only the stored level set carries on.
        src.front = &none;
        src.applyTo(*s);
        ASSERT_TRUE(s->viewsConsistent()) << k;
    }
    EXPECT_TRUE(s->isFrontInitialised());
    s->reset();
    EXPECT_FALSE(s->isFrontInitialised());
}

// Test receiver that counts its calls and always returns the answer fixed at construction.
class Answer : public fmr::ProgressReceiver {
public:
    explicit Answer(bool goOn) : goOn_(goOn) {}
    bool progress(int, int) override {
        ++calls;
        return goOn_;
    }
    int calls = 0;

private:
    bool goOn_;
};

TEST(CUSLSolverObject, ProgressGoesOnWithoutAReceiverAndForwardsDuringAStep) {
    auto s = makeSolver(16, 16);
    // Right after reset no receiver is attached, so progress must answer true.
    EXPECT_TRUE(s->progress(1, 2));  // after reset: no receiver, go on

    FloatGrid div = makeGrid(18, 18, [](float x, float y) { return (x - 9) * (y - 9) * 0.01f; });
    Sources src;
    src.divergence = &div;
    src.applyTo(*s);
    Answer goOn(true);
    subStep(*s, 0.5);  // no receiver: the solve runs its cycles
    // This cycle count comes from a solve with no receiver, so nothing can cut it short.
    const std::int32_t cyclesAlone = s->cyclesUsed();
    EXPECT_GE(cyclesAlone, 1);
    s->stepScalars(0.5, false);
    s->stepVelocity(0.5, &goOn);
    EXPECT_GE(goOn.calls, 1);

    Answer stop(false);
    // With a receiver that answers false, the pressure solve must stop before completing any
    // cycle, so the count falls to 0.
    s->stepScalars(0.5, false);
    s->stepVelocity(0.5, &stop);
    EXPECT_GE(stop.calls, 1);
    EXPECT_EQ(s->cyclesUsed(), 0);
    // The stopping receiver stays attached after the step, so the solver's own progress keeps
    // forwarding its false.
    EXPECT_FALSE(s->progress(0, 1));  // still the step's receiver
}

}  // namespace
