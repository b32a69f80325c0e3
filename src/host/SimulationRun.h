#pragma once

// The one entry of a simulation run: the panel's update and restart commands and
// smart render call it on the host's main thread, inside a command of the instance.
// It sets the GPU's wanted flag from "GPU support", runs the simulation (see
// AESimulationHost) and, once the worker has been joined, applies the re-simulate
// rule and tells the user how the run ended when it did not end well: the "unstable"
// alert when the solver diverged; when the frame cache could not store frames, an
// alert with how many, the cache directory and the system's reason (the run's unsaved
// frames are written first, so the count is final); for any other failed step, its
// text.
//
// Result: the host error of the "GPU support" check-out or of a host query that kept
// the run from starting, else 0. fmr::Exception ("Failed to checkout source
// layers", "OMP Error: Failed to start enough threads") and a missing suite's
// integer error pass through to the command's handler.

#include "platform/hostapi/EffectApi.h"

class PluginContext;

PF_Err runSimulation(PF_InData* inData, PluginContext* context);
