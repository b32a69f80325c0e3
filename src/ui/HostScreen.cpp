#include "ui/HostScreen.h"

#include "ui/HostDialogSuite.h"

namespace fmr {

HostScreen::HostScreen() noexcept {
    SPBasicSuite* b = DialogServiceScope::current();
    if (!b || !b->AcquireSuite) {
        return;
    }
    const void* p = nullptr;
    if (b->AcquireSuite(kFMRWindowSuite, kFMRWindowSuiteVersion1, &p) == kSPNoError && p) {
        suite = static_cast<const FMR_WindowSuite1*>(p);
        basic = b;
    }
}

HostScreen::~HostScreen() {
    if (basic && basic->ReleaseSuite) {
        basic->ReleaseSuite(kFMRWindowSuite, kFMRWindowSuiteVersion1);
    }
}

void HostScreen::windowOpened(std::int32_t id, const char* title, const platform::WindowBounds& b) {
    if (suite && suite->windowOpened) {
        suite->windowOpened(id, title, b.x, b.y, b.width, b.height);
    }
}

void HostScreen::windowRetitled(std::int32_t id, const char* title) {
    if (suite && suite->windowRetitled) {
        suite->windowRetitled(id, title);
    }
}

bool HostScreen::framePresented(std::int32_t id, std::int32_t width, std::int32_t height) {
    return suite && suite->framePresented && suite->framePresented(id, width, height) != 0;
}

void HostScreen::framePicture(std::int32_t id, std::int32_t width, std::int32_t height,
                              std::int32_t rowBytes, const std::uint8_t* rgba) {
    if (suite && suite->framePicture) {
        suite->framePicture(id, width, height, rowBytes, rgba);
    }
}

void HostScreen::windowClosed(std::int32_t id) {
    if (suite && suite->windowClosed) {
        suite->windowClosed(id);
    }
}

platform::UserAction HostScreen::nextAction(std::int32_t id) {
    platform::UserAction action;
    if (!suite || !suite->nextAction) {
        return action;
    }
    FMR_WindowAction a{FMR_WindowAction_NONE, 0, 0};
    suite->nextAction(id, &a);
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
