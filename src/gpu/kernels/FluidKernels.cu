// The fluid-kernel module: QUICK advection of the velocity and of scalars (with and
// without obstacles), buoyancy, vorticity confinement, the two burn models,
// cooling, obstacle conditions, the divergence, red-black SOR half sweeps, the
// pressure operator and the pressure-gradient subtraction.
//
// Grids are pitched, element (x, y) at y * pf + x (pf: pitch in floats), with a
// one-cell ghost ring: the interior is 1 <= x < nx - 1, 1 <= y < ny - 1. Neighbours
// are read through texture references, results written through pointers. 2-D
// kernels run one thread per cell, 1-D kernels one per element of the padded count.
// Each kernel computes what the solver's CPU counterpart computes, in the same
// order of operations where the arithmetic can be the same.
// Written in the dialect of KernelPortability.h.

#include "gpu/kernels/KernelPortability.h"

FMR_KERNELS_BEGIN

FMR_TEXTURE(texU)
FMR_TEXTURE(texV)
FMR_TEXTURE(texP)
FMR_TEXTURE(texQ)
FMR_TEXTURE(texR)
FMR_TEXTURE(texDivergence)
FMR_TEXTURE(texPressure)

// The cell of this thread in a 2-D launch.
struct Cell {
    int x, y;
};

FMR_DEVICE Cell cellIndex() {
    Cell c;
    c.x = int(blockIdx.x * blockDim.x + threadIdx.x);
    c.y = int(blockIdx.y * blockDim.y + threadIdx.y);
    return c;
}

FMR_DEVICE bool inside(Cell c, int nx, int ny) { return c.x < nx && c.y < ny; }
FMR_DEVICE bool interior(Cell c, int nx, int ny) {
    return c.x >= 1 && c.y >= 1 && c.x < nx - 1 && c.y < ny - 1;
}

#define FMR_AT(texture, x, y) FMR_FETCH(texture, (y)*pf + (x))

// The QUICK face value between L and R (LL beyond L, RR beyond R) for face velocity
// w; a zero velocity counts as positive.
FMR_DEVICE float quickFace(float w, float LL, float L, float R, float RR) {
    const float forward = (-0.125f * LL + 0.75f * L) + 0.375f * R;
    const float backward = (-0.125f * RR + 0.75f * R) + 0.375f * L;
    return w >= 0.0f ? forward : backward;
}

FMR_DEVICE bool solidAt(float mask) { return mask != 0.0f; }

// ---- Velocity advection --------------------------------------------------------

struct MomentumTerms {
    float uCE, uCW, vNE, vSE, qE, qW, qN, qS;  // the u face (x + 1/2, y)
    float vCN, vCS, uNE, uNW, rE, rW, rN, rS;  // the v face (x, y + 1/2)
};

// Far neighbours beyond the grid are replaced by the adjacent ones.
FMR_DEVICE MomentumTerms momentumTerms(int x, int y, int nx, int ny, int pf) {
    const int xm2 = x < 2 ? x - 1 : x - 2;
    const int xp2 = x >= nx - 2 ? x + 1 : x + 2;
    const int ym2 = y < 2 ? y - 1 : y - 2;
    const int yp2 = y >= ny - 2 ? y + 1 : y + 2;
    MomentumTerms t;
    const float u0 = FMR_AT(texU, x, y);
    const float uW = FMR_AT(texU, x - 1, y);
    const float uE = FMR_AT(texU, x + 1, y);
    const float v0 = FMR_AT(texV, x, y);
    const float vW = FMR_AT(texV, x - 1, y);
    const float vE = FMR_AT(texV, x + 1, y);
    const float vS = FMR_AT(texV, x, y - 1);
    const float vN = FMR_AT(texV, x, y + 1);
    const float uS = FMR_AT(texU, x, y - 1);
    const float uN = FMR_AT(texU, x, y + 1);
    t.uCE = (u0 + uE) * 0.5f;
    t.uCW = (uW + u0) * 0.5f;
    t.vNE = (v0 + vE) * 0.5f;
    t.vSE = (vS + FMR_AT(texV, x + 1, y - 1)) * 0.5f;
    t.qE = quickFace(t.uCE, uW, u0, uE, FMR_AT(texU, xp2, y));
    t.qW = quickFace(t.uCW, FMR_AT(texU, xm2, y), uW, u0, uE);
    t.qN = quickFace(t.vNE, uS, u0, uN, FMR_AT(texU, x, yp2));
    t.qS = quickFace(t.vSE, FMR_AT(texU, x, ym2), uS, u0, uN);

    t.vCN = (v0 + vN) * 0.5f;
    t.vCS = (vS + v0) * 0.5f;
    t.uNE = (u0 + uN) * 0.5f;
    t.uNW = (uW + FMR_AT(texU, x - 1, y + 1)) * 0.5f;
    t.rE = quickFace(t.uNE, vW, v0, vE, FMR_AT(texV, xp2, y));
    t.rW = quickFace(t.uNW, FMR_AT(texV, xm2, y), vW, v0, vE);
    t.rN = quickFace(t.vCN, vS, v0, vN, FMR_AT(texV, x, yp2));
    t.rS = quickFace(t.vCS, FMR_AT(texV, x, ym2), vS, v0, vN);
    return t;
}

