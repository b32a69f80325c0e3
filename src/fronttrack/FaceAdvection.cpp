#include "fronttrack/FaceAdvection.h"

#include <cstddef>

#include "fronttrack/GridSampling.h"
#include "runtime/Parallel.h"

namespace fmr {

namespace {

using sampling::bilinear;
using sampling::clampCoordinate;
using sampling::limitedCubic;

// Offsets from a face's own index units to the other face kind's: a u face at
// (x, y) lies at v-face coordinates (x - 0.5, y + 0.5); a v face at (x, y) at u-face
// coordinates (x + 0.5, y - 0.5).
struct Tracer {
    const FloatGrid& U;
    const FloatGrid& V;
    float c;
    bool threeStages;
    bool onU;  // tracing from u faces (else v faces)

    float own(float x, float y) const { return onU ? bilinear(U, x, y) : bilinear(V, x, y); }
    float other(float x, float y) const {
        return onU ? bilinear(V, x - 0.5f, y + 0.5f) : bilinear(U, x + 0.5f, y - 0.5f);
    }
    // (along x, along y) velocity at a face position.
    void velocityAt(float x, float y, float& vx, float& vy) const {
        if (onU) {
            vx = own(x, y);
            vy = other(x, y);
        } else {
            vx = other(x, y);
            vy = own(x, y);
        }
    }

    // Departure point of face (i, j) given the face's own value `self` and the
    // four-face average `cross` of the other component (unscaled sum).
    void depart(std::uint32_t i, std::uint32_t j, float self, float crossSum, float& X,
                float& Y) const {
        const float fi = float(i), fj = float(j);
        const float ax = onU ? self : 0.25f * crossSum;
        const float ay = onU ? 0.25f * crossSum : self;
        if (!threeStages) {
            // Half step with the face's own and averaged velocity.
            const float half = 0.5f * c;
            const float eighth = 0.125f * c;
            const float x1 = onU ? fi - self * half : fi - crossSum * eighth;
            const float y1 = onU ? fj - crossSum * eighth : fj - self * half;
            float vx, vy;
            velocityAt(x1, y1, vx, vy);
            X = fi - vx * c;
            Y = fj - vy * c;
        } else {
            const float k2x0 = fi - 0.5f * c * ax, k2y0 = fj - 0.5f * c * ay;
            float bx, by;
            velocityAt(k2x0, k2y0, bx, by);
            const float k3x0 = fi - 0.75f * c * bx, k3y0 = fj - 0.75f * c * by;
            float cx, cy;
            velocityAt(k3x0, k3y0, cx, cy);
            X = fi - (0.22222222f * c * ax + 0.33333334f * c * bx + 0.44444445f * c * cx);
            Y = fj - (0.22222222f * c * ay + 0.33333334f * c * by + 0.44444445f * c * cy);
        }
    }
};

}  // namespace

FaceAdvectionCoefficients::FaceAdvectionCoefficients(FaceVelocity velocity_, float dt, float h,
                                                     bool threeStages_)
    : velocity(velocity_), c(dt / h), threeStages(threeStages_) {}

namespace {

// One face kind: u faces (OnU) or v faces. The other component's four faces around
// face (i, j) lie in rows j and j + dj, columns i and i + di.
template <bool OnU>
void advectFaces(const FaceAdvectionCoefficients& k, FloatGrid& out, const FloatGrid& in) {
    const FloatGrid& U = *k.velocity.u;
    const FloatGrid& V = *k.velocity.v;
    const FloatGrid& own = OnU ? U : V;
    const FloatGrid& other = OnU ? V : U;
    constexpr std::ptrdiff_t di = OnU ? -1 : 1;
    constexpr std::ptrdiff_t dj = -di;
    const std::uint32_t W = out.nx, H = out.ny;
    if (W < 3 || H < 3) return;
    const Tracer t{U, V, k.c, k.threeStages, OnU};
    const std::ptrdiff_t last = std::ptrdiff_t(H) - 2;
    const std::size_t ow = own.nx, cw = other.nx;
    fmr::forEachRow(1, last + 1, W, [=, &own, &other, &out, &in](std::int64_t jj) {
        const std::uint32_t j = std::uint32_t(jj);
        float* o = out.data + std::size_t(j) * W;
        const float* self = own.data + j * ow;
        const float* across = other.data + j * cw;
        const float* beside = other.data + std::size_t(std::ptrdiff_t(j) + dj) * cw;
        for (std::uint32_t i = 1; i + 1 < W; ++i) {
            const float cross = across[i] + across[i + di] + beside[i] + beside[i + di];
            float X, Y;
            t.depart(i, j, self[i], cross, X, Y);
            o[i] = limitedCubic(in, clampCoordinate(X, own.nx), clampCoordinate(Y, own.ny));
        }
    });
}

}  // namespace

void advectFacesU(const FaceAdvectionCoefficients& k, FloatGrid& out, const FloatGrid& in) {
    advectFaces<true>(k, out, in);
}

void advectFacesV(const FaceAdvectionCoefficients& k, FloatGrid& out, const FloatGrid& in) {
    advectFaces<false>(k, out, in);
}

}  // namespace fmr
