// The front-tracking solver gives the same bits on one thread and on a team: a grid
// large enough that its loops are shared out, a burning seed with buoyancy, both
// speed laws, several sub-steps, every grid the solver exposes compared bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "FrontTestSupport.h"
#include "runtime/Parallel.h"
#include "support/SameBits.h"

namespace {

using fmr::CUSLKernels2D;
using fmr::FloatGrid;
using namespace fronttest;

constexpr std::uint32_t kSize = 192;  // (192 + 2)^2 cells: above the parallel threshold

void burning(fmr::SimulationParameters& p) {
    p.buoyancy = 0.05;
    p.cooling = 0.5;
    p.sootCreation = 1.0;
    p.Dcj = -0.5f;
    p.frontCoefficients[0] = 1.0;
    p.frontCoefficients[1] = 1.0;
    p.frontCoefficients[2] = 0.02;
    p.frontCoefficients[3] = 0.25;
    const float law[6] = {0.1f, 0.2f, 0.5f, 0.0f, 0.0f, 1.0f};
    std::copy(law, law + 6, p.dsdCoefficients);
}
void burningFirstOrder(fmr::SimulationParameters& p) {
    burning(p);
    p.dsdOrder = 0;
}
void burningThirdOrder(fmr::SimulationParameters& p) {
    burning(p);
    p.dsdOrder = 1;
}

// The solver's grids after a few sub-steps on `threads` threads.
std::vector<FloatGrid> run(int threads, void (*law)(fmr::SimulationParameters&)) {
    const int saved = fmr::loopThreads();
    fmr::setLoopThreads(threads);
    std::unique_ptr<CUSLKernels2D> s = makeSolver(kSize, kSize, law);
    FloatGrid seed = makeGrid(kSize + 2, kSize + 2, [](float x, float y) {
        return std::hypot(x - 0.5f * kSize, y - 0.6f * kSize) - 0.1f * kSize;
    });
    Sources sources;
    sources.front = &seed;
    double dt = 0.5;
    for (int i = 0; i < 6; ++i) {
        sources.applyTo(*s);
        dt = std::min(0.5, 0.9 * subStep(*s, dt));
    }
    fmr::setLoopThreads(saved);
    std::vector<FloatGrid> grids;
    for (FloatGrid* g : {s->velocityU(), s->velocityV(), s->temperature(), s->density(), s->fuel(),
                         s->levelSet(), s->frontSpeed()}) {
        grids.emplace_back(g->nx, g->ny);
        std::copy(g->data, g->data + g->size(), grids.back().data);
    }
    return grids;
}

TEST(CUSLThreadCount, SubStepsGiveTheSameBitsOnOneThreadAndOnATeam) {
    for (auto law : {burningFirstOrder, burningThirdOrder}) {
        const std::vector<FloatGrid> one = run(1, law);
        const std::vector<FloatGrid> team = run(8, law);
        ASSERT_EQ(one.size(), team.size());
        for (std::size_t i = 0; i < one.size(); ++i)
            EXPECT_TRUE(fmrtest::sameBits(one[i], team[i]))
                << "grid " << i << (law == burningFirstOrder ? ", first" : ", third")
                << "-order law";
    }
}

}  // namespace
