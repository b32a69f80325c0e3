/*
 * Grid operations of the fluid solver on FloatGrid fields. They cover ghost-ring borders (fill,
 * copy outward, outflow clamps) and obstacle handling (zeroing solid cells, face velocities at
 * solid boundaries). They also give the CFL time step from the largest squared face speed, plus
 * element-wise max and masked copies. Long loops go through forRows, whose callbacks get index
 * ranges and may run concurrently, so each callback writes only its own range and shared results
 * merge under a mutex. The outflow borders call extendIntoGhostRing first and zero the corners
 * last, and setSolidVelocities reads neighbours from a snapshot taken before any write.
 */
#include "fluid/FieldOperations.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "fluid/BorderSections.h"
#include "fluid/ReciprocalSqrt.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"
#include "runtime/SimdMax.h"

namespace fmr {

namespace {

// Any non-zero mask value is solid, so 0.5, -1 and NaN are solid, while 0.0 and -0.0 are fluid.
bool isSolid(float m) { return m != 0.0f; }

}  // namespace

// With W = 4 and H = 3, rows fills indices 0-3 and 8-11 and columns sets 4 and 7, so each ring
// cell is written once. With H = 1 both fills write row 0.
void setBorder(FloatGrid& grid, float value) {
    const std::uint32_t W = grid.nx;
    const std::uint32_t H = grid.ny;
    if (W == 0 || H == 0) return;
    float* d = grid.data;
    auto rows = [&] {
        std::fill(d, d + W, value);
        std::fill(d + std::size_t(H - 1) * W, d + std::size_t(H) * W, value);
    };
    auto columns = [&] {
        for (std::uint32_t y = 1; y + 1 < H; ++y) {
            d[std::size_t(y) * W] = value;
            d[std::size_t(y) * W + W - 1] = value;
        }
    };
    forBorderSections(rows, columns);
}

void extendIntoGhostRing(FloatGrid& grid) {
    const std::uint32_t W = grid.nx;
    const std::uint32_t H = grid.ny;
    // Each ghost cell needs an interior neighbour to copy, so grids narrower or shorter than 2 are
    // left unchanged.
    if (W < 2 || H < 2) return;
    float* d = grid.data;
    // Columns are copied before the rows, so the corners get the diagonal interior value: (0,0)
    // becomes (1,1) through row 1's ghost cell.
    for (std::uint32_t y = 0; y < H; ++y) {
        float* row = d + std::size_t(y) * W;
        row[0] = row[1];
        row[W - 1] = row[W - 2];
    }
    std::copy(d + W, d + 2 * std::size_t(W), d);
    std::copy(d + std::size_t(H - 2) * W, d + std::size_t(H - 1) * W, d + std::size_t(H - 1) * W);
}

namespace {

// Callers check that nx and ny are at least 2, so these are four distinct cells.
void zeroCorners(FloatGrid& g) {
    const std::uint32_t W = g.nx;
    const std::uint32_t H = g.ny;
    g(0, 0) = 0.0f;
    g(W - 1, 0) = 0.0f;
    g(0, H - 1) = 0.0f;
    g(W - 1, H - 1) = 0.0f;
}

}  // namespace

void applyOutflowBorderU(FloatGrid& u) {
    if (u.nx < 2 || u.ny < 2) return;
    // After the copy, the left ghost column keeps only values at or below 0 and the right one only
    // values at or above 0: a copied 0.3 on the left becomes 0, while -0.3 stays.
    extendIntoGhostRing(u);
    const std::uint32_t W = u.nx;
    for (std::uint32_t y = 0; y < u.ny; ++y) {
        float* row = u.row(y);
        row[0] = std::min(row[0], 0.0f);
        row[W - 1] = std::max(row[W - 1], 0.0f);
    }
    // The corners are zeroed after the clamps, so they end at 0 whatever was copied into them.
    zeroCorners(u);
}

void applyOutflowBorderV(FloatGrid& v) {
    if (v.nx < 2 || v.ny < 2) return;
    // Same order as the u border, applied to rows: row 0 keeps values at or below 0 and row ny-1
    // values at or above 0.
    extendIntoGhostRing(v);
    float* top = v.row(0);
    float* bottom = v.row(v.ny - 1);
    for (std::uint32_t x = 0; x < v.nx; ++x) {
        top[x] = std::min(top[x], 0.0f);
        bottom[x] = std::max(bottom[x], 0.0f);
    }
    zeroCorners(v);
}

void zeroInSolids(const FloatGrid& mask, FloatGrid& grid) {
    // Only the first n cells of the flat arrays are paired, by index, so grids of different shapes
    // are matched by position in memory, not by (x, y).
    const std::size_t n = std::min(mask.size(), grid.size());
    const float* m = mask.data;
    float* g = grid.data;
    forRows(0, n, 1, [=](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (isSolid(m[i])) g[i] = 0.0f;
        }
    });
}