// Momentum-flux QUICK rates of u and v at the interior cells, times scale (-1/h).
FMR_KERNEL dAdvectQUICKvelocity(int pf, int nx, int ny, float scale, float* rateU, float* rateV) {
    const Cell c = cellIndex();
    if (!interior(c, nx, ny)) return;
    const MomentumTerms t = momentumTerms(c.x, c.y, nx, ny, pf);
    const int i = c.y * pf + c.x;
    rateU[i] = (((t.qE * t.qE - t.qW * t.qW) + t.vNE * t.qN) - t.vSE * t.qS) * scale;
    rateV[i] = (((t.uNE * t.rE - t.uNW * t.rW) + t.rN * t.rN) - t.rS * t.rS) * scale;
}

// The same with obstacles (texQ): solid cells get no rate, a face rate is written
// only when the cell past the face is fluid, and first-order upwind terms replace
// QUICK next to solids and the ghost ring.
FMR_KERNEL dAdvectQUICKvelocitySolid(int pf, int nx, int ny, float scale, float* rateU,
                                     float* rateV) {
    const Cell c = cellIndex();
    if (!interior(c, nx, ny)) return;
    const int x = c.x;
    const int y = c.y;
    if (solidAt(FMR_AT(texQ, x, y))) return;
    const MomentumTerms t = momentumTerms(x, y, nx, ny, pf);
    const int i = y * pf + x;
    const float u0 = FMR_AT(texU, x, y);
    const float v0 = FMR_AT(texV, x, y);
    const bool solidE = solidAt(FMR_AT(texQ, x + 1, y));
    const bool solidN = solidAt(FMR_AT(texQ, x, y + 1));
    const bool solidW = solidAt(FMR_AT(texQ, x - 1, y));
    const bool solidS = solidAt(FMR_AT(texQ, x, y - 1));
    if (!solidE) {
        const bool firstX = (t.uCE < 0.0f && (x > nx - 3 || solidAt(FMR_AT(texQ, x + 2, y)))) ||
                            (t.uCW >= 0.0f && (x < 2 || solidW));
        float xTerm;
        if (firstX) {
            xTerm = u0 >= 0.0f ? t.uCE * u0 - t.uCW * FMR_AT(texU, x - 1, y)
                               : t.uCE * FMR_AT(texU, x + 1, y) - t.uCW * u0;
        } else {
            xTerm = t.qE * t.qE - t.qW * t.qW;
        }
        const bool firstY = (t.vNE < 0.0f && (y > ny - 3 || solidAt(FMR_AT(texQ, x, y + 2)))) ||
                            (t.vSE >= 0.0f && (y < 2 || solidS));
        float yTerm;
        if (firstY) {
            yTerm = (t.vNE + t.vSE) * 0.5f >= 0.0f ? t.vNE * u0 - t.vSE * FMR_AT(texU, x, y - 1)
                                                   : t.vNE * FMR_AT(texU, x, y + 1) - t.vSE * u0;
        } else {
            yTerm = t.vNE * t.qN - t.vSE * t.qS;
        }
        rateU[i] = (xTerm + yTerm) * scale;
    }
    if (!solidN) {
        const bool firstX =
            (t.uNE < 0.0f && (x > nx - 3 || solidE)) || (t.uNW >= 0.0f && (x < 2 || solidW));
        float xTerm;
        if (firstX) {
            xTerm = (t.uNE + t.uNW) * 0.5f >= 0.0f ? t.uNE * v0 - t.uNW * FMR_AT(texV, x - 1, y)
                                                   : t.uNE * FMR_AT(texV, x + 1, y) - t.uNW * v0;
        } else {
            xTerm = t.uNE * t.rE - t.uNW * t.rW;
        }
        const bool firstY = (t.vCN < 0.0f && (y > ny - 3 || solidAt(FMR_AT(texQ, x, y + 2)))) ||
                            (t.vCS >= 0.0f && (y < 2 || solidS));
        float yTerm;
        if (firstY) {
            yTerm = v0 >= 0.0f ? t.vCN * v0 - t.vCS * FMR_AT(texV, x, y - 1)
                               : t.vCN * FMR_AT(texV, x, y + 1) - t.vCS * v0;
        } else {
            yTerm = t.rN * t.rN - t.rS * t.rS;
        }
        rateV[i] = (xTerm + yTerm) * scale;
    }
}

