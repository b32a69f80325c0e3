#pragma once
// The system colour picker, reached through the host's dialog suite (version 2) of
// the command in progress on this thread. Without a command, or when the host does
// not offer the picker, nobody can answer and the picker counts as cancelled.

#include "platform/hostapi/QuickDrawPort.h"

namespace fmr {

// Shows the picker with `prompt` at screen point (h, v), starting from `initial`.
// True with `chosen` set when the user picked a colour; false (chosen untouched) on
// cancel or failure.
bool pickColor(const char* prompt, const FMR_RGBColor& initial, int h, int v, FMR_RGBColor& chosen);

}  // namespace fmr
