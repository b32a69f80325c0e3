// Bit-exact reference of the solver's results: an open-domain fire and a closed-domain
// plume run a dozen sub-steps on eight threads, and a 64-bit hash of every field the
// solver hands out, plus the step bounds it returned, must match values recorded from
// the reference implementation. Any change of loop structure, fusion or vectorisation
// must keep these bits: results are defined to the float operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fluid/QUICKKernels2D.h"
#include "runtime/Parallel.h"
#include "support/FireScene.h"
#include "support/SameBits.h"

namespace fmr {
namespace {

using G = QUICKKernels2D::Grid;

enum class Kind { Fire, ClosedPlume };

std::uint64_t runScene(Kind kind) {
    constexpr std::uint32_t nx = 200, ny = 150;
    fmrtest::FireSources src(nx, ny);
    auto s = std::make_unique<QUICKKernels2D>();
    s->reset();
    s->resize(nx, ny);
    fmrtest::fireParameters(s->parameters);
    if (kind == Kind::Fire) {
        s->setSources({.fuel = &src.fuel});
    } else {
        s->parameters.domainType = 0.0;
        s->setSources({.temperature = &src.temperature,
                       .temperatureMask = &src.temperatureMask,
                       .density = &src.density});
    }
    fmrtest::FieldHash hash;
    double dt = 0.5;
    for (int i = 0; i < 12; ++i) {
        s->beginStep(dt, 1.0 / 25.0);
        s->stepScalars(dt, true);
        const double limit = s->stepVelocity(dt, nullptr);
        hash.add(&limit, sizeof limit);
        dt = std::min(0.5, 0.9 * limit);
    }
    s->endStep(true);
    for (FloatGrid* g :
         {s->velocityU(), s->velocityV(), s->temperature(), s->density(), s->fuel(), s->textureU(),
          s->textureV(), s->colorGrid0(), s->colorGrid1(), s->colorGrid2(), s->colorGrid3(),
          &s->grid(G::Pressure), &s->grid(G::Divergence), &s->grid(G::PrevRateU),
          &s->grid(G::PrevRateV), &s->grid(G::RateTemperature), &s->grid(G::RateDensity),
          &s->grid(G::RateFuel)}) {
        hash.addGrid(*g);
    }
    const std::int32_t iterations = s->iterations();
    hash.add(&iterations, sizeof iterations);
    return hash.h;
}

struct Golden {
    Kind kind;
    const char* name;
    std::uint64_t expected;
};

TEST(SolverGolden, FieldsMatchTheReferenceBits) {
    const int saved = fmr::loopThreads();
    fmr::setLoopThreads(8);
    for (const Golden& g : {Golden{Kind::Fire, "open fire", 0x504373f62350f73eull},
                            Golden{Kind::ClosedPlume, "closed plume", 0x642eae97ccfe372full}}) {
        const std::uint64_t h = runScene(g.kind);
        EXPECT_EQ(h, g.expected) << g.name << ": 0x" << std::hex << h;
    }
    fmr::setLoopThreads(saved);
}

}  // namespace
}  // namespace fmr
