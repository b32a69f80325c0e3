/*
 * Rebuilds phi as a signed distance in three passes over a reused NormalGrid. Seeds are placed at
 * cells beside a sign change. A serial eight-neighbour sweep pair then carries nearest-front
 * vectors across the grid. Finally each phi takes its record's length with phi's sign. Records
 * with d2 = 0 are never changed after seeding, so front cells keep exact zeros.
 */
#include "fronttrack/Reinitialisation.h"

#include <cmath>
#include <limits>
#include <new>

#include "fluid/BorderSections.h"
#include "runtime/Parallel.h"

namespace fmr {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// When offered, the infinite vector shifts to an infinite d2, which is never strictly smaller, so
// it never replaces a record.
constexpr NormalRecord kNone{kInf, kInf, kInf, 0.0f};

// A zero or NaN operand counts as no sign change.
inline bool signChange(float a, float b) { return a * b < 0.0f; }

// The record of a cell with a sign change to a 4-neighbour.
NormalRecord frontSeed(const float* p, std::size_t W) {
    const float phi = p[0];
    const float gx = 0.5f * (p[1] - p[-1]);
    const float gy = 0.5f * (p[W] - p[-std::ptrdiff_t(W)]);
    const float g2f = gx * gx + gy * gy;
    // The sum is formed in float and then widened, so a float overflow shows up as infinity here.
    const double g2 = double(g2f);
    NormalRecord r{0.0f, 0.0f, phi * phi, 0.0f};
    if (std::isinf(g2)) {
        r.dx = r.dy = kInf;
    } else if (g2 > 0.0) {
        // The vector from the cell to the front: against the gradient outside
        // (phi > 0), along it inside.
        const double s = 1.0 / std::sqrt(g2);
        // The vector has length |phi|, which matches d2 = phi^2. Example: phi = 0.4 and g = (0.5,
        // 0) give s = 2 and a vector of (-0.4, 0).
        r.dx = float(double(-phi * gx) * s);
        r.dy = float(double(-phi * gy) * s);
    } else {
        // No gradient direction: the linear zero crossing along the first axis
        // that changes sign.
        const float neighbours[4] = {p[1], p[-1], p[-std::ptrdiff_t(W)], p[W]};
        const float ax[4] = {1.0f, -1.0f, 0.0f, 0.0f};
        const float ay[4] = {0.0f, 0.0f, -1.0f, 1.0f};
        for (int k = 0; k < 4; ++k) {
            if (!signChange(phi, neighbours[k])) continue;
            // With opposite signs, theta lies in (0, 1). Example: phi = 0.25 with a right
            // neighbour of -0.75 gives theta = 0.25 and a vector of (0.25, 0).
            const float theta = phi / (phi - neighbours[k]);
            r.dx = ax[k] * theta;
            r.dy = ay[k] * theta;
            r.d2 = theta * theta;
            break;
        }
    }
    return r;
}

// Offers the neighbour's vector shifted by (ox, oy) to `r`.
inline void offer(NormalRecord& r, const NormalRecord& n, float ox, float oy) {
    // (ox, oy) is the neighbour's offset, so its vector plus the offset points from this cell to
    // the same front point. Example: a left neighbour at (-0.3, 0) gives (-1.3, 0) and d2 = 1.69.
    const float dx = n.dx + ox;
    const float dy = n.dy + oy;
    const float d2 = dx * dx + dy * dy;
    // The strict comparison keeps the earlier candidate on ties, so the order of the offers
    // decides.
    if (d2 < r.d2) {
        r.dx = dx;
        r.dy = dy;
        r.d2 = d2;
    }
}

}  // namespace

void NormalGrid::resize(std::uint32_t W, std::uint32_t H) {
    // The old buffer is released before allocating, and the size is zeroed so that a failed
    // allocation leaves an empty grid.
    if (records_ && W == width_ && H == height_) return;
    records_.reset();
    width_ = height_ = 0;
    records_.reset(new NormalRecord[std::size_t(W) * H + 1]);
    width_ = W;
    height_ = H;
}

