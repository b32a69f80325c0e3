#pragma once
// Shared pieces of the plug-in context tests: a HOME of their own for the log, and
// scratch folders that go at the end of the test.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "support/TempHome.h"

namespace hosttest {

// HOME of the whole binary, and the test's scratch ("user") folders.
struct TestHome : fmrtest::TempHome {
    TestHome() : fmrtest::TempHome("/tmp/fmr_host_home_XXXXXX") {}
};

struct ScratchDir : fmrtest::TempFolder {
    ScratchDir() : fmrtest::TempFolder("/tmp/fmr_host_user_XXXXXX") {}
};

// Step events a run's worker thread posts, in order, for the test (the main thread)
// to wait on.
class StepEventQueue {
public:
    void post(int kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(kind);
        cv_.notify_all();
    }
    // The next event, or none after `timeout`.
    std::optional<int> next(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return !events_.empty(); })) return std::nullopt;
        const int kind = events_.front();
        events_.pop_front();
        return kind;
    }
    bool empty() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.empty();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<int> events_;
};

inline bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Names like /tmp/fmr_N are reused as soon as they are free, also by test processes
// running beside this one: a directory is recognised by a frame file with content
// of this process's own, not by its name.
inline std::string plantFrame(const std::string& directory) {
    static int counter = 0;
    const std::string token =
        "planted by " + std::to_string(::getpid()) + "#" + std::to_string(++counter);
    std::ofstream(directory + "/fmr_sim_cache_0000000000.bcf") << token;
    return token;
}

inline bool hasPlant(const std::string& directory, const std::string& token) {
    std::ifstream in(directory + "/fmr_sim_cache_0000000000.bcf");
    std::string content;
    std::getline(in, content);
    return in.is_open() && content == token;
}

}  // namespace hosttest
