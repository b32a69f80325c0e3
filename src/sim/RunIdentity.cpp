#include "sim/RunIdentity.h"

#include <cerrno>
#include <cstdint>
#include <random>
#include <vector>

namespace fmr::RunIdentity {

namespace {

constexpr std::string_view kMadePrefix = ".fmr_made_";
constexpr std::string_view kLegacyPrefix = ".fmr_run_";
constexpr std::size_t kSuffixLength = 16;
// Names a new mark tries before giving up: each taken one is somebody else's.
constexpr int kMarkNames = 8;

std::string randomHex(std::size_t length) {
    std::random_device source;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length);
    while (text.size() < length) {
        const std::uint32_t bits = source();
        for (int shift = 28; shift >= 0 && text.size() < length; shift -= 4)
            text.push_back(kHex[(bits >> shift) & 15]);
    }
    return text;
}

bool isHex(std::string_view text) {
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return !text.empty();
}

// A mark's name, and what it carries.
struct MarkName {
    std::string name;
    std::string madeBy;
    std::string legacy;
    bool counts = true;      // a regular file of this user or of the directory's owner
    bool directory = false;  // a folder under the name
};

bool parseName(const std::string& name, MarkName& out) {
    const std::string_view view(name);
    if (view.substr(0, kMadePrefix.size()) == kMadePrefix) {
        const std::string_view rest = view.substr(kMadePrefix.size());
        if (rest.size() <= kLength + 1 || rest[kLength] != '.') return false;
        if (!isIdentity(rest.substr(0, kLength)) || !isHex(rest.substr(kLength + 1))) return false;
        out = MarkName{name, std::string(rest.substr(0, kLength)), std::string()};
        return true;
    }
    if (view.substr(0, kLegacyPrefix.size()) == kLegacyPrefix) {
        const std::string_view rest = view.substr(kLegacyPrefix.size());
        if (!isIdentity(rest)) return false;
        out = MarkName{name, std::string(), std::string(rest)};
        return true;
    }
    return false;
}

// The entries of `directory` under a mark's name; those that count are regular files
// of this user or of the directory's owner.
std::vector<MarkName> marksIn(FileSystem& fileSystem, const std::string& directory) {
    std::vector<std::string> names;
    std::vector<MarkName> found;
    FileSystem::FileId folder;
    if (directory.empty() || fileSystem.identify(directory.c_str(), &folder) != 0 ||
        fileSystem.list(directory.c_str(), names) != 0)
        return found;
    const std::uint32_t user = fileSystem.user();
    for (const std::string& name : names) {
        MarkName mark;
        if (!parseName(name, mark)) continue;
        FileSystem::FileId entry;
        const std::string path = directory + "/" + name;
        if (fileSystem.identifyEntry(path.c_str(), &entry) != 0) continue;  // gone since
        mark.directory = entry.directory && !entry.link;
        mark.counts =
            entry.regular && !entry.link && (entry.owner == user || entry.owner == folder.owner);
        found.push_back(std::move(mark));
    }
    return found;
}

// A new mark file for `text` under `prefix`, under a name of its own.
// `made` is given its name.
int create(FileSystem& fileSystem, const std::string& directory, std::string_view prefix,
           const std::string& text, bool suffixed, std::string& made) {
    int failure = EEXIST;
    for (int attempt = 0; failure == EEXIST && attempt < (suffixed ? kMarkNames : 1); ++attempt) {
        made = std::string(prefix) + text;
        if (suffixed) made += "." + randomHex(kSuffixLength);
        failure = fileSystem.createFile((directory + "/" + made).c_str());
    }
    if (failure != 0) made.clear();
    return failure;
}

// Every entry under a mark's name but `keep` goes, as far as it can.
MarkFailure removeAllBut(FileSystem& fileSystem, const std::string& directory,
                         const std::string& keep) {
    MarkFailure first;
    for (const MarkName& found : marksIn(fileSystem, directory)) {
        if (found.name == keep) continue;
        const std::string path = directory + "/" + found.name;
        // Neither follows a link nor opens anything; a folder goes only when empty.
        const int error = found.directory ? fileSystem.removeDirectory(path.c_str())
                                          : fileSystem.unlink(path.c_str());
        if (error != 0 && error != ENOENT && !first) first = MarkFailure{error, found.name, true};
    }
    return first;
}

}  // namespace

std::string make() { return randomHex(kLength); }

bool isIdentity(std::string_view text) { return text.size() == kLength && isHex(text); }

Mark readFrom(FileSystem& fileSystem, const std::string& directory) {
    Mark mark;
    std::string legacy;
    bool legacyConflicts = false;
    bool fingerprinted = false;
    for (const MarkName& found : marksIn(fileSystem, directory)) {
        if (!found.counts) {
            mark.untrusted = true;
            continue;
        }
        if (!found.madeBy.empty()) {
            fingerprinted = true;
            if (!mark.madeBy.empty() && mark.madeBy != found.madeBy) mark.conflicting = true;
            mark.madeBy = found.madeBy;
        } else {
            if (!legacy.empty() && legacy != found.legacy) legacyConflicts = true;
            legacy = found.legacy;
        }
    }
    // A run of this build takes the identities of older builds away when it marks
    // the directory: one beside a fingerprint is an older build's run after it.
    if (fingerprinted) {
        mark.conflicting = mark.conflicting || !legacy.empty();
    } else {
        mark.conflicting = legacyConflicts;
        mark.legacy = legacy;
    }
    if (mark.conflicting) {
        mark.madeBy.clear();
        mark.legacy.clear();
    }
    return mark;
}

int removeFrom(FileSystem& fileSystem, const std::string& directory, MarkFailure* failure) {
    const MarkFailure first = removeAllBut(fileSystem, directory, std::string());
    if (failure) *failure = first;
    return first.error;
}

int writeTo(FileSystem& fileSystem, const std::string& directory, const Mark& mark,
            MarkFailure* failure) {
    // The new mark is made before the old ones go: a directory whose new mark cannot
    // be made keeps saying what it said, never "no mark" (a build before marks).
    std::string made;
    int error = 0;
    if (!mark.madeBy.empty())
        error = create(fileSystem, directory, kMadePrefix, mark.madeBy, true, made);
    else if (!mark.legacy.empty())
        error = create(fileSystem, directory, kLegacyPrefix, mark.legacy, false, made);
    MarkFailure first = error != 0 ? MarkFailure{error, std::string(), false}
                                   : removeAllBut(fileSystem, directory, made);
    if (failure) *failure = first;
    return first.error;
}

}  // namespace fmr::RunIdentity
