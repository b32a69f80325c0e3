#pragma once
// Shared pieces of the fluid tests: grids filled from a function of the cell, and
// the binary's shared loops on two threads.

#include <gtest/gtest.h>

#include "runtime/FloatGrid.h"
#include "runtime/Parallel.h"

namespace fluidtest {

// A W x H grid filled by f(x, y).
template <class F>
fmr::FloatGrid makeGrid(unsigned W, unsigned H, F f) {
    fmr::FloatGrid g(W, H);
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x) g(x, y) = f(float(x), float(y));
    return g;
}

// Small grids: two threads keep the grid operations' shared loops cheap while ctest runs
// many binaries at once. Registered once per binary, from namespace scope.
inline const ::testing::Environment* runOnTwoThreads() {
    struct TwoThreads : ::testing::Environment {
        void SetUp() override { fmr::setLoopThreads(2); }
    };
    return ::testing::AddGlobalTestEnvironment(new TwoThreads);
}

}  // namespace fluidtest
