// See QUICKAdvection.cpp: lets the burn loops turn their selects into blends; the
// arithmetic is unchanged.
#pragma GCC optimize("no-trapping-math")

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "fluid/FieldOperations.h"
#include "fluid/QUICKAdvection.h"
#include "fluid/QUICKAdvectionRows.h"
#include "fluid/QUICKKernels2D.h"
#include "fluid/RowBands.h"
#include "runtime/GridMath.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"

namespace fmr {

namespace {

using Index = std::ptrdiff_t;

struct StepContext {
    const FloatGrid* u;
    const FloatGrid* v;
    const FloatGrid* obstacle;
    float inverseCellSize;
    float dt;
    float dtPrev;
};

StepContext contextOf(const FloatGrid& u, const FloatGrid& v, const FloatGrid* obstacle,
                      double cellSize, double dt, double dtPrev) {
    return StepContext{&u,
                       &v,
                       obstacle,
                       1.0f / static_cast<float>(cellSize),
                       static_cast<float>(dt),
                       static_cast<float>(dtPrev)};
}

template <class Range, class Term = quick::plain>
void advect(const StepContext& c, const FloatGrid& q, FloatGrid& out, FloatGrid& rate,
            const FloatGrid* source = nullptr, float dissipation = 0.0f,
            float heatCreation = 0.0f) {
    ScalarAdvectionFields fields;
    fields.q = &q;
    fields.out = &out;
    fields.source = source;
    fields.densityDissipation = dissipation;
    fields.heatCreation = heatCreation;
    advectScalarQUICK<Range, Term>(fields, rate, *c.u, *c.v, c.obstacle, c.inverseCellSize, c.dt,
                                   c.dtPrev);
}

// The obstacle kernels leave solid cells of the output unwritten; for the fields
// that are not zeroed inside obstacles they keep the field's previous value instead
// of whatever the back buffer held.
void keepInSolids(const FloatGrid& mask, FloatGrid& out, const FloatGrid& q) {
    const std::size_t n = std::min({mask.size(), out.size(), q.size()});
    const float* m = mask.data;
    float* o = out.data;
    const float* p = q.data;
    forRows(0, n, 1, [=](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            if (m[i] != 0.0f) o[i] = p[i];
        }
    });
}

struct BurnConstants {
    double maxBurn;
    float M;
    float expansionRate;
    float soot;
    float heat;
};

// What a cell's burnt fuel does to divergence, density and temperature.
FMR_ALWAYS_INLINE void applyBurn(float burnt, const BurnConstants& k, float& divergence,
                                 float& density, float& temperature) {
    divergence = k.expansionRate * burnt;
    density = density + k.soot * burnt;
    float reached = static_cast<float>(double(burnt) / k.maxBurn) * k.heat;
    temperature = temperature < reached ? reached : temperature;
}

// O := max(-F - S + 1, 0) over the elements [begin, end).
FMR_ALWAYS_INLINE void oxygenSpan(const float* F, const float* S, float* O, std::size_t begin,
                                  std::size_t end) {
#pragma omp simd
    for (std::size_t i = begin; i < end; ++i) {
        float v = (-1.0f * F[i] + -1.0f * S[i]) + 1.0f;
        O[i] = v > 0.0f ? v : 0.0f;
    }
}

// oxygenSpan over the whole of row y (ghost columns included).
FMR_ALWAYS_INLINE void oxygenRow(const float* F, const float* S, float* O, Index y, Index W) {
    oxygenSpan(F, S, O, std::size_t(y * W), std::size_t(y * W + W));
}

// The oxidized burn of interior row y: at most M of each cell's fuel.
FMR_ALWAYS_INLINE void burnRowOxidized(float* F, float* Dv, float* S, float* T, Index y, Index W,
                                       const BurnConstants& k) {
#pragma omp simd
    for (Index i = y * W + 1; i <= y * W + W - 2; ++i) {
        float f = F[i];
        bool limited = f > k.M;
        float burnt = limited ? k.M : f;
        float left = f - k.M;
        F[i] = limited ? (left > 0.0f ? left : 0.0f) : 0.0f;
        applyBurn(burnt, k, Dv[i], S[i], T[i]);
    }
}

// The un-oxidized burn of interior row y: at most M, and at most the oxygen estimate
// around the cell (O rows y - 1 to y + 1).
FMR_ALWAYS_INLINE void burnRowUnoxidized(float* F, float* Dv, float* S, float* T, const float* O,
                                         Index y, Index W, const BurnConstants& k) {
    const double sixth = double(1.0f / 6.0f);
#pragma omp simd
    for (Index i = y * W + 1; i <= y * W + W - 2; ++i) {
        double sum = 2.0 * double(O[i]) + double(O[i - 1]) + double(O[i + 1]) + double(O[i - W]) +
                     double(O[i + W]);
        float available = static_cast<float>(sum * sixth);
        float f = F[i];
        float burnt = f < k.M ? f : k.M;
        burnt = burnt < available ? burnt : available;
        float left = f - burnt;
        F[i] = left > 0.0f ? left : 0.0f;
        applyBurn(burnt, k, Dv[i], S[i], T[i]);
    }
}

// The constants of a burn over dt, or none when nothing burns (0/0 would make the
// temperature NaN); then no cell expands, and the divergence the burn writes is 0.
std::optional<BurnConstants> burnOrClearDivergence(FloatGrid& divergence, double burnRate,
                                                   double expansion, double heatCreation,
                                                   double sootCreation, double dt) {
    const double maxBurn = dt * burnRate;
    if (!(maxBurn > 0.0)) {
        const Index W = divergence.nx;
        const Index H = divergence.ny;
        for (Index y = 1; y <= H - 2; ++y)
            std::fill(divergence.data + y * W + 1, divergence.data + y * W + W - 1, 0.0f);
        return std::nullopt;
    }
    return BurnConstants{maxBurn, static_cast<float>(maxBurn), static_cast<float>(expansion / dt),
                         static_cast<float>(sootCreation), static_cast<float>(heatCreation)};
}

// The grids of the fused fuel, burn and smoke pass.
struct FuelBurnSmokePass {
    const float* u;
    const float* v;
    const float* fuel;  // advected from ...
    float* fuelOut;     // ... into this grid
    float* fuelRate;
    const float* fuelSource;  // null: no source term
    float* oxygen;            // the un-oxidized model's
    float* divergence;
    float* density;     // burnt into in place, then advected ...
    float* densityOut;  // ... into this grid (the fuel's old grid)
    float* densityRate;
    const float* densitySource;  // null: decay instead of a source term
    float* temperature;
    BurnConstants burn;
    quickrows::ScalarConstants fuelK;
    quickrows::ScalarConstants densityK;
};

// Fuel advection, the burn and the smoke's advection in one pass over row bands, each
// stage a few rows behind the one whose rows it reads: the fuel of row y (and its
// oxygen estimate, which reads the smoke before the burn), the burn of row y - 1 (it
// reads the oxygen of rows y - 2 to y), the smoke of row y - 3 (it reads the burnt smoke
// of rows y - 5 to y - 1). The smoke goes into the fuel's old grid, whose rows the fuel
// advection has read by then; no stage writes a row that another band reads. The burns
// and the smoke rows next to band boundaries wait for the pass over the boundaries,
// after the oxygen of the ghost rows. Each cell's operations are those of the
// separate passes, in the same order per cell.
template <bool FuelSource, bool Unoxidized, bool DensitySource>
void fuelBurnSmokePass(const FuelBurnSmokePass& p, Index W, Index H) {
    using namespace quickrows;
    using FuelTerm = std::conditional_t<FuelSource, quick::source, quick::plain>;
    using SmokeTerm = std::conditional_t<DensitySource, quick::source, quick::decay>;
    auto burnRow = [](const FuelBurnSmokePass& q, Index y, Index width) {
        if constexpr (Unoxidized)
            burnRowUnoxidized(q.fuelOut, q.divergence, q.density, q.temperature, q.oxygen, y, width,
                              q.burn);
        else
            burnRowOxidized(q.fuelOut, q.divergence, q.density, q.temperature, y, width, q.burn);
    };
    auto smokeRow = [](const FuelBurnSmokePass& q, Index y, Index width, Index height) {
        const ScalarRow r = scalarRowAt(q.density, q.u, q.v, q.densitySource, q.densityOut,
                                        q.densityRate, y, width, height);
        advectRow<quick::smoke, SmokeTerm>(r, y, width, height, q.densityK);
    };
    const RowBands bands(1, H - 1);
    forBands(bands, std::size_t(W), [=](Index b0, Index b1) {
        for (Index y = b0; y < b1; ++y) {
            const ScalarRow r =
                scalarRowAt(p.fuel, p.u, p.v, p.fuelSource, p.fuelOut, p.fuelRate, y, W, H);
            advectRow<quick::positive, FuelTerm>(r, y, W, H, p.fuelK);
            if constexpr (Unoxidized) {
                // The ghost ring of the new fuel is 0 (filled once more after the pass).
                p.fuelOut[y * W] = 0.0f;
                p.fuelOut[y * W + W - 1] = 0.0f;
                oxygenRow(p.fuelOut, p.density, p.oxygen, y, W);
            }
            if (y - 1 >= b0 + 1) burnRow(p, y - 1, W);
            if (y - 3 >= b0 + 3) smokeRow(p, y - 3, W, H);
        }
    });
    if constexpr (Unoxidized) {
        std::fill(p.fuelOut, p.fuelOut + W, 0.0f);
        std::fill(p.fuelOut + (H - 1) * W, p.fuelOut + H * W, 0.0f);
        oxygenRow(p.fuelOut, p.density, p.oxygen, 0, W);
        oxygenRow(p.fuelOut, p.density, p.oxygen, H - 1, W);
    }
    // Around boundary b: the burns of rows b - 1 and b, then the smoke of rows b - 3 to
    // b + 2, which reads burnt rows up to two further out (burnt in the bands' pass).
    forBandBoundaries(bands, std::size_t(8) * std::size_t(W), [=](Index b) {
        for (Index y = std::max<Index>(b - 1, 1); y <= std::min<Index>(b, H - 2); ++y)
            burnRow(p, y, W);
        for (Index y = std::max<Index>(b - 3, 1); y <= std::min<Index>(b + 2, H - 2); ++y)
            smokeRow(p, y, W, H);
    });
}

// Widest heat-diffusion window (taps on each side) the fused temperature pass takes,
// and the height of its bands for a window of R: its lags must fit a band (see
// temperaturePass), and taller bands share the rows out more coarsely.
constexpr Index kFusedHeatRadius = 8;
constexpr Index temperatureBandRows(Index radius) {
    return std::max<Index>(RowBands::kBandRows, 6 * radius);
}

// The grids and constants of the fused temperature pass.
struct TemperaturePass {
    const float* u;
    const float* v;
    float* temperature;  // diffused in place, then advected from ...
    float* back;         // ... into this grid, which first holds the row pass
    float* rate;
    const float* source;   // added to the rate, or null
    const float* setFrom;  // the masked set after the diffusion, or null
    const float* setMask;
    Index radius;
    float taps[2 * kFusedHeatRadius + 1];  // the row pass's whole window
    const float* weights;                  // the column pass's, by distance (the kernel)
    quickrows::ScalarConstants k;
};

// The heat diffusion (the row pass into the back buffer, the column pass back into the
// temperature), the masked set from the temperature source and the advection into the
// back buffer, in one pass over row bands. With radius R: the row pass of row y, the
// column pass of row y - R (it reads row-pass rows y - 2R to y), the advection of row
// y - R - max(2, R) (it reads diffused rows two either side, and writes a back-buffer
// row no column pass still reads). The column passes within R of a band's edge read the
// next band's rows, and the advections within max(R + 2, 2R) write rows those read:
// both wait for the pass over the boundaries, which also takes the ghost rows. With
// bands of at least 6R rows no boundary's rows reach another's. Each cell's operations
// are those of convolveSeparableInPlace, setMasked and the advection.
template <class Term>
void temperaturePass(const TemperaturePass& p, Index W, Index H) {
    using namespace quickrows;
    const Index R = p.radius;
    const Index lag = std::max<Index>(2, R);
    const Index margin = R + lag;  // max(R + 2, 2R)
    auto rowPass = [](const TemperaturePass& q, Index y, Index width) {
        convolveRow(q.taps, std::size_t(q.radius), q.temperature + y * width, q.back + y * width,
                    std::size_t(width));
    };
    auto columnPass = [](const TemperaturePass& q, Index y, Index width, Index height) {
        convolveColumnRow(q.weights, std::size_t(q.radius), q.back, q.temperature, std::size_t(y),
                          std::size_t(width), std::size_t(height));
        if (q.setFrom)
            setMaskedSpan(q.temperature, q.setFrom, q.setMask, kTemperatureMaskThreshold,
                          std::size_t(y * width), std::size_t(y * width + width));
    };
    auto advect = [](const TemperaturePass& q, Index y, Index width, Index height) {
        const ScalarRow r =
            scalarRowAt(q.temperature, q.u, q.v, q.source, q.back, q.rate, y, width, height);
        advectRow<quick::temperature, Term>(r, y, width, height, q.k);
    };
    const RowBands bands(1, H - 1, temperatureBandRows(R));
    forBands(bands, std::size_t(W), [=](Index b0, Index b1) {
        for (Index y = b0; y < b1; ++y) {
            rowPass(p, y, W);
            const Index c = y - R;
            if (c < b0 + R) continue;
            columnPass(p, c, W, H);
            if (c - lag >= b0 + margin) advect(p, c - lag, W, H);
        }
    });
    forBandBoundaries(bands, std::size_t(4 * margin) * std::size_t(W), [=](Index b) {
        if (b == bands.first) rowPass(p, 0, W);
        if (b == bands.end) rowPass(p, H - 1, W);
        for (Index c = std::max<Index>(b - R, 0); c < std::min<Index>(b + R, H); ++c)
            columnPass(p, c, W, H);
        for (Index a = std::max<Index>(b - margin, 1); a < std::min<Index>(b + margin, H - 1); ++a)
            advect(p, a, W, H);
    });
}

}  // namespace

