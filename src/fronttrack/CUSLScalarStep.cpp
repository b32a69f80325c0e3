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

// Adds the seconds of its scope to a stage total.
class StageTimer {
public:
    explicit StageTimer(double& total) noexcept : total_(total), start_(wallSeconds()) {}
    ~StageTimer() { total_ += wallSeconds() - start_; }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    double& total_;
    double start_;
};

void logStatistics(const char* minText, const char* maxText, const char* meanText,
                   const FloatGrid& g) {
    logLine(logDebug, minText, double(min(g)), maxText, double(max(g)), meanText, mean(g));
}

}  // namespace

void CUSLKernels2D::stepScalars(double dt, bool /*textureEnabled*/) {
    if (!(dt > 0.0 && std::isfinite(dt)))
        throw Exception("Time step must be a positive number", "CUSLKernels2D::stepScalars");
    if (nx == 0 || ny == 0) return;
    const bool threeStages = parameters.cflNumber > 2.0;

    gridpass::fill(extraDivergence, 0.0f);
    {
        StageTimer timer(stageSeconds.scalarAdvection);
        departurePoints(float(dt), float(parameters.cellSize), threeStages);
        if (temperatureSource || frontSource || fuelSource) advectTemperature(dt, threeStages);
        if (densitySource || fuelSource || frontSource) advectDensity(dt);
    }
    if (frontSource) {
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
    if (frontSource) {
        const FaceVelocity inside{&phase2U, &phase2V};
        fmr::departurePoints(scratchA.cell, scratchB.cell, k, {&phase1U, &phase1V}, &inside,
                             &levelSetGrid);
    } else {
        fmr::departurePoints(scratchA.cell, scratchB.cell, k, {&u, &v}, nullptr, nullptr);
    }
}

void CUSLKernels2D::advectTemperature(double dt, bool /*threeStages*/) {
    FloatGrid& T = temperatureGrid;
    const double ambient = parameters.ambientTemperature;
    if (temperatureSource && parameters.temperatureAdditive)
        axpy(T, float(dt), *temperatureSource, T);
    if (frontSource) {
        const float f = float(std::exp(-parameters.cooling * dt));
        const float tAmb = float(ambient);
        float* t = T.data;
        const std::ptrdiff_t n = std::ptrdiff_t(T.size());
#pragma omp parallel for schedule(static) if (fmr::worthThreads(n))
        for (std::ptrdiff_t i = 0; i < n; ++i) t[i] = float(double(t[i]) - ambient) * f + tAmb;
        substituteInside(scratchD.cell, T, levelSetGrid, float(parameters.frontCoefficients[1]));
        advectTwoSided(scratchC.cell, T, scratchD.cell, levelSetGrid, scratchA.cell, scratchB.cell);
    } else {
        advectField(scratchC.cell, T, scratchA.cell, scratchB.cell);
    }
    exchange(T, scratchC.cell, scratchC);
    if (temperatureSource && !parameters.temperatureAdditive)
        gridpass::maxWith(T, *temperatureSource);
    gridpass::clampUnit(T);
    setBorder(T, float(ambient));
}

void CUSLKernels2D::advectDensity(double dt) {
    FloatGrid& S = densityGrid;
    const float g = float(std::exp(-parameters.densityDissipation * dt));
    if (parameters.densityAdditive && densitySource)
        axpby(S, float(dt), *densitySource, g, S);
    else
        scale(S, g, S);
    if (frontSource) {
        substituteInside(scratchD.cell, S, levelSetGrid, float(parameters.sootCreation));
        advectTwoSided(scratchC.cell, S, scratchD.cell, levelSetGrid, scratchA.cell, scratchB.cell);
    } else {
        advectField(scratchC.cell, S, scratchA.cell, scratchB.cell);
    }
    exchange(S, scratchC.cell, scratchC);
    if (!parameters.densityAdditive && densitySource) gridpass::maxWith(S, *densitySource);
    if (obstacleSource) zeroInSolids(*obstacleSource, S);
    gridpass::clampUnit(S);
    setBorder(S, 0.0f);
}

void CUSLKernels2D::moveFront(double dt, bool threeStages) {
    FloatGrid& phi = levelSetGrid;
    gridpass::copy(previousLevelSet, phi);
    axpy(phi, float(dt / parameters.cellSize), frontSpeedGrid, phi);
    {
        StageTimer timer(stageSeconds.scalarAdvection);
        const DepartureConstants k(float(dt), float(parameters.cellSize), threeStages);
        advectLevelSet(scratchC.cell, phi, {&phase2U, &phase2V}, k);
        exchange(phi, scratchC.cell, scratchC);
    }
    setBorderSections(phi, 1.0f);
    {
        StageTimer timer(stageSeconds.reinitialisation);
        computeNormals(normals, phi);
        distanceTransform(normals);
        reinitialise(phi, normals);
    }
    // Cells the transform reached get their distance; cells it did not (no front
    // at all) come out infinite, and an infinite level set turns every difference
    // of it (normals, jumps, front fractions) into NaN. The reset's far value lies
    // beyond every distance on the grid, so it bounds the level set instead.
    gridpass::clampMagnitude(phi, farLevelSet());
    gridpass::fminWith(phi, *frontSource);
    if (obstacleSource) gridpass::fmaxWithNegated(phi, *obstacleSource);
}

void CUSLKernels2D::firstOrderFrontSpeed() {
    const double t0 = wallSeconds();
    computeCurvature(curvature, levelSetGrid, scratchC.cell);
    fmr::firstOrderFrontSpeed(frontSpeedGrid, curvature, DsdLaw::from(parameters));
    logLine(logDebug, "DSD1 update ", wallSeconds() - t0);
}

void CUSLKernels2D::thirdOrderFrontSpeed(double dt) {
    {
        StageTimer timer(stageSeconds.scalarAdvection);
        for (FloatGrid* g : {&frontSpeedGrid, &frontSpeedRate, &curvature}) {
            advectField(scratchC.cell, *g, scratchA.cell, scratchB.cell);
            exchange(*g, scratchC.cell, scratchC);
            setBorder(*g, 0.0f);
        }
    }
    const double t0 = wallSeconds();
    logLine(logDebug, "infnorm(det) after adv ", double(absMax(frontSpeedGrid)));
    computeCurvature(scratchC.cell, levelSetGrid, scratchD.cell);
    if (hasFrontCells(levelSetGrid)) {
        fmr::thirdOrderFrontSpeed(frontSpeedGrid, frontSpeedRate, levelSetGrid, curvature,
                                  scratchC.cell, DsdLaw::from(parameters), float(dt));
        StageTimer timer(stageSeconds.fastMarching);
        const std::uint64_t before = fastMarching.cellsExtended();
        fastMarching.fastMarchPair(frontSpeedGrid, frontSpeedRate, levelSetGrid);
        stageSeconds.cellsExtended += fastMarching.cellsExtended() - before;
    } else {
        // Nothing to extend from: the advected speeds stay.
        logLine(logDebug, "DSD3: no front cells, front speed kept");
    }
    exchange(curvature, scratchC.cell, scratchC);
    logLine(logDebug, "DSD3 update ", wallSeconds() - t0);
    const float* d = frontSpeedGrid.data;
    for (std::size_t i = 0, n = frontSpeedGrid.size(); i < n; ++i) {
        if (std::isnan(d[i])) {
            logLine(logDebug, "D has NaN after update");
            break;
        }
    }
}

void CUSLKernels2D::logFrontSpeeds() {
    logLine(logDebug, "Dcj = ", double(parameters.Dcj));
    logStatistics("min(det) = ", " max(det) = ", " avg(det) = ", frontSpeedGrid);
    logStatistics("min(Ddet) = ", " max(Ddet) = ", " avg(Ddet) = ", frontSpeedRate);
}

void CUSLKernels2D::frontDivergenceAndInsideTemperature() {
    const double h = parameters.cellSize;
    const float created = float(parameters.frontCoefficients[2] / (h * h));
    const float insideTemperature = float(parameters.frontCoefficients[0]);
    const float* src = frontSource->data;
    const float* phi = levelSetGrid.data;
    float* e = extraDivergence.data;
    float* t = temperatureGrid.data;
    const std::ptrdiff_t n = std::ptrdiff_t(std::min(extraDivergence.size(), frontSource->size()));
#pragma omp parallel for schedule(static) if (fmr::worthThreads(n))
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (src[i] <= 0.0f) e[i] = std::max(e[i], created);
        if (phi[i] <= 0.0f) t[i] = insideTemperature;
    }
}

void CUSLKernels2D::externalDivergence() {
    if (divergenceSource) {
        logLine(logDebug, "adding ext div");
        axpy(extraDivergence, 1.0f, *divergenceSource, extraDivergence);
    }
    setBorder(extraDivergence, 0.0f);
    logStatistics("min(DC) = ", " max(DC) = ", " avg(DC) = ", extraDivergence);
}

}  // namespace fmr