// ---- Scalar advection ----------------------------------------------------------

// The flux difference of the scalar in texQ along the axis (dx, dy) through (x, y),
// given the face velocities before (wLo) and after (wHi) the cell and the scalar there
// (q) and either side (qLo, qHi); QUICK faces when `quick`, first-order upwind
// otherwise. The conservative form differences the face fluxes; the advective form is
// twice the cell-centred velocity times the face difference (the launcher's factor is
// then -0.5 / h).
FMR_DEVICE float fluxAlong(int x, int y, int dx, int dy, int pf, float wLo, float wHi, float qLo,
                           float q, float qHi, bool quick, bool conservative) {
    const float wC = wLo + wHi;
    if (quick) {
        const float faceHi = quickFace(wHi, qLo, q, qHi, FMR_AT(texQ, x + 2 * dx, y + 2 * dy));
        const float faceLo = quickFace(wLo, FMR_AT(texQ, x - 2 * dx, y - 2 * dy), qLo, q, qHi);
        return conservative ? wHi * faceHi - wLo * faceLo : wC * (faceHi - faceLo);
    }
    if (conservative) return wC >= 0.0f ? wHi * q - wLo * qLo : wHi * qHi - wLo * q;
    return wC >= 0.0f ? wC * (q - qLo) : wC * (qHi - q);
}

// The flux difference of the scalar in texQ at (x, y), conservative or advective;
// QUICK faces along an axis when qx / qy.
FMR_DEVICE float scalarFlux(int x, int y, int pf, bool qx, bool qy, bool conservative) {
    const float q = FMR_AT(texQ, x, y);
    const float X = fluxAlong(x, y, 1, 0, pf, FMR_AT(texU, x - 1, y), FMR_AT(texU, x, y),
                              FMR_AT(texQ, x - 1, y), q, FMR_AT(texQ, x + 1, y), qx, conservative);
    const float Y = fluxAlong(x, y, 0, 1, pf, FMR_AT(texV, x, y - 1), FMR_AT(texV, x, y),
                              FMR_AT(texQ, x, y - 1), q, FMR_AT(texQ, x, y + 1), qy, conservative);
    return X + Y;
}

// QUICK along the axis (dx, dy) at a cell i of n along it: away from the ghost ring
// and, with obstacles (texP), only where the two cells on either side along it are
// fluid.
FMR_DEVICE bool quickAlong(int x, int y, int dx, int dy, int i, int n, int pf, bool obstacles) {
    if (i <= 1 || i >= n - 2) return false;
    if (!obstacles) return true;
    return !solidAt(FMR_AT(texP, x - 2 * dx, y - 2 * dy)) &&
           !solidAt(FMR_AT(texP, x - dx, y - dy)) && !solidAt(FMR_AT(texP, x + dx, y + dy)) &&
           !solidAt(FMR_AT(texP, x + 2 * dx, y + 2 * dy));
}