void QUICKKernels2D::combustOxidized(FloatGrid& fuel, FloatGrid& divergence, FloatGrid& density,
                                     FloatGrid& temperature, double burnRate, double expansion,
                                     double heatCreation, double sootCreation, double dt) {
    const std::optional<BurnConstants> burn =
        burnOrClearDivergence(divergence, burnRate, expansion, heatCreation, sootCreation, dt);
    if (!burn) return;
    const BurnConstants k = *burn;
    const Index W = fuel.nx;
    const Index H = fuel.ny;
    float* F = fuel.data;
    float* Dv = divergence.data;
    float* S = density.data;
    float* T = temperature.data;
    forRows(1, H - 1, W, [=](std::size_t first, std::size_t last) {
        for (Index y = Index(first); y < Index(last); ++y) burnRowOxidized(F, Dv, S, T, y, W, k);
    });
}

void QUICKKernels2D::combustUnoxidized(FloatGrid& fuel, FloatGrid& divergence, FloatGrid& density,
                                       FloatGrid& temperature, FloatGrid& oxygen,
                                       const FloatGrid* obstacle, double burnRate, double expansion,
                                       double heatCreation, double sootCreation, double dt) {
    // Oxygen estimate over all elements: O = max(-fuel - density + 1, 0).
    const std::size_t n = std::min({oxygen.size(), fuel.size(), density.size()});
    {
        const float* F = fuel.data;
        const float* S = density.data;
        float* O = oxygen.data;
        forRows(0, n, 1,
                [=](std::size_t first, std::size_t last) { oxygenSpan(F, S, O, first, last); });
    }
    if (obstacle) zeroInSolids(*obstacle, oxygen);

    const std::optional<BurnConstants> burn =
        burnOrClearDivergence(divergence, burnRate, expansion, heatCreation, sootCreation, dt);
    if (!burn) return;
    const BurnConstants k = *burn;
    const Index W = fuel.nx;
    const Index H = fuel.ny;
    float* F = fuel.data;
    float* Dv = divergence.data;
    float* S = density.data;
    float* T = temperature.data;
    const float* O = oxygen.data;
    forRows(1, H - 1, W, [=](std::size_t first, std::size_t last) {
        for (Index y = Index(first); y < Index(last); ++y)
            burnRowUnoxidized(F, Dv, S, T, O, y, W, k);
    });
}