void setSolidVelocities(FloatGrid& u, FloatGrid& v, const FloatGrid& mask, const FloatGrid* solidU,
                        const FloatGrid* solidV) {
    // Moving obstacles need both components; otherwise the obstacles stand still.
    const bool moving = solidU && solidV && !solidU->empty() && !solidV->empty();
    // The bounds take the smallest width and height of every grid in use, so no neighbour read
    // leaves any of them. Fewer than 3 leaves no interior cell, and the call returns.
    std::uint32_t W = std::min({u.nx, v.nx, mask.nx});
    std::uint32_t H = std::min({u.ny, v.ny, mask.ny});
    if (moving) {
        W = std::min({W, solidU->nx, solidV->nx});
        H = std::min({H, solidU->ny, solidV->ny});
    }
    if (W < 3 || H < 3) return;

    // Faces between two solid cells copy a neighbouring face: read those from a
    // snapshot so the result does not depend on the order rows are visited in.
    // The snapshot lives on the calling thread and is reused from call to call.
    thread_local std::vector<float> oldU;
    thread_local std::vector<float> oldV;
    // assign keeps the vector's capacity, so a call on a grid no larger than an earlier one on the
    // same thread allocates nothing.
    oldU.assign(u.data, u.data + u.size());
    oldV.assign(v.data, v.data + v.size());
    const std::size_t uW = u.nx;
    const std::size_t vW = v.nx;
    // The row callbacks read the snapshot through these pointers into the calling thread's
    // buffers, which stay untouched while forRows runs.
    const float* ou = oldU.data();
    const float* ov = oldV.data();

    // Without moving obstacles, every solid velocity is 0.
    auto Su = [&](std::uint32_t x, std::uint32_t y) -> float {
        return moving ? (*solidU)(x, y) : 0.0f;
    };
    auto Sv = [&](std::uint32_t x, std::uint32_t y) -> float {
        return moving ? (*solidV)(x, y) : 0.0f;
    };

    forRows(1, H - 1, W, [=, &mask, &u, &v](std::size_t first, std::size_t end) {
        for (std::size_t yy = first; yy < end; ++yy) {
            const std::uint32_t y = static_cast<std::uint32_t>(yy);
            for (std::uint32_t x = 1; x + 1 < W; ++x) {
                const bool sC = isSolid(mask(x, y));
                const bool sR = isSolid(mask(x + 1, y));
                const bool sU = isSolid(mask(x, y + 1));
                // A fluid cell changes only the faces it shares with a solid neighbour at x + 1 or
                // y + 1, giving each face that neighbour's solid velocity.
                if (!sC) {
                    if (sR) u(x, y) = Su(x + 1, y);
                    if (sU) v(x, y) = Sv(x, y + 1);
                    continue;
                }
                const bool sL = isSolid(mask(x - 1, y));
                const bool sD = isSolid(mask(x, y - 1));
                float nu;
                // u of a solid cell takes its own solid velocity when the cell at x + 1 is fluid.
                // Between two solids it copies the pre-call u of the row below, then of the row
                // above, whichever cell is fluid first. Example: solid at x and x + 1 with fluid
                // at (x, y - 1) gives u(x, y) = old u(x, y - 1).
                if (!sR)
                    nu = Su(x, y);
                else if (!sD)
                    nu = ou[(y - 1) * uW + x];
                else if (!sU)
                    nu = ou[(y + 1) * uW + x];
                else
                    nu = Su(x, y);
                u(x, y) = nu;
                float nv;
                // v uses the same order with the cell at y + 1 first, then copies the pre-call v
                // of the left and then the right neighbour in the same row.
                if (!sU)
                    nv = Sv(x, y);
                else if (!sL)
                    nv = ov[y * vW + x - 1];
                else if (!sR)
                    nv = ov[y * vW + x + 1];
                else
                    nv = Sv(x, y);
                v(x, y) = nv;
            }
        }
    });
}