// A fluid cell's rate: the conservative or the advective flux, with QUICK along each
// axis where it may be used, times the launcher's factor.
FMR_DEVICE float quickRate(Cell c, int pf, int nx, int ny, float scale, bool obstacles,
                           bool conservative) {
    const bool qx = quickAlong(c.x, c.y, 1, 0, c.x, nx, pf, obstacles);
    const bool qy = quickAlong(c.x, c.y, 0, 1, c.y, ny, pf, obstacles);
    return scalarFlux(c.x, c.y, pf, qx, qy, conservative) * scale;
}

FMR_KERNEL dAdvectQUICKConservative(int pf, int nx, int ny, float scale, float* rate) {
    const Cell c = cellIndex();
    if (!interior(c, nx, ny)) return;
    rate[c.y * pf + c.x] = quickRate(c, pf, nx, ny, scale, false, true);
}

// A solid cell's rate is 0 (the CPU leaves it unwritten and keeps the field's value
// there): the rate grid is shared scratch that may hold another field's rates, and
// the update adds rate and previous rate, so a field that is not cleared in solids
// (the temperature) keeps its value inside a standing obstacle.
FMR_KERNEL dAdvectQUICKConservativeSolid(int pf, int nx, int ny, float scale, float* rate) {
    const Cell c = cellIndex();
    if (!interior(c, nx, ny)) return;
    const bool solid = solidAt(FMR_AT(texP, c.x, c.y));
    rate[c.y * pf + c.x] = solid ? 0.0f : quickRate(c, pf, nx, ny, scale, true, true);
}

FMR_KERNEL dAdvectQUICKClamp(int pf, int nx, int ny, float scale, float* rate) {
    const Cell c = cellIndex();
    if (!interior(c, nx, ny)) return;
    rate[c.y * pf + c.x] = quickRate(c, pf, nx, ny, scale, false, false);
}

FMR_KERNEL dAdvectQUICKClampSolid(int pf, int nx, int ny, float scale, float* rate) {
    const Cell c = cellIndex();
    if (!interior(c, nx, ny) || solidAt(FMR_AT(texP, c.x, c.y))) return;
    rate[c.y * pf + c.x] = quickRate(c, pf, nx, ny, scale, true, false);
}

// ---- Forces ------------------------------------------------------------------

// Buoyancy on the vertical faces: temperature in texQ, density in texP.
FMR_KERNEL dAddPropertyForces(int pf, int nx, int ny, float* rateV, float halfBuoyancy,
                              float halfGravity) {
    const Cell c = cellIndex();
    if (!interior(c, nx, ny)) return;
    const float T = FMR_AT(texQ, c.x, c.y) + FMR_AT(texQ, c.x, c.y + 1);
    const float S = FMR_AT(texP, c.x, c.y) + FMR_AT(texP, c.x, c.y + 1);
    rateV[c.y * pf + c.x] += halfBuoyancy * T + halfGravity * S;
}

// Curl of the cell-centred velocity (the mean of a cell's two faces); a ring cell
// takes the curl of its nearest interior cell, as the CPU's ring copies its
// neighbours (the force of the last interior row and column reads it).
FMR_KERNEL dVorticity(int pf, int nx, int ny, float* w, float quarterInvH) {
    const Cell c = cellIndex();
    if (!inside(c, nx, ny)) return;
    if (nx < 3 || ny < 3) {
        w[c.y * pf + c.x] = 0.0f;
        return;
    }
    const int x = c.x < 1 ? 1 : (c.x > nx - 2 ? nx - 2 : c.x);
    const int y = c.y < 1 ? 1 : (c.y > ny - 2 ? ny - 2 : c.y);
    const float dv = (FMR_AT(texV, x + 1, y) + FMR_AT(texV, x + 1, y - 1)) -
                     (FMR_AT(texV, x - 1, y) + FMR_AT(texV, x - 1, y - 1));
    const float du = (FMR_AT(texU, x, y + 1) + FMR_AT(texU, x - 1, y + 1)) -
                     (FMR_AT(texU, x, y - 1) + FMR_AT(texU, x - 1, y - 1));
    w[c.y * pf + c.x] = quarterInvH * (dv - du);
}

