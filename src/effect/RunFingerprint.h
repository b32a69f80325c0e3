#pragma once

// The fingerprint of what a simulation run of the instance would make: every parameter
// whose change asks for the frames again (paramChangeAction: stale, or the frame files
// deleted), read at every frame of the layer as a run reads them (keyframes and all;
// a parameter that cannot vary in time, and a source layer's choice, once), with the
// layer's size, length and frame rate. 32 lowercase hex digits (sim/RunIdentity.h):
// two projects get the same one exactly when their runs would be the same run, in
// whichever process and whenever their files were saved. What a source layer shows
// is not part of it, as it is not part of the re-simulate flag.
//
// Main thread, inside a command of the instance (parameters are checked out of the
// host). A parameter that cannot be checked out gives no fingerprint (""), logged.

#include <string>

#include "platform/hostapi/EffectApi.h"

class PluginContext;

std::string runFingerprint(const PF_InData* in_data);

// The fingerprint of one command's settings, read the first time it is asked for:
// the settings cannot change within a command, and a render that judges its frames
// and then starts a run reads them once.
class ProjectSettings {
public:
    explicit ProjectSettings(const PF_InData* in_data) : in_data_(in_data) {}
    const std::string& fingerprint();

private:
    const PF_InData* in_data_;
    bool read_ = false;
    std::string fingerprint_;
};

// Before a run: the fingerprint it marks its directory with, should it start over.
void noteRunSettings(ProjectSettings& settings, PluginContext& context);

// Before a frame is drawn: the frames of a directory opened since they were last
// judged are judged against the project's settings (CacheDirectory::checkFramesMadeBy).
void judgeCachedFrames(ProjectSettings& settings, PluginContext& context);
