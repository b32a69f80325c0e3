#pragma once

// Helpers shared by the pressure-solver tests: seeded fills and an independent
// dense reference solve of the five-point equations.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "runtime/FloatGrid.h"

namespace fmr::testing {

// Uniform values in [lo, hi) from a fixed seed; the same on every platform.
inline void fillRandom(FloatGrid& g, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < g.size(); ++i) {
        const double u01 = static_cast<double>(rng()) / 4294967296.0;
        g.data[i] = static_cast<float>(lo + (hi - lo) * u01);
    }
}

inline void fillInterior(FloatGrid& g, float value) {
    for (std::uint32_t y = 1; y + 1 < g.ny; ++y)
        for (std::uint32_t x = 1; x + 1 < g.nx; ++x) g(x, y) = value;
}

inline bool ringIsZero(const FloatGrid& g) {
    for (std::uint32_t y = 0; y < g.ny; ++y)
        for (std::uint32_t x = 0; x < g.nx; ++x)
            if ((x == 0 || y == 0 || x + 1 == g.nx || y + 1 == g.ny) && g(x, y) != 0.0f)
                return false;
    return true;
}

// Solves diag * p(x, y) - (sum of the four neighbours) = b(x, y) on the interior of
// a W x H grid, the ring of `boundary` taken as fixed values, by Gaussian elimination
// with partial pivoting in double precision. Returns the full grid (ring = boundary).
inline std::vector<double> denseReferenceSolve(const FloatGrid& b, const FloatGrid& boundary,
                                               double diag) {
    const std::size_t W = b.nx, H = b.ny;
    const std::size_t nxi = W - 2, nyi = H - 2, n = nxi * nyi;
    std::vector<double> A(n * n, 0.0), rhs(n, 0.0);
    auto id = [&](std::size_t x, std::size_t y) { return (y - 1) * nxi + (x - 1); };
    for (std::size_t y = 1; y + 1 < H; ++y) {
        for (std::size_t x = 1; x + 1 < W; ++x) {
            const std::size_t r = id(x, y);
            A[r * n + r] = diag;
            rhs[r] = b(x, y);
            const std::size_t nb[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (auto& q : nb) {
                const std::size_t qx = q[0], qy = q[1];
                if (qx == 0 || qy == 0 || qx + 1 == W || qy + 1 == H)
                    rhs[r] += boundary(qx, qy);
                else
                    A[r * n + id(qx, qy)] -= 1.0;
            }
        }
    }
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t piv = c;
        for (std::size_t r = c + 1; r < n; ++r)
            if (std::fabs(A[r * n + c]) > std::fabs(A[piv * n + c])) piv = r;
        if (piv != c) {
            for (std::size_t k = 0; k < n; ++k) std::swap(A[c * n + k], A[piv * n + k]);
            std::swap(rhs[c], rhs[piv]);
        }
        for (std::size_t r = c + 1; r < n; ++r) {
            const double f = A[r * n + c] / A[c * n + c];
            if (f == 0.0) continue;
            for (std::size_t k = c; k < n; ++k) A[r * n + k] -= f * A[c * n + k];
            rhs[r] -= f * rhs[c];
        }
    }
    std::vector<double> sol(n);
    for (std::size_t i = n; i-- > 0;) {
        double s = rhs[i];
        for (std::size_t k = i + 1; k < n; ++k) s -= A[i * n + k] * sol[k];
        sol[i] = s / A[i * n + i];
    }
    std::vector<double> out(W * H);
    for (std::size_t y = 0; y < H; ++y)
        for (std::size_t x = 0; x < W; ++x)
            out[y * W + x] =
                (x == 0 || y == 0 || x + 1 == W || y + 1 == H) ? boundary(x, y) : sol[id(x, y)];
    return out;
}

// Largest |b - A p| over the interior for diag * p - sum(neighbours) = b, in double.
inline double maxResidual(const FloatGrid& p, const FloatGrid& b, double diag) {
    double m = 0.0;
    for (std::uint32_t y = 1; y + 1 < p.ny; ++y)
        for (std::uint32_t x = 1; x + 1 < p.nx; ++x) {
            const double r = double(b(x, y)) + p(x - 1, y) + p(x + 1, y) + p(x, y - 1) +
                             p(x, y + 1) - diag * p(x, y);
            m = std::max(m, std::fabs(r));
        }
    return m;
}

}  // namespace fmr::testing
