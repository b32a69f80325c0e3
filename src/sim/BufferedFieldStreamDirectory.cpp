// Operations of the frame cache on its directory as a whole: open, move, delete
// the frames, remove; and the directory lock that keeps other caches out. They run
// on the host's main thread and stop the I/O worker before they touch files.

#include "sim/BufferedFieldStream.h"

#include "runtime/Log.h"
#include "sim/RunIdentity.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace fmr {

namespace {

using WindowLock = std::lock_guard<Mutex>;

// The directories the caches of this process hold locked (by device and inode), so
// that a directory held elsewhere can be told apart from one held by another cache of
// this process.
class HeldDirectories {
public:
    void add(const FileSystem::FileId& id) {
        std::lock_guard<std::mutex> guard(mutex_);
        held_.push_back(id);
    }
    void remove(const FileSystem::FileId& id) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = std::find(held_.begin(), held_.end(), id);
        if (it != held_.end()) held_.erase(it);
    }
    bool holds(const FileSystem::FileId& id) {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::find(held_.begin(), held_.end(), id) != held_.end();
    }

private:
    std::mutex mutex_;
    std::vector<FileSystem::FileId> held_;
};

HeldDirectories& heldDirectories() {
    static HeldDirectories held;
    return held;
}

constexpr const char* kInUseHere = "in use by another effect instance";
constexpr const char* kInUseElsewhere = "in use by another process";

}  // namespace

// ---- Directory state -----------------------------------------------------------------

bool BufferedFieldStream<float>::directoryOpen() {
    WindowLock held(windowMutex_);
    return *cacheDirectory_->openPath() != '\0';
}

std::string BufferedFieldStream<float>::directoryPath() {
    WindowLock held(windowMutex_);
    return cacheDirectory_->openPath();
}

void BufferedFieldStream<float>::keepDirectory(OwnerKey) { temporaryCache_ = false; }

void BufferedFieldStream<float>::setNeedsResimulation(bool stale, OwnerKey) {
    needsResimulation_ = stale;
}

void BufferedFieldStream<float>::fail(DirectoryFailure::Kind kind, int error, std::string reason) {
    lastFailure_ = DirectoryFailure{kind, error, std::move(reason)};
}

// ---- The directory lock ---------------------------------------------------------------

bool BufferedFieldStream<float>::takeDirectoryLock(const char* path, bool exclusive,
                                                   FileSystem::LockHandle* lock) {
    FileSystem::FileId id;
    if (directoryLock_ && fileSystem_.identify(path, &id) == 0 && id == lockedDirectory_) {
        if (lockedExclusive_ == exclusive) return true;  // held already, as wanted
        releaseDirectoryLock();  // the other kind of lock: this one makes way
    }
    const int error = fileSystem_.lockDirectory(path, exclusive, lock);
    if (error == 0) return true;
    lastFailure_ = lockFailure(path, error);
    return false;
}

BufferedFieldStream<float>::DirectoryFailure BufferedFieldStream<float>::lockFailure(
    const char* path, int error) const {
    using Kind = DirectoryFailure::Kind;
    if (error != EWOULDBLOCK)
        return DirectoryFailure{Kind::Unavailable, error, systemReason(error)};
    FileSystem::FileId id;
    if (fileSystem_.identify(path, &id) == 0 && heldDirectories().holds(id))
        return DirectoryFailure{Kind::InUse, error, kInUseHere};
    return DirectoryFailure{Kind::HeldByAnotherProcess, error, kInUseElsewhere};
}

bool BufferedFieldStream<float>::heldByAnotherCacheHere(const char* path) const {
    FileSystem::FileId id;
    if (fileSystem_.identify(path, &id) != 0 || !heldDirectories().holds(id)) return false;
    return !(directoryLock_ && id == lockedDirectory_);
}