// The normalised gradient of |w| (texQ) crossed with w; 0 on the ring.
FMR_KERNEL dVortConfForce(int pf, int nx, int ny, float halfInvH, float* fx, float* fy) {
    const Cell c = cellIndex();
    if (!inside(c, nx, ny)) return;
    const int x = c.x;
    const int y = c.y;
    const int i = y * pf + x;
    if (!interior(c, nx, ny)) {
        fx[i] = 0.0f;
        fy[i] = 0.0f;
        return;
    }
    const float gx =
        halfInvH * (FMR_FABS(FMR_AT(texQ, x + 1, y)) - FMR_FABS(FMR_AT(texQ, x - 1, y)));
    const float gy =
        halfInvH * (FMR_FABS(FMR_AT(texQ, x, y + 1)) - FMR_FABS(FMR_AT(texQ, x, y - 1)));
    const float k = FMR_AT(texQ, x, y) * FMR_RSQRT((gx * gx + gy * gy) + 1e-30f);
    fx[i] = gy * k;
    fy[i] = -(gx * k);
}

// The confinement force added to the faces two cells or more from the ring: fx in
// texQ, fy in texP.
FMR_KERNEL dAddVortConf(int pf, int nx, int ny, float* u, float* v, float halfStrength) {
    const Cell c = cellIndex();
    const int x = c.x;
    const int y = c.y;
    if (x < 2 || y < 2 || x > nx - 3 || y > ny - 3) return;
    const int i = y * pf + x;
    u[i] += halfStrength * (FMR_AT(texQ, x, y) + FMR_AT(texQ, x + 1, y));
    v[i] += halfStrength * (FMR_AT(texP, x, y) + FMR_AT(texP, x, y + 1));
}

// ---- Combustion and cooling ----------------------------------------------------

// Burns `burnt` of the cell: divergence, soot and heat. Nothing burns when the
// largest amount per step is not positive (no division by it happens anywhere).
FMR_DEVICE void applyBurn(int i, float burnt, float expansionOverDt, float soot, float heatPerBurnt,
                          float* divergence, float* density, float* temperature) {
    divergence[i] = expansionOverDt * burnt;
    density[i] = density[i] + soot * burnt;
    const float heat = burnt * heatPerBurnt;
    if (temperature[i] < heat) temperature[i] = heat;
}

FMR_KERNEL dCombustOxidized(int n, float maxBurn, float expansionOverDt, float soot,
                            float heatPerBurnt, float* fuel, float* divergence, float* density,
                            float* temperature) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    if (!(maxBurn > 0.0f)) {
        divergence[i] = 0.0f;
        return;
    }
    const float f = fuel[i];
    const bool limited = f > maxBurn;
    const float burnt = limited ? maxBurn : f;
    const float left = f - maxBurn;
    fuel[i] = limited ? (left > 0.0f ? left : 0.0f) : 0.0f;
    applyBurn(i, burnt, expansionOverDt, soot, heatPerBurnt, divergence, density, temperature);
}

// As above, limited also by the oxygen at hand (texQ, as absolute values): twice the
// cell's plus its neighbours' inside the grid, over 6.
FMR_KERNEL dCombustUnoxidized(int pf, int nx, int ny, float maxBurn, float expansionOverDt,
                              float soot, float heatPerBurnt, float* fuel, float* divergence,
                              float* density, float* temperature) {
    const Cell c = cellIndex();
    if (!inside(c, nx, ny)) return;
    const int x = c.x;
    const int y = c.y;
    const int i = y * pf + x;
    if (!(maxBurn > 0.0f)) {
        divergence[i] = 0.0f;
        return;
    }
    float oxygen = 2.0f * FMR_FABS(FMR_AT(texQ, x, y));
    if (x > 0) oxygen += FMR_FABS(FMR_AT(texQ, x - 1, y));
    if (x < nx - 1) oxygen += FMR_FABS(FMR_AT(texQ, x + 1, y));
    if (y > 0) oxygen += FMR_FABS(FMR_AT(texQ, x, y - 1));
    if (y < ny - 1) oxygen += FMR_FABS(FMR_AT(texQ, x, y + 1));
    oxygen = oxygen * (1.0f / 6.0f);
    const float f = fuel[i];
    float burnt = f < maxBurn ? f : maxBurn;
    if (oxygen < burnt) burnt = oxygen;
    const float left = f - burnt;
    fuel[i] = left > 0.0f ? left : 0.0f;
    applyBurn(i, burnt, expansionOverDt, soot, heatPerBurnt, divergence, density, temperature);
}

