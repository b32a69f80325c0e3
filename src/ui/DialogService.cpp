/*
 * Keeps the current command's suite access in a thread-local slot that each scope sets and
 * restores, and acquires the version-1 dialog suite from it for the lifetime of one
 * DialogSuiteRef.
 */
#include "ui/DialogService.h"

namespace fmr {

namespace {
// Dialogs belong to the host's main thread, which runs every command.
thread_local SPBasicSuite* currentBasicSuite = nullptr;
}  // namespace

DialogServiceScope::DialogServiceScope(SPBasicSuite* basic) noexcept
    : previous(currentBasicSuite) {
  currentBasicSuite = basic;
}

DialogServiceScope::~DialogServiceScope() { currentBasicSuite = previous; }

SPBasicSuite* DialogServiceScope::current() noexcept { return currentBasicSuite; }

DialogSuiteRef::DialogSuiteRef() noexcept {
  SPBasicSuite* b = currentBasicSuite;
  if (!b || !b->AcquireSuite) {
    return;
  }
  const void* p = nullptr;
  if (b->AcquireSuite(kFMRDialogSuite, kFMRDialogSuiteVersion1, &p) == kSPNoError && p) {
    suite = static_cast<const FMR_DialogSuite1*>(p);
    basic = b;
  }
}

DialogSuiteRef::~DialogSuiteRef() {
  if (basic && basic->ReleaseSuite) {
    basic->ReleaseSuite(kFMRDialogSuite, kFMRDialogSuiteVersion1);
  }
}

}  // namespace fmr
