// Bit-exact reference of the solver on grids large enough that every loop is shared
// out on the row team (the golden test's grids stay under the parallel threshold), so
// the row bands of the fused passes, their deferred edge rows and the chunking of the
// team all take part. An open fire, a closed plume and a fire around a solid block
// (the obstacle path), a fire of the other burn model with a smoke source, a plume whose
// heat diffuses slowly (narrow windows) and a fire without vorticity confinement, run
// with texture coordinates on; a 64-bit hash of every
// field the steps write, plus the step bounds, must match the values recorded from the unfused
// passes, on one thread and on eight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "fluid/QUICKKernels2D.h"
#include "runtime/Parallel.h"
#include "support/FireScene.h"
#include "support/SameBits.h"

namespace fmr {
namespace {

using G = QUICKKernels2D::Grid;

enum class Kind {
    Fire,
    ClosedPlume,
    FireAroundBlock,
    OxidizedFireWithSmoke,
    SlowHeatPlume,
    FireWithoutVorticity
};

std::uint64_t runScene(Kind kind) {
    // Odd sizes, so that neither the bands nor the team's chunks divide the rows evenly.
    constexpr std::uint32_t nx = 301, ny = 227;
    fmrtest::FireSources src(nx, ny);
    FloatGrid block(nx + 2, ny + 2);
    block.fill(0.0f);
    for (std::uint32_t y = 60; y < 90; ++y)
        for (std::uint32_t x = 130; x < 170; ++x) block(x, y) = 1.0f;
    auto s = std::make_unique<QUICKKernels2D>();
    s->reset();
    s->resize(nx, ny);
    fmrtest::fireParameters(s->parameters);
    if (kind == Kind::ClosedPlume || kind == Kind::SlowHeatPlume) {
        // Slow heat diffusion: windows of one to five cells each side as dt changes.
        if (kind == Kind::SlowHeatPlume) s->parameters.heatDiffusion = 2.0;
        s->parameters.domainType = 0.0;
        s->setSources({.temperature = &src.temperature,
                       .temperatureMask = &src.temperatureMask,
                       .density = &src.density});
    } else if (kind == Kind::FireAroundBlock) {
        s->setSources({.fuel = &src.fuel, .obstacleMask = &block});
    } else if (kind == Kind::OxidizedFireWithSmoke) {
        // The other burn model, fuel raised to its source, smoke added to its own.
        s->parameters.burnModel = 0;
        s->parameters.fuelAdditive = false;
        s->setSources({.density = &src.density, .fuel = &src.fuel});
    } else {
        // Without confinement the velocity pass fuses no curl, force or faces.
        if (kind == Kind::FireWithoutVorticity) s->parameters.vorticity = 0.0;
        s->setSources({.fuel = &src.fuel});
    }
    fmrtest::FieldHash hash;
    double dt = 0.5;
    for (int i = 0; i < 8; ++i) {
        s->beginStep(dt, 1.0 / 25.0);
        s->stepScalars(dt, true);
        const double limit = s->stepVelocity(dt, nullptr);
        hash.add(&limit, sizeof limit);
        dt = std::min(0.5, 0.9 * limit);
    }
    s->endStep(true);
    for (G role :
         {G::U, G::V, G::Temperature, G::Density, G::Fuel, G::TextureU, G::TextureV, G::Pressure,
          G::Divergence, G::RateU, G::RateV, G::PrevRateU, G::PrevRateV, G::RateTemperature,
          G::RateDensity, G::RateFuel, G::RateTextureU, G::RateTextureV, G::Oxygen}) {
        hash.addGrid(s->grid(role));
    }
    const std::int32_t iterations = s->iterations();
    hash.add(&iterations, sizeof iterations);
    return hash.h;
}

struct Reference {
    Kind kind;
    const char* name;
    std::uint64_t expected;
};

TEST(SolverBandBits, SharedLoopsMatchTheReferenceBitsOnOneAndEightThreads) {
    const int saved = fmr::loopThreads();
    for (const Reference& r :
         {Reference{Kind::Fire, "open fire", 0xe0c4eaccc4352affull},
          Reference{Kind::ClosedPlume, "closed plume", 0x58c1c73ac9b800a1ull},
          Reference{Kind::FireAroundBlock, "fire around a block", 0xe0437b90b0813063ull},
          Reference{Kind::OxidizedFireWithSmoke, "oxidized fire with smoke", 0x052d98bfc4811e14ull},
          Reference{Kind::SlowHeatPlume, "plume, slow heat diffusion", 0x3955cf8e04cb8203ull},
          Reference{Kind::FireWithoutVorticity, "fire without vorticity", 0x6e06dfc0412b044cull}}) {
        for (int threads : {1, 8}) {
            fmr::setLoopThreads(threads);
            const std::uint64_t h = runScene(r.kind);
            EXPECT_EQ(h, r.expected)
                << r.name << ", " << threads << " threads: 0x" << std::hex << h;
        }
    }
    fmr::setLoopThreads(saved);
}

}  // namespace
}  // namespace fmr
