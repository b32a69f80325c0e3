#pragma once
// The host's panel events (PF_Cmd_EVENT) for the five parameters that draw their own
// controls: Simulation Control (update and restart), Disk Cache (New, Open...,
// Save As... and the path) and the three colour gradients. Each event goes to the
// instance's widget for that parameter; afterwards what the widget asked for is
// carried out: a simulation run, a change of cache directory, or a gradient edit
// reported as a changed parameter value. The host is told when the project is dirty
// and when the layer must be rendered again.
//
// Host main thread only. A simulation run started here returns when it ends.
// Failures of the host suites and of the dialogs are exceptions for the entry point.

#include "platform/hostapi/EffectApi.h"

class PluginContext;

// Starts a simulation run from the panel and returns when it has ended.
using PanelRunStarter = PF_Err (*)(PF_InData* in_data, PluginContext* context);

// The run the Update and Restart buttons start: runSimulation unless replaced (tests
// watch the panel's runs this way); none puts runSimulation back.
void setPanelRunStarter(PanelRunStarter starter) noexcept;

// PF_Cmd_EVENT. 0, or the result of PF_SetProjectDirty when it was called.
PF_Err HandleEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                   PF_EventExtra* extra);
