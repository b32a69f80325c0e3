#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "Simulate.h"

namespace {

// The alerts a run shows, as the effect words them.
const std::string kUnstable =
    "Simulation became unstable and had to be aborted!\nPlease try less turbulent parameters.";
const std::string kFailedStep = "The simulation stopped: Unknown solver type";
std::string notStored(int frames, const std::string& why) {
    return std::to_string(frames) + (frames == 1 ? " simulated frame" : " simulated frames") +
           " could not be stored: " + why +
           ".\nThey stay in memory and are written as soon as the directory takes them.";
}
const std::string kRefused = "cannot write to the cache directory /projects/frames: Is a directory";

}  // namespace

// The summary of `simulate` and its exit status: a run that showed an alert failed even
// when every frame it finished is in the folder; one frame not stored is counted and
// explained as several are; a signal's stop is said and exits as the signal would; a
// project file that could not be written is not called saved.
TEST(Simulate, TheSummaryAndStatusSayHowTheRunEnded) {
    struct Case {
        const char* name;
        int64_t reached, inDirectory;
        std::vector<std::string> alerts;
        int signal;
        std::string tail;  // the summary after "N frames in /projects/frames"
        int status;        // the run's (a project not saved is counted where it is told)
        bool projectSaved = true;
    };
    const Case cases[] = {
        {"finished", 6, 6, {}, 0, "; project saved to p.json", 0},
        {"diverged, every frame stored", 6, 6, {kUnstable}, 0,
         "; the run failed (Simulation became unstable and had to be aborted!); project saved "
         "to p.json",
         1},
        {"a failed step, every frame stored", 3, 3, {kFailedStep}, 0,
         "; the run failed (The simulation stopped: Unknown solver type); project saved to p.json",
         1},
        {"one frame not stored", 6, 5, {notStored(1, kRefused)}, 0,
         "; 1 frame not stored (" + kRefused + "); project saved to p.json", 1},
        {"several frames not stored", 6, 2, {notStored(4, kRefused)}, 0,
         "; 4 frames not stored (" + kRefused + "); project saved to p.json", 1},
        {"stopped by Ctrl-C", 3, 3, {}, SIGINT, "; stopped by SIGINT; project saved to p.json",
         128 + SIGINT},
        {"stopped by SIGTERM after an alert", 3, 3, {kUnstable}, SIGTERM,
         "; the run failed (Simulation became unstable and had to be aborted!); stopped by "
         "SIGTERM; project saved to p.json",
         128 + SIGTERM},
        {"the project not saved", 6, 6, {}, 0, "; project not saved to p.json", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fmrhost::RunEnd end;
        end.finished = int32_t(c.reached);
        end.reached = c.reached;
        end.inDirectory = c.inDirectory;
        end.cache = "/projects/frames";
        end.alerts = c.alerts;
        end.stopSignal = c.signal;
        end.seconds = 0.5;
        end.projectPath = "p.json";
        end.projectSaved = c.projectSaved;
        const fmrhost::RunSummary summary = fmrhost::summarizeRun(end);
        EXPECT_EQ(summary.line, "finished " + std::to_string(c.reached) + " frames in 0.5 s; " +
                                    std::to_string(c.inDirectory) + " frames in /projects/frames" +
                                    c.tail);
        EXPECT_EQ(summary.status, c.status);
    }
}
