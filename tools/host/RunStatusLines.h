#pragma once
// A run's progress told as simulate tells it: while a RunStatusLines lives, the status
// line of every frame a run of the host's windows finishes is printed on its stream as
// the preview shows it, a line each, flushed ("12/50 - 1. Input - 9.80/25.00 Fps (CPU),
// 00:00:04 left"), and counted (progress()). It takes the windows' title observer for
// its life and leaves none behind, however the command ends. Host's main thread only.

#include <iosfwd>

#include "RunProgress.h"
#include "WindowService.h"

namespace fmrhost {

class RunStatusLines {
public:
    RunStatusLines(WindowService& windows, std::ostream& out);
    ~RunStatusLines();
    RunStatusLines(const RunStatusLines&) = delete;
    RunStatusLines& operator=(const RunStatusLines&) = delete;

    const RunProgress& progress() const { return progress_; }

private:
    WindowService& windows_;
    RunProgress progress_;
};

// Where a command's summary goes: `out`, but when a signal stopped the command and `out`
// takes no more lines (closed by the caller, or gone while the command wrote to it),
// `err`, so that the person learns what the stop left undone.
std::ostream& stopSummaryStream(std::ostream& out, std::ostream& err);

}  // namespace fmrhost