bool BufferedFieldStream<float>::claimDirectoryLocked(DirectoryFailure* why) {
    if (!cacheDirectory_->isOpen() || readOnly_) {
        if (why)
            *why =
                DirectoryFailure{DirectoryFailure::Kind::Unavailable, EROFS, systemReason(EROFS)};
        return false;
    }
    if (lockedExclusive_ && directoryLock_) return true;
    const std::string path = cacheDirectory_->path();
    // A shared lock is not turned into an exclusive one in place: it is let go, and
    // taken again when the exclusive one cannot be had.
    releaseDirectoryLock();
    FileSystem::LockHandle lock;
    const int error = fileSystem_.lockDirectory(path.c_str(), true, &lock);
    if (error == 0) {
        adoptDirectoryLock(std::move(lock), path.c_str(), true);
        // Frames a killed writer left unfinished; nobody else writes here now.
        files_.removeUnfinished(path.c_str());
        return true;
    }
    if (why) *why = lockFailure(path.c_str(), error);
    if (fileSystem_.lockDirectory(path.c_str(), false, &lock) == 0)
        adoptDirectoryLock(std::move(lock), path.c_str(), false);
    else
        logLineNoThrow(logError, "The cache directory ", path, " is no longer locked for reading");
    return false;
}

bool BufferedFieldStream<float>::claimDirectory() {
    WindowLock held(windowMutex_);
    DirectoryFailure why;
    if (claimDirectoryLocked(&why)) return true;
    lastFailure_ = std::move(why);
    logLine(logWarning, "The cache directory ", cacheDirectory_->openPath(),
            " cannot be had alone: ", lastFailure_.reason);
    return false;
}

int BufferedFieldStream<float>::clearDirectory(std::string& name) {
    WindowLock held(windowMutex_);
    if (!cacheDirectory_->isOpen() || readOnly_) return EROFS;
    const std::string directory = cacheDirectory_->path();
    const WorkerHold stopped(*this);
    emptyWindowLocked(true);
    int first = files_.unlinkFrames(directory.c_str(), std::numeric_limits<int>::min(), &name);
    // The user's own marks stay for the run's marking, which renames one where the
    // disk has no room for a new file and takes the rest away.
    RunIdentity::MarkFailure mark;
    RunIdentity::removeFrom(fileSystem_, directory, &mark, true);
    if (first == 0 && mark) {
        first = mark.error;
        name = mark.name;
    }
    return first;
}

void BufferedFieldStream<float>::adoptDirectoryLock(FileSystem::LockHandle lock, const char* path,
                                                    bool exclusive) {
    if (!lock) return;  // the one held already
    releaseDirectoryLock();
    FileSystem::FileId id;
    fileSystem_.identify(path, &id);
    directoryLock_ = std::move(lock);
    lockedDirectory_ = id;
    lockedExclusive_ = exclusive;
    heldDirectories().add(id);
}

void BufferedFieldStream<float>::releaseDirectoryLock() {
    if (!directoryLock_) return;
    heldDirectories().remove(lockedDirectory_);
    directoryLock_.reset();
    lockedDirectory_ = FileSystem::FileId{};
}

// ---- Operations ------------------------------------------------------------------------

bool BufferedFieldStream<float>::deleteFramesAndFolder(const std::string& directory) {
    files_.unlinkFrames(directory.c_str(), std::numeric_limits<int>::min());
    files_.removeUnfinished(directory.c_str());
    RunIdentity::removeFrom(fileSystem_, directory);
    const int error = fileSystem_.removeDirectory(directory.c_str());
    if (error != 0) {
        logLine(logError, "Failed to remove cache directory ", directory, ": ",
                systemReason(error));
        return false;
    }
    return true;
}

bool BufferedFieldStream<float>::removeCacheDirectory() {
    WindowLock held(windowMutex_);
    return removeCacheDirectoryLocked();
}

bool BufferedFieldStream<float>::removeCacheDirectoryLocked() {
    if (!cacheDirectory_->isOpen()) return false;
    const WorkerHold stopped(*this);
    if (readOnly_) return false;  // nothing of it is ours to delete
    if (!deleteFramesAndFolder(cacheDirectory_->path())) return false;
    cacheDirectory_->close();
    releaseDirectoryLock();
    return true;
}

bool BufferedFieldStream<float>::openCacheDirectory(const char* path, bool create, DirectoryUse use,
                                                    UnsavedFrames unsaved) {
    WindowLock held(windowMutex_);
    return openCacheDirectoryLocked(path, create, use, unsaved);
}

