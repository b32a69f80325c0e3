/*
 * Keeps the state behind the window suite's callbacks under one mutex. opened, retitled,
 * presented, picture and closed update a Record found by id, and nextAction decides from that
 * record, the stop signal and the patience limit what the scripted person does next. Scripts queue
 * in addScript order, and each one goes to the next window that opens. presented tells the caller
 * whether to send picture, so frames are converted only when a preview directory or the kept copy
 * wants them.
 */
#include "WindowService.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "PngIO.h"
#include "StopSignals.h"
#include "platform/hostapi/WindowSuite.h"

namespace fmrhost {

namespace {

// FMR_HOST_PATIENCE_SECONDS as a duration; zero when unset or not a positive number.
std::chrono::milliseconds patienceFromEnvironment() {
    const char* text = std::getenv("FMR_HOST_PATIENCE_SECONDS");
    if (!text || !*text) return std::chrono::milliseconds(0);
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // "2.5" gives 2500 ms. Anything after the number ("2s"), zero, a negative, NaN or more than a
    // million seconds leaves the person waiting for ever.
    if (*end != '\0' || !(seconds > 0.0) || seconds > 1e6) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::int64_t(seconds * 1000.0));
}

}  // namespace

WindowService::WindowService() : patience_(patienceFromEnvironment()) {}

void WindowService::setPatience(std::chrono::milliseconds patience) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A negative limit is clamped to zero, which means no limit.
    patience_ = std::max(patience, std::chrono::milliseconds(0));
}

std::chrono::milliseconds WindowService::patience() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return patience_;
}

void WindowService::addScript(const Script& s) {
    if (s.afterFrames < 0)
        throw std::runtime_error("a window action needs a frame count of 0 or more");
    std::lock_guard<std::mutex> guard(mutex_);
    scripts_.push_back(s);
}

void WindowService::setPreviewDirectory(std::string dir) {
    // The directory is made before the lock is taken; if create_directories throws, the previous
    // directory stays in use.
    if (!dir.empty()) std::filesystem::create_directories(dir);
    std::lock_guard<std::mutex> guard(mutex_);
    previewDir_ = std::move(dir);
}

void WindowService::keepLastPicture(bool keep) {
    std::lock_guard<std::mutex> guard(mutex_);
    keepLast_ = keep;
    if (!keep) last_.reset();
}

std::optional<RgbaImage> WindowService::lastPicture() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_;
}

std::vector<WindowService::Record> WindowService::records() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
}

size_t WindowService::pendingScripts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return scripts_.size();
}

WindowService::Record* WindowService::openRecord(int32_t id) {
    // Searches from the newest record, so when an id comes back after its window closed, only its
    // open record matches. Closed records stay in records_ as history.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it)
        if (it->id == id && it->open) return &*it;
    return nullptr;
}

void WindowService::opened(int32_t id, const char* title, int32_t left, int32_t top, int32_t width,
                           int32_t height) {
    std::lock_guard<std::mutex> guard(mutex_);
    Record r;
    r.id = id;
    r.serial = ++serials_;
    r.title = title ? title : "";
    r.titles.push_back(r.title);
    r.left = left;
    r.top = top;
    r.width = width;
    r.height = height;
    r.open = true;
    r.lastSign = std::chrono::steady_clock::now();
    if (!scripts_.empty()) {
        r.script = scripts_.front();
        scripts_.pop_front();
    }
    records_.push_back(std::move(r));
}

void WindowService::retitled(int32_t id, const char* title) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Record* r = openRecord(id);
        if (!r) return;
        r->title = title ? title : "";
        r->titles.push_back(r->title);
    }
    // The observer runs after the lock is released, and only when an open record took the title.
    if (titleObserver_) titleObserver_(id, title ? title : "");
}

