#pragma once

// Support for tests of the GPU backend. The device object and the driver table are
// process-wide and the log file is truncated by a process's first line, so every
// case runs in a forked child with its own HOME and driver settings; the child
// records failed checks in a file that the parent reports.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "StandinControl.h"
#include "gpu/CUDADevice.h"
#include "runtime/Parallel.h"
#include "support/TempHome.h"

namespace gputest {

inline constexpr const char* kPartialDriverPath = FMR_CUDA_PARTIAL_DRIVER_PATH;
inline constexpr const char* kGappedDriverPath = FMR_CUDA_GAPPED_DRIVER_PATH;
inline constexpr const char* kToolkitStubPath = "/usr/local/cuda/lib64/stubs/libcuda.so";

// A child's set-up for solver runs on the stand-in device: two loop threads, the
// kernel modules, GPU use on.
inline void useStandinDevice() {
    fmr::setLoopThreads(2);
    useKernelModules();
    fmr::CUDADevice::instance()->enabled = true;
}

// Failed checks of the running child, appended to a file in its HOME.
class Checks {
public:
    explicit Checks(std::string path) : path_(std::move(path)) {}
    bool check(bool ok, int line, const char* what) {
        if (!ok) {
            ++failures_;
            if (FILE* out = std::fopen(path_.c_str(), "a")) {
                std::fprintf(out, "line %d: %s\n", line, what);
                std::fclose(out);
            }
        }
        return ok;
    }
    int failures() const { return failures_; }

private:
    std::string path_;
    int failures_ = 0;
};

#define CHILD_CHECK(checks, condition) (checks).check(bool(condition), __LINE__, #condition)

struct ChildRun {
    int code = -1;
    std::vector<std::string> log;  // line texts without the time stamp
    std::vector<std::string> failures;

    long count(const std::string& text) const { return std::count(log.begin(), log.end(), text); }
    bool has(const std::string& text) const { return count(text) > 0; }
    long countStartingWith(const std::string& prefix) const {
        return std::count_if(log.begin(), log.end(),
                             [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }
    // Index of the first line equal to text, or -1.
    long indexOf(const std::string& text) const {
        const auto found = std::find(log.begin(), log.end(), text);
        return found == log.end() ? -1 : long(found - log.begin());
    }
};

// Runs body in a child whose environment has the given variables set (an empty
// value unsets the variable), and collects its log and failed checks.
inline ChildRun runChild(const std::vector<std::pair<std::string, std::string>>& environment,
                         const std::function<void(Checks&)>& body) {
    fmrtest::TempFolder home;
    const std::string failuresPath = home / "failures.txt";
    ChildRun run;
    run.code = fmrtest::runInChild(home.path().c_str(), [&] {
        for (const auto& [name, value] : environment) {
            if (value.empty()) {
                ::unsetenv(name.c_str());
            } else {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
        Checks checks(failuresPath);
        body(checks);
        return std::min(checks.failures(), 90);
    });
    for (std::string& line : fmrtest::readLines(home / ".fumora2d.log")) {
        const std::size_t stamp = line.find("] ");
        run.log.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    }
    run.failures = fmrtest::readLines(failuresPath);
    return run;
}

// Reports the child's failed checks (and its log, to explain them) in the parent.
inline void expectClean(const ChildRun& run) {
    std::string log;
    for (const std::string& line : run.log) log += "  " + line + "\n";
    EXPECT_EQ(run.code, 0) << "child failed; log:\n" << log;
    for (const std::string& failure : run.failures) ADD_FAILURE() << "in child: " << failure;
}

// Environment of a child that loads the stand-in driver, plus extra settings.
inline std::vector<std::pair<std::string, std::string>> withStandin(
    std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.insert(extra.begin(), {"FMR_CUDA_DRIVER", kStandinPath});
    return extra;
}

}  // namespace gputest