void computeNormals(NormalGrid& normals, const FloatGrid& phi) {
    const std::uint32_t W = phi.nx, H = phi.ny;
    normals.resize(W, H);
    if (W == 0 || H == 0) return;
    NormalRecord* rec = normals.data();
    const float* p = phi.data;
    const std::ptrdiff_t last = std::ptrdiff_t(H) - 2;
    // Only interior rows and columns are seeded, because the neighbour reads need a cell on every
    // side.
    fmr::forEachRow(1, last + 1, W, [=](std::int64_t yy) {
        const std::size_t row = std::size_t(yy) * W;
        for (std::size_t x = 1; x + 1 < W; ++x) {
            const float* c = p + row + x;
            const float v = c[0];
            NormalRecord& r = rec[row + x];
            if (v == 0.0f || std::isnan(v)) {
                r = NormalRecord{0.0f, 0.0f, 0.0f, 0.0f};
            } else if (signChange(v, c[1]) || signChange(v, c[-1]) || signChange(v, c[W]) ||
                       signChange(v, c[-std::ptrdiff_t(W)])) {
                r = frontSeed(c, W);
            } else {
                r = kNone;
            }
        }
    });
    // The two lambdas touch disjoint cells, and the columns skip the corners, so their order does
    // not affect the ring.
    auto rows = [&] {
        for (std::size_t x = 0; x < W; ++x) {
            rec[x] = kNone;
            rec[std::size_t(H - 1) * W + x] = kNone;
        }
    };
    auto columns = [&] {
        for (std::size_t y = 1; y + 1 < H; ++y) {
            rec[y * W] = kNone;
            rec[y * W + W - 1] = kNone;
        }
    };
    forBorderSections(rows, columns);
}

// Each sweep reads records that were already improved earlier in the same sweep. In the forward
// sweep a vector travels right and down within one pass, and the right-to-left inner pass brings
// in the right neighbour. The backward sweep mirrors this.
void distanceTransform(NormalGrid& normals) {
    const std::uint32_t W = normals.nx(), H = normals.ny();
    if (W == 0 || H == 0) return;
    NormalRecord* rec = normals.data();
    for (std::uint32_t y = 0; y < H; ++y) {
        NormalRecord* row = rec + std::size_t(y) * W;
        const NormalRecord* up = y > 0 ? row - W : nullptr;
        for (std::uint32_t x = 0; x < W; ++x) {
            NormalRecord& r = row[x];
            if (r.d2 == 0.0f) continue;
            if (x > 0) offer(r, row[x - 1], -1.0f, 0.0f);
            if (up) {
                offer(r, up[x], 0.0f, -1.0f);
                if (x > 0) offer(r, up[x - 1], -1.0f, -1.0f);
                if (x + 1 < W) offer(r, up[x + 1], 1.0f, -1.0f);
            }
        }
        // Starts at W-2, because the last column has no right neighbour.
        for (std::uint32_t x = W - 1; x-- > 0;) {
            NormalRecord& r = row[x];
            if (r.d2 != 0.0f) offer(r, row[x + 1], 1.0f, 0.0f);
        }
    }
    for (std::uint32_t y = H; y-- > 0;) {
        NormalRecord* row = rec + std::size_t(y) * W;
        const NormalRecord* down = y + 1 < H ? row + W : nullptr;
        for (std::uint32_t x = W; x-- > 0;) {
            NormalRecord& r = row[x];
            if (r.d2 == 0.0f) continue;
            if (x + 1 < W) offer(r, row[x + 1], 1.0f, 0.0f);
            if (down) {
                offer(r, down[x], 0.0f, 1.0f);
                if (x + 1 < W) offer(r, down[x + 1], 1.0f, 1.0f);
                if (x > 0) offer(r, down[x - 1], -1.0f, 1.0f);
            }
        }
        for (std::uint32_t x = 1; x < W; ++x) {
            NormalRecord& r = row[x];
            if (r.d2 != 0.0f) offer(r, row[x - 1], -1.0f, 0.0f);
        }
    }
}

void reinitialise(FloatGrid& phi, const NormalGrid& normals) {
    const std::ptrdiff_t n = std::ptrdiff_t(phi.size());
    float* p = phi.data;
    const NormalRecord* rec = normals.data();
    fmr::forEachRow(0, n, 1, [=](std::int64_t i) {
        const float v = p[i];
        // The square root is taken in double and rounded once to float.
        const float d = float(std::sqrt(double(rec[i].d2)));
        // 0 and NaN become 0 (also in the ring, whose records hold no vector).
        p[i] = v > 0.0f ? d : (v < 0.0f ? -d : 0.0f);
    });
}

}  // namespace fmr
