#pragma once
// A simulation run's progress as its preview's title tells it:
// "12/50 - 1. Input - 9.80/25.00 Fps (CPU), 00:00:04 left", the frames done of the
// layer first. A run's first title says where it starts, before any frame is done;
// every later new count is a frame finished. One run, one object; the titles come on
// the host's main thread (WindowService's title observer).

#include <cstdint>
#include <string>

namespace fmrhost {

class RunProgress {
public:
    // Takes the window's new title; true when it tells of a frame finished (not the
    // run's first title, nor a title of a count already seen or of no count at all).
    bool advance(const std::string& title);

    bool started() const { return first_ >= 0; }
    // The count of the run's first title: the frame it starts from.
    int32_t firstShown() const { return first_; }
    // The latest count: the frames of the layer done, 0 to lastShown() - 1.
    int32_t lastShown() const { return last_; }
    // The layer's frames, as the titles count them.
    int32_t total() const { return total_; }
    // Frames the run finished.
    int32_t finished() const { return started() ? last_ - first_ : 0; }

private:
    std::string lastTitle_;
    int32_t first_ = -1, last_ = -1, total_ = 0;
};

}  // namespace fmrhost
