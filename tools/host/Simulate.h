#pragma once
// `fmr-host simulate`: a project's simulation run, started the way a person starts
// it, from the effect's panel. The run's preview is the host's window suite, so the
// scripted person (--escape-after, --close-after) and --preview apply to it.
//
//   1. the project is opened (a new one from the built-in scene when missing);
//   2. with a cache folder given, the first instance's "Save As..." moves its cache
//      there (the folder chooser is answered with it);
//   3. the project is saved once, which prints "cache: DIRECTORY";
//   4. "update" on the Simulation Control panel runs the simulation; every new
//      status line of the preview is printed as it appears ("3/50 - 1. Input - ...");
//   5. the project is saved again and a summary printed: the frames the run showed,
//      the frames on disk in the cache directory and, when the run's frames are not
//      all there, how many are not and why (the reason of the run's alert), or that
//      the run failed, and the signal that stopped it (Ctrl-C stops the run as
//      Escape does); after it, a project file that could not be written (step 3's
//      save does not stop the run), with what the next command lacks, status 1.
// Everything runs on the calling thread, which is the host's main thread.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "Host.h"

namespace fmrhost {

// Frame files fmr_sim_cache_0000000000.bcf, ... in `directory`, counted from 0 up
// to the first one missing.
int64_t countCacheFrames(const std::string& directory);

// What a run left behind, for its summary.
struct RunEnd {
    int32_t finished = 0;             // frames the run finished
    int64_t reached = 0;              // frames 0 to reached - 1 of the layer are done
    int64_t inDirectory = 0;          // frames in the directory the run wrote to
    std::string cache;                // that directory, as describeCache tells it
    std::vector<std::string> alerts;  // the texts of the run's alerts (notices aside)
    int stopSignal = 0;               // the signal that stopped the command, 0 if none
    double seconds = 0.0;
    std::string projectPath;
    bool projectSaved = true;  // false: the project file could not be written
};
// The summary line ("finished 6 frames in 0.4 s; 6 frames in DIR; project saved to
// PROJECT", with the frames not stored and why, the run's failure, the signal that
// stopped it, "project not saved to PROJECT" when it was not) and the exit status of
// the run: 128 + the signal's number for a command a signal stopped, else 1 for frames
// not stored or an alert, else 0 (a project not saved is told, and counted, after it).
struct RunSummary {
    std::string line;
    int status = 0;
};
RunSummary summarizeRun(const RunEnd& end);

// Runs the steps above; the status of summarizeRun (0 also for a run the scripted
// person stopped; 1 in place of 0 for a project not saved), or 1 for a project without
// an effect (reported on `err`). A stop
// asked for by a signal (StopSignals.h) stops the run as Escape does; one asked for
// before the run starts none. A failed command throws std::runtime_error.
int simulateProject(Host& host, const std::string& projectPath,
                    const std::optional<std::string>& cacheDir, std::ostream& out,
                    std::ostream& err);

}  // namespace fmrhost
