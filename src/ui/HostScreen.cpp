/*
 * Forwards the preview's window reports and action queries to the host's window suite, acquired
 * through the basic suite of the command current on this thread. The constructor sets suite_ and
 * basic_ together or leaves both null. Every call checks suite_ and the function pointer first.
 * Without the suite, reports are dropped, framePresented returns false and nextAction returns a
 * default-constructed action.
 */
#include "ui/HostScreen.h"

#include "ui/HostDialogSuite.h"

namespace fmr {

HostScreen::HostScreen() noexcept {
    SPBasicSuite* b = DialogServiceScope::current();
    if (!b || !b->AcquireSuite) {
        return;
    }
    const void* p = nullptr;
    // basic_ is kept only after a successful acquire, so the destructor releases only a suite this
    // object holds.
    if (b->AcquireSuite(kFMRWindowSuite, kFMRWindowSuiteVersion1, &p) == kSPNoError && p) {
        suite_ = static_cast<const FMR_WindowSuite1*>(p);
        basic_ = b;
    }
}

HostScreen::~HostScreen() {
    if (basic_ && basic_->ReleaseSuite) {
        basic_->ReleaseSuite(kFMRWindowSuite, kFMRWindowSuiteVersion1);
    }
}

void HostScreen::windowOpened(std::int32_t id, const char* title, const platform::WindowBounds& b) {
    if (suite_ && suite_->windowOpened) {
        suite_->windowOpened(id, title, b.x, b.y, b.width, b.height);
    }
}

void HostScreen::windowRetitled(std::int32_t id, const char* title) {
    if (suite_ && suite_->windowRetitled) {
        suite_->windowRetitled(id, title);
    }
}

bool HostScreen::framePresented(std::int32_t id, std::int32_t width, std::int32_t height) {
    // False without the suite or the entry; otherwise any nonzero result from the host counts as
    // true.
    return suite_ && suite_->framePresented && suite_->framePresented(id, width, height) != 0;
}

void HostScreen::framePicture(std::int32_t id, std::int32_t width, std::int32_t height,
                              std::int32_t rowBytes, const std::uint8_t* rgba) {
    if (suite_ && suite_->framePicture) {
        suite_->framePicture(id, width, height, rowBytes, rgba);
    }
}

void HostScreen::windowClosed(std::int32_t id) {
    if (suite_ && suite_->windowClosed) {
        suite_->windowClosed(id);
    }
}

platform::UserAction HostScreen::nextAction(std::int32_t id) {
    platform::UserAction action;
    if (!suite_ || !suite_->nextAction) {
        return action;
    }
    // Starts as NONE, so an entry that leaves it untouched, or any unlisted code, maps to the
    // default action.
    FMR_WindowAction a{FMR_WindowAction_NONE, 0, 0};
    suite_->nextAction(id, &a);
    switch (a.what) {
        case FMR_WindowAction_ESCAPE:
            action.kind = platform::UserAction::Escape;
            break;
        case FMR_WindowAction_CLOSE:
            action.kind = platform::UserAction::Close;
            break;
        case FMR_WindowAction_RESIZE:
            action.kind = platform::UserAction::Resize;
            action.width = a.width;
            action.height = a.height;
            break;
        default:
            break;
    }
    return action;
}

}  // namespace fmr
