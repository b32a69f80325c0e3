/*
 * Decides what a user's change to a parameter does to the instance, then carries it out.
 * paramChangeAction maps each parameter index to one action, and every index not listed marks the
 * simulation stale. UserChangedParam finds the instance from the sequence data and applies the
 * action through PluginContextCommands. The RAM cache slider's megabytes become bytes through
 * ramCacheSizeBytes, which clamps instead of overflowing.
 */
#include "effect/ParamChange.h"

#include <cmath>

#include "effect/ParamsUI.h"
#include "effect/SequenceDataBlock.h"
#include "model/HostSuiteHandler.h"
#include "model/ParamIndex.h"
#include "model/ParamRange.h"

// Custom-UI, GPU, texture and gradient parameters cause no action here. The resolution scale also
// deletes the cache files, and the layer inputs also refresh the UI before marking stale.
ParamChangeAction paramChangeAction(int paramIndex) {
    switch (paramIndex) {
        case ParamSimulationControl:
        case ParamGPUSupport:
        case ParamDiskCache:
        case ParamTextureLayer:
        case ParamDensityColor:
        case ParamTempColor:
        case ParamFuelColor:
            return ParamChangeAction::None;
        case ParamResolutionScale:
            return ParamChangeAction::DeleteCacheFiles;
        case ParamRAMCacheSize:
            return ParamChangeAction::SetMemoryLimit;
        case ParamDensityLayer:
        case ParamColorLayer:
        case ParamTemperatureLayer:
        case ParamFuelLayer:
        case ParamDivergenceLayer:
        case ParamVelocityLayer:
        case ParamObstacleLayer:
            return ParamChangeAction::UpdateUIAndStale;
        case ParamRenderMode:
        case ParamAlphaMode:
            return ParamChangeAction::CheckRenderMode;
        default:
            return ParamChangeAction::MarkStale;
    }
}

uint64_t ramCacheSizeBytes(double megabytes) {
    // Written as a negated greater-than so that NaN, which fails every comparison, also gives 0.
    if (!(megabytes > 0.0)) {
        return 0;  // negative, zero or NaN
    }
    // This is the largest megabyte count whose byte value fits in 64 bits; at or above it the
    // result is 2^64 minus 2^20 bytes.
    constexpr double kMaxMegabytes = static_cast<double>(UINT64_MAX >> 20);
    if (megabytes >= kMaxMegabytes) {
        return UINT64_MAX >> 20 << 20;
    }
    // Fractions are cut off before the shift: 1.9 gives 1 << 20 = 1048576 bytes.
    return static_cast<uint64_t>(megabytes) << 20;
}

PF_Err UserChangedParam(PF_InData* in_data, PF_ParamDef* params[],
                        const PF_UserChangedParamExtra* extra) {
    if (!in_data || !extra) {
        return PF_Err_NONE;
    }
    const int index = extra->param_index;
    HostSuiteHandler suites(in_data->pica_basicP);
    // Without an instance for this sequence data, the change is ignored.
    PluginContext* context = SequenceDataBlock::lookup(suites, in_data->sequence_data);
    if (!context) {
        return PF_Err_NONE;
    }
    switch (paramChangeAction(index)) {
        case ParamChangeAction::None:
            return PF_Err_NONE;
        case ParamChangeAction::DeleteCacheFiles:
            PluginContextCommands::deleteCacheFilesAndMarkStale(context);
            return PF_Err_NONE;
        case ParamChangeAction::SetMemoryLimit:
            if (params && params[index]) {
                // The slider's value is read through declaredSliderValue for this index and then
                // converted to bytes.
                const double megabytes = declaredSliderValue(index, params[index]->u.fs_d.value);
                PluginContextCommands::setMemoryLimit(context, ramCacheSizeBytes(megabytes));
            }
            return PF_Err_NONE;
        case ParamChangeAction::UpdateUIAndStale: {
            // The UI refresh comes first and its error is the result, yet the instance is marked
            // stale regardless.
            const PF_Err err = UpdateParamsUI(in_data, params);
            PluginContextCommands::markStale(context);
            return err;
        }
        case ParamChangeAction::CheckRenderMode:
            checkRenderModeSources(in_data, params);
            return PF_Err_NONE;
        case ParamChangeAction::MarkStale:
            PluginContextCommands::markStale(context);
            return PF_Err_NONE;
    }
    // Reached only for a value outside the enum's listed actions.
    return PF_Err_NONE;
}
