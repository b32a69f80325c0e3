/*
 * Feeds the windows' titles to a RunProgress and prints those that mark finished frames.
 */
#include "RunStatusLines.h"

#include <ostream>

#include "StopSignals.h"

namespace fmrhost {

RunStatusLines::RunStatusLines(WindowService& windows, std::ostream& out) : windows_(windows) {
    windows_.setTitleObserver([this, &out](int32_t, const std::string& title) {
        if (progress_.advance(title)) out << title << std::endl;
    });
}

// Drops the observer, whose lambda holds this object.
RunStatusLines::~RunStatusLines() { windows_.setTitleObserver(nullptr); }

std::ostream& stopSummaryStream(std::ostream& out, std::ostream& err) {
    // Flushing first lets a pending write failure show in out's state before the test.
    out.flush();
    return stopSignal() != 0 && !out ? err : out;
}

}  // namespace fmrhost