void QUICKKernels2D::stepScalars(double dt, bool textureEnabled) {
    if (nx_ == 0 || ny_ == 0) return;
    runStep({Step::Scalars, dt, textureEnabled, parameters});
}

void QUICKKernels2D::stepScalarsCPU(double dt, bool textureEnabled) {
    if (fuelSource_ && fuelBurnSmokeFusable(dt)) {
        // The divergence input touches neither fuel nor smoke: it may follow their pass.
        advectFuelBurnAndSmokeFused(dt);
        if (divergenceSource_) addDivergenceInput();
    } else {
        if (fuelSource_) {
            advectFuelAndBurn(dt);
        } else {
            fmr::fill(*grids_[Divergence], 0.0f);  // on the row team (FloatGrid::fill is serial)
        }
        if (divergenceSource_) addDivergenceInput();
        if (densitySource_ || fuelSource_) advectDensity(dt);
    }
    if (temperatureSource_ || fuelSource_) {
        if (!diffuseAndAdvectTemperatureFused(dt)) {
            diffuseHeat(dt);
            advectTemperature(dt);
        }
    }
    if (textureEnabled) advectTextureCoordinates(dt);
    // Colour only with all four sources.
    if (colorSource_[0] && colorSource_[1] && colorSource_[2] && colorSource_[3]) advectColor(dt);
}

