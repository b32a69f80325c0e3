#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "FluidTestSupport.h"
#include "fluid/QUICKKernels2D.h"

namespace fmr {
namespace {

using G = QUICKKernels2D::Grid;

const auto* const twoThreads = fluidtest::runOnTwoThreads();

using fluidtest::makeGrid;

TEST(Buoyancy, AddsHalfTheFaceSumsOfDensityAndTemperature) {
    const unsigned W = 6, H = 5;
    FloatGrid rate = makeGrid(W, H, [](float x, float) { return 0.1f * x; });
    FloatGrid T = makeGrid(W, H, [](float x, float y) { return 10.0f * y + x; });
    FloatGrid D = makeGrid(W, H, [](float x, float y) { return 0.1f * (x + y); });
    FloatGrid before;
    before.copyFrom(rate);
    QUICKKernels2D::addPropertyForces(rate, T, D, -0.0274f, 9.7f);
    for (unsigned y = 1; y < H - 1; ++y)
        for (unsigned x = 1; x < W - 1; ++x) {
            double force =
                0.5 * ((D(x, y + 1) + D(x, y)) * 9.7f + (T(x, y + 1) + T(x, y)) * -0.0274f);
            EXPECT_NEAR(rate(x, y), before(x, y) + force, 1e-5);
        }
    EXPECT_EQ(rate(0, 2), before(0, 2));  // ring untouched
}

TEST(Buoyancy, HalvesAndAddsInDoublePrecisionEvenForSubnormals) {
    // One interior cell (3 x 3 grids): force = (D + D') gravity + (T + T') buoyancy.
    // A single-precision 0.5 * force would round the subnormal forces below.
    const float tiny = std::ldexp(1.0f, -149);
    struct Case {
        float rate, T, Tbelow, buoyancy;
    };
    for (Case c : {Case{tiny, tiny, 0.0f, 1.0f}, Case{3.0f * tiny, tiny, 0.0f, 1.0f},
                   Case{-tiny, 5.0f * tiny, 0.0f, -1.0f}, Case{0.1f, 3.0f, 7.0f, -0.0274f},
                   Case{1e30f, 3e38f, 3e38f, 1.0f}}) {
        FloatGrid rate(3, 3), T(3, 3), D(3, 3);
        rate.fill(c.rate);
        T.fill(0.0f);
        D.fill(0.0f);
        T(1, 1) = c.T;
        T(1, 2) = c.Tbelow;
        QUICKKernels2D::addPropertyForces(rate, T, D, c.buoyancy, 0.0f);
        float force = (0.0f + 0.0f) * 0.0f + (c.Tbelow + c.T) * c.buoyancy;
        EXPECT_EQ(rate(1, 1), float(double(c.rate) + 0.5 * double(force))) << c.rate;
    }
}

TEST(VorticityConfinement, RigidRotationHasNoForceAndUniformFlowNoCurl) {
    const unsigned W = 12, H = 10;
    // Uniform flow: zero vorticity, zero force, velocity unchanged.
    FloatGrid u = makeGrid(W, H, [](float, float) { return 0.5f; });
    FloatGrid v = makeGrid(W, H, [](float, float) { return -0.25f; });
    FloatGrid w(W, H), fx(W, H), fy(W, H);
    vorticityConfinement(u, v, w, fx, fy, 1.0f, 2.0f);
    EXPECT_EQ(w(5, 5), 0.0f);
    EXPECT_EQ(u(5, 5), 0.5f);
    EXPECT_EQ(v(5, 5), -0.25f);

    // Solid-body rotation: constant vorticity, |w| has no gradient, no force.
    // u = -(y - cy), v = (x - cx) on the staggered faces.
    FloatGrid ur = makeGrid(W, H, [](float, float y) { return -(y - 5.0f); });
    FloatGrid vr = makeGrid(W, H, [](float x, float) { return x - 6.0f; });
    FloatGrid u0, v0;
    u0.copyFrom(ur);
    v0.copyFrom(vr);
    vorticityConfinement(ur, vr, w, fx, fy, 1.0f, 1.0f);
    // curl = dv/dx - du/dy = 1 - (-1) = 2 times c = 0.5 / h scaling of the centred
    // differences over two cells: 0.5 * (2 + 2) = 2.
    EXPECT_FLOAT_EQ(w(5, 5), 2.0f);
    EXPECT_EQ(fx(5, 5), 0.0f);
    EXPECT_EQ(ur(5, 5), u0(5, 5));
    EXPECT_EQ(vr(5, 5), v0(5, 5));
    // The ghost ring of the forces is 0, and faces next to it get no force.
    EXPECT_EQ(fx(0, 3), 0.0f);
    EXPECT_EQ(fy(4, 0), 0.0f);
}

TEST(VorticityConfinement, ForcePointsAlongGradientCrossVorticity) {
    const unsigned W = 16, H = 16;
    // A vortex blob: w peaks at the centre; the force pushes around it.
    FloatGrid u = makeGrid(W, H, [](float x, float y) {
        float dx = x + 0.5f - 8.0f, dy = y - 8.0f;
        return -dy * std::exp(-(dx * dx + dy * dy) / 8.0f);
    });
    FloatGrid v = makeGrid(W, H, [](float x, float y) {
        float dx = x - 8.0f, dy = y + 0.5f - 8.0f;
        return dx * std::exp(-(dx * dx + dy * dy) / 8.0f);
    });
    FloatGrid w(W, H), fx(W, H), fy(W, H);
    vorticityConfinement(u, v, w, fx, fy, 1.0f, 0.0f);
    // Exact reference of the force at one cell, with a tolerance for the approximate
    // reciprocal square root.
    const unsigned x = 10, y = 8;
    const float c = 0.5f;
    float gx = c * (std::fabs(w(x + 1, y)) - std::fabs(w(x - 1, y)));
    float gy = c * (std::fabs(w(x, y + 1)) - std::fabs(w(x, y - 1)));
    float k = w(x, y) / std::sqrt(gx * gx + gy * gy + 1e-30f);
    EXPECT_NEAR(fx(x, y), gy * k, 4e-4f * std::fabs(gy * k) + 1e-7f);
    EXPECT_NEAR(fy(x, y), -gx * k, 4e-4f * std::fabs(gx * k) + 1e-7f);
    EXPECT_GT(std::fabs(fy(x, y)), 0.0f);
}

struct Solver {
    QUICKKernels2D s;
    Solver(unsigned nx, unsigned ny) {
        s.reset();
        s.resize(nx, ny);
    }
};

TEST(VelocityStep, AtRestStaysAtRestAndRecordsTheStep) {
    Solver a(16, 12);
    a.s.parameters.domainType = 0.0;
    a.s.setSources({});
    EXPECT_EQ(a.s.previousStep(), 0.0);
    double limit = a.s.stepVelocity(0.25, nullptr);
    EXPECT_EQ(a.s.previousStep(), 0.25);
    EXPECT_TRUE(std::isinf(limit));                   // nothing moves
    EXPECT_EQ(a.s.parameters.pressureSolverUsed, 4);  // closed: the solver's multigrid
}

TEST(VelocityStep, AdditiveSourceAccelerates) {
    Solver a(20, 16);
    a.s.parameters.gravity = 0.0;
    a.s.parameters.buoyancy = 0.0;
    FloatGrid sx(22, 18), sy(22, 18);
    sx.fill(0.0f);
    sy.fill(0.0f);
    for (unsigned y = 6; y <= 10; ++y)
        for (unsigned x = 8; x <= 12; ++x) sy(x, y) = -1.0f;  // upwards
    a.s.setSources({.velocityX = &sx, .velocityY = &sy});
    double limit = a.s.stepVelocity(0.5, nullptr);
    EXPECT_LT((*a.s.velocityV())(10, 8), 0.0f);
    EXPECT_TRUE(std::isfinite(limit));
    // Open domain: half the CFL limit of the field.
    EXPECT_GT(limit, 0.0);
}

TEST(VelocityStep, MaskedSourceSetsVelocityOnlyWithBothComponents) {
    Solver a(12, 10);
    a.s.parameters.velocityAdditive = false;
    a.s.parameters.gravity = 0.0;
    a.s.parameters.buoyancy = 0.0;
    FloatGrid sx(14, 12), sy(14, 12), mask(14, 12);
    sx.fill(0.5f);
    sy.fill(0.0f);
    mask.fill(0.0f);
    mask(6, 5) = 1.0f;
    // Only one source: no velocity input at all.
    a.s.setSources({.velocityX = &sx, .velocityMask = &mask});
    EXPECT_TRUE(std::isinf(a.s.stepVelocity(0.1, nullptr)));
    // Both: u is imposed under the mask before the projection.
    a.s.setSources({.velocityX = &sx, .velocityY = &sy, .velocityMask = &mask});
    EXPECT_TRUE(std::isfinite(a.s.stepVelocity(0.1, nullptr)));
    EXPECT_GT((*a.s.velocityU())(6, 5), 0.0f);
}

TEST(VelocityStep, HotGasRisesAndVorticityIsTimed) {
    Solver a(24, 24);
    a.s.parameters.vorticity = 0.5;
    a.s.parameters.buoyancy = -0.0274;  // the host's sign: hot gas rises (towards row 0)
    for (unsigned y = 14; y <= 18; ++y)
        for (unsigned x = 10; x <= 14; ++x) a.s.grid(G::Temperature)(x, y) = 200.0f;
    a.s.setSources({});
    for (int i = 0; i < 3; ++i) a.s.stepVelocity(0.2, nullptr);
    EXPECT_LT((*a.s.velocityV())(12, 15), 0.0f);
    EXPECT_GT(a.s.vorticitySeconds, 0.0);
    EXPECT_GT(a.s.advectionSeconds, 0.0);
}

// The buoyancy joins the momentum pass unless an added y velocity source must come
// between them; both ways must give the same bits (an added source of zeros changes
// no rate).
TEST(VelocityStep, BuoyancyInTheMomentumPassGivesTheBitsOfSeparatePasses) {
    const unsigned nx = 30, ny = 26;
    FloatGrid zeros(nx + 2, ny + 2), mask(nx + 2, ny + 2);
    zeros.fill(0.0f);
    mask.fill(0.0f);
    for (unsigned y = 12; y <= 15; ++y)
        for (unsigned x = 9; x <= 13; ++x) mask(x, y) = 1.0f;
    for (bool withObstacle : {false, true}) {
        Solver fused(nx, ny), separate(nx, ny);
        for (Solver* a : {&fused, &separate}) {
            a->s.parameters.buoyancy = -0.0274;
            a->s.parameters.gravity = 9.7;
            a->s.parameters.vorticity = 0.5;
            for (unsigned y = 0; y < ny + 2; ++y)
                for (unsigned x = 0; x < nx + 2; ++x) {
                    a->s.grid(G::Temperature)(x, y) =
                        300.0f *
                        std::exp(-0.02f * float((x - 15) * (x - 15) + (y - 20) * (y - 20)));
                    a->s.grid(G::Density)(x, y) = 0.01f * float((x * 7 + y * 3) % 11);
                }
        }
        FloatGrid* obstacle = withObstacle ? &mask : nullptr;
        fused.s.setSources({.obstacleMask = obstacle});
        separate.s.setSources({.velocityY = &zeros, .obstacleMask = obstacle});
        for (int i = 0; i < 4; ++i) {
            fused.s.stepVelocity(0.3, nullptr);
            separate.s.stepVelocity(0.3, nullptr);
        }
        for (G g : {G::U, G::V, G::PrevRateU, G::PrevRateV}) {
            const FloatGrid& a = fused.s.grid(g);
            const FloatGrid& b = separate.s.grid(g);
            EXPECT_EQ(std::memcmp(a.data, b.data, a.size() * sizeof(float)), 0)
                << "grid " << g << (withObstacle ? " with obstacle" : "");
        }
        EXPECT_LT(fused.s.grid(G::V)(15, 20), 0.0f);  // it moved: hot gas rises
    }
}

TEST(VelocityStep, ObstacleFacesCarryZeroVelocity) {
    Solver a(16, 16);
    a.s.parameters.gravity = 0.0;
    a.s.parameters.buoyancy = 0.0;
    FloatGrid sx(18, 18), mask(18, 18);
    sx.fill(0.3f);
    mask.fill(0.0f);
    for (unsigned y = 6; y <= 9; ++y)
        for (unsigned x = 9; x <= 11; ++x) mask(x, y) = 1.0f;
    a.s.setSources({.velocityX = &sx, .obstacleMask = &mask});
    for (int i = 0; i < 3; ++i) a.s.stepVelocity(0.2, nullptr);
    const FloatGrid& u = *a.s.velocityU();
    EXPECT_EQ(u(8, 7), 0.0f);   // fluid cell 8, solid neighbour 9
    EXPECT_EQ(u(11, 7), 0.0f);  // solid cell 11, fluid neighbour 12
    EXPECT_NE(u(4, 7), 0.0f);
}

}  // namespace
}  // namespace fmr