bool WindowService::presented(int32_t id, int32_t width, int32_t height) {
    std::lock_guard<std::mutex> guard(mutex_);
    Record* r = openRecord(id);
    if (!r) return false;
    ++r->framesPresented;
    r->lastSign = std::chrono::steady_clock::now();
    r->width = width;
    r->height = height;
    // True asks the caller for this frame's pixels. framesPresented was just raised, so the
    // picture that follows is numbered from 1.
    return keepLast_ || !previewDir_.empty();
}

void WindowService::picture(int32_t id, int32_t width, int32_t height, int32_t rowBytes,
                            const uint8_t* rgba) {
    // The conversion runs before the lock is taken, since the image is local. A null buffer, or
    // rows shorter than width * 4 bytes, is dropped; with width 2 and rowBytes 12, each row reads
    // 8 bytes and skips 4.
    if (!rgba || width <= 0 || height <= 0 || rowBytes < width * 4) return;
    RgbaImage image(width, height);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* src = rgba + size_t(y) * size_t(rowBytes);
        float* dst = image.at(0, y);
        for (int32_t i = 0; i < width * 4; ++i) dst[i] = float(src[i]) / 255.0f;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    Record* r = openRecord(id);
    if (!r) return;
    if (!previewDir_.empty()) {
        char name[64];
        // Window serial 3 at its 12th frame gives preview-003-00012.png.
        std::snprintf(name, sizeof name, "preview-%03d-%05d.png", r->serial, r->framesPresented);
        writePng((std::filesystem::path(previewDir_) / name).string(), image, 8);
        ++r->picturesSaved;
    }
    if (keepLast_) last_ = std::move(image);
}

void WindowService::closed(int32_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (Record* r = openRecord(id)) r->open = false;
}

int32_t WindowService::nextAction(int32_t id, int32_t* width, int32_t* height) {
    std::string gaveUp;
    // The decision is made under the lock; the stderr line and the give-up observer run here,
    // after the lock is released.
    const int32_t action = nextActionLocked(id, width, height, &gaveUp);
    if (!gaveUp.empty()) {
        std::fprintf(stderr, "fmr-host: %s\n", gaveUp.c_str());
        if (giveUpObserver_) giveUpObserver_(gaveUp);
    }
    return action;
}

int32_t WindowService::nextActionLocked(int32_t id, int32_t* width, int32_t* height,
                                        std::string* gaveUp) {
    std::lock_guard<std::mutex> guard(mutex_);
    Record* r = openRecord(id);
    // This check comes first and sets escapedForStop but not acted. Each open window therefore
    // gets one Escape for the stop, and a scripted action it has not used can still follow on a
    // later poll.
    if (r && !r->escapedForStop && stopSignal() != 0) {
        r->escapedForStop = true;
        return FMR_WindowAction_ESCAPE;
    }
    // With patience 2500 ms and the last frame 2.6 s ago, this closes the window once and reports
    // "for 2.5 s". abandoned keeps it from firing again.
    if (r && !r->abandoned && patience_.count() > 0 &&
        std::chrono::steady_clock::now() - r->lastSign >= patience_) {
        r->abandoned = true;
        char text[512];
        std::snprintf(text, sizeof text,
                      "window \"%s\" showed no new frame for %g s after %d frames: the person "
                      "closed it",
                      r->title.c_str(), double(patience_.count()) / 1000.0, r->framesPresented);
        *gaveUp = text;
        return FMR_WindowAction_CLOSE;
    }
    // A script fires once, on the first poll where framesPresented reaches afterFrames. With
    // afterFrames 3, a poll after 2 frames gets none and the poll after the 3rd gets the action.
    if (!r || !r->script || r->acted || r->framesPresented < r->script->afterFrames)
        return FMR_WindowAction_NONE;
    r->acted = true;
    switch (r->script->act) {
        case Act::Escape:
            return FMR_WindowAction_ESCAPE;
        case Act::Close:
            return FMR_WindowAction_CLOSE;
        case Act::Resize:
            if (width) *width = r->script->width;
            if (height) *height = r->script->height;
            return FMR_WindowAction_RESIZE;
    }
    return FMR_WindowAction_NONE;
}

}  // namespace fmrhost
