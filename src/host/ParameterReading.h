#pragma once

// Reading the effect's parameters for a simulation run: one parameter checked out
// at a time (CheckedOutParam), the per-frame reading of the solver parameters and
// the source scales (updateParameters), and the conversions a run applies to the
// values it reads once at its start (grid size, RAM cache size).
//
// Every host call here goes through the in-data's check-out callbacks and must run
// on the host's main thread. Failures are host error codes, never thrown; whatever
// was checked out is checked in again on every path.

#include <cstdint>

#include "model/ParamRange.h"
#include "platform/hostapi/EffectApi.h"

namespace fmr {
struct SimulationParameters;
}

// One parameter checked out of the host at a time, with the in-data's time step and
// scale. The check-in happens once: by checkIn(), which reports its result, or by
// the destructor, which ignores it. A failed check-out holds nothing to hand back.
// Slider and popup values are read held to the parameter's declared range
// (model/ParamRange.h: whatever a project or the host holds, the effect never works
// with a value its controls could not have set; a clamp is logged once).
class CheckedOutParam {
public:
    CheckedOutParam(const PF_InData* inData, PF_ParamIndex index, A_long time) noexcept;
    ~CheckedOutParam();
    CheckedOutParam(const CheckedOutParam&) = delete;
    CheckedOutParam& operator=(const CheckedOutParam&) = delete;

    // The check-out's result (0 when the parameter is out).
    PF_Err error() const noexcept { return error_; }
    bool ok() const noexcept { return error_ == PF_Err_NONE; }
    // Hands the parameter back now; 0, or the check-in's error. Later calls return 0.
    PF_Err checkIn() noexcept;

    double sliderValue() const noexcept { return declaredSliderValue(index_, def.u.fs_d.value); }
    A_long popupValue() const noexcept { return declaredPopupValue(index_, def.u.pd.value); }
    bool checked() const noexcept { return def.u.bd.value != 0; }
    // A layer parameter with a layer chosen (width above 0).
    bool hasLayer() const noexcept { return def.u.ld.width > 0 && def.u.ld.height > 0; }

    PF_ParamDef def{};

private:
    const PF_InData* inData_;
    PF_ParamIndex index_;
    PF_Err error_ = PF_Err_NONE;
    bool out_ = false;
};

// What a frame's parameter reading hands on to the import and to the clock: the
// source scales (in double precision; the import narrows them), "Time Scale" and
// whether the obstacle layer carries velocity.
struct InputScales {
    double timeScale = 1.0;
    double velocityScale = 1.0;
    double obstacleVelocityScale = 1.0;
    double densityScale = 1.0;
    double temperatureScale = 1.0;
    double fuelScale = 1.0;
    double divergenceScale = 1.0;
    bool obstacleHasVelocity = false;
};

// The host time of layer frame `frame` (frame × the in-data's time step), held to
// the host's time range.
A_long hostTimeOfFrame(std::int64_t frame, const PF_InData* inData) noexcept;

// Reads the solver parameters at host time `time` into `parameters` and the source
// scales into `scales`, one parameter at a time in a fixed order. The first failed
// check-out or check-in ends the reading and is returned; the fields of later rows
// are then left as they were.
PF_Err updateParameters(A_long time, const PF_InData* inData, fmr::SimulationParameters& parameters,
                        InputScales& scales);

// The simulation grid for a layer at "Resolution Scale" `scale`: each side divided
// in double precision and truncated, never less than one cell (a layer smaller than
// the scale still simulates). A scale that is not a positive number counts as 1.
struct GridSize {
    std::uint32_t width;
    std::uint32_t height;
};
GridSize gridSizeFor(A_long layerWidth, A_long layerHeight, double scale) noexcept;

// "RAM Cache Size (in MB)" in bytes, in 64 bits: whole megabytes (truncated, at most
// 2^32 - 1 of them) shifted by 20, so 4096 gives 2^32. Negative values and NaN give 0.
std::uint64_t cacheBytesFromMegabytes(double megabytes) noexcept;