// Radiative cooling of the temperature rate: with T+ = max(T, 0),
// rate -= min(cooling (T+ / maxT)^4, T+ / dt). No cooling without a positive maxT.
FMR_KERNEL dCooling(int n, float* rate, float* temperature, float maxTemperature, float cooling,
                    float invDt) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n || !(maxTemperature > 0.0f)) return;
    const float t = temperature[i] > 0.0f ? temperature[i] : 0.0f;
    const float ratio = t / maxTemperature;
    const float square = ratio * ratio;
    const float loss = cooling * (square * square);
    const float limit = t * invDt;
    rate[i] = rate[i] - (loss < limit ? loss : limit);
}

// ---- Obstacles -----------------------------------------------------------------

// property := 0 where the obstacle is non-zero; the property read through texQ.
FMR_KERNEL dSetSolidProperty(int n, float* property, float* obstacle) {
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) property[i] = solidAt(obstacle[i]) ? 0.0f : FMR_FETCH(texQ, i);
}

// A face between a fluid and a solid cell (texR) takes the solid's velocity; a face
// between two solid cells copies the neighbouring face on the fluid side as it was
// before the pass (u: the lower one first, then the upper; v: the left one first,
// then the right), or takes the solid's velocity when neither side is fluid. One
// launch, without races: a face this pass writes is read only by its own thread,
// before it writes it, so a copy of such a face is made by the thread of the fluid
// cell it belongs to; a face of the ghost ring is never written here, and the
// thread of the solid cell copies it itself.
FMR_DEVICE void solidFaces(int pf, int nx, int ny, float* u, float* v, bool moving) {
    const Cell c = cellIndex();
    if (!interior(c, nx, ny)) return;
    const int x = c.x;
    const int y = c.y;
    const int i = y * pf + x;
    const auto solid = [&](int dx, int dy) { return solidAt(FMR_AT(texR, x + dx, y + dy)); };
    const auto solidU = [&](int dx, int dy) {
        return moving ? FMR_AT(texP, x + dx, y + dy) : 0.0f;
    };
    const auto solidV = [&](int dx, int dy) {
        return moving ? FMR_AT(texQ, x + dx, y + dy) : 0.0f;
    };
    const bool sC = solid(0, 0);
    const bool sR = solid(1, 0);
    const bool sU = solid(0, 1);
    const bool sL = solid(-1, 0);
    const bool sD = solid(0, -1);
    if (!sC) {
        const float oldU = u[i];
        const float oldV = v[i];
        // Faces between two solid cells next to this one that copy this cell's faces.
        if (y + 1 < ny - 1 && sU && solid(1, 1)) u[i + pf] = oldU;
        if (y - 1 >= 1 && sD && solid(1, -1) && solid(0, -2)) u[i - pf] = oldU;
        if (x + 1 < nx - 1 && sR && solid(1, 1)) v[i + 1] = oldV;
        if (x - 1 >= 1 && sL && solid(-1, 1) && solid(-2, 0)) v[i - 1] = oldV;
        if (sR) u[i] = solidU(1, 0);
        if (sU) v[i] = solidV(0, 1);
        return;
    }
    if (!sR) {
        u[i] = solidU(0, 0);
    } else if (!sD) {
        if (y == 1) u[i] = u[i - pf];  // else the cell below copies its face here
    } else if (!sU) {
        if (y == ny - 2) u[i] = u[i + pf];  // else the cell above does
    } else {
        u[i] = solidU(0, 0);
    }
    if (!sU) {
        v[i] = solidV(0, 0);
    } else if (!sL) {
        if (x == 1) v[i] = v[i - 1];  // else the cell on the left copies its face here
    } else if (!sR) {
        if (x == nx - 2) v[i] = v[i + 1];  // else the cell on the right does
    } else {
        v[i] = solidV(0, 0);
    }
}

