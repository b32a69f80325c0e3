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
//      the run failed.
// Everything runs on the calling thread, which is the host's main thread.

#include <iosfwd>
#include <optional>
#include <string>

#include "Host.h"

namespace fmrhost {

// Frame files fmr_sim_cache_0000000000.bcf, ... in `directory`, counted from 0 up
// to the first one missing.
int64_t countCacheFrames(const std::string& directory);

// Runs the steps above; 0 on success (also a run the scripted person stopped), 1 for
// a run that failed (an alert), frames of the run not stored, or a project without
// an effect (reported on `err`). A failed command throws std::runtime_error.
int simulateProject(Host& host, const std::string& projectPath,
                    const std::optional<std::string>& cacheDir, std::ostream& out,
                    std::ostream& err);

}  // namespace fmrhost