// Each sample is one face component squared plus the square of the other component averaged over
// its four neighbouring faces. u samples sit at v's column x - 1, and v samples at u's column x -
// 1.
double computeMaxTimeStep(const FloatGrid& u, const FloatGrid& v, float h, float cfl) {
    const std::uint32_t Wu = u.nx;
    const std::uint32_t Wv = v.nx;
    // Rows 1..Hu-2 read v rows up to y + 1 and u rows from y - 1; columns 2..Wv-1
    // read u columns up to x.
    const std::uint32_t lastRow = std::min(u.ny, v.ny) >= 3 ? std::min(u.ny, v.ny) - 2 : 0;
    // With both grids 5 by 5, lastRow is 3 and lastCol is 4, so rows 1-3 and columns 2-4 are
    // scanned. Grids under 3 rows or 3 columns skip the scan, and m stays 0.
    const std::uint32_t lastCol = std::min(Wu, Wv) >= 1 ? std::min(Wu, Wv) - 1 : 0;
    float m = 0.0f;
    if (lastRow >= 1 && lastCol >= 2) {
        std::mutex merge;
        forRows(
            1, std::size_t(lastRow) + 1, Wu,
            [=, &u, &v, &m, &merge](std::size_t first, std::size_t end) {
                // Each callback keeps its own maximum and takes the lock only once, at its end.
                float local = 0.0f;
                for (std::size_t y = first; y < end; ++y) {
                    const float* u0 = u.data + (y - 1) * Wu;
                    const float* u1 = u.data + y * Wu;
                    const float* v1 = v.data + y * Wv;
                    const float* v2 = v.data + (y + 1) * Wv;
                    // The squared speeds are sums of squares (+0 or more, or NaN), so
                    // without a NaN in the row the comparisons below give the row's
                    // maximum in any order: four lanes take it, and only a row holding a
                    // NaN replays the comparisons one by one.
                    const __m128 quarter = _mm_set1_ps(0.25f);
                    __m128 rowMax = _mm_setzero_ps();
                    NaNLanes unordered;
                    std::uint32_t x = 2;
                    // Four columns per pass while x + 3 stays within lastCol. For widths of 10,
                    // passes at x = 2 and 6 cover columns 2-9 and the tail has nothing left; for
                    // 5, no pass runs and the tail covers 2-4.
                    for (; x + 3 <= lastCol; x += 4) {
                        const __m128 uw0 = _mm_loadu_ps(u0 + x - 1), ue0 = _mm_loadu_ps(u0 + x);
                        const __m128 uw1 = _mm_loadu_ps(u1 + x - 1), ue1 = _mm_loadu_ps(u1 + x);
                        const __m128 vw1 = _mm_loadu_ps(v1 + x - 2), ve1 = _mm_loadu_ps(v1 + x - 1);
                        const __m128 vw2 = _mm_loadu_ps(v2 + x - 2), ve2 = _mm_loadu_ps(v2 + x - 1);
                        const __m128 au = _mm_mul_ps(
                            quarter, _mm_add_ps(_mm_add_ps(_mm_add_ps(uw0, ue0), uw1), ue1));
                        const __m128 sv = _mm_add_ps(_mm_mul_ps(ve1, ve1), _mm_mul_ps(au, au));
                        const __m128 av = _mm_mul_ps(
                            quarter, _mm_add_ps(_mm_add_ps(_mm_add_ps(ve1, vw1), ve2), vw2));
                        const __m128 su = _mm_add_ps(_mm_mul_ps(uw1, uw1), _mm_mul_ps(av, av));
                        unordered.seeEither(sv, su);
                        rowMax = _mm_max_ps(rowMax, _mm_max_ps(sv, su));
                    }
                    float tailMax = 0.0f;
                    // When unordered.any() is true, the tail is skipped and the whole row is
                    // recomputed in the scalar loop below.
                    bool nan = unordered.any();
                    for (std::uint32_t t = x; t <= lastCol && !nan; ++t) {
                        const float au = 0.25f * (u0[t - 1] + u0[t] + u1[t - 1] + u1[t]);
                        const float sv = v1[t - 1] * v1[t - 1] + au * au;
                        const float av = 0.25f * (v1[t - 1] + v1[t - 2] + v2[t - 1] + v2[t - 2]);
                        const float su = u1[t - 1] * u1[t - 1] + av * av;
                        // A NaN found in the tail ends the tail and sends the row to the
                        // recomputation as well.
                        nan = std::isnan(sv) || std::isnan(su);
                        tailMax = std::max(tailMax, std::max(sv, su));
                    }
                    if (!nan) {
                        const float rowM = std::max(maxOfLanes(rowMax), tailMax);
                        // A NaN carried in from an earlier row gives way to the first value.
                        local = std::isnan(local) ? rowM : std::max(local, rowM);
                        continue;
                    }
                    // The recomputation starts again from column 2, so it includes the lanes
                    // already taken into rowMax, which is then not used for this row.
                    for (std::uint32_t t = 2; t <= lastCol; ++t) {
                        const float au = 0.25f * (u0[t - 1] + u0[t] + u1[t - 1] + u1[t]);
                        const float sv = v1[t - 1] * v1[t - 1] + au * au;
                        const float av = 0.25f * (v1[t - 1] + v1[t - 2] + v2[t - 1] + v2[t - 2]);
                        const float su = u1[t - 1] * u1[t - 1] + av * av;
                        // max via comparisons that keep a NaN speed visible
                        if (!(sv <= local)) local = sv;
                        if (!(su <= local)) local = su;
                    }
                }
                std::lock_guard<std::mutex> lock(merge);
                // The negated comparison takes local when it is larger than m or when it is NaN.
                if (!(local <= m)) m = local;
            });
    }
    // The step is cfl * h * r, so r = 0.5 (from m = 4), cfl = 0.5 and h = 1 give 0.25.
    const float r = reciprocalSqrt(m);
    return double(cfl) * double(h) * double(r);
}

