// The pressure solves on the row team with several threads: the red-black SOR solve
// and the multigrid V-cycles (whose finest smoother shares the SOR's row kernels), on
// grids above the parallel threshold cut into many blocks, the last block one or two
// rows tall. Neighbouring blocks relax their edge rows side by side; under
// ThreadSanitizer these cases fail on any access one block makes to a cell the other
// is writing, even one that stores the value back unchanged. Every team size gives
// the bits of one thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "PressureTestSupport.h"
#include "fluid/Multigrid.h"
#include "fluid/RedBlackSOR.h"
#include "runtime/Parallel.h"

namespace fmr {
namespace {

using testing::fillRandom;

// Grids (ring included) of more than kParallelCells cells. Interior rows: 138 (six
// blocks, the last 18 rows tall), 145 (a last block of one row), 146 (of two rows).
constexpr std::uint32_t kShapes[][2] = {{260, 140}, {230, 147}, {230, 148}};

// Restores the calling thread's loop threads when a case ends, however it ends.
struct LoopThreadsSetting {
    ~LoopThreadsSetting() { setLoopThreads(0); }
};

TEST(ParallelPressureSolve, SORGivesTheBitsOfOneThreadOnAnyTeam) {
    const LoopThreadsSetting restore;
    for (auto& shape : kShapes) {
        const std::uint32_t W = shape[0], H = shape[1];
        ASSERT_TRUE(worthThreads(std::size_t(W) * H));
        FloatGrid b(W, H), p(W, H), r(W, H), pOne(W, H), rOne(W, H);
        fillRandom(b, 11u + H);
        // Two batches of 4 sweeps, each ended by the residual pass.
        std::int32_t sweepsOne = 0;
        setLoopThreads(1);
        const float one = solvePoissonSOR(8, &sweepsOne, 0.0f, pOne, b, rOne, nullptr, 2.0f);
        for (int threads : {2, 8}) {
            SCOPED_TRACE(::testing::Message() << W << "x" << H << ", " << threads << " threads");
            setLoopThreads(threads);
            std::int32_t sweeps = 0;
            const float residual = solvePoissonSOR(8, &sweeps, 0.0f, p, b, r, nullptr, 2.0f);
            EXPECT_EQ(sweeps, sweepsOne);
            EXPECT_EQ(std::memcmp(&residual, &one, sizeof residual), 0);
            EXPECT_EQ(std::memcmp(p.data, pOne.data, p.size() * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(r.data, rOne.data, r.size() * sizeof(float)), 0);
        }
    }
}

TEST(ParallelPressureSolve, MultigridGivesTheBitsOfOneThreadOnAnyTeam) {
    const LoopThreadsSetting restore;
    for (auto& shape : kShapes) {
        const std::uint32_t nx = shape[0] - 2, ny = shape[1] - 2;
        FloatGrid b(nx + 2, ny + 2), x(nx + 2, ny + 2), xOne(nx + 2, ny + 2);
        fillRandom(b, 23u + ny);
        Multigrid mg;
        mg.resize(nx, ny);
        std::int32_t cycles = 0;
        setLoopThreads(1);
        xOne.fill(0.0f);
        mg.solve(xOne, b, &cycles, 1, 0.0f, nullptr);
        for (int threads : {2, 8}) {
            SCOPED_TRACE(::testing::Message() << nx << "x" << ny << ", " << threads << " threads");
            setLoopThreads(threads);
            x.fill(0.0f);
            cycles = 0;
            mg.solve(x, b, &cycles, 1, 0.0f, nullptr);
            EXPECT_EQ(std::memcmp(x.data, xOne.data, x.size() * sizeof(float)), 0);
        }
    }
}

}  // namespace
}  // namespace fmr
