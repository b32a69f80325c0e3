#pragma once

// The preview window's figures and the status line made of them (the window title
// during a run), kept apart from the window so the text and the timing can be
// checked without one.
//
// Status line, with the base title T and the device word D ("GPU" where every step of
// the last finished frame ran on the device, and before the run's first frame where
// its steps are to run there; else "CPU"):
//   last frame took 1 s or more: "i/n - T - 2.5s per Frame (D), 01:01:30 left"
//   otherwise:                   "i/n - T - 25.00/25.00 Fps (D), 00:00:02 left"
// Time left is (n - i) frames at the average time per frame, rounded up to whole
// seconds; an index at or past the total shows 00:00:00 (never a wrapped count).

#include <cstddef>
#include <cstdint>
#include <string>

namespace fmr {

struct PreviewFigures {
    std::uint32_t frameIndex = 0;         // frame index shown
    std::uint32_t totalFrames = 0;        // frames of the layer
    double framesPerSecond = 0.0;         // frame rate of the layer
    double averageSecondsPerFrame = 0.0;  // wall-clock seconds per frame of this run
    double lastFrameSeconds = 0.0;        // wall-clock seconds of the last frame
    bool stepsOnDevice = false;           // the device word is "GPU" (see above)
};

// Hours, minutes and seconds left; all zero when frameIndex >= totalFrames.
struct TimeLeft {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
};
TimeLeft previewTimeLeft(const PreviewFigures& figures);

// Writes the status line into `buffer` (at most `size` bytes with the NUL; a longer
// line is cut). Returns `buffer`.
char* formatPreviewStatus(char* buffer, std::size_t size, const PreviewFigures& figures,
                          const char* title, const char* device);
std::string previewStatus(const PreviewFigures& figures, const char* title, const char* device);

// The run's timing: the start of the run and the end of the last frame, on a
// monotonic clock in seconds. The average counts only the frames finished since the
// run's first record (a continued run does not count the frames of earlier runs).
class PreviewTiming {
public:
    // A run starts now (`now` in seconds of the same clock as record's).
    void start(double now);
    // frameDone of frame index `frameIndex` at `now`: writes frameIndex,
    // lastFrameSeconds (since the previous record, or the start) and
    // averageSecondsPerFrame (0 before any frame of this run has finished).
    void record(PreviewFigures& figures, std::uint32_t frameIndex, double now);

    // Seconds on the monotonic clock used by the preview.
    static double now();

private:
    double startSeconds_ = 0.0;
    double lastSeconds_ = 0.0;
    std::uint32_t firstIndex_ = 0;
    bool recorded_ = false;
};

}  // namespace fmr