// Fuel is advected (added to, or raised to, its source), then burns: the burn writes
// the divergence interior and adds to density and temperature. The advection leaves
// solid cells of its output as the back buffer held them (another field's values),
// so fuel is cleared in solids before it can burn there.
void QUICKKernels2D::advectFuelAndBurn(double dt) {
    const StepContext c =
        contextOf(*grids_[U], *grids_[V], obstacleMask_, parameters.cellSize, dt, previousDt_);
    FloatGrid& fuelGrid = *grids_[Fuel];
    if (parameters.fuelAdditive) {
        advect<quick::positive, quick::source>(c, fuelGrid, *grids_[BackBuffer], *grids_[RateFuel],
                                               fuelSource_);
    } else {
        setMaxOf(fuelGrid, *fuelSource_, fuelGrid.size());
        advect<quick::positive>(c, fuelGrid, *grids_[BackBuffer], *grids_[RateFuel]);
    }
    exchange(Fuel, BackBuffer);
    fillGhostRing(*grids_[Fuel], 0.0f);
    if (obstacleMask_) zeroInSolids(*obstacleMask_, *grids_[Fuel]);
    const SimulationParameters& p = parameters;
    if (p.burnModel == 1) {
        combustUnoxidized(*grids_[Fuel], *grids_[Divergence], *grids_[Density],
                          *grids_[Temperature], *grids_[Oxygen], obstacleMask_, p.burnRate,
                          p.expansion, p.heatCreation, p.sootCreation, dt);
    } else {
        combustOxidized(*grids_[Fuel], *grids_[Divergence], *grids_[Density], *grids_[Temperature],
                        p.burnRate, p.expansion, p.heatCreation, p.sootCreation, dt);
    }
}