void setMaxOf(FloatGrid& dest, const FloatGrid& src, std::size_t n) {
    // std::max keeps a NaN already in dest, while a NaN in src leaves dest unchanged.
    n = std::min({n, dest.size(), src.size()});
    float* d = dest.data;
    const float* s = src.data;
    forRows(0, n, 1, [=](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) d[i] = std::max(d[i], s[i]);
    });
}

void setMasked(FloatGrid& dest, const FloatGrid& src, const FloatGrid& mask, float threshold,
               std::size_t n) {
    // n is clipped to all three sizes, and each range handed out by forRows goes to setMaskedSpan
    // with the same threshold.
    n = std::min({n, dest.size(), src.size(), mask.size()});
    float* d = dest.data;
    const float* s = src.data;
    const float* m = mask.data;
    forRows(0, n, 1, [=](std::size_t begin, std::size_t end) {
        setMaskedSpan(d, s, m, threshold, begin, end);
    });
}

void logMaskedSet(const FloatGrid& dest, const FloatGrid& src, const FloatGrid& mask) {
    const std::size_t n = std::min({dest.size(), src.size(), mask.size()});
    // Logged at error level on every call, with the count that setMasked will clip n to.
    logLine(logError, "size()=", dest.size(), ", f.size()=", src.size(),
            ", mask.size()=", mask.size(), ", count=", n);
}

void maskedSetLogged(FloatGrid& dest, const FloatGrid& src, const FloatGrid& mask,
                     float threshold) {
    // The sizes are logged before the copy on every call, not only when they differ; the count
    // passed is the same minimum setMasked clips to.
    logMaskedSet(dest, src, mask);
    setMasked(dest, src, mask, threshold, std::min({dest.size(), src.size(), mask.size()}));
}

}  // namespace fmr
