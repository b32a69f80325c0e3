#pragma once

// What a stranger may leave on the real disk under a name the cache makes or opens: a
// link to a file of the user's outside the cache (the bait), a FIFO, a directory, or a
// file of another user. A test plants each, runs the call under a hang guard, and
// checks that the plant is still there and the bait unchanged, content and size.
//
// Files of another user can only be made by root: plantAt says when it cannot.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

#include "support/TempHome.h"

namespace fmrtest {

enum class Plant { Link, Fifo, Directory, OtherUsersFile };

inline const char* nameOf(Plant plant) {
    switch (plant) {
        case Plant::Link:
            return "a link to a file outside";
        case Plant::Fifo:
            return "a FIFO";
        case Plant::Directory:
            return "a directory";
        case Plant::OtherUsersFile:
            return "a file of another user";
    }
    return "?";
}

constexpr Plant kPlants[] = {Plant::Link, Plant::Fifo, Plant::Directory, Plant::OtherUsersFile};

// Someone's id that is not this process's: the usual "nobody".
constexpr uid_t kOtherUser = 65534;

// Whether this process can give a file to another user (only root can).
inline bool canPlantForOtherUser() { return ::geteuid() == 0; }

// A file of the user's outside the folder under test, mode 600, that a planted link
// points to: nothing the cache does may change it.
class Bait {
public:
    explicit Bait(std::string path) : path_(std::move(path)) {
        std::ofstream(path_) << kText;
        ::chmod(path_.c_str(), 0600);
    }
    const std::string& path() const { return path_; }
    bool untouched() const { return readFile(path_) == kText; }

private:
    static constexpr const char* kText = "the user's own notes, not a frame\n";
    std::string path_;
};

// Puts `plant` at `path` (a link points to `bait`); false when it cannot be made, as a
// file of another user by anyone but root.
inline bool plantAt(const std::string& path, Plant plant, const Bait& bait) {
    switch (plant) {
        case Plant::Link:
            return ::symlink(bait.path().c_str(), path.c_str()) == 0;
        case Plant::Fifo:
            return ::mkfifo(path.c_str(), 0666) == 0;
        case Plant::Directory:
            return ::mkdir(path.c_str(), 0755) == 0;
        case Plant::OtherUsersFile:
            if (!canPlantForOtherUser()) return false;
            std::ofstream(path) << "theirs\n";
            return ::chown(path.c_str(), kOtherUser, kOtherUser) == 0;
    }
    return false;
}

// Whether what plantAt put at `path` is still there, as it was.
inline bool stillPlanted(const std::string& path, Plant plant) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    switch (plant) {
        case Plant::Link:
            return S_ISLNK(st.st_mode);
        case Plant::Fifo:
            return S_ISFIFO(st.st_mode);
        case Plant::Directory:
            return S_ISDIR(st.st_mode);
        case Plant::OtherUsersFile:
            return S_ISREG(st.st_mode) && st.st_uid == kOtherUser && readFile(path) == "theirs\n";
    }
    return false;
}

// The name a writer that numbers its names in turn (".NAME.part-PID-N", as the stand-in
// host stages its files) tries `ahead` names after `probe`, the name it took last: the
// serial after the last '-' counted on. A test plants there before the writer comes.
inline std::string nameAhead(const std::string& probe, unsigned ahead) {
    const size_t dash = probe.rfind('-');
    return probe.substr(0, dash + 1) + std::to_string(std::stoul(probe.substr(dash + 1)) + ahead);
}

// While this lives, a call that hangs (an open blocked on a FIFO) ends the test
// process with SIGALRM after `seconds`, so that the test fails instead of stalling.
class HangGuard {
public:
    explicit HangGuard(unsigned seconds = 20) { ::alarm(seconds); }
    ~HangGuard() { ::alarm(0); }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;
};

}  // namespace fmrtest
