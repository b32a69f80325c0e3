#pragma once

// The screen of the plug-in's windows: the host's "FMR Window Suite", acquired from
// the command in progress on this thread when made and released when it goes (main
// thread). Without the suite (no command, or a host that does not offer it) nobody is
// at the screen: reports go nowhere and the person never acts.

#include "platform/hostapi/HostSuites.h"
#include "platform/hostapi/WindowSuite.h"
#include "platform/window/Screen.h"

namespace fmr {

class HostScreen : public platform::Screen {
public:
    HostScreen() noexcept;
    ~HostScreen() override;
    HostScreen(const HostScreen&) = delete;
    HostScreen& operator=(const HostScreen&) = delete;

    // Whether the host offers a screen.
    bool present() const { return suite_ != nullptr; }

    void windowOpened(std::int32_t id, const char* title,
                      const platform::WindowBounds& bounds) override;
    void windowRetitled(std::int32_t id, const char* title) override;
    bool framePresented(std::int32_t id, std::int32_t width, std::int32_t height) override;
    void framePicture(std::int32_t id, std::int32_t width, std::int32_t height,
                      std::int32_t rowBytes, const std::uint8_t* rgba) override;
    void windowClosed(std::int32_t id) override;
    platform::UserAction nextAction(std::int32_t id) override;

private:
    const FMR_WindowSuite1* suite_ = nullptr;
    SPBasicSuite* basic_ = nullptr;
};

}  // namespace fmr
