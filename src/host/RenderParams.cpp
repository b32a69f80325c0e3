/*
 * Reads the effect's render parameters at one time into a RenderSettings record, one parameter
 * after another in the order kSteps lists them. Each kSteps entry pairs a parameter index with
 * what its value becomes. readRenderParams checks each parameter out, stores its converted value
 * or copied gradient, and checks it in before the next. Two local factors carry values from one
 * step to a later one, so the table's order is part of the result.
 */
#include "host/RenderParams.h"

#include "host/ParameterReading.h"
#include "model/GradientHandle.h"
#include "model/HostSuiteHandler.h"
#include "model/ParamIndex.h"

namespace {

// What each parameter contributes, in reading order. "Resolution Scale" and "Time
// Scale" are read ahead of the values they divide or multiply.
enum class Use {
    RenderMode,
    AlphaMode,
    ResolutionScale,
    MaxVelocity,
    RefractionScale,
    RefractionSmoothness,
    AlphaFalloff,
    TimeScale,
    MotionBlur,
    DensityColors,
    TemperatureColors,
    FuelColors
};

struct Step {
    ParamIndex index;
    Use use;
};

// Order matters: ResolutionScale comes before MaxVelocity and TimeScale before MotionBlur, because
// those later cases read the local factors; moved after them, they would see the default 1.0.
constexpr Step kSteps[] = {
    {ParamRenderMode, Use::RenderMode},
    {ParamAlphaMode, Use::AlphaMode},
    {ParamResolutionScale, Use::ResolutionScale},
    {ParamMaxVelocity, Use::MaxVelocity},
    {ParamRefractionScale, Use::RefractionScale},
    {ParamRefractionSmoothness, Use::RefractionSmoothness},
    {ParamAlphaFalloff, Use::AlphaFalloff},
    {ParamTimeScale, Use::TimeScale},
    {ParamMotionBlur, Use::MotionBlur},
    {ParamDensityColor, Use::DensityColors},
    {ParamTempColor, Use::TemperatureColors},
    {ParamFuelColor, Use::FuelColors},
};

// When the handle yields no gradient, `into` keeps its earlier contents and no error is reported.
void copyGradient(HostSuiteHandler& suites, const PF_ParamDef& def, ColorGradient& into) {
    const ColorGradient* gradient = gradientFromHandle(suites.handleSuite(), def.u.arb_d.value);
    if (!gradient) return;
    into.assign(*gradient);
}

}  // namespace

PF_Err readRenderParams(A_long time, const PF_InData* in_data, RenderSettings& settings) {
    HostSuiteHandler suites(in_data->pica_basicP);
    double resolutionScale = 1.0;
    double timeScale = 1.0;
    for (const Step& step : kSteps) {
        CheckedOutParam param(in_data, step.index, time);
        if (!param.ok()) return param.error();
        switch (step.use) {
            case Use::RenderMode:
                // Popup values count from 1 and the settings count from 0, so the first popup
                // entry becomes 0.
                settings.renderMode = param.popupValue() - 1;
                break;
            case Use::AlphaMode:
                settings.alphaMode = param.popupValue() - 1;
                break;
            case Use::ResolutionScale:
                resolutionScale = param.sliderValue();
                break;
            case Use::MaxVelocity:
                // Velocity is divided by the resolution scale: a slider of 200 at scale 2 gives
                // 100.
                settings.maxVelocity = float(param.sliderValue() / resolutionScale);
                break;
            case Use::RefractionScale:
                settings.refractionScale = float(param.sliderValue());
                break;
            case Use::RefractionSmoothness:
                settings.refractionSmoothness = float(param.sliderValue());
                break;
            case Use::AlphaFalloff:
                settings.alphaFalloff = float(param.sliderValue());
                break;
            case Use::TimeScale:
                timeScale = param.sliderValue();
                break;
            case Use::MotionBlur:
                // The slider is scaled by the time scale and by one frame's duration in seconds:
                // time scale 1, slider 0.5 and a time step of 1 in a time scale of 24 give 1 × 0.5
                // × 1 / 24 ≈ 0.0208.
                settings.motionBlur =
                    float(timeScale * param.sliderValue() * double(in_data->time_step) /
                          double(in_data->time_scale));
                break;
            case Use::DensityColors:
                copyGradient(suites, param.def, settings.densityColors);
                break;
            case Use::TemperatureColors:
                copyGradient(suites, param.def, settings.temperatureColors);
                break;
            case Use::FuelColors:
                copyGradient(suites, param.def, settings.fuelColors);
                break;
        }
        // A failed check-in ends the reading with its error; fields already set keep their new
        // values.
        if (const PF_Err err = param.checkIn()) return err;
    }
    return PF_Err_NONE;
}
