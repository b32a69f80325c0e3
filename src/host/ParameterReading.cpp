/*
 * Reads the effect's parameters at one host time into the solver record and the import scales, and
 * turns layer sizes and cache megabytes into grid cells and bytes. CheckedOutParam holds one
 * check-out and checks it in on demand or when it goes. updateParameters walks the fixed kRows
 * table in order: it checks each parameter out, hands it to that row's writer, and checks it in
 * before the next. The order matters because "Resolution Scale" is read before the two velocity
 * scales that divide by it. The first host error stops the walk, and fields of earlier rows stay
 * written.
 */
#include "host/ParameterReading.h"

#include <cmath>
#include <limits>

#include "fluid/SimulationParameters.h"
#include "model/ParamIndex.h"

CheckedOutParam::CheckedOutParam(const PF_InData* inData, PF_ParamIndex index, A_long time) noexcept
    : inData_(inData), index_(index) {
    if (!inData || !inData->inter.checkout_param) {
        error_ = PF_Err_INVALID_CALLBACK;
        return;
    }
    error_ = inData->inter.checkout_param(inData->effect_ref, index, time, inData->time_step,
                                          inData->time_scale, &def);
    // Only a successful check-out is marked out, so checkIn and the destructor return only what
    // the host granted.
    out_ = error_ == PF_Err_NONE;
}

CheckedOutParam::~CheckedOutParam() { checkIn(); }

PF_Err CheckedOutParam::checkIn() noexcept {
    if (!out_) return PF_Err_NONE;
    // Cleared before the host call, so a second checkIn (an explicit one, then the destructor's)
    // returns 0 without calling the host again, even when the first check-in failed.
    out_ = false;
    if (!inData_->inter.checkin_param) return PF_Err_INVALID_CALLBACK;
    return inData_->inter.checkin_param(inData_->effect_ref, &def);
}

// The host time is frame × time_step, held to the A_long range. For example, frame 3 with
// time_step 100 gives 300.
A_long hostTimeOfFrame(std::int64_t frame, const PF_InData* inData) noexcept {
    const std::int64_t t = frame * std::int64_t(inData->time_step);
    if (t > std::numeric_limits<A_long>::max()) return std::numeric_limits<A_long>::max();
    if (t < std::numeric_limits<A_long>::min()) return std::numeric_limits<A_long>::min();
    return A_long(t);
}

