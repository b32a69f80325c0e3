/*
 * Keeps a process-wide list of temporary folders named <temporary root>/fmr_<n>. Each name is
 * claimed by first creating the lock file <folder>.lock beside the folder and holding a lock on
 * it. make() claims the lowest free number; holds, standIn and standInFor look folders up by path
 * or by the project directory they stand in for. purge() deletes this process's folders, and
 * removeStale() deletes folders left by ended processes whose lock files nobody holds. A folder
 * counts as ours only while our lock still sits on the file at its lock path.
 */
#include "host/TemporaryFolders.h"

#include <cerrno>

#include "runtime/Log.h"

namespace {

constexpr const char* kPrefix = "fmr_";
constexpr const char* kLockSuffix = ".lock";
// Names tried before making a folder is given up (every one taken).
constexpr int kMaxNumber = 100000;

// A number as make() writes one: decimal digits, without a leading zero ("0" aside).
bool isNumberWeWrite(const std::string& text) {
    // "0" and "12" pass, while "", "012" and "1a" do not, so removeStale only touches names that
    // make() could have written.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// One folder made by make(); standsInFor and stale are set later by standIn.
struct TemporaryFolders::Folder {
    std::string path;
    fmr::FileSystem::LockHandle lock;  // on the lock file beside the folder
    fmr::FileSystem::FileId id;        // the folder as it was made
    std::string standsInFor;           // a project's directory, or empty
    bool stale = true;
};

TemporaryFolders::TemporaryFolders(fmr::FileSystem& fileSystem) : fileSystem_(fileSystem) {}

TemporaryFolders::~TemporaryFolders() = default;

TemporaryFolders& TemporaryFolders::process() {
    // Never destroyed: the list outlives every context, also at exit.
    static TemporaryFolders* const list = new TemporaryFolders(fmr::FileSystem::posix());
    return *list;
}

std::string TemporaryFolders::lockFileOf(const std::string& path) const {
    return path + kLockSuffix;
}

// True only for the stem followed by at least one digit in make()'s form: "<root>/fmr_7" passes,
// while "<root>/fmr_" and "<root>/fmr_07" fail.
bool TemporaryFolders::isTemporaryName(const std::string& path) const {
    const std::string stem = fileSystem_.temporaryRoot() + "/" + kPrefix;
    return path.size() > stem.size() && path.compare(0, stem.size(), stem) == 0 &&
           isNumberWeWrite(path.substr(stem.size()));
}

// Names are tried from 0 upwards, and the lock file is made first, so a name counts as taken
// whenever its lock file exists, even without a folder. On failure it returns an empty string and,
// when error is not null, stores the errno-style code; that code is EEXIST when every name was
// taken.
std::string TemporaryFolders::make(int* error) {
    const std::string stem = fileSystem_.temporaryRoot() + "/" + kPrefix;
    int failure = EEXIST;
    for (int n = 0; n < kMaxNumber; ++n) {
        const std::string path = stem + std::to_string(n);
        auto folder = std::make_unique<Folder>();
        failure = fileSystem_.createLockFile(lockFileOf(path).c_str(), &folder->lock);
        if (failure == EEXIST) continue;  // the name is someone's
        if (failure == 0) {
            failure = fileSystem_.makeDirectory(path.c_str());
            if (failure == 0) {
                folder->path = path;
                // The identity is kept so that purge() can tell whether the path still names this
                // directory.
                fileSystem_.identify(path.c_str(), &folder->id);
                std::lock_guard<std::mutex> guard(mutex_);
                folders_.push_back(std::move(folder));
                return path;
            }
            // The directory could not be made, so the claim on the name is given up.
            fileSystem_.unlink(lockFileOf(path).c_str());
            if (failure == EEXIST) continue;  // a folder without a lock file
        }
        fmr::logLine(fmr::logError, "Failed to create temporary directory ", path, ": ",
                     fmr::systemReason(failure));
        break;
    }
    if (error) *error = failure;
    return std::string();
}

// A lock must be held and still be on the file now at the lock path; a lock file that someone else
// deleted or replaced fails this test.
bool TemporaryFolders::stillOurs(const Folder& folder) const {
    return folder.lock && fileSystem_.lockIsAt(*folder.lock, lockFileOf(folder.path).c_str());
}

// The first entry with that path decides; an unknown path gives false.
bool TemporaryFolders::holds(const std::string& path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& folder : folders_)
        if (folder->path == path) return stillOurs(*folder);
    return false;
}

void TemporaryFolders::release(Folder& folder, bool unlinkLockFile) {
    // The lock file is unlinked only while it is still ours, so another process's file under the
    // same name stays.
    if (unlinkLockFile && stillOurs(folder)) fileSystem_.unlink(lockFileOf(folder.path).c_str());
    folder.lock.reset();
}

void TemporaryFolders::removed(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
        if ((*it)->path != path) continue;
        release(**it, true);
        folders_.erase(it);
        return;
    }
}

