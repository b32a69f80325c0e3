/*
 * Holds the command's suite access per thread for DialogServiceScope, and hands out and takes back
 * dialog suites of any version through it for DialogSuiteHold.
 */
#include "ui/HostDialogSuite.h"

namespace fmr {

namespace {
// Dialogs belong to the host's main thread, which runs every command.
thread_local SPBasicSuite* currentBasicSuite = nullptr;
}  // namespace

DialogServiceScope::DialogServiceScope(SPBasicSuite* basic) noexcept
    : previous_(currentBasicSuite) {
    currentBasicSuite = basic;
}

DialogServiceScope::~DialogServiceScope() { currentBasicSuite = previous_; }

SPBasicSuite* DialogServiceScope::current() noexcept { return currentBasicSuite; }

const void* acquireDialogSuite(int32_t version, SPBasicSuite*& holder) noexcept {
    SPBasicSuite* b = currentBasicSuite;
    if (!b || !b->AcquireSuite) return nullptr;
    const void* p = nullptr;
    if (b->AcquireSuite(kFMRDialogSuite, version, &p) != kSPNoError || !p) return nullptr;
    // holder is written only on success, so after a failed acquire it stays as it was (null in
    // DialogSuiteHold) and the matching release does nothing.
    holder = b;
    return p;
}

void releaseDialogSuite(int32_t version, SPBasicSuite* holder) noexcept {
    if (holder && holder->ReleaseSuite) holder->ReleaseSuite(kFMRDialogSuite, version);
}

}  // namespace fmr
