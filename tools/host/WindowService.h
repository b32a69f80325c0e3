#pragma once
// The host's screen behind "FMR Window Suite": it records the effect's windows (titles,
// bounds, frames presented) and plays the person in front of them from a script. Each
// scripted action belongs to one window, taken in the order windows open: after that
// window has presented N frames, the person presses Escape or clicks the close box
// (or resizes it). Windows opened with no script left see nobody act. With a preview
// directory every presented frame is asked for and saved as a PNG there.
//
// Patience: with a limit set, the person closes a window that has shown no new frame
// for that long since it opened or since its last frame (a run whose steps never
// come back would otherwise keep its modal loop, and the host, waiting for ever);
// the record says so, a line goes to stderr at once and the give-up observer (the
// host, which counts it among the effect's problems) is told. The
// limit starts from FMR_HOST_PATIENCE_SECONDS in the environment (the tests
// have it); without it the person waits for ever.
//
// Stop: once a signal asked the command to stop (StopSignals.h), the person presses
// Escape in every open window, once each, before any scripted action: a run stops
// the way Escape stops it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RgbaImage.h"

namespace fmrhost {

class WindowService {
public:
    enum class Act { Escape, Close, Resize };
    struct Script {
        Act act = Act::Escape;
        int32_t afterFrames = 0;  // frames the window presents first
        int32_t width = 0;        // Resize: the new content size
        int32_t height = 0;
    };
    struct Record {
        int32_t id = 0;
        int32_t serial = 0;               // 1 for the first window this host saw, and so on
        std::string title;                // current title
        std::vector<std::string> titles;  // every title, the opening one first
        int32_t left = 0, top = 0, width = 0, height = 0;
        int32_t framesPresented = 0;
        int32_t picturesSaved = 0;
        bool open = false;
        std::optional<Script> script;
        bool acted = false;
        bool escapedForStop = false;  // Escape pressed because a signal asked to stop
        bool abandoned = false;  // closed by the person's patience running out
        std::chrono::steady_clock::time_point lastSign{};  // opened or last frame
    };

    WindowService();

    void addScript(const Script& s);
    void escapeAfter(int32_t frames) { addScript(Script{Act::Escape, frames, 0, 0}); }
    void closeAfter(int32_t frames) { addScript(Script{Act::Close, frames, 0, 0}); }

    // Save every presented frame as DIR/preview-SSS-FFFFF.png (window serial, frame
    // number from 1). The directory is made when missing.
    void setPreviewDirectory(std::string dir);
    const std::string& previewDirectory() const { return previewDir_; }
    // Keep the picture of the last presented frame in memory (asked for every frame).
    void keepLastPicture(bool keep);
    std::optional<RgbaImage> lastPicture() const;

    std::vector<Record> records() const;

    // How long the person waits for a window's next frame; zero: for ever.
    void setPatience(std::chrono::milliseconds patience);
    std::chrono::milliseconds patience() const;
    // Told, with the line that went to stderr, when the person gives up on a window
    // (on the thread that polls it, with no lock of the service held).
    void setGiveUpObserver(std::function<void(const std::string& line)> observer) {
        giveUpObserver_ = std::move(observer);
    }
    // Told every new title of a window as it is set (on the thread that sets it, with
    // no lock of the service held).
    void setTitleObserver(std::function<void(int32_t id, const std::string& title)> observer) {
        titleObserver_ = std::move(observer);
    }
    size_t pendingScripts() const;

    // The service itself (the suite's functions call these).
    void opened(int32_t id, const char* title, int32_t left, int32_t top, int32_t width,
                int32_t height);
    void retitled(int32_t id, const char* title);
    bool presented(int32_t id, int32_t width, int32_t height);
    void picture(int32_t id, int32_t width, int32_t height, int32_t rowBytes, const uint8_t* rgba);
    void closed(int32_t id);
    // What the person does now: 0 none, 1 Escape, 2 close, 3 resize (width, height).
    int32_t nextAction(int32_t id, int32_t* width, int32_t* height);

private:
    Record* openRecord(int32_t id);
    // The action under the lock; `gaveUp` receives the line when patience ran out.
    int32_t nextActionLocked(int32_t id, int32_t* width, int32_t* height, std::string* gaveUp);

    mutable std::mutex mutex_;
    std::deque<Script> scripts_;
    std::vector<Record> records_;
    std::string previewDir_;
    std::chrono::milliseconds patience_{0};
    bool keepLast_ = false;
    std::optional<RgbaImage> last_;
    int32_t serials_ = 0;
    std::function<void(int32_t, const std::string&)> titleObserver_;
    std::function<void(const std::string&)> giveUpObserver_;
};

}  // namespace fmrhost