FMR_KERNEL dSetSolidVelocity(int pf, int nx, int ny, float* u, float* v) {
    solidFaces(pf, nx, ny, u, v, false);
}

FMR_KERNEL dSetMovingSolidVelocity(int pf, int nx, int ny, float* u, float* v) {
    solidFaces(pf, nx, ny, u, v, true);
}

// ---- Projection ----------------------------------------------------------------

// b := u(x-1) - u(x) + v(y-1) - v(y) on the interior, 0 on the ring.
FMR_KERNEL dNegDivergence(int pf, int nx, int ny, float* d) {
    const Cell c = cellIndex();
    if (!inside(c, nx, ny)) return;
    const int x = c.x;
    const int y = c.y;
    d[y * pf + x] = interior(c, nx, ny) ? FMR_AT(texU, x - 1, y) - FMR_AT(texU, x, y) +
                                              FMR_AT(texV, x, y - 1) - FMR_AT(texV, x, y)
                                        : 0.0f;
}

FMR_KERNEL dSubtractPressureGradient(int pf, int nx, int ny, float* u, float* v) {
    const Cell c = cellIndex();
    if (!interior(c, nx, ny)) return;
    const int i = c.y * pf + c.x;
    const float p = FMR_AT(texPressure, c.x, c.y);
    u[i] -= FMR_AT(texPressure, c.x + 1, c.y) - p;
    v[i] -= FMR_AT(texPressure, c.x, c.y + 1) - p;
}

// One over-relaxation update of an interior cell of the colour (x + y) % 2:
// p := sum * omegaOverD + keep * p, sum as the CPU sweep adds it.
FMR_DEVICE void relax(int pf, int nx, int ny, float* p, float keep, float omegaOverD, int colour) {
    const Cell c = cellIndex();
    if (!interior(c, nx, ny) || ((c.x + c.y) & 1) != colour) return;
    const int x = c.x;
    const int y = c.y;
    const float sum = FMR_AT(texPressure, x - 1, y) + FMR_AT(texDivergence, x, y) +
                      FMR_AT(texPressure, x + 1, y) + FMR_AT(texPressure, x, y - 1) +
                      FMR_AT(texPressure, x, y + 1);
    p[y * pf + x] = sum * omegaOverD + keep * FMR_AT(texPressure, x, y);
}

FMR_KERNEL dSORPoisson2Dred(int pf, int nx, int ny, float* p, float keep, float omegaOverD) {
    relax(pf, nx, ny, p, keep, omegaOverD, 0);
}

FMR_KERNEL dSORPoisson2Dblack(int pf, int nx, int ny, float* p, float keep, float omegaOverD) {
    relax(pf, nx, ny, p, keep, omegaOverD, 1);
}

// A Jacobi update of every interior cell; kept for the module's interface, unused.
FMR_KERNEL dPressureJacobi(int pf, int nx, int ny, float* p, float keep, float omegaOverD) {
    const Cell c = cellIndex();
    if (!interior(c, nx, ny)) return;
    const int x = c.x;
    const int y = c.y;
    const float sum = FMR_AT(texPressure, x - 1, y) + FMR_AT(texDivergence, x, y) +
                      FMR_AT(texPressure, x + 1, y) + FMR_AT(texPressure, x, y - 1) +
                      FMR_AT(texPressure, x, y + 1);
    p[y * pf + x] = sum * omegaOverD + keep * FMR_AT(texPressure, x, y);
}

// r := D p - (the four neighbours) on the interior, 0 on the ring.
FMR_KERNEL dPressureMatrixMul2D(int pf, int nx, int ny, float* r, float diagonal) {
    const Cell c = cellIndex();
    if (!inside(c, nx, ny)) return;
    const int x = c.x;
    const int y = c.y;
    if (!interior(c, nx, ny)) {
        r[y * pf + x] = 0.0f;
        return;
    }
    const float neighbours = FMR_AT(texPressure, x - 1, y) + FMR_AT(texPressure, x + 1, y) +
                             FMR_AT(texPressure, x, y - 1) + FMR_AT(texPressure, x, y + 1);
    r[y * pf + x] = diagonal * FMR_AT(texPressure, x, y) - neighbours;
}

