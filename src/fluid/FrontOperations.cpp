#include "fluid/FrontOperations.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "fluid/BorderSections.h"
#include "fluid/FieldOperations.h"
#include "runtime/GridMath.h"
#include "runtime/Parallel.h"

namespace fmr {

namespace {

// |grad phi| of a face, kept away from 0.
inline float faceNorm(float a, float b) {
    float n = std::sqrt(a * a + b * b + 1e-30f);
    if (n < 1e-30f) n = 1.0f;
    return n;
}

// Jump across the u face between cells (x-1, y) and (x, y); phi and q have row
// length S.
inline float uFaceJump(const float* phi, const float* q, std::size_t S, std::size_t x,
                       std::size_t y, float c, float* phiSum) {
    const float* p0 = phi + y * S;
    const float* pUp = p0 + S;
    const float* pDown = p0 - S;
    const float dx = p0[x] - p0[x - 1];
    const float dy = 0.25f * (pUp[x - 1] + pUp[x] - pDown[x] - pDown[x - 1]);
    *phiSum = p0[x - 1] + p0[x];
    return dx * c * (q[y * S + x - 1] + q[y * S + x]) / faceNorm(dx, dy);
}

// Jump across the v face between cells (x, y-1) and (x, y).
inline float vFaceJump(const float* phi, const float* q, std::size_t S, std::size_t x,
                       std::size_t y, float c, float* phiSum) {
    const float* p0 = phi + y * S;
    const float* pm = p0 - S;
    const float dy = p0[x] - pm[x];
    const float dx = 0.25f * (pm[x + 1] + p0[x + 1] - p0[x - 1] - pm[x - 1]);
    *phiSum = pm[x] + p0[x];
    return dy * c * (q[(y - 1) * S + x] + q[y * S + x]) / faceNorm(dx, dy);
}

}  // namespace

void setBorderSections(FloatGrid& grid, float c) {
    const std::size_t W = grid.nx;
    const std::size_t H = grid.ny;
    if (W < 2 || H < 2) return;
    float* d = grid.data;
    auto rows = [&] {
        for (std::size_t x = 0; x < W; ++x) {
            d[x] = std::max(d[W + x] + c, c);
            d[(H - 1) * W + x] = std::max(d[(H - 2) * W + x] + c, c);
        }
    };
    auto columns = [&] {
        for (std::size_t y = 1; y + 1 < H; ++y) {
            d[y * W] = std::max(d[y * W + 1] + c, c);
            d[y * W + W - 1] = std::max(d[y * W + W - 2] + c, c);
        }
    };
    forBorderSections(rows, columns);
}

namespace {

// Loop limits shared by the two front operations: cells per row S (from the v-face
// grids), u-face rows 1..uRows, v-face rows 1..vRows, clamped to what every grid
// holds.
struct FrontLimits {
    std::size_t S = 0;
    std::size_t lastURow = 0;
    std::size_t lastUFace = 0;
    std::size_t lastVRow = 0;
    std::size_t lastVCell = 0;
};

FrontLimits frontLimits(std::size_t S, std::size_t uWidth, std::size_t uHeight, std::size_t vWidth,
                        std::size_t vHeight, const FloatGrid& phi, const FloatGrid& q) {
    FrontLimits l;
    if (S < 3 || phi.nx != S || q.nx != S) return l;
    l.S = S;
    const std::size_t cellRows = std::min<std::size_t>(phi.ny, q.ny);
    // u faces: rows 1..H-2 reading cell rows y-1..y+1; faces 1..S-1.
    std::size_t H = std::min(uHeight, cellRows);
    l.lastURow = H >= 3 ? H - 2 : 0;
    l.lastUFace = std::min(S - 1, uWidth >= 1 ? uWidth - 1 : 0);
    // v faces: rows 1..H-1 (H the u-face height) reading cell rows y-1 and y;
    // cells 1..S-2.
    std::size_t vH = std::min({uHeight, vHeight, cellRows});
    l.lastVRow = vH >= 2 ? vH - 1 : 0;
    l.lastVCell = std::min(S - 2, vWidth >= 2 ? vWidth - 2 : 0);
    return l;
}

// Visits every u face and then every v face within the limits with the velocity jump
// across the front there: uFace(x, y, jump, phiSum), vFace(x, y, jump, phiSum). The
// two face kinds write separate grids, so the u and v rows are one loop.
template <typename UFace, typename VFace>
void forEachFrontFace(const FrontLimits& l, const FloatGrid& phi, const FloatGrid& q, float c,
                      UFace uFace, VFace vFace) {
    const std::size_t S = l.S;
    const std::size_t uRows = l.lastURow;
    const std::size_t vRows = l.lastVRow;
    // Items 0..uRows-1 are the u rows 1..uRows, the rest the v rows 1..vRows.
    forRows(0, uRows + vRows, S, [=, &phi, &q](std::size_t first, std::size_t end) {
        for (std::size_t item = first; item < end; ++item) {
            if (item < uRows) {
                const std::size_t y = item + 1;
                for (std::size_t x = 1; x <= l.lastUFace; ++x) {
                    float phiSum;
                    const float jump = uFaceJump(phi.data, q.data, S, x, y, c, &phiSum);
                    uFace(x, y, jump, phiSum);
                }
            } else {
                const std::size_t y = item - uRows + 1;
                for (std::size_t x = 1; x <= l.lastVCell; ++x) {
                    float phiSum;
                    const float jump = vFaceJump(phi.data, q.data, S, x, y, c, &phiSum);
                    vFace(x, y, jump, phiSum);
                }
            }
        }
    });
}

}  // namespace

void splitFaceVelocitiesAtFront(FloatGrid& au, FloatGrid& av, FloatGrid& bu, FloatGrid& bv,
                                const FloatGrid& gu, const FloatGrid& gv, const FloatGrid& phi,
                                const FloatGrid& q, float f) {
    const float c = 0.5f * f;
    const std::size_t uW = std::min({au.nx, bu.nx, gu.nx});
    const std::size_t uH = std::min({au.ny, bu.ny, gu.ny});
    const std::size_t vW = std::min({av.nx, bv.nx, gv.nx});
    const std::size_t vH = std::min({av.ny, bv.ny, gv.ny});
    const FrontLimits l = frontLimits(gv.nx, uW, uH, vW, vH, phi, q);
    if (l.S == 0) return;
    // Where the level set is positive at the face, a keeps the face velocity and b
    // takes off the jump; elsewhere a adds the jump and b keeps the velocity.
    auto split = [](float g, float jump, float phiSum, float& a, float& b) {
        if (phiSum > 0.0f) {
            a = g;
            b = g - jump;
        } else {
            a = g + jump;
            b = g;
        }
    };
    forEachFrontFace(
        l, phi, q, c,
        [&](std::size_t x, std::size_t y, float jump, float phiSum) {
            split(gu.data[y * gu.nx + x], jump, phiSum, au.data[y * au.nx + x],
                  bu.data[y * bu.nx + x]);
        },
        [&](std::size_t x, std::size_t y, float jump, float phiSum) {
            split(gv.data[y * gv.nx + x], jump, phiSum, av.data[y * av.nx + x],
                  bv.data[y * bv.nx + x]);
        });
}

void applyFrontJump(const FloatGrid& uIn, const FloatGrid& vIn, FloatGrid& uOut, FloatGrid& vOut,
                    const FloatGrid& phi, const FloatGrid& q, float f) {
    const float c = 0.5f * f;
    const std::size_t uW = std::min(uIn.nx, uOut.nx);
    const std::size_t uH = std::min(uIn.ny, uOut.ny);
    const std::size_t vW = std::min(vIn.nx, vOut.nx);
    const std::size_t vH = std::min(vIn.ny, vOut.ny);
    const FrontLimits l = frontLimits(vOut.nx, uW, uH, vW, vH, phi, q);
    if (l.S != 0) {
        // The negative side is the positive side minus the jump, for both components
        // (as the face split does).
        forEachFrontFace(
            l, phi, q, c,
            [&](std::size_t x, std::size_t y, float jump, float) {
                uOut.data[y * uOut.nx + x] = uIn.data[y * uIn.nx + x] - jump;
            },
            [&](std::size_t x, std::size_t y, float jump, float) {
                vOut.data[y * vOut.nx + x] = vIn.data[y * vIn.nx + x] - jump;
            });
    }
    applyOutflowBorderU(uOut);
    applyOutflowBorderV(vOut);
}

void computeCurvature(FloatGrid& out, const FloatGrid& phi, FloatGrid& scratch) {
    static const FloatGrid kernel = [] {
        FloatGrid k(2, 1, 1);
        k[0] = 0.5f;
        k[1] = 0.25f;
        return k;
    }();
    // A grid of the right shape is written where it stands: it may be a view into
    // storage its owner shares (resizing would give it storage of its own).
    if (!out.sameShape(phi) || !out.data) out.resize(phi.nx, phi.ny, 1);
    const std::size_t W = phi.nx;
    const std::size_t H = phi.ny;
    if (W == 0 || H == 0) return;
    forRows(1, H >= 2 ? H - 1 : 1, W, [=, &phi, &out](std::size_t first, std::size_t end) {
        for (std::size_t y = first; y < end; ++y) {
            const float* p = phi.data + y * W;
            float* o = out.data + y * W;
            for (std::size_t x = 1; x + 1 < W; ++x) {
                o[x] = 4.0f * p[x] - p[x - 1] - p[x + 1] - p[x - W] - p[x + W];
            }
        }
    });
    setBorder(out, 0.0f);
    if (scratch.size() < out.size() || &scratch == &out) scratch.resize(W, H, 1);
    convolveSeparableInPlace(kernel, out, scratch);
    float* o = out.data;
    forRows(0, out.size(), 1, [=](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) o[i] = std::clamp(o[i], -1.0f, 1.0f);
    });
}

}  // namespace fmr