bool BufferedFieldStream<float>::openCacheDirectoryLocked(const char* path, bool create,
                                                          DirectoryUse use, UnsavedFrames unsaved,
                                                          bool probe) {
    lastFailure_ = DirectoryFailure{};
    if (!path) {
        fail(DirectoryFailure::Kind::Unavailable, ENOENT, "no directory given");
        return false;
    }
    const bool reading = use == DirectoryUse::ReadOnly;
    const bool exclusive = use == DirectoryUse::Temporary || use == DirectoryUse::Kept;
    // The new directory is checked on an object of its own: a failed open leaves
    // the cache in the directory it had.
    DirectoryImpl* directory = DirectoryImpl::create(fileSystem_);
    bool opened = directory->open(path);
    if (!opened && create && !reading) {
        if (!directory->createDirectory(path)) {
            logLine(logError, "Failed to create directory ", path);
        } else {
            opened = directory->open(path);
        }
    }
    FileSystem::LockHandle lock;
    std::string why;
    int error = 0;
    if (!opened || !directory->isOpen() || !directory->isValid()) {
        error = directory->error() ? directory->error() : ENOENT;
        fail(DirectoryFailure::Kind::Unavailable, error, systemReason(error));
    } else if (use == DirectoryUse::Shared && heldByAnotherCacheHere(path)) {
        fail(DirectoryFailure::Kind::InUse, EWOULDBLOCK, kInUseHere);
    } else if (!takeDirectoryLock(path, exclusive, &lock)) {
        // lastFailure_ says why
    } else if (!reading && probe && !files_.probeWritable(path, why, &error)) {
        // Every frame written there would fail.
        fail(DirectoryFailure::Kind::Unavailable, error, why);
    }
    if (lastFailure_.kind != DirectoryFailure::Kind::None) {
        logLine(logError, "Failed to open cache directory ", path, ": ", lastFailure_.reason);
        DirectoryImpl::destroy(directory);
        return false;
    }
    logLine(logInfo, "Using cache directory ", path, reading ? " (read-only)" : "");
    const WorkerHold stopped(*this);
    if (unsaved == UnsavedFrames::IntoOldDirectory || reading) emptyWindowLocked(true);
    std::swap(cacheDirectory_, directory);
    DirectoryImpl::destroy(directory);
    adoptDirectoryLock(std::move(lock), path, exclusive);
    temporaryCache_ = use == DirectoryUse::Temporary;
    readOnly_ = reading;
    runTimes_.forget();
    runGridTypes_ = 0;  // learnt again from this directory's frames
    directoryMark_ = RunIdentity::readFrom(fileSystem_, path);
    // A mark the run owed the directory before is not this one's.
    markOwed_.reset();
    setMarkToLend(std::string(), RunIdentity::Mark{});
    diskFrames_ = DiskFrames::Unjudged;
    // Frames a killed writer left unfinished; nobody else writes here.
    if (exclusive) files_.removeUnfinished(path);
    // Unsaved frames of the window go into the new directory.
    emptyWindowLocked(true);
    wakeWorker();
    return true;
}

