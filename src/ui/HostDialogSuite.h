#pragma once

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

// The dialog suite of the current command, held for one dialog: acquired when made,
// released when it goes. `suite` is none when the host offers no dialog service.
class DialogSuiteRef {
public:
    DialogSuiteRef() noexcept;
    ~DialogSuiteRef();
    DialogSuiteRef(const DialogSuiteRef&) = delete;
    DialogSuiteRef& operator=(const DialogSuiteRef&) = delete;

    const FMR_DialogSuite1* suite = nullptr;

private:
    SPBasicSuite* basic_ = nullptr;
};

// The same for version 2 of the suite (version 1 and the colour picker).
class DialogSuite2Ref {
public:
    DialogSuite2Ref() noexcept;
    ~DialogSuite2Ref();
    DialogSuite2Ref(const DialogSuite2Ref&) = delete;
    DialogSuite2Ref& operator=(const DialogSuite2Ref&) = delete;

    const FMR_DialogSuite2* suite = nullptr;

private:
    SPBasicSuite* basic_ = nullptr;
};

}  // namespace fmr