// The fuel, its burn and the smoke go in one pass (fuelBurnSmokePass) without
// obstacles, when something burns, when the smoke is not first raised to its source
// and the grid has room for two bands.
bool QUICKKernels2D::fuelBurnSmokeFusable(double dt) const {
    const FloatGrid& fuel = *grids_[Fuel];
    return !obstacleMask_ && dt * parameters.burnRate > 0.0 &&
           (!densitySource_ || parameters.densityAdditive) && fuel.nx >= 3 &&
           RowBands(1, Index(fuel.ny) - 1).banded();
}

// advectFuelAndBurn and advectDensity in one pass: the same fields, rates and grid
// exchanges.
void QUICKKernels2D::advectFuelBurnAndSmokeFused(double dt) {
    const StepContext c =
        contextOf(*grids_[U], *grids_[V], obstacleMask_, parameters.cellSize, dt, previousDt_);
    const SimulationParameters& prm = parameters;
    if (!prm.fuelAdditive) setMaxOf(*grids_[Fuel], *fuelSource_, grids_[Fuel]->size());
    FuelBurnSmokePass p;
    p.u = c.u->data;
    p.v = c.v->data;
    p.fuel = grids_[Fuel]->data;
    p.fuelOut = grids_[BackBuffer]->data;
    p.fuelRate = grids_[RateFuel]->data;
    p.fuelSource = prm.fuelAdditive ? fuelSource_->data : nullptr;
    p.oxygen = grids_[Oxygen]->data;
    p.divergence = grids_[Divergence]->data;
    p.density = grids_[Density]->data;
    p.densityOut = grids_[Fuel]->data;
    p.densityRate = grids_[RateDensity]->data;
    p.densitySource = densitySource_ ? densitySource_->data : nullptr;
    p.temperature = grids_[Temperature]->data;
    p.burn = *burnOrClearDivergence(*grids_[Divergence], prm.burnRate, prm.expansion,
                                    prm.heatCreation, prm.sootCreation, dt);
    ScalarAdvectionFields fuelFields;
    p.fuelK =
        quickrows::scalarConstants<quick::positive>(fuelFields, c.inverseCellSize, c.dt, c.dtPrev);
    ScalarAdvectionFields smokeFields;
    smokeFields.densityDissipation = static_cast<float>(prm.densityDissipation);
    p.densityK =
        quickrows::scalarConstants<quick::smoke>(smokeFields, c.inverseCellSize, c.dt, c.dtPrev);
    const Index W = grids_[Fuel]->nx;
    const Index H = grids_[Fuel]->ny;
    const bool unoxidized = prm.burnModel == 1;
    const bool fuelSource = p.fuelSource != nullptr;
    const bool smokeSource = p.densitySource != nullptr;
    if (fuelSource) {
        if (unoxidized)
            smokeSource ? fuelBurnSmokePass<true, true, true>(p, W, H)
                        : fuelBurnSmokePass<true, true, false>(p, W, H);
        else
            smokeSource ? fuelBurnSmokePass<true, false, true>(p, W, H)
                        : fuelBurnSmokePass<true, false, false>(p, W, H);
    } else {
        if (unoxidized)
            smokeSource ? fuelBurnSmokePass<false, true, true>(p, W, H)
                        : fuelBurnSmokePass<false, true, false>(p, W, H);
        else
            smokeSource ? fuelBurnSmokePass<false, false, true>(p, W, H)
                        : fuelBurnSmokePass<false, false, false>(p, W, H);
    }
    exchange(Fuel, BackBuffer);
    fillGhostRing(*grids_[Fuel], 0.0f);
    exchange(Density, BackBuffer);
    fillGhostRing(*grids_[Density], 0.0f);
}

