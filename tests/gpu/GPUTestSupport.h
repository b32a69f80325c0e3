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

#include "gpu/KernelModules.h"
#include "support/TempHome.h"

namespace gputest {

inline constexpr const char* kStandinPath = FMR_CUDA_STANDIN_PATH;
inline constexpr const char* kPartialDriverPath = FMR_CUDA_PARTIAL_DRIVER_PATH;
inline constexpr const char* kGappedDriverPath = FMR_CUDA_GAPPED_DRIVER_PATH;
inline constexpr const char* kToolkitStubPath = "/usr/local/cuda/lib64/stubs/libcuda.so";

// One of the stand-in's control functions (loads the stand-in if needed).
template <typename Function>
Function standin(const char* name) {
    void* library = dlopen(kStandinPath, RTLD_NOW | RTLD_GLOBAL);
    return library ? reinterpret_cast<Function>(dlsym(library, name)) : nullptr;
}

inline long standinCalls(const char* entry) {
    return standin<long (*)(const char*)>("fmrCudaStandinCallCount")(entry);
}
inline int standinDepth() { return standin<int (*)()>("fmrCudaStandinCurrentDepth")(); }
inline int standinLiveContexts() { return standin<int (*)()>("fmrCudaStandinLiveContexts")(); }
inline long standinLiveAllocations() {
    return standin<long (*)()>("fmrCudaStandinLiveAllocations")();
}
inline void standinFail(const char* entry, int code) {
    standin<void (*)(const char*, int)>("fmrCudaStandinFailCall")(entry, code);
}
inline std::size_t standinMemoryInUse() {
    return standin<std::size_t (*)()>("fmrCudaStandinMemoryInUse")();
}
inline void standinSetMemoryLimit(std::size_t bytes) {
    standin<void (*)(std::size_t)>("fmrCudaStandinSetMemoryLimit")(bytes);
}
// The k-th call of entry from now fails once with code.
inline void standinFailNth(const char* entry, long k, int code) {
    standin<void (*)(const char*, long, int)>("fmrCudaStandinFailNthCall")(entry, k, code);
}
// The k-th call of entry from now fails with code and loses the context: every later
// launch, copy, memset, allocation and synchronisation fails too.
inline void standinLoseContextAt(const char* entry, long k, int code) {
    standin<void (*)(const char*, long, int)>("fmrCudaStandinLoseContextAtCall")(entry, k, code);
}
inline int standinLiveModules() { return standin<int (*)()>("fmrCudaStandinLiveModules")(); }
inline void standinStartLog() { standin<void (*)()>("fmrCudaStandinStartLog")(); }
// The stand-in's call log since standinStartLog.
inline std::vector<std::string> standinLog() {
    const long size = standin<long (*)()>("fmrCudaStandinLogSize")();
    auto line = standin<std::size_t (*)(long, char*, std::size_t)>("fmrCudaStandinLogLine");
    std::vector<std::string> lines;
    for (long i = 0; i < size; ++i) {
        char text[256];
        line(i, text, sizeof text);
        lines.emplace_back(text);
    }
    return lines;
}
// The log lines starting with prefix.
inline std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                                  const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}
// Module texts for the kernels: the plug-in's own (nvcc's PTX) where the build has
// them, else the stand-in's interface modules, which it runs just the same.
inline void useKernelModules() {
    if (fmr::fieldKernelsModule() && fmr::fluidKernelsModule()) return;
    auto text = standin<const char* (*)(const char*)>("fmrCudaStandinInterfaceModule");
    fmr::setKernelModulesForTesting(text("fieldKernels"), text("fluidKernels"));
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