// Every entry with that path gets the project directory and the stale flag; an unknown path
// changes nothing.
void TemporaryFolders::standIn(const std::string& path, const std::string& kept, bool stale) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& folder : folders_) {
        if (folder->path != path) continue;
        folder->standsInFor = kept;
        folder->stale = stale;
    }
}

std::pair<std::string, bool> TemporaryFolders::standInFor(const std::string& kept) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& folder : folders_) {
        // An empty `kept` matches nothing; with no match, the result is an empty path marked
        // stale.
        if (!kept.empty() && folder->standsInFor == kept && stillOurs(*folder))
            return {folder->path, folder->stale};
    }
    return {std::string(), true};
}

std::vector<std::string> TemporaryFolders::paths() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> paths;
    for (const auto& folder : folders_) paths.push_back(folder->path);
    return paths;
}

void TemporaryFolders::purge() {
    std::vector<std::unique_ptr<Folder>> folders;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The list is emptied first, so every folder is forgotten whatever happens to it on disk,
        // and the file-system work below runs without the mutex.
        folders.swap(folders_);
    }
    for (const auto& folder : folders) {
        const char* path = folder->path.c_str();
        if (!stillOurs(*folder)) {
            // Its name is no longer ours: whatever is there is someone else's.
            folder->lock.reset();
            continue;
        }
        fmr::FileSystem::FileId id;
        if (fileSystem_.identifyEntry(path, &id) != 0) {
            release(*folder, true);  // deleted already
            continue;
        }
        if (!(id == folder->id)) {
            fmr::logLine(fmr::logWarning, "purgeTempFolders: ", path,
                         " is no longer the directory this process made; left alone");
            release(*folder, true);
            continue;
        }
        fmr::FileSystem::LockHandle inUse;
        // When the directory lock cannot be taken, a cache is using the folder. Its lock file is
        // kept, so a later removeStale can still find the folder.
        if (fileSystem_.lockDirectory(path, true, &inUse) != 0) {
            fmr::logLine(fmr::logWarning, "purgeTempFolders: ", path,
                         " is in use by a cache; left alone");
            release(*folder, false);
            continue;
        }
        const int error = fileSystem_.removeTree(path);
        inUse.reset();
        if (error != 0) {
            fmr::logLine(fmr::logError, "purgeTempFolders: errno ", error, " while removing ",
                         path);
            // A failed removal also keeps the lock file, for a later removeStale.
            release(*folder, false);
            continue;
        }
        release(*folder, true);
    }
}

// Scans the temporary root for lock files named fmr_<n>.lock whose lock can be taken, which means
// their owner has ended. It deletes the folder beside each one when the folder is this user's
// directory and no cache uses it, then unlinks the lock file. Returns the number of folders
// deleted, and 0 when the root cannot be listed.
int TemporaryFolders::removeStale() {
    const std::string root = fileSystem_.temporaryRoot();
    std::vector<std::string> names;
    if (fileSystem_.list(root.c_str(), names) != 0) return 0;
    int removed = 0;
    for (const std::string& name : names) {
        if (name.compare(0, std::string(kPrefix).size(), kPrefix) != 0 ||
            !endsWith(name, kLockSuffix))
            continue;
        const std::string lockPath = root + "/" + name;
        // Strips the suffix: "fmr_12.lock" gives <root>/fmr_12.
        const std::string path =
            lockPath.substr(0, lockPath.size() - std::string(kLockSuffix).size());
        if (!isTemporaryName(path)) continue;
        // Alive, or not a lock file of this user's (another user's, a link, a FIFO, a
        // directory): left alone, without waiting on it.
        fmr::FileSystem::LockHandle owner;
        if (fileSystem_.lockFile(lockPath.c_str(), &owner) != 0) continue;
        // Another set-up may have removed it meanwhile and a new owner taken the name.
        if (!fileSystem_.lockIsAt(*owner, lockPath.c_str())) continue;
        fmr::FileSystem::FileId id;
        const int missing = fileSystem_.identifyEntry(path.c_str(), &id);
        // Any error other than a missing entry leaves both the folder and its lock file in place.
        if (missing != 0 && missing != ENOENT) continue;
        if (missing == 0) {
            // Only a real directory of this user is a folder of ours; a link, even to
            // a folder, and anything of another user's stay.
            if (!id.directory || id.owner != fileSystem_.user()) continue;
            fmr::FileSystem::LockHandle inUse;
            if (fileSystem_.lockDirectory(path.c_str(), true, &inUse) != 0) continue;
            const int error = fileSystem_.removeTree(path.c_str());
            if (error != 0) {
                fmr::logLine(fmr::logError, "Failed to remove the temporary folder ", path,
                             " of an ended process: ", fmr::systemReason(error));
                continue;
            }
            fmr::logLine(fmr::logInfo, "Removed the temporary folder ", path,
                         " of a process that has ended");
            ++removed;
        }
        // Reached when the folder was removed or did not exist.
        fileSystem_.unlink(lockPath.c_str());
    }
    return removed;
}

void purgeTempFolders() { TemporaryFolders::process().purge(); }
