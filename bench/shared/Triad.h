#pragma once
// The benchmarks' memory-speed reference: out = a + s * b over n floats, on the row
// team, as the code it is compared with (a pool of threads of its own would spin
// beside the team through whatever is measured next). The compiler
// vectorises the loop; below the solver's parallel threshold it runs on the calling
// thread, as the solver's own loops do.

#include <cstddef>

#include "runtime/Parallel.h"

namespace benchshared {

inline void triad(float* out, const float* a, const float* b, std::size_t n, float s) {
    fmr::forRows(0, std::ptrdiff_t(n), 1, [=](std::size_t first, std::size_t end) {
#pragma omp simd
        for (std::size_t i = first; i < end; ++i) out[i] = a[i] + s * b[i];
    });
}

}  // namespace benchshared
