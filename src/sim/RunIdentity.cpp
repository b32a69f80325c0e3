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
    bool own = false;        // a regular file of this user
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
        mark.own = entry.regular && !entry.link && entry.owner == user;
        mark.counts = mark.own || (entry.regular && !entry.link && entry.owner == folder.owner);
        found.push_back(std::move(mark));
    }
    return found;
}

// A mark file for `text` under `prefix`, under a name of its own: made new by
// `place(path)` (0, or EEXIST when anything has the name). `made` is given its name.
template <typename Place>
int create(const std::string& directory, std::string_view prefix, const std::string& text,
           bool suffixed, std::string& made, Place place) {
    int failure = EEXIST;
    for (int attempt = 0; failure == EEXIST && attempt < (suffixed ? kMarkNames : 1); ++attempt) {
        made = std::string(prefix) + text;
        if (suffixed) made += "." + randomHex(kSuffixLength);
        failure = place(directory + "/" + made);
    }
    if (failure != 0) made.clear();
    return failure;
}

// Whether a regular file of this user is at `path` (a link is not followed).
bool ownFileAt(FileSystem& fileSystem, const std::string& path) {
    FileSystem::FileId entry;
    return fileSystem.identifyEntry(path.c_str(), &entry) == 0 && entry.regular && !entry.link &&
           entry.owner == fileSystem.user();
}

// The mark's name for a file of this user that takes no new file: `place(from, to)`
// renames or links it. The mark counts only when a file of this user arrived under
// its new name (anyone may have put something else under the old one since it was
// looked at); anything else that arrived there goes again.
template <typename Place>
int placeOwn(FileSystem& fileSystem, const std::string& directory, const std::string& from,
             std::string_view prefix, const std::string& text, bool suffixed, std::string& made,
             Place place) {
    if (const int failure = create(directory, prefix, text, suffixed, made,
                                   [&](const std::string& to) { return place(from, to); }))
        return failure;
    const std::string path = directory + "/" + made;
    if (ownFileAt(fileSystem, path)) return 0;
    fileSystem.unlink(path.c_str());  // never through a link, never a folder
    made.clear();
    return EAGAIN;
}

// Where no new file can be made, an old mark of this user's (a regular file the run
// would remove anyway) is renamed to the new mark's name instead: a rename takes no
// new file. 0, or the failure of the last one tried.
int renameOwn(FileSystem& fileSystem, const std::string& directory, std::string_view prefix,
              const std::string& text, bool suffixed, std::string& made) {
    int failure = ENOSPC;
    for (const MarkName& found : marksIn(fileSystem, directory)) {
        if (!found.own) continue;
        failure = placeOwn(fileSystem, directory, directory + "/" + found.name, prefix, text,
                           suffixed, made, [&](const std::string& from, const std::string& to) {
                               return fileSystem.renameNew(from.c_str(), to.c_str());
                           });
        if (failure == 0) return 0;
    }
    return failure;
}

// Every entry under a mark's name but `keep` (and, with `keepOwn`, this user's mark
// files) goes, as far as it can.
MarkFailure removeAllBut(FileSystem& fileSystem, const std::string& directory,
                         const std::string& keep, bool keepOwn = false) {
    MarkFailure first;
    for (const MarkName& found : marksIn(fileSystem, directory)) {
        if (found.name == keep || (keepOwn && found.own)) continue;
        const std::string path = directory + "/" + found.name;
        // Neither follows a link nor opens anything; a folder goes only when empty.
        const int error = found.directory ? fileSystem.removeDirectory(path.c_str())
                                          : fileSystem.unlink(path.c_str());
        if (error != 0 && error != ENOENT && !first) first = MarkFailure{error, found.name, true};
    }
    return first;
}

// What `directory` says of its frames now, for a failure to mark it.
MarkFailure::Left leftIn(FileSystem& fileSystem, const std::string& directory) {
    const Mark left = readFrom(fileSystem, directory);
    return left.none()                                             ? MarkFailure::Left::Nothing
           : !left.believable() || left.madeBy == kUnknownSettings ? MarkFailure::Left::Nobodys
                                                                   : MarkFailure::Left::Old;
}

// A mark that counts (this user's or the directory owner's) renamed to the settings
// nobody knows, unless one says so already; `unknown` receives its name. 0, or the
// failure of the last rename tried (ENOENT for none to rename).
int renameToUnknown(FileSystem& fileSystem, const std::string& directory, std::string& unknown) {
    int failure = ENOENT;
    for (const MarkName& found : marksIn(fileSystem, directory)) {
        if (!found.counts) continue;
        if (found.madeBy == kUnknownSettings) {
            unknown = found.name;
            return 0;
        }
    }
    for (const MarkName& found : marksIn(fileSystem, directory)) {
        if (!found.counts) continue;
        const std::string path = directory + "/" + found.name;
        failure = create(
            directory, kMadePrefix, std::string(kUnknownSettings), true, unknown,
            [&](const std::string& to) { return fileSystem.renameNew(path.c_str(), to.c_str()); });
        if (failure == 0) return 0;
    }
    return failure;
}

// A directory whose new mark cannot be made, nor a mark of this user's be renamed to
// it: what it says of its frames must not name other settings, nor become "no mark"
// (which every project takes as it is). A mark that counts is renamed to the settings
// nobody knows (the others would be removed anyway); where none can be, they are
// removed, and the first one that can be neither keeps naming its settings. Entries
// that do not count stay: they keep the frames from being believed.
MarkFailure withoutNewMark(FileSystem& fileSystem, const std::string& directory, int error) {
    MarkFailure failure{error, std::string(), false};
    std::string unknown;
    renameToUnknown(fileSystem, directory, unknown);
    for (const MarkName& found : marksIn(fileSystem, directory)) {
        if (!found.counts || found.name == unknown) continue;
        const std::string path = directory + "/" + found.name;
        const int removal = fileSystem.unlink(path.c_str());
        if (removal != 0 && removal != ENOENT && failure.name.empty()) failure.name = found.name;
    }
    failure.left = leftIn(fileSystem, directory);
    return failure;
}

