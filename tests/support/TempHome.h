#pragma once

// Scratch folders and a HOME of a test's own. The log goes to HOME/.fumora2d.log and
// is truncated by the first line a process writes, so a test binary that logs sets
// HOME to a fresh folder before anything logs (a TempHome at namespace scope), and a
// test that inspects one process's log runs that process as a forked child.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fmrtest {

// A fresh folder made from a mkdtemp pattern (ending in XXXXXX); empty if it fails.
inline std::string makeTempFolder(std::string pattern) {
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

inline std::string defaultTempPattern() {
    return (std::filesystem::temp_directory_path() / "fmrtest_XXXXXX").string();
}

// A fresh folder, removed with its contents at scope end. The pattern names the
// folder after its test, which helps when one is left behind.
class TempFolder {
public:
    explicit TempFolder(std::string pattern = defaultTempPattern())
        : path_(makeTempFolder(std::move(pattern))) {}
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// HOME set to a fresh folder while this lives (normally the whole binary).
class TempHome {
public:
    explicit TempHome(std::string pattern) : folder_(std::move(pattern)) {
        if (!folder_.path().empty()) ::setenv("HOME", folder_.c_str(), 1);
    }
    const std::string& path() const { return folder_.path(); }
    std::string logFile() const { return folder_ / ".fumora2d.log"; }
    std::string log() const { return readFile(logFile()); }

private:
    TempFolder folder_;
};

// TMPDIR set to a fresh folder while this lives (the previous value back afterwards):
// temporary cache folders "fmr_N" then have names no other process hands out, so a
// test may look at them by name.
class TempRoot {
public:
    explicit TempRoot(std::string pattern = defaultTempPattern()) : folder_(std::move(pattern)) {
        if (const char* old = std::getenv("TMPDIR")) {
            saved_ = old;
            hadOne_ = true;
        }
        if (!folder_.path().empty()) ::setenv("TMPDIR", folder_.c_str(), 1);
    }
    ~TempRoot() {
        if (hadOne_) {
            ::setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return folder_.path(); }
    std::string operator/(const std::string& name) const { return folder_ / name; }

private:
    TempFolder folder_;
    std::string saved_;
    bool hadOne_ = false;
};

// Runs `body` in a child process with HOME set to `home` (unset when `home` is
// null) and returns the child's exit code (body's result; 98 for an exception,
// 99 for an abnormal end). The child leaves with _exit, skipping the parent's
// at-exit work.
inline int runInChild(const char* home, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (home) {
            ::setenv("HOME", home, 1);
        } else {
            ::unsetenv("HOME");
        }
        int code = 98;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 99;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace fmrtest