// divergence += source on the interior only: the ghost ring stays 0, so it never
// accumulates into the pressure boundary.
void QUICKKernels2D::addDivergenceInput() {
    FloatGrid& divergence = *grids_[Divergence];
    const FloatGrid& source = *divergenceSource_;
    const Index W = std::min(divergence.nx, source.nx);
    const Index H = std::min(divergence.ny, source.ny);
    const Index dW = divergence.nx;
    const Index sW = source.nx;
    forRows(1, H - 1, dW, [=, &divergence, &source](std::size_t first, std::size_t last) {
        for (Index y = Index(first); y < Index(last); ++y) {
            float* d = divergence.data + y * dW;
            const float* s = source.data + y * sW;
            for (Index x = 1; x <= W - 2; ++x) d[x] = 1.0f * s[x] + d[x];
        }
    });
}

// Smoke: added to, or raised to, its source; decays by the dissipation; soot from
// the burn is already in.
void QUICKKernels2D::advectDensity(double dt) {
    const StepContext c =
        contextOf(*grids_[U], *grids_[V], obstacleMask_, parameters.cellSize, dt, previousDt_);
    FloatGrid& densityGrid = *grids_[Density];
    const float dissipation = static_cast<float>(parameters.densityDissipation);
    if (parameters.densityAdditive && densitySource_) {
        advect<quick::smoke, quick::source>(c, densityGrid, *grids_[BackBuffer],
                                            *grids_[RateDensity], densitySource_, dissipation);
    } else {
        if (densitySource_) setMaxOf(densityGrid, *densitySource_, densityGrid.size());
        advect<quick::smoke, quick::decay>(c, densityGrid, *grids_[BackBuffer],
                                           *grids_[RateDensity], nullptr, dissipation);
    }
    exchange(Density, BackBuffer);
    fillGhostRing(*grids_[Density], 0.0f);
    if (obstacleMask_) zeroInSolids(*obstacleMask_, *grids_[Density]);
}

