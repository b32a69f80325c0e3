// The scalar step of the front-tracking solver: temperature, density, the front and
// its speed, and the divergence the projection adds.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "fluid/FieldOperations.h"
#include "fluid/FrontOperations.h"
#include "fronttrack/CUSLKernels2D.h"
#include "fronttrack/FrontSpeedLaw.h"
#include "fronttrack/GridPasses.h"
#include "fronttrack/SemiLagrangian.h"
#include "runtime/Exception.h"
#include "runtime/GridMath.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"
#include "runtime/WallClock.h"

namespace fmr {

namespace {

void logStatistics(const char* minText, const char* maxText, const char* meanText,
                   const FloatGrid& g) {
    logLine(logDebug, minText, double(min(g)), maxText, double(max(g)), meanText, mean(g));
}

}  // namespace

// The negated test also rejects NaN and infinite steps; an empty grid returns before any field
// changes. A CFL number above 2 selects the three-stage trace for the departure points and the
// level-set advection.
void CUSLKernels2D::stepScalars(double dt, bool /*textureEnabled*/) {
    if (!(dt > 0.0 && std::isfinite(dt)))
        throw Exception("Time step must be a positive number", "CUSLKernels2D::stepScalars");
    if (nx_ == 0 || ny_ == 0) return;
    const bool threeStages = parameters.cflNumber > 2.0;

    // Rebuilt every step: the front term only raises cells through a maximum and the external term
    // adds, so without this reset both would stack on the previous step's values.
    fill(extraDivergence_, 0.0f);
    {
        ScopeTimer timer(stageSeconds.scalarAdvection);
        // The departure points in scratchA_ and scratchB_ are reused by the temperature, density
        // and third-order front-speed advection later in this step, so no pass in between may
        // write those two buffers.
        departurePoints(float(dt), float(parameters.cellSize), threeStages);
        if (temperatureSource_ || frontSource_ || fuelSource_) advectTemperature(dt, threeStages);
        if (densitySource_ || fuelSource_ || frontSource_) advectDensity(dt);
    }
    // The level set moves before its speed is updated. A dsdOrder of 1 takes the third-order
    // update; any other value takes the first-order one.
    if (frontSource_) {
        moveFront(dt, threeStages);
        if (parameters.dsdOrder == 1)
            thirdOrderFrontSpeed(dt);
        else
            firstOrderFrontSpeed();
        logFrontSpeeds();
        frontDivergenceAndInsideTemperature();
    }
    externalDivergence();
}

void CUSLKernels2D::departurePoints(float dt, float h, bool threeStages) {
    const DepartureConstants k(dt, h, threeStages);
    // With a front, the phase1 faces are passed as the main velocity and the phase2 faces as the
    // inside one, together with the level set; without a front, u_ and v_ alone, with both extra
    // arguments null.
    if (frontSource_) {
        const FaceVelocity inside{&phase2U_, &phase2V_};
        fmr::departurePoints(scratchA_.cell, scratchB_.cell, k, {&phase1U_, &phase1V_}, &inside,
                             &levelSetGrid_);
    } else {
        fmr::departurePoints(scratchA_.cell, scratchB_.cell, k, {&u_, &v_}, nullptr, nullptr);
    }
}

void CUSLKernels2D::advectTemperature(double dt, bool /*threeStages*/) {
    FloatGrid& T = temperatureGrid_;
    const double ambient = parameters.ambientTemperature;
    // An additive source adds dt times the source before advection; otherwise the source is
    // applied after it as a per-cell maximum, a floor under the advected field.
    if (temperatureSource_ && parameters.temperatureAdditive)
        axpy(T, float(dt), *temperatureSource_, T);
    if (frontSource_) {
        // Relaxes toward ambient only when a front exists: cooling 0.5 and dt 0.2 give f about
        // 0.905, so T = 1 with ambient 0 becomes about 0.905, while cells at ambient stay there.
        const float f = float(std::exp(-parameters.cooling * dt));
        const float tAmb = float(ambient);
        float* t = T.data;
        const std::ptrdiff_t n = std::ptrdiff_t(T.size());
        fmr::forEachRow(0, n, 1,
                        [=](std::int64_t i) { t[i] = float(double(t[i]) - ambient) * f + tAmb; });
        substituteInside(scratchD_.cell, T, levelSetGrid_, float(parameters.frontCoefficients[1]));
        advectTwoSided(scratchC_.cell, T, scratchD_.cell, levelSetGrid_, scratchA_.cell,
                       scratchB_.cell);
    } else {
        advectField(scratchC_.cell, T, scratchA_.cell, scratchB_.cell);
    }
    // The advected values in scratchC_ become T here; the source maximum, the clamp and the border
    // pass must follow so they act on the new field.
    exchange(T, scratchC_.cell, scratchC_);
    if (temperatureSource_ && !parameters.temperatureAdditive)
        gridpass::maxWith(T, *temperatureSource_);
    gridpass::clampUnit(T);
    setBorder(T, float(ambient));
}

void CUSLKernels2D::advectDensity(double dt) {
    FloatGrid& S = densityGrid_;
    // Dissipation 1 and dt 0.1 give g about 0.905; an additive source then makes S = dt*source +
    // g*S in one pass.
    const float g = float(std::exp(-parameters.densityDissipation * dt));
    if (parameters.densityAdditive && densitySource_)
        axpby(S, float(dt), *densitySource_, g, S);
    else
        scale(S, g, S);
    if (frontSource_) {
        substituteInside(scratchD_.cell, S, levelSetGrid_, float(parameters.sootCreation));
        advectTwoSided(scratchC_.cell, S, scratchD_.cell, levelSetGrid_, scratchA_.cell,
                       scratchB_.cell);
    } else {
        advectField(scratchC_.cell, S, scratchA_.cell, scratchB_.cell);
    }
    exchange(S, scratchC_.cell, scratchC_);
    if (!parameters.densityAdditive && densitySource_) gridpass::maxWith(S, *densitySource_);
    if (obstacleSource_) zeroInSolids(*obstacleSource_, S);
    gridpass::clampUnit(S);
    setBorder(S, 0.0f);
}

void CUSLKernels2D::moveFront(double dt, bool threeStages) {
    FloatGrid& phi = levelSetGrid_;
    // Keeps the level set from before this move; the velocity step's divergence picks each cell's
    // phase from it.
    copy(previousLevelSet_, phi);
    // The speed moves the level set in cell units: speed 5, dt 0.01 and h 0.1 add 0.5 to a cell.
    axpy(phi, float(dt / parameters.cellSize), frontSpeedGrid_, phi);
    {
        ScopeTimer timer(stageSeconds.scalarAdvection);
        const DepartureConstants k(float(dt), float(parameters.cellSize), threeStages);
        advectLevelSet(scratchC_.cell, phi, {&phase2U_, &phase2V_}, k);
        exchange(phi, scratchC_.cell, scratchC_);
    }
    setBorderSections(phi, 1.0f);
    {
        ScopeTimer timer(stageSeconds.reinitialisation);
        computeNormals(normals_, phi);
        distanceTransform(normals_);
        reinitialise(phi, normals_);
    }
    // Cells the transform reached get their distance; cells it did not (no front
    // at all) come out infinite, and an infinite level set turns every difference
    // of it (normals, jumps, front fractions) into NaN. The reset's far value lies
    // beyond every distance on the grid, so it bounds the level set instead.
    gridpass::clampMagnitude(phi, farLevelSet());
    // The front source caps the level set from above and the negated obstacle grid bounds it from
    // below, after the reinitialisation.
    gridpass::fminWith(phi, *frontSource_);
    if (obstacleSource_) gridpass::fmaxWithNegated(phi, *obstacleSource_);
}

void CUSLKernels2D::firstOrderFrontSpeed() {
    const double t0 = wallSeconds();
    computeCurvature(curvature_, levelSetGrid_, scratchC_.cell);
    fmr::firstOrderFrontSpeed(frontSpeedGrid_, curvature_, DsdLaw::from(parameters));
    logLine(logDebug, "DSD1 update ", wallSeconds() - t0);
}

void CUSLKernels2D::thirdOrderFrontSpeed(double dt) {
    {
        ScopeTimer timer(stageSeconds.scalarAdvection);
        // Carried with this step's departure points, still in scratchA_ and scratchB_, each grid
        // ending with a zero border.
        for (FloatGrid* g : {&frontSpeedGrid_, &frontSpeedRate_, &curvature_}) {
            advectField(scratchC_.cell, *g, scratchA_.cell, scratchB_.cell);
            exchange(*g, scratchC_.cell, scratchC_);
            setBorder(*g, 0.0f);
        }
    }
    const double t0 = wallSeconds();
    logLine(logDebug, "infnorm(det) after adv ", double(absMax(frontSpeedGrid_)));
    // The new curvature goes into scratchC_ while curvature_ keeps the advected one; the update
    // reads both, and the exchange below only then makes the new one current.
    computeCurvature(scratchC_.cell, levelSetGrid_, scratchD_.cell);
    if (hasFrontCells(levelSetGrid_)) {
        fmr::thirdOrderFrontSpeed(frontSpeedGrid_, frontSpeedRate_, levelSetGrid_, curvature_,
                                  scratchC_.cell, DsdLaw::from(parameters), float(dt));
        ScopeTimer timer(stageSeconds.fastMarching);
        const std::uint64_t before = fastMarching_.cellsExtended();
        fastMarching_.fastMarchPair(frontSpeedGrid_, frontSpeedRate_, levelSetGrid_);
        stageSeconds.cellsExtended += fastMarching_.cellsExtended() - before;
    } else {
        // Nothing to extend from: the advected speeds stay.
        logLine(logDebug, "DSD3: no front cells, front speed kept");
    }
    exchange(curvature_, scratchC_.cell, scratchC_);
    logLine(logDebug, "DSD3 update ", wallSeconds() - t0);
    const float* d = frontSpeedGrid_.data;
    // Diagnostic only: the scan stops at the first NaN and changes no value.
    for (std::size_t i = 0, n = frontSpeedGrid_.size(); i < n; ++i) {
        if (std::isnan(d[i])) {
            logLine(logDebug, "D has NaN after update");
            break;
        }
    }
}

void CUSLKernels2D::logFrontSpeeds() {
    logLine(logDebug, "Dcj = ", double(parameters.Dcj));
    logStatistics("min(det) = ", " max(det) = ", " avg(det) = ", frontSpeedGrid_);
    logStatistics("min(Ddet) = ", " max(Ddet) = ", " avg(Ddet) = ", frontSpeedRate_);
}

void CUSLKernels2D::frontDivergenceAndInsideTemperature() {
    const double h = parameters.cellSize;
    // Scaled by 1/h²: frontCoefficients[2] of 0.5 with h 0.1 gives 50. Cells whose front source is
    // at or below zero get at least this, never lowering what is already there.
    const float created = float(parameters.frontCoefficients[2] / (h * h));
    const float insideTemperature = float(parameters.frontCoefficients[0]);
    const float* src = frontSource_->data;
    const float* phi = levelSetGrid_.data;
    float* e = extraDivergence_.data;
    float* t = temperatureGrid_.data;
    const std::ptrdiff_t n =
        std::ptrdiff_t(std::min(extraDivergence_.size(), frontSource_->size()));
    fmr::forEachRow(0, n, 1, [=](std::int64_t i) {
        if (src[i] <= 0.0f) e[i] = std::max(e[i], created);
        if (phi[i] <= 0.0f) t[i] = insideTemperature;
    });
}

void CUSLKernels2D::externalDivergence() {
    if (divergenceSource_) {
        logLine(logDebug, "adding ext div");
        axpy(extraDivergence_, 1.0f, *divergenceSource_, extraDivergence_);
    }
    setBorder(extraDivergence_, 0.0f);
    logStatistics("min(DC) = ", " max(DC) = ", " avg(DC) = ", extraDivergence_);
}

}  // namespace fmr
