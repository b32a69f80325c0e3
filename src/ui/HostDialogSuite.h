#pragma once

#include <cstdint>

#include "platform/hostapi/DialogSuite.h"
#include "platform/hostapi/HostSuites.h"

namespace fmr {

// The dialogs of the platform are the host's: its "FMR Dialog Suite", reached through
// the suite access of the host command in progress on this thread. The entry point
// opens a DialogServiceScope for every command; dialogs shown outside any command (or
// on a thread other than the host's) have nobody to answer them: alerts go to the log
// only, and confirmations and the folder chooser count as cancelled.
class DialogServiceScope {
public:
    explicit DialogServiceScope(SPBasicSuite* basic) noexcept;
    ~DialogServiceScope();

    // The suite access of the command in progress on this thread; null outside one.
    // Other host services of the platform (the window suite) are found through it.
    static SPBasicSuite* current() noexcept;
    DialogServiceScope(const DialogServiceScope&) = delete;
    DialogServiceScope& operator=(const DialogServiceScope&) = delete;

private:
    SPBasicSuite* previous_;
};

// The dialog suite `version` of the current command's suite access; none when there
// is no command or the host does not offer that version. `holder` learns whom to give
// it back to.
const void* acquireDialogSuite(std::int32_t version, SPBasicSuite*& holder) noexcept;
void releaseDialogSuite(std::int32_t version, SPBasicSuite* holder) noexcept;

// The dialog suite of the current command, held for one dialog: acquired when made,
// released when it goes. `suite` is none when the host offers no dialog service.
template <typename Suite, std::int32_t Version>
class DialogSuiteHold {
public:
    DialogSuiteHold() noexcept {
        suite = static_cast<const Suite*>(acquireDialogSuite(Version, basic_));
    }
    ~DialogSuiteHold() { releaseDialogSuite(Version, basic_); }
    DialogSuiteHold(const DialogSuiteHold&) = delete;
    DialogSuiteHold& operator=(const DialogSuiteHold&) = delete;

    const Suite* suite = nullptr;

private:
    SPBasicSuite* basic_ = nullptr;
};

using DialogSuiteRef = DialogSuiteHold<FMR_DialogSuite1, kFMRDialogSuiteVersion1>;
// Version 2 of the suite: version 1 and the colour picker.
using DialogSuite2Ref = DialogSuiteHold<FMR_DialogSuite2, kFMRDialogSuiteVersion2>;

}  // namespace fmr
