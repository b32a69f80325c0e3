#include "ui/HostDialogSuite.h"

namespace fmr {

namespace {
// Dialogs belong to the host's main thread, which runs every command.
thread_local SPBasicSuite* currentBasicSuite = nullptr;

// The dialog suite of `version` from the current command's suite access; none when
// there is no command or the host does not offer that version.
const void* acquireDialogSuite(int32_t version, SPBasicSuite*& holder) noexcept {
    SPBasicSuite* b = currentBasicSuite;
    if (!b || !b->AcquireSuite) return nullptr;
    const void* p = nullptr;
    if (b->AcquireSuite(kFMRDialogSuite, version, &p) != kSPNoError || !p) return nullptr;
    holder = b;
    return p;
}

void releaseDialogSuite(int32_t version, SPBasicSuite* holder) noexcept {
    if (holder && holder->ReleaseSuite) holder->ReleaseSuite(kFMRDialogSuite, version);
}
}  // namespace

DialogServiceScope::DialogServiceScope(SPBasicSuite* basic) noexcept
    : previous_(currentBasicSuite) {
    currentBasicSuite = basic;
}

DialogServiceScope::~DialogServiceScope() { currentBasicSuite = previous_; }

SPBasicSuite* DialogServiceScope::current() noexcept { return currentBasicSuite; }

DialogSuiteRef::DialogSuiteRef() noexcept {
    suite =
        static_cast<const FMR_DialogSuite1*>(acquireDialogSuite(kFMRDialogSuiteVersion1, basic_));
}

DialogSuiteRef::~DialogSuiteRef() { releaseDialogSuite(kFMRDialogSuiteVersion1, basic_); }

DialogSuite2Ref::DialogSuite2Ref() noexcept {
    suite =
        static_cast<const FMR_DialogSuite2*>(acquireDialogSuite(kFMRDialogSuiteVersion2, basic_));
}

DialogSuite2Ref::~DialogSuite2Ref() { releaseDialogSuite(kFMRDialogSuiteVersion2, basic_); }

}  // namespace fmr
