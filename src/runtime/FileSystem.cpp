/*
 * Supplies the two path checks every FileSystem shares, built only on its identify call, plus the
 * temporary-root lookup. temporaryRootFromEnvironment turns TMPDIR into an absolute existing
 * directory or falls back to /tmp, describing the fallback in a note; temporaryRootNoted logs that
 * note, serialized by a static mutex.
 */
#include "runtime/FileSystem.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "runtime/Log.h"

namespace fmr {

bool FileSystem::sameDirectory(const char* a, const char* b) {
    if (!a || !b || !*a || !*b) return false;
    FileId first, second;
    if (identify(a, &first) != 0 || identify(b, &second) != 0) return false;
    // Equal device and inode on two directories; a path naming a file never matches, not even
    // itself.
    return first.directory && second.directory && first == second;
}

bool FileSystem::parentExists(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return false;
    // For "/a" the slash is at 0 and the parent is "/", not the empty text.
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    FileId id;
    return identify(parent.c_str(), &id) == 0 && id.directory;
}

std::string systemReason(int error) {
    char buffer[256];
    // The GNU strerror_r: the text may or may not be in the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("error ") + std::to_string(error);
}

std::string temporaryRootFromEnvironment(std::string* note) {
    constexpr const char* kFallback = "/tmp";
    if (note) note->clear();
    const char* tmpdir = std::getenv("TMPDIR");
    std::string root = tmpdir ? tmpdir : "";
    if (root.empty()) return kFallback;
    if (root.front() != '/') {
        // A relative root would name another folder for every working directory, and
        // a path recorded with it would be taken relative to wherever it is read.
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(root, error);
        if (error) {
            if (note) *note = "TMPDIR " + root + " is relative and cannot be resolved; using /tmp";
            return kFallback;
        }
        const std::string resolved = absolute.lexically_normal().string();
        if (note) *note = "TMPDIR " + root + " is relative; using " + resolved;
        root = resolved;
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    struct stat info {};
    // Checked after resolving, so a relative TMPDIR is tested as the absolute path the caller will
    // use.
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        if (note) *note = "TMPDIR " + root + " is not an existing directory; using /tmp";
        return kFallback;
    }
    return root;
}

std::string temporaryRootNoted() {
    std::string note;
    std::string root = temporaryRootFromEnvironment(&note);
    if (!note.empty()) {
        static std::mutex mutex;
        static std::string lastNoted;
        std::lock_guard<std::mutex> guard(mutex);
        // Logs only when the note differs from the last one logged, so repeated calls with an
        // unchanged TMPDIR log once.
        if (note != lastNoted) {
            lastNoted = note;
            logLineNoThrow(logWarning, note);
        }
    }
    return root;
}

}  // namespace fmr
