// See QUICKAdvection.cpp: lets the interior loops turn upwind selects into blends;
// the arithmetic is unchanged.
#pragma GCC optimize("no-trapping-math")

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "fluid/FieldOperations.h"
#include "fluid/QUICKAdvection.h"
#include "fluid/QUICKKernels2D.h"
#include "fluid/RowBands.h"
#include "fluid/VorticityRows.h"
#include "runtime/GridMath.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"
#include "runtime/WallClock.h"

namespace fmr {

namespace {

using Index = std::ptrdiff_t;

// The velocity's variable-step second-order Adams-Bashforth coefficients,
//     u += a * rate + b * previousRate,
// worked out in double precision (previousDt > 0; the first step is forward Euler).
void velocityAdamsBashforthCoefficients(double dt, double previousDt, float* a, float* b) {
    const double r = dt / previousDt;
    *a = static_cast<float>(r * (previousDt + 0.5 * dt));
    *b = static_cast<float>(-0.5 * dt * r);
}

// Rows of u and v around row y. Far rows outside the grid are replaced by the
// adjacent row (the plain kernel's border rule).
struct MomentumRows {
    const float* um2;
    const float* um1;
    const float* u0;
    const float* up1;
    const float* up2;
    const float* vm2;
    const float* vm1;
    const float* v0;
    const float* vp1;
    const float* vp2;
};

struct MomentumTerms {
    float uCE, uCW, vNE, vSE, qE, qW, qN, qS;  // u face (x + 1/2, y)
    float vCN, vCS, uNE, uNW, rE, rW, rN, rS;  // v face (x, y + 1/2)
};

FMR_ALWAYS_INLINE MomentumTerms momentumTerms(const MomentumRows r, Index x, Index xm2, Index xp2) {
    MomentumTerms t;
    const float* u = r.u0;
    const float* v = r.v0;
    t.uCE = (u[x] + u[x + 1]) * 0.5f;
    t.uCW = (u[x - 1] + u[x]) * 0.5f;
    t.vNE = (v[x] + v[x + 1]) * 0.5f;
    t.vSE = (r.vm1[x] + r.vm1[x + 1]) * 0.5f;
    t.qE = quickFaceValue(t.uCE, u[x - 1], u[x], u[x + 1], u[xp2]);
    t.qW = quickFaceValue(t.uCW, u[xm2], u[x - 1], u[x], u[x + 1]);
    t.qN = quickFaceValue(t.vNE, r.um1[x], u[x], r.up1[x], r.up2[x]);
    t.qS = quickFaceValue(t.vSE, r.um2[x], r.um1[x], u[x], r.up1[x]);

    t.vCN = (v[x] + r.vp1[x]) * 0.5f;
    t.vCS = (r.vm1[x] + v[x]) * 0.5f;
    t.uNE = (u[x] + r.up1[x]) * 0.5f;
    t.uNW = (u[x - 1] + r.up1[x - 1]) * 0.5f;
    t.rE = quickFaceValue(t.uNE, v[x - 1], v[x], v[x + 1], v[xp2]);
    t.rW = quickFaceValue(t.uNW, v[xm2], v[x - 1], v[x], v[x + 1]);
    t.rN = quickFaceValue(t.vCN, r.vm1[x], v[x], r.vp1[x], r.vp2[x]);
    t.rS = quickFaceValue(t.vCS, r.vm2[x], r.vm1[x], v[x], r.vp1[x]);
    return t;
}

FMR_ALWAYS_INLINE void plainMomentumCell(const MomentumRows r, Index x, Index xm2, Index xp2,
                                         float h, float* rateU, float* rateV) {
    MomentumTerms t = momentumTerms(r, x, xm2, xp2);
    rateU[x] = -(((t.qE * t.qE - t.qW * t.qW) + t.vNE * t.qN) - t.vSE * t.qS) / h;
    rateV[x] = -(((t.uNE * t.rE - t.uNW * t.rW) + t.rN * t.rN) - t.rS * t.rS) / h;
}

void obstacleMomentumCell(const MomentumRows r, Index x, Index y, Index W, Index H,
                          const float* mask, float h, float* rateU, float* rateV) {
    const float* m = mask + y * W;
    auto solid = [&](Index dx, Index dy) { return m[x + dx + dy * W] != 0.0f; };
    if (solid(0, 0)) return;
    const Index xm2 = x < 2 ? x - 1 : x - 2;
    const Index xp2 = x >= W - 2 ? x + 1 : x + 2;
    MomentumTerms t = momentumTerms(r, x, xm2, xp2);
    const float* u = r.u0;
    const float* v = r.v0;

    if (!solid(1, 0)) {
        bool firstX = (t.uCE < 0.0f && (x > W - 3 || solid(2, 0))) ||
                      (t.uCW >= 0.0f && (x < 2 || solid(-1, 0)));
        float xTerm;
        if (firstX) {
            xTerm =
                u[x] >= 0.0f ? t.uCE * u[x] - t.uCW * u[x - 1] : t.uCE * u[x + 1] - t.uCW * u[x];
        } else {
            xTerm = t.qE * t.qE - t.qW * t.qW;
        }
        bool firstY = (t.vNE < 0.0f && (y > H - 3 || solid(0, 2))) ||
                      (t.vSE >= 0.0f && (y < 2 || solid(0, -1)));
        float yTerm;
        if (firstY) {
            yTerm = (t.vNE + t.vSE) * 0.5f >= 0.0f ? t.vNE * u[x] - t.vSE * r.um1[x]
                                                   : t.vNE * r.up1[x] - t.vSE * u[x];
        } else {
            yTerm = t.vNE * t.qN - t.vSE * t.qS;
        }
        rateU[x] = -(xTerm + yTerm) / h;
    }
    if (!solid(0, 1)) {
        bool firstX = (t.uNE < 0.0f && (x > W - 3 || solid(1, 0))) ||
                      (t.uNW >= 0.0f && (x < 2 || solid(-1, 0)));
        float xTerm;
        if (firstX) {
            xTerm = (t.uNE + t.uNW) * 0.5f >= 0.0f ? t.uNE * v[x] - t.uNW * v[x - 1]
                                                   : t.uNE * v[x + 1] - t.uNW * v[x];
        } else {
            xTerm = t.uNE * t.rE - t.uNW * t.rW;
        }
        bool firstY = (t.vCN < 0.0f && (y > H - 3 || solid(0, 2))) ||
                      (t.vCS >= 0.0f && (y < 2 || solid(0, -1)));
        float yTerm;
        if (firstY) {
            yTerm =
                v[x] >= 0.0f ? t.vCN * v[x] - t.vCS * r.vm1[x] : t.vCN * r.vp1[x] - t.vCS * v[x];
        } else {
            yTerm = t.rN * t.rN - t.rS * t.rS;
        }
        rateV[x] = -(xTerm + yTerm) / h;
    }
}

}  // namespace

namespace {

// Buoyancy on the vertical faces of one interior row y:
// rateV += 0.5 ((D[y+1] + D[y]) gravity + (T[y+1] + T[y]) buoyancy), the sums and
// products in single precision, the halving and the addition in double precision.
// (A single-precision halving would round subnormal forces, so it is not used.)
struct Buoyancy {
    const float* T;
    const float* D;
    float buoyancy;
    float gravity;
};

FMR_ALWAYS_INLINE void addBuoyancyRow(float* rv, const float* T, const float* D, Index W,
                                      float buoyancy, float gravity) {
#pragma omp simd
    for (Index x = 1; x <= W - 2; ++x) {
        float force = (D[x + W] + D[x]) * gravity + (T[x + W] + T[x]) * buoyancy;
        rv[x] = static_cast<float>(double(rv[x]) + 0.5 * double(force));
    }
}

// The rows of u and v around row y (far rows outside the grid replaced by the
// adjacent row).
FMR_ALWAYS_INLINE MomentumRows momentumRowsAt(const float* uData, const float* vData, Index y,
                                              Index W, Index H) {
    const Index ym2 = y < 2 ? y - 1 : y - 2;
    const Index yp2 = y >= H - 2 ? y + 1 : y + 2;
    MomentumRows r;
    r.um2 = uData + ym2 * W;
    r.um1 = uData + (y - 1) * W;
    r.u0 = uData + y * W;
    r.up1 = uData + (y + 1) * W;
    r.up2 = uData + yp2 * W;
    r.vm2 = vData + ym2 * W;
    r.vm1 = vData + (y - 1) * W;
    r.v0 = vData + y * W;
    r.vp1 = vData + (y + 1) * W;
    r.vp2 = vData + yp2 * W;
    return r;
}

// The momentum rates of interior row y without obstacles, and with buoyancy the force
// added to the row of rateV right after it is written.
FMR_ALWAYS_INLINE void plainMomentumRow(const float* uData, const float* vData, float* ru,
                                        float* rv, Index y, Index W, Index H, float h,
                                        const Buoyancy* buoyancy) {
    const MomentumRows r = momentumRowsAt(uData, vData, y, W, H);
    float* rowU = ru + y * W;
    float* rowV = rv + y * W;
    plainMomentumCell(r, 1, 0, W > 3 ? 3 : 2, h, rowU, rowV);
    const Index last = W - 2;
#pragma omp simd
    for (Index x = 2; x < last; ++x) plainMomentumCell(r, x, x - 2, x + 2, h, rowU, rowV);
    if (last > 1) plainMomentumCell(r, last, last - 2, last + 1, h, rowU, rowV);
    if (buoyancy)
        addBuoyancyRow(rowV, buoyancy->T + y * W, buoyancy->D + y * W, W, buoyancy->buoyancy,
                       buoyancy->gravity);
}

// The momentum rates, and with buoyancy also the buoyancy force added to each row of
// rateV right after it is written, while the row is still in the cache. The result
// is that of the two passes one after the other: the buoyancy reads back the stored
// rate (or, where an obstacle leaves a rate unwritten, the grid's old content).
void momentumRates(FloatGrid& rateU, FloatGrid& rateV, const FloatGrid& u, const FloatGrid& v,
                   const FloatGrid* obstacle, float h, const Buoyancy* buoyancy) {
    const Index W = u.nx;
    const Index H = u.ny;
    if (W < 3 || H < 3) return;
    const float* uData = u.data;
    const float* vData = v.data;
    float* ru = rateU.data;
    float* rv = rateV.data;
    const float* mask = obstacle ? obstacle->data : nullptr;

    forRows(1, H - 1, W, [=](std::size_t first, std::size_t last) {
        for (Index y = Index(first); y < Index(last); ++y) {
            if (!mask) {
                plainMomentumRow(uData, vData, ru, rv, y, W, H, h, buoyancy);
                continue;
            }
            const MomentumRows r = momentumRowsAt(uData, vData, y, W, H);
            float* rowU = ru + y * W;
            float* rowV = rv + y * W;
            for (Index x = 1; x <= W - 2; ++x)
                obstacleMomentumCell(r, x, y, W, H, mask, h, rowU, rowV);
            if (buoyancy)
                addBuoyancyRow(rowV, buoyancy->T + y * W, buoyancy->D + y * W, W,
                               buoyancy->buoyancy, buoyancy->gravity);
        }
    });
}

// out := (a rate + b previousRate) + out over row y, ghost columns included: the
// grid-wide update of axpbypz (runtime/GridMath.h), one row at a time.
FMR_ALWAYS_INLINE void adamsBashforthRow(float* out, const float* rate, const float* previous,
                                         Index y, Index W, float a, float b) {
    float* o = out + y * W;
    const float* x = rate + y * W;
    const float* p = previous + y * W;
#pragma omp simd
    for (Index i = 0; i < W; ++i) o[i] = (a * x[i] + b * p[i]) + o[i];
}

// The grids of the fused velocity pass.
struct VelocityPass {
    float* u;
    float* v;
    float* rateU;
    float* rateV;
    const float* previousU;
    const float* previousV;
    float* curl;  // null: no vorticity confinement (and no force grids)
    // The confinement force, into the grids of the previous rates once each row's
    // update has read them (they are the confinement's scratch after the exchange).
    float* forceX;
    float* forceY;
    Buoyancy forces;
    float h;
    float a, b;   // Adams-Bashforth coefficients
    float c;      // 0.5 / h, the curl's
    float halfS;  // half the confinement strength
};

// The curl of row y and the ghost cells it gives.
FMR_ALWAYS_INLINE void curlAndRing(const VelocityPass& p, Index y, Index W, Index H) {
    vorticityrows::curlRow(p.u, p.v, p.curl, W, y, p.c);
    vorticityrows::curlRingOfRow(p.curl, W, H, y);
}

// The momentum rates with buoyancy, the Adams-Bashforth update of u and v, and the
// vorticity confinement of the updated velocity (curl, force, faces), in one pass
// over row bands, each stage behind the one whose rows it reads: the rates of row y,
// the update of row y - 2 (the rates' stencil reads two rows of old velocity either
// side), the curl of row y - 3, the force of row y - 4 and the faces of row y - 5 (the
// force of the rows on either side). A stage's rows whose stencils reach into a
// neighbouring band wait for the pass over the band boundaries. No stage writes a row
// that another band's stages read in the same pass, and the curls read the velocity
// before any face has its force. Each cell's operations are those of the separate
// passes.
void fusedVelocityPass(const VelocityPass& p, Index W, Index H) {
    const RowBands bands(1, H - 1);
    forBands(bands, std::size_t(W), [=](Index b0, Index b1) {
        for (Index y = b0; y < b1; ++y) {
            plainMomentumRow(p.u, p.v, p.rateU, p.rateV, y, W, H, p.h, &p.forces);
            const Index r = y - 2;
            if (r < b0 + 2 || r > b1 - 3) continue;
            adamsBashforthRow(p.u, p.rateU, p.previousU, r, W, p.a, p.b);
            adamsBashforthRow(p.v, p.rateV, p.previousV, r, W, p.a, p.b);
            if (!p.curl || r - 1 < b0 + 3) continue;
            curlAndRing(p, r - 1, W, H);
            if (r - 2 < b0 + 4) continue;
            vorticityrows::forceRow(p.curl, p.forceX, p.forceY, W, r - 2, p.c);
            const Index g = r - 3;
            if (g >= b0 + 4 && g >= 2 && g <= H - 3)
                vorticityrows::addForceRow(p.u, p.v, p.forceX, p.forceY, W, g, p.halfS);
        }
    });
    // Around boundary b: the updates of rows b - 2 to b + 1 (the ghost rows at the first
    // and the last boundary), the curls of rows b - 3 to b + 2, which read them, the
    // forces of rows b - 4 to b + 3 and the faces of rows b - 5 to b + 3.
    forBandBoundaries(bands, std::size_t(16) * std::size_t(W), [=](Index b) {
        for (Index r = std::max<Index>(b - 2, 0); r < std::min<Index>(b + 2, H); ++r) {
            adamsBashforthRow(p.u, p.rateU, p.previousU, r, W, p.a, p.b);
            adamsBashforthRow(p.v, p.rateV, p.previousV, r, W, p.a, p.b);
        }
        if (!p.curl) return;
        for (Index r = std::max<Index>(b - 3, 1); r < std::min<Index>(b + 3, H - 1); ++r)
            curlAndRing(p, r, W, H);
        for (Index r = std::max<Index>(b - 4, 1); r < std::min<Index>(b + 4, H - 1); ++r)
            vorticityrows::forceRow(p.curl, p.forceX, p.forceY, W, r, p.c);
        for (Index g = std::max<Index>(b - 5, 2); g < std::min<Index>(b + 4, H - 2); ++g)
            vorticityrows::addForceRow(p.u, p.v, p.forceX, p.forceY, W, g, p.halfS);
    });
}

}  // namespace

void QUICKKernels2D::advectVelocity(FloatGrid& rateU, FloatGrid& rateV, const FloatGrid& u,
                                    const FloatGrid& v, const FloatGrid* obstacle, float h) {
    momentumRates(rateU, rateV, u, v, obstacle, h, nullptr);
}

void QUICKKernels2D::addPropertyForces(FloatGrid& rateV, const FloatGrid& temperature,
                                       const FloatGrid& density, float buoyancy, float gravity) {
    const Index W = rateV.nx;
    const Index H = rateV.ny;
    float* rv = rateV.data;
    const float* T = temperature.data;
    const float* D = density.data;
    forRows(1, H - 1, W, [=](std::size_t first, std::size_t last) {
        for (Index y = Index(first); y < Index(last); ++y)
            addBuoyancyRow(rv + y * W, T + y * W, D + y * W, W, buoyancy, gravity);
    });
}

double QUICKKernels2D::stepVelocity(double dt, ProgressReceiver* stepReceiver) {
    receiver_ = stepReceiver;
    struct ReceiverScope {
        ProgressReceiver*& slot;
        ~ReceiverScope() { slot = nullptr; }
    } scope{receiver_};
    return runStep({Step::Velocity, dt, false, parameters});
}

double QUICKKernels2D::stepLimit(const FloatGrid& u, const FloatGrid& v) const {
    const float h = static_cast<float>(parameters.cellSize);
    double limit = computeMaxTimeStep(u, v, h, 1.0f);
    return parameters.domainType <= 0.0 ? limit * 1.0 : limit * 0.5;
}

// The momentum rates, the sources and forces on them, and the Adams-Bashforth (or, on
// the first sub-step, forward Euler) update of u and v, pass after pass.
void QUICKKernels2D::advanceVelocity(double dt) {
    FloatGrid& u = *grids_[U];
    FloatGrid& v = *grids_[V];
    const float h = static_cast<float>(parameters.cellSize);
    const float buoyancy = static_cast<float>(parameters.buoyancy);
    const float gravity = static_cast<float>(parameters.gravity);
    // The buoyancy joins the momentum pass unless an added y source must come first.
    const bool separateBuoyancy = parameters.velocityAdditive && velocitySourceY_;
    if (separateBuoyancy) {
        advectVelocity(*grids_[RateU], *grids_[RateV], u, v, obstacleMask_, h);
    } else {
        const Buoyancy forces{grids_[Temperature]->data, grids_[Density]->data, buoyancy, gravity};
        momentumRates(*grids_[RateU], *grids_[RateV], u, v, obstacleMask_, h, &forces);
    }

    if (parameters.velocityAdditive) {
        if (velocitySourceX_) axpy(*grids_[RateU], 1.0f, *velocitySourceX_, *grids_[RateU]);
        if (velocitySourceY_) axpy(*grids_[RateV], 1.0f, *velocitySourceY_, *grids_[RateV]);
    } else if (velocityMask_ && velocitySourceX_ && velocitySourceY_) {
        maskedSetLogged(u, *velocitySourceX_, *velocityMask_, 0.5f);
        maskedSetLogged(v, *velocitySourceY_, *velocityMask_, 0.5f);
    }

    if (separateBuoyancy)
        addPropertyForces(*grids_[RateV], *grids_[Temperature], *grids_[Density], buoyancy,
                          gravity);

    if (previousDt_ > 0.0) {
        float a = 0.0f;
        float b = 0.0f;
        velocityAdamsBashforthCoefficients(dt, previousDt_, &a, &b);
        axpbypz(u, a, *grids_[RateU], b, *grids_[PrevRateU]);
        axpbypz(v, a, *grids_[RateV], b, *grids_[PrevRateV]);
    } else {
        axpy(u, static_cast<float>(dt), *grids_[RateU], u);
        axpy(v, static_cast<float>(dt), *grids_[RateV], v);
    }
}

// advanceVelocity's work, and with a confinement strength the vorticity confinement
// (the curl into the scratch grid, the force into the previous rates' grids, the
// ghost ring of the force excepted), in the fused pass; only without obstacles and
// velocity sources, after the first sub-step.
void QUICKKernels2D::advanceVelocityFused(double dt, const float* confinement) {
    const bool confine = confinement != nullptr;
    const float h = static_cast<float>(parameters.cellSize);
    VelocityPass p;
    p.u = grids_[U]->data;
    p.v = grids_[V]->data;
    p.rateU = grids_[RateU]->data;
    p.rateV = grids_[RateV]->data;
    p.previousU = grids_[PrevRateU]->data;
    p.previousV = grids_[PrevRateV]->data;
    p.curl = confine ? grids_[Scratch]->data : nullptr;
    p.forceX = confine ? grids_[PrevRateU]->data : nullptr;
    p.forceY = confine ? grids_[PrevRateV]->data : nullptr;
    p.halfS = confine ? 0.5f * *confinement : 0.0f;
    p.forces =
        Buoyancy{grids_[Temperature]->data, grids_[Density]->data,
                 static_cast<float>(parameters.buoyancy), static_cast<float>(parameters.gravity)};
    p.h = h;
    velocityAdamsBashforthCoefficients(dt, previousDt_, &p.a, &p.b);
    p.c = 0.5f / h;
    fusedVelocityPass(p, Index(grids_[U]->nx), Index(grids_[U]->ny));
}

void QUICKKernels2D::stepVelocityCPU(double dt) {
    FloatGrid& u = *grids_[U];
    FloatGrid& v = *grids_[V];
    const float h = static_cast<float>(parameters.cellSize);
    const bool confine = parameters.vorticity > 0.0;
    const float strength = static_cast<float>(dt * parameters.vorticity);

    double start = wallSeconds();
    // Without obstacles and velocity sources, after the first sub-step, the rates,
    // the update and the vorticity confinement go in one pass (fusedVelocityPass).
    const bool fused = !obstacleMask_ && !velocitySourceX_ && !velocitySourceY_ &&
                       previousDt_ > 0.0 && u.nx >= 3 && RowBands(1, Index(u.ny) - 1).banded();
    if (fused) {
        advanceVelocityFused(dt, confine ? &strength : nullptr);
    } else {
        advanceVelocity(dt);
    }
    exchange(RateU, PrevRateU);
    exchange(RateV, PrevRateV);
    advectionSeconds += wallSeconds() - start;

    if (confine) {
        double vortStart = wallSeconds();
        if (fused) {
            // The fused pass left the confinement force in the interior; no force in
            // the ghost ring.
            setBorder(*grids_[RateU], 0.0f);
            setBorder(*grids_[RateV], 0.0f);
        } else {
            vorticityConfinement(u, v, *grids_[Scratch], *grids_[RateU], *grids_[RateV], h,
                                 strength);
        }
        vorticitySeconds += wallSeconds() - vortStart;
    }

    // The solver's own multigrid serves the closed domain.
    Multigrid* mg = multigrid_.levelCount() > 0 ? &multigrid_ : nullptr;
    FluidKernels2D::project(mg, obstacleMask_, obstacleVelocityX_, obstacleVelocityY_, u, v,
                            *grids_[Divergence], *grids_[Residual], *grids_[RightHandSide],
                            *grids_[Pressure], nullptr, parameters, obstacleChanged_,
                            &solverIterations_, &solverSeconds, this);
}

}  // namespace fmr
