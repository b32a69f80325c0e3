#include "ui/PreviewStatus.h"

#include <cmath>
#include <cstdio>

#include "runtime/WallClock.h"

namespace fmr {

namespace {
// Whole seconds beyond this are shown as this (a billion hours): keeps the integer
// conversions defined for any average, infinite or not a number included.
constexpr float kMostSecondsShown = 3.6e12f;
}  // namespace

TimeLeft previewTimeLeft(const PreviewFigures& f) {
    TimeLeft t;
    if (f.frameIndex >= f.totalFrames) {
        return t;  // at or past the end: nothing left (the frame count never wraps)
    }
    const std::uint32_t remaining = f.totalFrames - f.frameIndex;
    float s =
        static_cast<float>(std::ceil(static_cast<double>(remaining) * f.averageSecondsPerFrame));
    if (!(s > 0.0f)) {
        return t;  // zero, negative or not a number
    }
    if (s > kMostSecondsShown) {
        s = kMostSecondsShown;
    }
    const float hours = std::trunc(s * (1.0f / 3600.0f));
    const float minutes = std::trunc(s * (1.0f / 60.0f) - 60.0f * hours);
    const float seconds = std::trunc(s - 60.0f * minutes - 3600.0f * hours);
    t.hours = static_cast<int>(hours);
    t.minutes = static_cast<int>(minutes);
    t.seconds = static_cast<int>(seconds);
    return t;
}

char* formatPreviewStatus(char* buffer, std::size_t size, const PreviewFigures& f,
                          const char* title, const char* device) {
    if (!buffer || size == 0) {
        return buffer;
    }
    const TimeLeft left = previewTimeLeft(f);
    title = title ? title : "";
    device = device ? device : "";
    if (f.lastFrameSeconds >= 1.0) {
        std::snprintf(buffer, size, "%u/%u - %s - %3.1fs per Frame (%s), %02d:%02d:%02d left",
                      f.frameIndex, f.totalFrames, title, f.lastFrameSeconds, device, left.hours,
                      left.minutes, left.seconds);
    } else {
        const double fps = f.lastFrameSeconds > 0.0 ? 1.0 / f.lastFrameSeconds : 0.0;
        std::snprintf(buffer, size, "%u/%u - %s - %4.2f/%4.2f Fps (%s), %02d:%02d:%02d left",
                      f.frameIndex, f.totalFrames, title, fps, f.framesPerSecond, device,
                      left.hours, left.minutes, left.seconds);
    }
    return buffer;
}

std::string previewStatus(const PreviewFigures& f, const char* title, const char* device) {
    char line[512];
    return formatPreviewStatus(line, sizeof line, f, title, device);
}

void PreviewTiming::start(double now) {
    startSeconds_ = now;
    lastSeconds_ = now;
    firstIndex_ = 0;
    recorded_ = false;
}

void PreviewTiming::record(PreviewFigures& f, std::uint32_t frameIndex, double now) {
    if (!recorded_) {
        // The run's first frameDone: nothing of this run has finished before it.
        recorded_ = true;
        firstIndex_ = frameIndex;
    }
    f.frameIndex = frameIndex;
    f.lastFrameSeconds = now - lastSeconds_;
    const std::uint32_t finished = frameIndex > firstIndex_ ? frameIndex - firstIndex_ : 0;
    f.averageSecondsPerFrame = finished > 0 ? (now - startSeconds_) / finished : 0.0;
    lastSeconds_ = now;
}

double PreviewTiming::now() { return wallSeconds(); }

}  // namespace fmr