#undef FMR_AT

FMR_MODULE_BEGIN(fluidKernels)
FMR_MODULE_TEXTURE(texU)
FMR_MODULE_TEXTURE(texV)
FMR_MODULE_TEXTURE(texP)
FMR_MODULE_TEXTURE(texQ)
FMR_MODULE_TEXTURE(texR)
FMR_MODULE_TEXTURE(texDivergence)
FMR_MODULE_TEXTURE(texPressure)
FMR_MODULE_KERNEL(dSORPoisson2Dred, "_Z16dSORPoisson2DrediiiPfff", "texDivergence,texPressure")
FMR_MODULE_KERNEL(dSORPoisson2Dblack, "_Z18dSORPoisson2DblackiiiPfff", "texDivergence,texPressure")
FMR_MODULE_KERNEL(dPressureMatrixMul2D, "_Z20dPressureMatrixMul2DiiiPff", "texPressure")
FMR_MODULE_KERNEL(dPressureJacobi, "_Z15dPressureJacobiiiiPfff", "texDivergence,texPressure")
FMR_MODULE_KERNEL(dAdvectQUICKvelocity, "_Z20dAdvectQUICKvelocityiiifPfS_", "texU,texV")
FMR_MODULE_KERNEL(dAdvectQUICKvelocitySolid, "_Z25dAdvectQUICKvelocitySolidiiifPfS_",
                  "texU,texV,texQ")
FMR_MODULE_KERNEL(dAdvectQUICKConservative, "_Z24dAdvectQUICKConservativeiiifPf", "texU,texV,texQ")
FMR_MODULE_KERNEL(dAdvectQUICKConservativeSolid, "_Z29dAdvectQUICKConservativeSolidiiifPf",
                  "texU,texV,texQ,texP")
FMR_MODULE_KERNEL(dAdvectQUICKClamp, "_Z17dAdvectQUICKClampiiifPf", "texU,texV,texQ")
FMR_MODULE_KERNEL(dAdvectQUICKClampSolid, "_Z22dAdvectQUICKClampSolidiiifPf", "texU,texV,texQ,texP")
FMR_MODULE_KERNEL(dAddPropertyForces, "_Z18dAddPropertyForcesiiiPfff", "texQ,texP")
FMR_MODULE_KERNEL(dCooling, "_Z8dCoolingiPfS_fff", "")
FMR_MODULE_KERNEL(dNegDivergence, "_Z14dNegDivergenceiiiPf", "texU,texV")
FMR_MODULE_KERNEL(dSetSolidVelocity, "_Z17dSetSolidVelocityiiiPfS_", "texR")
FMR_MODULE_KERNEL(dSetMovingSolidVelocity, "_Z23dSetMovingSolidVelocityiiiPfS_", "texR,texP,texQ")
FMR_MODULE_KERNEL(dSetSolidProperty, "_Z17dSetSolidPropertyiPfS_", "texQ")
FMR_MODULE_KERNEL(dSubtractPressureGradient, "_Z25dSubtractPressureGradientiiiPfS_", "texPressure")
FMR_MODULE_KERNEL(dCombustOxidized, "_Z16dCombustOxidizediffffPfS_S_S_", "")
FMR_MODULE_KERNEL(dCombustUnoxidized, "_Z18dCombustUnoxidizediiiffffPfS_S_S_", "texQ")
FMR_MODULE_KERNEL(dVorticity, "_Z10dVorticityiiiPff", "texU,texV")
FMR_MODULE_KERNEL(dVortConfForce, "_Z14dVortConfForceiiifPfS_", "texQ")
FMR_MODULE_KERNEL(dAddVortConf, "_Z12dAddVortConfiiiPfS_f", "texQ,texP")
FMR_MODULE_END

FMR_KERNELS_END
