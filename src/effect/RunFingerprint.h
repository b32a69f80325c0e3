#pragma once

// The fingerprint of what a simulation run of the instance would make: every parameter
// whose change asks for the frames again (paramChangeAction: stale, or the frame files
// deleted), read at every frame of the layer as a run reads them (keyframes and all;
// a parameter that cannot vary in time, and a source layer's choice, once), with the
// layer's size, length and frame rate; for a source layer, which layer it is (the
// host's state of the parameter: the layer named and what it is made of) and its size;
// and GPU support, which no change asks the frames again for, yet which chooses the
// model that makes them (the device's differs from the CPU's). GPU support off adds
// nothing, so that projects with it off keep the fingerprint of the builds before it
// counted, by which their folders are recognised (most of their runs were the CPU's);
// with it on, the frames are the device's, or the CPU's where the device was missing
// or failed, and a folder those builds marked is not taken for them (which model made
// it cannot be told). 32 lowercase hex digits (sim/RunIdentity.h):
// two projects get the same one exactly when their runs would be the same run, in
// whichever process and whenever their files were saved. The pixels a source layer
// shows are not read for it.
//
// Main thread, inside a command of the instance (parameters are checked out of the
// host). A parameter that cannot be checked out, or a host that does not tell which
// layer a layer parameter names, gives no fingerprint (""), logged and said in
// `unknownWhy`.

#include <string>

#include "platform/hostapi/EffectApi.h"

class PluginContext;

// The fingerprint, and the one the build before gave the same settings (which saw of
// a source layer only whether one is set, and its size): a folder that build marked
// is recognised by it ("" with GPU support on). Both "" when the settings cannot be
// read, and then `unknownWhy` says why, for the run's alert ("a parameter cannot be
// read").
struct RunFingerprints {
    std::string current;
    std::string earlier;
    std::string unknownWhy;
};
RunFingerprints runFingerprints(const PF_InData* in_data);

// The fingerprints of one command's settings, read the first time they are asked
// for: the settings cannot change within a command, and a render that judges its
// frames and then starts a run reads them once.
class ProjectSettings {
public:
    explicit ProjectSettings(const PF_InData* in_data) : in_data_(in_data) {}
    const RunFingerprints& fingerprints();
    const std::string& fingerprint() { return fingerprints().current; }

private:
    const PF_InData* in_data_;
    bool read_ = false;
    RunFingerprints fingerprints_;
};

// Before a run: the fingerprint it marks its directory with, should it start over, and
// by which it tells whether frames it continues from are of its settings.
void noteRunSettings(ProjectSettings& settings, PluginContext& context);

// Before a frame is drawn: the frames of a directory opened since they were last
// judged are judged against the project's settings (CacheDirectory::checkFramesMadeBy).
void judgeCachedFrames(ProjectSettings& settings, PluginContext& context);
