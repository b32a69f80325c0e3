#pragma once

// The effect renders only through the host's smart render pair.
//
// SmartPreRender: the frame cache's memory limit from "RAM Cache Size (in MB)", the
// render settings at the current time into the context, and the check-outs of the
// input layer (id 1) and the texture layer (id 2) with the host's output request.
// The result rectangles are those of the input layer's check-out (empty when it was
// not checked out).
//
// SmartRender: the frame index of the current time; while the render queue renders,
// a simulation run when the cache is stale or does not reach the frame (a stale
// cache restarts from frame 0); then the texture to float, PluginContext::render,
// the copy into the output at its depth and origin, and the input layer's alpha as
// a mask. A time that is not a frame of the layer (negative, or a zero time step)
// renders transparent black and starts no run. Every layer checked out is checked
// in on every path; a failure after the output was checked out leaves it zeroed.
//
// Both return the first host error (0 for success) and run on the host's main thread.

#include "platform/hostapi/EffectApi.h"

PF_Err SmartPreRender(PF_InData* in_data, PF_OutData* out_data, PF_PreRenderExtra* extra);
PF_Err SmartRender(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra);
