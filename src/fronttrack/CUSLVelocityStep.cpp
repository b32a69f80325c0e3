// The velocity step of the front-tracking solver and its two projection operations.

#include <cmath>
#include <cstddef>

#include "fluid/FieldOperations.h"
#include "fluid/FrontOperations.h"
#include "fronttrack/CUSLKernels2D.h"
#include "fronttrack/FaceAdvection.h"
#include "fronttrack/GridPasses.h"
#include "runtime/Exception.h"
#include "runtime/GridMath.h"
#include "runtime/Parallel.h"
#include "runtime/WallClock.h"

namespace fmr {

namespace {

// Splits the level set at zero: positive is outside with sign +1, zero and below inside with sign
// -1.
inline bool outside(float phi) { return !(phi <= 0.0f); }  // NaN counts as outside
inline float sideSign(float phi) { return outside(phi) ? 1.0f : -1.0f; }

// Where the front lies between a cell c and its neighbour n, as the fraction of the
// way from n to c. Only called for cells on different sides; a NaN level set (no
// position) puts the front half way.
inline float frontFraction(float phiN, float phiC) {
    // For phiN = 0.3 and phiC = -0.1, theta = 0.3 / 0.4 = 0.75: the front sits three quarters of
    // the way from n to c.
    const float theta = phiN / (phiN - phiC);
    return std::isfinite(theta) ? theta : 0.5f;
}

// Outside weight r = 1 + x, formed as 1 / (1 / (1 + x)) in single precision.
inline float outsideWeight(double x) {
    const float s = 1.0f + float(x);
    return 1.0f / (1.0f / s);
}

}  // namespace

void CUSLKernels2D::addForces(FloatGrid& phase1V, FloatGrid& phase2V, float buoyancy,
                              float ambientTemperature, const FloatGrid& temperature, float gravity,
                              const FloatGrid& density, float dt) {
    // Each interior v face in row j gets dt times buoyancy times the mean temperature excess of
    // cell rows j-1 and j, minus gravity times their mean density, added to both phases alike: T
    // 1, ambient 0, buoyancy 1, densities 0.5, gravity 1 and dt 0.1 give 0.05.
    const std::uint32_t W = temperature.nx, H = temperature.ny;
    // The outer columns of v faces get no force.
    if (W < 3 || H < 2) return;
    const float halfDt = 0.5f * dt;
    const std::ptrdiff_t last = std::ptrdiff_t(H) - 1;  // v faces 1..ny+1
    fmr::forEachRow(
        1, last + 1, W, [=, &phase1V, &phase2V, &temperature, &density](std::int64_t jj) {
            const std::size_t j = std::size_t(jj);
            const float* t0 = temperature.data + (j - 1) * W;
            const float* t1 = t0 + W;
            const float* s0 = density.data + (j - 1) * W;
            const float* s1 = s0 + W;
            float* p1 = phase1V.data + j * phase1V.nx;
            float* p2 = phase2V.data + j * phase2V.nx;
            for (std::size_t i = 1; i + 1 < W; ++i) {
                const float f = ((t1[i] + t0[i] - 2.0f * ambientTemperature) * buoyancy -
                                 (s1[i] + s0[i]) * gravity) *
                                halfDt;
                p1[i] += f;
                p2[i] += f;
            }
        });
}

// ---- Velocity step -------------------------------------------------------------------

void CUSLKernels2D::advectVelocities(float dt) {
    const float h = float(parameters.cellSize);
    // With a front, the stage count is two whatever the CFL number. frontInitialised_ makes the
    // split of u_ and v_ into phases, with frontCoefficients[3] for the jump, happen once, and
    // sets previousLevelSet_ to match.
    if (frontSource_) {
        velocityStages_ = 2;
        if (!frontInitialised_) {
            copy(phase1U_, u_);
            copy(phase1V_, v_);
            applyFrontJump(phase1U_, phase1V_, phase2U_, phase2V_, levelSetGrid_, frontSpeedGrid_,
                           float(parameters.frontCoefficients[3]));
            frontInitialised_ = true;
            copy(previousLevelSet_, levelSetGrid_);
        }
        // Each phase is carried by its own velocity, through u and v as output.
        const FaceAdvectionCoefficients k1({&phase1U_, &phase1V_}, dt, h, false);
        advectFacesU(k1, u_, phase1U_);
        advectFacesV(k1, v_, phase1V_);
        u_.swapStorage(phase1U_);
        v_.swapStorage(phase1V_);
        const FaceAdvectionCoefficients k2({&phase2U_, &phase2V_}, dt, h, false);
        advectFacesU(k2, u_, phase2U_);
        advectFacesV(k2, v_, phase2V_);
        u_.swapStorage(phase2U_);
        v_.swapStorage(phase2V_);
        return;
    }
    // Without a front the stage count follows the CFL number, and the results go through scratch
    // face buffers into u_ and v_.
    const bool threeStages = parameters.cflNumber > 2.0;
    velocityStages_ = threeStages ? 3 : 2;
    const FaceAdvectionCoefficients k({&u_, &v_}, dt, h, threeStages);
    advectFacesU(k, scratchA_.uFace, u_);
    advectFacesV(k, scratchB_.vFace, v_);
    exchange(u_, scratchA_.uFace, scratchA_);
    exchange(v_, scratchB_.vFace, scratchB_);
    // Without a front both phases are the advected velocity: the projection builds
    // u and v from the phases.
    copy(phase1U_, u_);
    copy(phase2U_, u_);
    copy(phase1V_, v_);
    copy(phase2V_, v_);
}

void CUSLKernels2D::addVelocitySources(float dt) {
    // The sources are cell grids: a face takes dt times the mean of its two cells.
    const std::uint32_t W = cellsX_, H = cellsY_;
    // A u face i lies between cells i-1 and i of its row, a v face j between cell rows j-1 and j.
    // Cells of 2 and 4 with dt 0.1 add 0.3 to both phases. A source smaller than the cell grid is
    // skipped.
    const float half = 0.5f * dt;
    if (velocitySourceU_ && velocitySourceU_->size() >= std::size_t(W) * H) {
        const float* s = velocitySourceU_->data;
        const std::ptrdiff_t lastRow = std::ptrdiff_t(H) - 2;
        fmr::forEachRow(1, lastRow + 1, W, [=, this](std::int64_t jj) {
            const std::size_t j = std::size_t(jj);
            const float* c = s + j * W;
            float* a = phase1U_.data + j * phase1U_.nx;
            float* b = phase2U_.data + j * phase2U_.nx;
            for (std::size_t i = 1; i < W; ++i) {
                const float add = half * (c[i - 1] + c[i]);
                a[i] += add;
                b[i] += add;
            }
        });
    }
    if (velocitySourceV_ && velocitySourceV_->size() >= std::size_t(W) * H) {
        const float* s = velocitySourceV_->data;
        const std::ptrdiff_t lastRow = std::ptrdiff_t(H) - 1;
        fmr::forEachRow(1, lastRow + 1, W, [=, this](std::int64_t jj) {
            const std::size_t j = std::size_t(jj);
            const float* c0 = s + (j - 1) * W;
            const float* c1 = c0 + W;
            float* a = phase1V_.data + j * phase1V_.nx;
            float* b = phase2V_.data + j * phase2V_.nx;
            for (std::size_t i = 1; i + 1 < W; ++i) {
                const float add = half * (c0[i] + c1[i]);
                a[i] += add;
                b[i] += add;
            }
        });
    }
}

double CUSLKernels2D::stepVelocity(double dt, ProgressReceiver* receiver) {
    if (!(dt > 0.0 && std::isfinite(dt)))
        throw Exception("Time step must be a positive number", "CUSLKernels2D::stepVelocity");
    // The receiver is stored even when the grid is empty. Sources and forces go into the phases
    // before the projection, and phase2 is copied as it stands just before it.
    stepReceiver_ = receiver;
    if (nx_ == 0 || ny_ == 0) return dt;
    const double start = wallSeconds();
    const float fdt = float(dt);

    advectVelocities(fdt);
    advectionSeconds += wallSeconds() - start;

    if (parameters.velocityAdditive) addVelocitySources(fdt);
    addForces(phase1V_, phase2V_, float(parameters.buoyancy), float(parameters.ambientTemperature),
              temperatureGrid_, float(parameters.gravity), densityGrid_, fdt);
    copy(phase2SavedU_, phase2U_);
    copy(phase2SavedV_, phase2V_);

    ProjectionFramework::project(multigrid_, *this, obstacleSource_, obstacleVelocitySourceU_,
                                 obstacleVelocitySourceV_, fdt, u_, v_, pressure_, scratchB_.cell,
                                 parameters, &multigridCycles_, &solverSeconds, this);

    // The projected u_ and v_ are split back into the two phases at the current level set with the
    // same frontCoefficients[3] jump, and each phase then gets the outflow border.
    splitFaceVelocitiesAtFront(phase1U_, phase1V_, phase2U_, phase2V_, u_, v_, levelSetGrid_,
                               frontSpeedGrid_, float(parameters.frontCoefficients[3]));
    applyOutflowBorderU(phase1U_);
    applyOutflowBorderV(phase1V_);
    applyOutflowBorderU(phase2U_);
    applyOutflowBorderV(phase2V_);

    // A positive CFL number returns the step computeMaxTimeStep derives from the projected
    // velocity; otherwise the given dt comes back unchanged.
    if (parameters.cflNumber > 0.0)
        return computeMaxTimeStep(u_, v_, float(parameters.cellSize), float(parameters.cflNumber));
    return dt;
}

// ---- Projection operations -----------------------------------------------------------

void CUSLKernels2D::computeDivergence(FloatGrid* divPtr, FloatGrid* /*u*/, FloatGrid* /*v*/,
                                      float dt) {
    FloatGrid& div = *divPtr;
    const float h = float(parameters.cellSize);
    // k sets the jump q = k*D² across the front: with r = 1.5, dt 0.01 and h 0.1, k = -0.05, and a
    // speed of 2 gives q = -0.2. The phase grids get border copies first because the face
    // differences reach the border faces.
    const float r = outsideWeight(parameters.frontCoefficients[3]);
    const float k = (1.0f - r) * dt / h;
    for (FloatGrid* g : {&phase1U_, &phase1V_, &phase2U_, &phase2V_}) gridpass::borderCopy(*g);

    const std::uint32_t W = div.nx, H = div.ny;
    const std::size_t uw = phase1U_.nx, vw = phase1V_.nx;
    const float* phi = levelSetGrid_.data;
    const float* prev = previousLevelSet_.data;
    const float* D = frontSpeedGrid_.data;
    const std::ptrdiff_t rows = std::ptrdiff_t(H);
    fmr::forEachRow(0, rows, W, [=, this, &div](std::int64_t jj) {
        const std::size_t j = std::size_t(jj);
        const bool interiorRow = j >= 1 && j + 2 <= H;
        for (std::size_t i = 0; i < W; ++i) {
            const std::size_t c = j * W + i;
            // The phase comes from the level set before the front moved: positive means phase1,
            // anything else phase2.
            const bool one = prev[c] > 0.0f;
            const float* PU = (one ? phase1U_ : phase2U_).data;
            const float* PV = (one ? phase1V_ : phase2V_).data;
            float d =
                (PU[j * uw + i + 1] - PU[j * uw + i]) + (PV[(j + 1) * vw + i] - PV[j * vw + i]);
            // Only cells at least one from every edge get jump terms, so all four neighbours
            // exist; the outer ring keeps the plain face difference, and the border is zeroed at
            // the end.
            if (interiorRow && i >= 1 && i + 2 <= W) {
                const float pc = phi[c];
                const float s = sideSign(pc);
                const float qc = k * D[c] * D[c];
                const std::size_t neighbours[4] = {c - 1, c + 1, c - W, c + W};
                for (std::size_t n : neighbours) {
                    const float pn = phi[n];
                    if (sideSign(pn) == s) continue;
                    const float theta = frontFraction(pn, pc);
                    const float qn = k * D[n] * D[n];
                    const float J = qn + (qc - qn) * theta;
                    // For an outside cell the weight runs from r when the front sits at n (theta
                    // 0) to 1 at c (theta 1), the reverse inside: theta 0.75 with r 1.5 gives
                    // 1.125, so with J = -0.2 the outside cell's d gains 0.225.
                    const float a =
                        outside(pc) ? r + theta * (1.0f - r) : 1.0f + theta * (r - 1.0f);
                    d = d - s * a * J;
                }
            }
            div.data[c] = -d;
        }
    });
    // The extra divergence enters scaled by h, after the sign flip.
    axpy(div, h, extraDivergence_, div);
    setBorder(div, 0.0f);
}

void CUSLKernels2D::subtractGradient(FloatGrid* uPtr, FloatGrid* vPtr, FloatGrid* pressurePtr,
                                     float dt) {
    FloatGrid& uOut = *uPtr;
    FloatGrid& vOut = *vPtr;
    const float* p = pressurePtr->data;
    const float h = float(parameters.cellSize);
    const float r = outsideWeight(parameters.frontCoefficients[3]);
    // The same units as the divergence's jump term.
    const float k = (1.0f - r) * dt / h;
    const std::uint32_t W = cellsX_, H = cellsY_;
    const std::size_t uw = uOut.nx, vw = vOut.nx;
    const float* phi = levelSetGrid_.data;
    const float* D = frontSpeedGrid_.data;

    // Weight and jump of the face between cell c and its neighbour n (left or
    // below): the outside weight r on the outside, 1 inside, interpolated where the
    // front crosses; the jump q interpolated to the front.
    struct Face {
        float a, J;
        bool crosses;
    };
    auto face = [&](std::size_t c, std::size_t n) {
        const float pc = phi[c], pn = phi[n];
        const bool co = outside(pc), no = outside(pn);
        if (co == no) return Face{co ? r : 1.0f, 0.0f, false};
        const float theta = frontFraction(pn, pc);
        const float a = co ? r + theta * (1.0f - r) : 1.0f + theta * (r - 1.0f);
        const float qc = k * D[c] * D[c], qn = k * D[n] * D[n];
        return Face{a, qn + (qc - qn) * theta, true};
    };

    const std::ptrdiff_t lastRow = std::ptrdiff_t(H) - 1;
    fmr::forEachRow(1, lastRow + 1, W, [=, this, &uOut, &vOut](std::int64_t jj) {
        const std::size_t j = std::size_t(jj);
        // Each cell writes the u face on its left and the v face below it, for rows 1 to H-1 and
        // columns 1 to W-1 of the cell grid; the faces of row 0 and column 0 are not written here.
        for (std::size_t i = 1; i < W; ++i) {
            const std::size_t c = j * W + i;
            const float s = sideSign(phi[c]);
            {
                const std::size_t l = c - 1;
                const Face f = face(c, l);
                // The phase follows the sign of the two level-set values' sum, the sign at the
                // face midpoint, read from the current level set rather than the previous one the
                // divergence uses.
                const bool one = phi[c] + phi[l] > 0.0f;
                const float P = (one ? phase1U_ : phase2U_).data[j * uw + i];
                const float g = p[l] - p[c];
                // A crossing face adds the side-signed jump to the pressure difference before
                // weighting; on one side with a = 1.5, p[l] 0.2 and p[c] 0.1 the face becomes 0.15
                // + P.
                uOut.data[j * uw + i] = f.crosses ? f.a * (g + s * f.J) + P : f.a * g + P;
            }
            {
                const std::size_t b = c - W;
                const Face f = face(c, b);
                const bool one = phi[c] + phi[b] > 0.0f;
                const float P = (one ? phase1V_ : phase2V_).data[j * vw + i];
                const float g = p[b] - p[c];
                vOut.data[j * vw + i] = f.crosses ? f.a * (g + s * f.J) + P : f.a * g + P;
            }
        }
    });
    applyOutflowBorderU(uOut);
    applyOutflowBorderV(vOut);
}

}  // namespace fmr
