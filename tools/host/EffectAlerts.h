#pragma once
// The effect's alerts as a command judges them. The effect shows two kinds through the
// host's dialog suite: notices (titled "Fumora.2D Notice": what happens, such as a
// temporary folder standing in for the project's) and everything else, which says that
// something failed (a run that could not store or mark its frames, a move of the cache
// that was refused). A command whose work met a failure alert exits with status 1, as
// its line on standard error already told the person. Host's main thread.

#include <cstddef>
#include <string>
#include <vector>

#include "DialogService.h"

namespace fmrhost {

// The alerts shown so far: the point to count failures from.
size_t alertsShown(const DialogService& dialogs);

// The texts of the alerts shown after the first `from` that are not notices.
std::vector<std::string> failureAlertsSince(const DialogService& dialogs, size_t from);

// The first line of an alert's text.
std::string firstLine(const std::string& text);

}  // namespace fmrhost
