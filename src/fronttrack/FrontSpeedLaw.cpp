/*
 * Computes the front's normal speed D by one of two laws. The first-order law writes D_CJ - c
 * kappa into every cell. The third-order pass reads D and Dr as the previous step's values and
 * overwrites them with the new ones at front cells. It writes +inf into every other cell and into
 * the border ring, so the caller can extend them. Intermediate trouble is counted per kind in one
 * RateLimitedLog that all row threads share, and it is flushed once after the loop.
 */
#include "fronttrack/FrontSpeedLaw.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>

#include "fluid/FieldOperations.h"
#include "fronttrack/RateLimitedLog.h"
#include "runtime/Parallel.h"

namespace fmr {

namespace {

// Marks cells that get no value from the law, including the ring written by setBorder.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each kind indexes its text in kTroubleText, and TroubleKinds sizes both that array and the log.
enum Trouble : std::size_t {
    KappaNaN,
    DeltaNaN,
    AlphaNaN,
    Alpha2NaN,
    LcjNaN,
    DkappaNaN,
    DdetNaN,
    DDdetNaN,
    DdetNewNaN,
    DdetNewHuge,
    TroubleKinds
};

constexpr const char* kTroubleText[TroubleKinds] = {
    "kappa_i is nan",  "delta is nan",  "alpha is nan", "alpha2 is nan",   "Lcj is nan",
    "Dkappa_i is nan", "Ddet_i is nan", "DDdet is nan", "Ddet_new is nan", "Ddet_new is huge"};

// True for NaN and for either infinity, so the "is nan" lines also count infinite values.
inline bool bad(float x) { return !std::isfinite(x); }

}  // namespace

// The coefficients are read in the order a, b, c, e, k, s, the order of DsdLaw's fields.
DsdLaw DsdLaw::from(const SimulationParameters& p) noexcept {
    const float* c = p.dsdCoefficients;
    return DsdLaw{c[0], c[1], c[2], c[3], c[4], c[5], p.Dcj};
}

// Reads the four neighbours unchecked, so (x, y) must be interior. Only opposite signs give a
// negative product, so a zero or NaN neighbour counts as no change. Example: v = 0.3 and a right
// neighbour of -0.2 give -0.06 < 0, so the cell is on the front.
bool isFrontCell(const FloatGrid& phi, std::uint32_t x, std::uint32_t y) noexcept {
    const float* p = phi.data + std::size_t(y) * phi.nx + x;
    const float v = p[0];
    if (v == 0.0f || std::isnan(v)) return true;
    const std::ptrdiff_t W = phi.nx;
    return v * p[1] < 0.0f || v * p[-1] < 0.0f || v * p[-W] < 0.0f || v * p[W] < 0.0f;
}

// Grids below 3 x 3 have no interior cell. Relaxed order suffices because only the final flag is
// read, after the parallel loop. Rows that start after a find return at once.
bool hasFrontCells(const FloatGrid& phi) {
    const std::uint32_t W = phi.nx, H = phi.ny;
    if (W < 3 || H < 3) return false;
    // Any row's find ends the search; which row finds first does not matter.
    std::atomic<bool> found{false};
    const std::ptrdiff_t last = std::ptrdiff_t(H) - 2;
    fmr::forEachRow(1, last + 1, W, [=, &phi, &found](std::int64_t y) {
        if (found.load(std::memory_order_relaxed)) return;
        for (std::uint32_t x = 1; x + 1 < W; ++x) {
            if (isFrontCell(phi, x, std::uint32_t(y))) {
                found.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    return found.load(std::memory_order_relaxed);
}

void firstOrderFrontSpeed(FloatGrid& D, const FloatGrid& kappa, const DsdLaw& law) {
    // Fill with D_CJ, then D := -c kappa + D, as two single-precision operations.
    const std::ptrdiff_t n = std::ptrdiff_t(D.size());
    float* d = D.data;
    const float* k = kappa.data;
    const float minusC = -law.c;
    // Width 1 makes each element its own unit of work. Example: Dcj = 1, c = 0.5 and kappa = 0.2
    // give D = 0.9.
    fmr::forEachRow(0, n, 1, [=](std::int64_t i) {
        const float dcj = law.Dcj;
        d[i] = minusC * k[i] + dcj;
    });
}

void thirdOrderFrontSpeed(FloatGrid& D, FloatGrid& Dr, const FloatGrid& phi,
                          const FloatGrid& kappaOld, const FloatGrid& kappaNew, const DsdLaw& law,
                          float dt) {
    const std::uint32_t W = D.nx, H = D.ny;
    if (W < 3 || H < 3) return;
    // The reciprocal is taken once, and the header requires dt > 0.
    const float invDt = 1.0f / dt;
    RateLimitedLog<TroubleKinds> trouble(kTroubleText);
    const std::ptrdiff_t last = std::ptrdiff_t(H) - 2;
    fmr::forEachRow(
        1, last + 1, W, [=, &D, &Dr, &phi, &kappaOld, &kappaNew, &trouble](std::int64_t yy) {
            const std::uint32_t y = std::uint32_t(yy);
            const std::size_t row = std::size_t(y) * W;
            for (std::uint32_t x = 1; x + 1 < W; ++x) {
                const std::size_t i = row + x;
                if (!isFrontCell(phi, x, y)) {
                    D.data[i] = kInf;
                    Dr.data[i] = kInf;
                    continue;
                }
                const float kappa = kappaNew.data[i];
                if (bad(kappa)) trouble.note(KappaNaN);
                const float d = D.data[i];
                const float dr = Dr.data[i];
                const float delta = d - law.Dcj;
                if (bad(delta)) trouble.note(DeltaNaN);
                const float alpha =
                    std::max(1e-6f, std::min(1e6f, std::exp(std::fabs(delta) * law.k)));
                if (bad(alpha)) trouble.note(AlphaNaN);
                const float alpha2 = alpha * alpha;
                if (bad(alpha2)) trouble.note(Alpha2NaN);
                // The 1e-10 keeps the log finite when kappa s / alpha is exactly -1.
                const float lcj = std::log(std::fabs(kappa * law.s / alpha + 1.0f) + 1e-10f);
                if (bad(lcj)) trouble.note(LcjNaN);
                const float dkappa = (kappa - kappaOld.data[i]) * invDt;
                if (bad(dkappa)) trouble.note(DkappaNaN);
                if (bad(dr)) trouble.note(DdetNaN);
                // The fixed parentheses fix the float summation order, so the result does not vary
                // between builds.
                const float ddet =
                    ((-law.a * alpha2 * delta - (alpha * law.b) * dr) - (lcj * alpha2) * law.c) -
                    dkappa * law.e;
                if (bad(ddet)) trouble.note(DDdetNaN);
                // D' is stepped first and D then uses the new D'. Example: d = 1, dr = 2, ddet =
                // 10 and dt = 0.1 give drNew = 3 and D = 1.3.
                const float drNew = ddet * dt + dr;
                if (bad(drNew)) trouble.note(DdetNewNaN);
                if (drNew > 100000.0f) trouble.note(DdetNewHuge);
                Dr.data[i] = drNew;
                D.data[i] = drNew * dt + d;
            }
        });
    // Runs after the loop so that each summary count covers every row.
    trouble.flush();
    // The loop covers interior cells only, so the ring is set here.
    setBorder(D, kInf);
    setBorder(Dr, kInf);
}

}  // namespace fmr
