#pragma once
// `fmr-host render`: a project's frames rendered the way the render queue renders
// them, written as an image sequence.
//
//   1. the project is opened (none: the built-in scene, which is not saved);
//   2. for each frame of the range, in order, smart pre-render and smart render of the
//      first effect's instance while the render queue is rendering, so that a frame
//      the cache does not reach starts a simulation run, as in the queue;
//   3. each frame is written to the output folder as frame_NNNNN.png (8 and 16 bits)
//      or frame_NNNNN.exr (float), whole or not at all, with one line saying where it
//      came from (the cache, or a run it started); a frame the effect cannot render
//      (an error) gets a line saying "failed", one that cannot be written (a full
//      disk) the same with the file and the system's reason, and nothing is left of
//      it. A run a frame starts is told as it goes: which frames it simulates (said at
//      once, also on a pipe), then the preview's status line (in place on a terminal,
//      else a line at each tenth of the layer);
//   4. a project file is saved with the instance's cache directory when that records
//      something new (a render of a finished folder writes nothing, and so runs where
//      the project cannot be written), then a summary: frames written, failed,
//      simulated, and the time taken; after it, a save that failed (with what the
//      next command lacks) and a failure the effect reported in an alert during the
//      render (a run that could not mark its folder), each making the status 1.
// A signal (StopSignals.h) stops the run that goes on as Escape does and the frames
// after it; the project is saved all the same and the summary says what was not
// rendered.
// Everything runs on the calling thread, which is the host's main thread.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "Host.h"

namespace fmrhost {

struct RenderSequenceOptions {
    std::string outputDirectory = "fumora-render";
    int64_t first = 0;
    int64_t last = -1;  // below first: to the end of the layer
    int32_t depth = 8;  // 8, 16 or 32
    bool progressInPlace = false;  // a run's status line rewritten in place (a terminal)
};

// Parses "A:B" (both inclusive, A ≤ B, not negative); false for anything else.
bool parseFrameRange(const std::string& text, int64_t* first, int64_t* last);

// The frames a render of `options` covers on a layer of `layerFrames` frames (0 to
// layerFrames - 1): the range asked for, stopped at the layer's last frame (`cut`
// says it was), or the whole layer when none was asked for. `outside`: the range
// starts past the layer's last frame, and nothing is rendered.
struct LayerFrames {
    int64_t first = 0;
    int64_t last = -1;
    bool cut = false;
    bool outside = false;
};
LayerFrames framesToRender(const RenderSequenceOptions& options, int64_t layerFrames);

// The file a frame goes to: DIR/frame_NNNNN.png, or .exr at depth 32.
std::string frameFileName(const RenderSequenceOptions& options, int64_t frame);

// Runs the steps above; 0 when every frame was written and nothing failed, 1 otherwise
// (each failure reported on `err`), 2 for a depth it does not write or a range that starts past the
// layer's end (nothing rendered, the project not saved), 128 + the signal's number when
// a signal stopped it.
int renderSequence(Host& host, const std::string& projectPath, const RenderSequenceOptions& options,
                   std::ostream& out, std::ostream& err);

}  // namespace fmrhost