namespace {

// What one reading writes to: the solver record, the values handed on, and
// "Resolution Scale", which the velocity scales are divided by.
struct Reading {
    fmr::SimulationParameters& parameters;
    InputScales& scales;
    // The Resolution Scale row writes this before either velocity row reads it.
    double resolutionScale = 1.0;
};

using Write = void (*)(const CheckedOutParam&, Reading&);

// Single precision, kept in a double field.
double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

// The captureless lambdas in kRows convert to the Write pointer stored here.
struct Row {
    ParamIndex index;
    Write write;
};

// The reading order. Divisions happen in double precision before any rounding.
constexpr Row kRows[] = {
    {ParamDifferentialVelocity,
     [](const CheckedOutParam& p, Reading& r) { r.parameters.velocityAdditive = p.checked(); }},
    {ParamDensityDissipation,
     [](const CheckedOutParam& p, Reading& r) {
         // A percent slider becomes a fraction and is then rounded to single precision, so 50
         // gives 0.5.
         r.parameters.densityDissipation = f32(p.sliderValue() / 100.0);
     }},
    {ParamBurnRate, [](const CheckedOutParam& p,
                       Reading& r) { r.parameters.burnRate = f32(p.sliderValue() / 100.0); }},
    {ParamExpansion,
     [](const CheckedOutParam& p, Reading& r) { r.parameters.expansion = f32(p.sliderValue()); }},
    {ParamHeatCreation, [](const CheckedOutParam& p,
                           Reading& r) { r.parameters.heatCreation = f32(p.sliderValue()); }},
    {ParamSootCreation,
     [](const CheckedOutParam& p, Reading& r) {
         r.parameters.sootCreation = f32(p.sliderValue() / 100.0);
     }},
    {ParamCooling,
     [](const CheckedOutParam& p, Reading& r) { r.parameters.cooling = f32(p.sliderValue()); }},
    {ParamGravity,
     [](const CheckedOutParam& p, Reading& r) { r.parameters.gravity = f32(p.sliderValue()); }},
    // Divided in single precision.
    {ParamBuoyancy,
     [](const CheckedOutParam& p, Reading& r) {
         // The sign is flipped, so a slider of 25 gives 25f / -50f = -0.5f.
         r.parameters.buoyancy = static_cast<float>(p.sliderValue()) / -50.0f;
     }},
    {ParamHeatDiffusion, [](const CheckedOutParam& p,
                            Reading& r) { r.parameters.heatDiffusion = f32(p.sliderValue()); }},
    {ParamVorticity, [](const CheckedOutParam& p,
                        Reading& r) { r.parameters.vorticity = f32(p.sliderValue() / 40.0); }},
    // Popups count from 1 and are read held to their items.
    {ParamDomainType,
     [](const CheckedOutParam& p, Reading& r) {
         // The items map in reverse: item 1 gives 2, and item 3 gives 0. Any other value leaves
         // domainType as it was.
         switch (p.popupValue()) {
             case 1:
                 r.parameters.domainType = 2.0;
                 break;  // open
             case 2:
                 r.parameters.domainType = 1.0;
                 break;  // half-open
             case 3:
                 r.parameters.domainType = 0.0;
                 break;  // closed
             default:
                 break;
         }
     }},
    {ParamBurnModel,
     [](const CheckedOutParam& p, Reading& r) {
         // Values other than 1 and 2 leave burnModel unchanged.
         if (p.popupValue() == 1)
             r.parameters.burnModel = 0;  // oxidized
         else if (p.popupValue() == 2)
             r.parameters.burnModel = 1;  // un-oxidized
     }},
    {ParamResolutionScale,
     [](const CheckedOutParam& p, Reading& r) { r.resolutionScale = p.sliderValue(); }},
    {ParamTimeScale,
     [](const CheckedOutParam& p, Reading& r) { r.scales.timeScale = f32(p.sliderValue()); }},
    {ParamVelocityScale,
     [](const CheckedOutParam& p, Reading& r) {
         // The division is done in double and not narrowed, so a slider of 2 at resolution scale
         // 0.5 gives 4.
         r.scales.velocityScale = p.sliderValue() / r.resolutionScale;
     }},
    {ParamObstVelocityScale,
     [](const CheckedOutParam& p, Reading& r) {
         r.scales.obstacleVelocityScale = p.sliderValue() / r.resolutionScale;
     }},
    {ParamDensityScale,
     [](const CheckedOutParam& p, Reading& r) { r.scales.densityScale = p.sliderValue() / 100.0; }},
    {ParamTempScale,
     [](const CheckedOutParam& p, Reading& r) { r.scales.temperatureScale = p.sliderValue(); }},
    {ParamFuelScale,
     [](const CheckedOutParam& p, Reading& r) { r.scales.fuelScale = p.sliderValue() / 100.0; }},
    {ParamDivScale,
     [](const CheckedOutParam& p, Reading& r) { r.scales.divergenceScale = p.sliderValue(); }},
    {ParamObstacleHasVelocity,
     [](const CheckedOutParam& p, Reading& r) { r.scales.obstacleHasVelocity = p.checked(); }},
};

}  // namespace

PF_Err updateParameters(A_long time, const PF_InData* inData, fmr::SimulationParameters& parameters,
                        InputScales& scales) {
    // resolutionScale starts at its default of 1.0.
    Reading reading{parameters, scales};
    for (const Row& row : kRows) {
        CheckedOutParam param(inData, row.index, time);
        // The walk returns before the write, so this row's field keeps its old value.
        if (!param.ok()) return param.error();
        row.write(param, reading);
        // The check-in happens before the next check-out, so at most one parameter is out at a
        // time.
        if (const PF_Err err = param.checkIn()) return err;
    }
    return PF_Err_NONE;
}

GridSize gridSizeFor(A_long layerWidth, A_long layerHeight, double scale) noexcept {
    // A zero, negative, NaN or infinite scale counts as 1. Each side is trunc(pixels / scale), at
    // least 1 and at most 4294967295. For example, 1920 px at scale 2.5 gives 768, and 3 px at
    // scale 4 gives 0.75, which becomes 1.
    if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
    auto side = [scale](A_long pixels) -> std::uint32_t {
        const double cells = std::trunc(static_cast<double>(pixels) / scale);
        if (!(cells >= 1.0)) return 1;
        if (cells >= 4294967295.0) return 4294967295u;
        return static_cast<std::uint32_t>(cells);
    };
    return {side(layerWidth), side(layerHeight)};
}

std::uint64_t cacheBytesFromMegabytes(double megabytes) noexcept {
    if (!(megabytes > 0.0)) return 0;  // negative, zero and NaN
    // The value is truncated to whole megabytes, capped, then shifted by 20 bits, so 1.9 gives 1 ×
    // 1048576 bytes.
    const double whole = megabytes >= 4294967295.0 ? 4294967295.0 : std::trunc(megabytes);
    return static_cast<std::uint64_t>(whole) << 20;
}