void QUICKKernels2D::remakeHeatKernelIfChanged(double dt, double diffusion) {
    if (dt == heatKernelDt_ && diffusion == heatKernelDiffusion_) return;
    makeGaussianKernel1D(heatKernel_, parameters.cellSize, diffusion, dt, 0.001);
    heatKernelDt_ = dt;
    heatKernelDiffusion_ = diffusion;
    ++heatKernelVersion_;
}

// Heat diffusion: the temperature convolved with the Gaussian of this step's dt,
// the taps kept until dt or the diffusion changes.
void QUICKKernels2D::diffuseHeat(double dt) {
    const double diffusion = parameters.heatDiffusion;
    if (!(diffusion > 0.0)) return;
    remakeHeatKernelIfChanged(dt, diffusion);
    if (heatKernel_.size() > 1)
        convolveSeparableInPlace(heatKernel_, *grids_[Temperature], *grids_[BackBuffer]);
}

// Temperature: added to its source, or set from it where its mask is on; advected
// and clamped to the heat creation; solid cells keep their temperature.
void QUICKKernels2D::advectTemperature(double dt) {
    const StepContext c =
        contextOf(*grids_[U], *grids_[V], obstacleMask_, parameters.cellSize, dt, previousDt_);
    FloatGrid& temperatureGrid = *grids_[Temperature];
    FloatGrid& back = *grids_[BackBuffer];
    FloatGrid& rate = *grids_[RateTemperature];
    const float heat = static_cast<float>(parameters.heatCreation);
    if (parameters.temperatureAdditive && temperatureSource_) {
        advect<quick::temperature, quick::source>(c, temperatureGrid, back, rate,
                                                  temperatureSource_, 0.0f, heat);
    } else {
        if (!parameters.temperatureAdditive && temperatureSource_ && temperatureMask_)
            maskedSetLogged(temperatureGrid, *temperatureSource_, *temperatureMask_,
                            kTemperatureMaskThreshold);
        advect<quick::temperature>(c, temperatureGrid, back, rate, nullptr, 0.0f, heat);
    }
    if (obstacleMask_) keepInSolids(*obstacleMask_, back, temperatureGrid);
    exchange(Temperature, BackBuffer);
    fillGhostRing(*grids_[Temperature], 0.0f);
}

