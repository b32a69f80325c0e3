#pragma once

// The user-changed-parameter command: a table from parameter to what its change
// does to the instance (kept apart from the actions), the RAM budget conversion and
// the handler. Main thread only; the command dispatch turns whatever the handler
// throws into the host's error code.

#include <cstdint>

#include "platform/hostapi/EffectApi.h"

class PluginContext;

// What a change of one parameter does to the instance.
enum class ParamChangeAction {
    None,              // panels, GPU support, disk cache, texture layer, colours
    DeleteCacheFiles,  // resolution scale: frame files go, the cache is stale
    SetMemoryLimit,    // RAM cache size: only the RAM budget changes
    UpdateUIAndStale,  // a source layer: grey dependent parameters, cache stale
    CheckRenderMode,   // render or alpha mode: notice when sources are missing
    MarkStale,         // everything else the simulation or the renderer reads
};

ParamChangeAction paramChangeAction(int paramIndex);

// "RAM Cache Size (in MB)" as a byte count: megabytes × 2^20 in 64 bits, truncated to
// whole megabytes; negative and NaN give 0, huge values saturate.
uint64_t ramCacheSizeBytes(double megabytes);

// Handles the host's user-changed-parameter command.
PF_Err UserChangedParam(PF_InData* in_data, PF_ParamDef* params[],
                        const PF_UserChangedParamExtra* extra);

// What the command does to a live instance's frame cache (PluginContextCommands.cpp;
// the plug-in context owns the simulation and its frame cache). Each does nothing
// for a context that is not live or has no simulation.
namespace PluginContextCommands {
void markStale(PluginContext* context);
void deleteCacheFilesAndMarkStale(PluginContext* context);
void setMemoryLimit(PluginContext* context, uint64_t bytes);
}  // namespace PluginContextCommands