bool BufferedFieldStream<float>::moveCache(const char* path, ByteBuffer& errorText,
                                           ProgressReceiver* progress, std::string* unmarked) {
    WindowLock held(windowMutex_);
    lastFailure_ = DirectoryFailure{};
    if (!cacheDirectory_->isOpen() || !path) return false;
    const std::string from = cacheDirectory_->path();
    const std::string to = path;
    errorText = ByteBuffer::fromText("");
    if (unmarked) unmarked->clear();
    // The renames would move nothing and the removal of the "old" directory would
    // delete every frame: already there is already done.
    if (fileSystem_.sameDirectory(from.c_str(), path)) return true;

    const WorkerHold stopped(*this);
    // The frames leave a directory that other processes may be reading.
    DirectoryFailure shared;
    if (!readOnly_ && !claimDirectoryLocked(&shared)) {
        lastFailure_ = shared;
        errorText = ByteBuffer::fromText("The directory " + from + " is " + shared.reason + ".");
        wakeWorker();
        return false;
    }
    bool result = false;
    FileSystem::LockHandle lock;
    std::string why;
    int error = 0;
    std::vector<int> ours;
    std::string interim;  // the target's mark while the frames arrive
    RunIdentity::MarkFailure marking;
    DirectoryImpl* target = DirectoryImpl::create(fileSystem_);
    bool present = target->open(path);
    const bool made = !present && target->error() == ENOENT && target->createDirectory(path);
    present = present || made;
    if (!present) {
        error = target->error();
        logLine(logWarning, "Failed to create dir to move cache to: ", path);
        fail(DirectoryFailure::Kind::Unavailable, error, systemReason(error));
        errorText = ByteBuffer::fromText("Cannot use the directory: " + lastFailure_.reason);
    } else if (!takeDirectoryLock(path, true, &lock)) {
        logLine(logWarning, "Failed to create dir to move cache to: ", path);
        errorText = ByteBuffer::fromText("The directory is " + lastFailure_.reason + ".");
    } else if (!files_.probeWritable(path, why, &error)) {
        // Checked before the first frame moves, not after the last.
        fail(DirectoryFailure::Kind::Unavailable, error, why);
        errorText = ByteBuffer::fromText("Cannot write into the directory: " + why);
    } else if (RunIdentity::markArriving(fileSystem_, to, interim, &marking,
                                         lenderAmong(from, files_.framesIn(from.c_str())))) {
        // No frame arrives where the directory cannot say whose it is.
        fail(DirectoryFailure::Kind::Unavailable, marking.error, systemReason(marking.error));
        errorText = ByteBuffer::fromText(
            (marking.removal
                 ? "Cannot remove the old mark " + marking.name + " from the directory: "
                 : std::string(
                       "Cannot mark the directory for the frames that would move there: ")) +
            lastFailure_.reason + "; every frame is still in " + from);
        logLine(logError, "Failed to move cache from ", from, " to ", to, ": ", errorText.text());
    } else if (!files_.moveAll(from.c_str(), to.c_str(), why, progress, &ours, &error)) {
        fail(DirectoryFailure::Kind::Unavailable, error, why);
        errorText = ByteBuffer::fromText(why);
        LogMessage m;
        m << "Failed to move cache from " << from << " to " << to << "\n" << errorText.text();
        log(logError, m);
    } else {
        // Frames of an older cache in the target that are not ours.
        for (int frame : files_.framesIn(to.c_str())) {
            if (std::binary_search(ours.begin(), ours.end(), frame)) continue;
            ByteBuffer stale = ByteBuffer::fromText(to);
            frameFileName(stale, frame);
            fileSystem_.unlink(stale.text());
        }
        // The frames carry the mark of what made them along, the interim mark renamed
        // to it; marks that cannot be believed go as settings nobody knows, never as
        // no mark at all. The mark the run still owes them (no room for it where they
        // were) is theirs too, for those that go there unsaved.
        if (markOwed_) directoryMark_ = *markOwed_;
        if (!directoryMark_.believable()) {
            directoryMark_ = RunIdentity::Mark{};
            directoryMark_.madeBy = RunIdentity::kUnknownSettings;
        }
        if (RunIdentity::markArrived(fileSystem_, to, interim, directoryMark_, &marking)) {
            const std::string said = RunIdentity::describe(marking, to);
            logLine(logError, "The move ", said);
            if (unmarked) *unmarked = said;
        }
        deleteFramesAndFolder(from);
        adoptDirectoryLock(std::move(lock), path, true);
        const DiskFrames judged = diskFrames_;
        result = openCacheDirectoryLocked(path, true, DirectoryUse::Kept,
                                          UnsavedFrames::IntoNewDirectory, false);
        if (result) diskFrames_ = judged;
        if (!result) errorText = ByteBuffer::fromText(lastFailure_.reason);
    }
    // The interim mark of a move that did not happen goes where no frame stays under
    // it (frames of an older cache there stay no project's), and so does a directory
    // made for it.
    if (!result && !interim.empty() && files_.framesIn(path).empty())
        fileSystem_.unlink((to + "/" + interim).c_str());
    if (!result && made) fileSystem_.removeDirectory(path);
    DirectoryImpl::destroy(target);
    // On failure the cache goes on in its old directory.
    if (!result) wakeWorker();
    return result;
}

void BufferedFieldStream<float>::deleteCacheFiles() {
    WindowLock held(windowMutex_);
    const WorkerHold stopped(*this);
    // The frames in RAM are as stale as the files: dropped, never written back.
    emptyWindowLocked(false);
    // Files of a directory other processes read stay theirs.
    if (cacheDirectory_->isOpen() && !readOnly_ && claimDirectoryLocked())
        files_.unlinkFrames(cacheDirectory_->path(), std::numeric_limits<int>::min());
    needsResimulation_ = true;
}

}  // namespace fmr