// diffuseHeat and advectTemperature in one pass (temperaturePass), without obstacles
// and with a heat-diffusion window of at most kFusedHeatRadius cells each side on a
// grid with room for two of its bands; false (nothing done) otherwise.
bool QUICKKernels2D::diffuseAndAdvectTemperatureFused(double dt) {
    const double diffusion = parameters.heatDiffusion;
    FloatGrid& temperatureGrid = *grids_[Temperature];
    const Index W = temperatureGrid.nx;
    const Index H = temperatureGrid.ny;
    if (obstacleMask_ || !(diffusion > 0.0) || W < 3) return false;
    remakeHeatKernelIfChanged(dt, diffusion);
    const Index radius = Index(heatKernel_.nx) - 1;
    if (heatKernel_.size() <= 1 || radius > kFusedHeatRadius ||
        !RowBands(1, H - 1, temperatureBandRows(radius)).banded())
        return false;

    const StepContext c =
        contextOf(*grids_[U], *grids_[V], obstacleMask_, parameters.cellSize, dt, previousDt_);
    TemperaturePass p;
    p.u = c.u->data;
    p.v = c.v->data;
    p.temperature = temperatureGrid.data;
    p.back = grids_[BackBuffer]->data;
    p.rate = grids_[RateTemperature]->data;
    p.radius = radius;
    convolveTaps(heatKernel_.data, std::size_t(radius), p.taps);
    p.weights = heatKernel_.data;
    ScalarAdvectionFields fields;
    fields.heatCreation = static_cast<float>(parameters.heatCreation);
    p.k = quickrows::scalarConstants<quick::temperature>(fields, c.inverseCellSize, c.dt, c.dtPrev);
    const bool additive = parameters.temperatureAdditive && temperatureSource_;
    p.source = additive ? temperatureSource_->data : nullptr;
    p.setFrom = nullptr;
    p.setMask = nullptr;
    if (!parameters.temperatureAdditive && temperatureSource_ && temperatureMask_) {
        const FloatGrid& source = *temperatureSource_;
        const FloatGrid& mask = *temperatureMask_;
        // The pass sets whole rows: the three grids must be the temperature's size.
        if (source.size() != temperatureGrid.size() || mask.size() != temperatureGrid.size())
            return false;
        logMaskedSet(temperatureGrid, source, mask);
        p.setFrom = source.data;
        p.setMask = mask.data;
    }
    if (additive)
        temperaturePass<quick::source>(p, W, H);
    else
        temperaturePass<quick::plain>(p, W, H);
    exchange(Temperature, BackBuffer);
    fillGhostRing(*grids_[Temperature], 0.0f);
    return true;
}

// Texture coordinates ride the flow without a source; solid cells keep theirs and
// the ghost ring extends the interior.
void QUICKKernels2D::advectTextureCoordinates(double dt) {
    const StepContext c =
        contextOf(*grids_[U], *grids_[V], obstacleMask_, parameters.cellSize, dt, previousDt_);
    const Grid fields[2] = {TextureU, TextureV};
    const Grid rates[2] = {RateTextureU, RateTextureV};
    for (int i = 0; i < 2; ++i) {
        advect<quick::unit, quick::nonConservative>(c, *grids_[fields[i]], *grids_[BackBuffer],
                                                    *grids_[rates[i]]);
        if (obstacleMask_) keepInSolids(*obstacleMask_, *grids_[BackBuffer], *grids_[fields[i]]);
        exchange(fields[i], BackBuffer);
    }
    extendIntoGhostRing(*grids_[TextureU]);
    extendIntoGhostRing(*grids_[TextureV]);
}

// Colour: each plane added to its source, or set from it where alpha is on (alpha
// raised to its own source), then advected; zero in solids.
void QUICKKernels2D::advectColor(double dt) {
    const StepContext c =
        contextOf(*grids_[U], *grids_[V], obstacleMask_, parameters.cellSize, dt, previousDt_);
    const FloatGrid& alphaSource = *colorSource_[3];
    for (unsigned i = 0; i < 4; ++i) {
        const Grid plane = Grid(ColorRed + i);
        FloatGrid& planeGrid = *grids_[plane];
        FloatGrid& rate = *grids_[RateColorRed + i];
        if (parameters.colorAdditive) {
            advect<quick::unit, quick::source>(c, planeGrid, *grids_[BackBuffer], rate,
                                               colorSource_[i]);
        } else {
            if (i < 3)
                maskedSetLogged(planeGrid, *colorSource_[i], alphaSource, 0.0f);
            else
                setMaxOf(planeGrid, alphaSource, planeGrid.size());
            advect<quick::unit>(c, planeGrid, *grids_[BackBuffer], rate);
        }
        fillGhostRing(*grids_[BackBuffer], 0.0f);
        if (obstacleMask_) zeroInSolids(*obstacleMask_, *grids_[BackBuffer]);
        exchange(plane, BackBuffer);
    }
}

}  // namespace fmr