// Makes `mark` (a fingerprint or an older identity) a file of `directory`, `made`
// receiving its name: a new file; else (none can be made: no room, or the name
// refused) an old mark of this user's renamed to it; else a second name of the
// `lender`'s file (a regular file of this user on the directory's file system).
// 0, or the errno of making the new file.
int makeMark(FileSystem& fileSystem, const std::string& directory, const Mark& mark,
             std::string& made, const std::string& lender) {
    const bool fingerprint = !mark.madeBy.empty();
    const std::string_view prefix = fingerprint ? kMadePrefix : kLegacyPrefix;
    const std::string& text = fingerprint ? mark.madeBy : mark.legacy;
    int error = create(directory, prefix, text, fingerprint, made, [&](const std::string& path) {
        return fileSystem.createFile(path.c_str());
    });
    if (error != 0 && renameOwn(fileSystem, directory, prefix, text, fingerprint, made) == 0)
        error = 0;
    // The lender's file gets the mark's name as a second one (a link takes no new file
    // either), only while it is a regular file of this user.
    if (error != 0 && !lender.empty() && ownFileAt(fileSystem, lender) &&
        placeOwn(fileSystem, directory, lender, prefix, text, fingerprint, made,
                 [&](const std::string& from, const std::string& to) {
                     return fileSystem.linkNew(from.c_str(), to.c_str());
                 }) == 0)
        error = 0;
    return error;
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

int removeFrom(FileSystem& fileSystem, const std::string& directory, MarkFailure* failure,
               bool keepOwn) {
    const MarkFailure first = removeAllBut(fileSystem, directory, std::string(), keepOwn);
    if (failure) *failure = first;
    return first.error;
}

std::string describe(const MarkFailure& failure, const std::string& directory) {
    const std::string reason = systemReason(failure.error);
    if (failure.removal)
        return "cannot remove the old mark " + failure.name + " from the cache directory " +
               directory + ": " + reason + ", so the directory cannot say whose its frames are";
    const std::string text = "cannot mark the cache directory " + directory +
                             " with the settings its frames are simulated with: " + reason;
    switch (failure.left) {
        case MarkFailure::Left::Nobodys:
            return text + ", so the directory now says its frames are no project's";
        case MarkFailure::Left::Nothing:
            return text +
                   ", and the directory carries no mark: a project of any settings would take "
                   "frames stored there as they are";
        case MarkFailure::Left::Old:
            break;
    }
    return text + ", nor take its old mark " + failure.name +
           " away, so a project of the settings it names would take these frames for its own";
}

int writeTo(FileSystem& fileSystem, const std::string& directory, const Mark& mark,
            MarkFailure* failure, const std::string& lender) {
    // The new mark is made before the old ones go: a directory whose new mark cannot
    // be made never says "no mark" (a build before marks) where it said something, nor
    // the settings it named before (see withoutNewMark).
    std::string made;
    const int error = mark.madeBy.empty() && mark.legacy.empty()
                          ? 0
                          : makeMark(fileSystem, directory, mark, made, lender);
    const MarkFailure first = error == 0 ? removeAllBut(fileSystem, directory, made)
                                         : withoutNewMark(fileSystem, directory, error);
    if (failure) *failure = first;
    return first.error;
}

int markArriving(FileSystem& fileSystem, const std::string& directory, std::string& interim,
                 MarkFailure* failure, const std::string& lender) {
    interim.clear();
    Mark unknown;
    unknown.madeBy = std::string(kUnknownSettings);
    std::string made;
    int error = makeMark(fileSystem, directory, unknown, made, lender);
    // A rename takes no new file: a mark of the directory owner's says it then.
    if (error != 0 && renameToUnknown(fileSystem, directory, made) != 0) made.clear();
    MarkFailure first;
    if (made.empty()) {
        // Nothing removed: the directory says what it said.
        first = MarkFailure{error, std::string(), false};
        first.left = leftIn(fileSystem, directory);
    } else {
        first = removeAllBut(fileSystem, directory, made);
        interim = made;
    }
    if (failure) *failure = first;
    return first.error;
}

int markArrived(FileSystem& fileSystem, const std::string& directory, const std::string& interim,
                const Mark& mark, MarkFailure* failure) {
    std::string made;
    int error = ENOENT;
    if (!interim.empty() && (!mark.madeBy.empty() || !mark.legacy.empty())) {
        const bool fingerprint = !mark.madeBy.empty();
        const std::string from = directory + "/" + interim;
        error = create(
            directory, fingerprint ? kMadePrefix : kLegacyPrefix,
            fingerprint ? mark.madeBy : mark.legacy, fingerprint, made,
            [&](const std::string& to) { return fileSystem.renameNew(from.c_str(), to.c_str()); });
    }
    // A mark that cannot take the new name is made as a run makes one; where that
    // fails too, the mark of settings nobody knows stays.
    if (error != 0) return writeTo(fileSystem, directory, mark, failure);
    const MarkFailure first = removeAllBut(fileSystem, directory, made);
    if (failure) *failure = first;
    return first.error;
}

}  // namespace fmr::RunIdentity
