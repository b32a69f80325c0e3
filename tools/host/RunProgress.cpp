/*
 * Turns each new title's leading "done/total" count into a frame-finished signal.
 */
#include "RunProgress.h"

#include <cstdio>

namespace fmrhost {

bool RunProgress::advance(const std::string& title) {
    if (title == lastTitle_) return false;
    lastTitle_ = title;
    int shown = 0, total = 0;
    // Needs both numbers: "12/50 - ..." gives 12 and 50; an unchanged count returns false.
    if (std::sscanf(title.c_str(), "%d/%d", &shown, &total) != 2 || shown == last_) return false;
    last_ = shown;
    total_ = total;
    if (first_ >= 0) return true;
    first_ = shown;
    return false;
}

}  // namespace fmrhost
