// Operations of the frame cache on its directory as a whole: open, move, delete
// the frames, remove. They run on the host's main thread and stop the I/O worker
// before they touch files.

#include "sim/BufferedFieldStream.h"

#include "runtime/Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace fmr {

namespace {

using WindowLock = std::lock_guard<Mutex>;

bool sameDirectory(const char* a, const char* b) {
    struct stat sa {
    }, sb{};
    if (::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool BufferedFieldStream<float>::lockDirectory(const char* path, int& fd) {
    fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    if (directoryLockFd_ >= 0) {
        struct stat held {
        }, wanted{};
        if (::fstat(directoryLockFd_, &held) == 0 && ::fstat(fd, &wanted) == 0 &&
            held.st_dev == wanted.st_dev && held.st_ino == wanted.st_ino) {
            // Already ours.
            ::close(fd);
            fd = -1;
            return true;
        }
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        fd = -1;
        return false;
    }
    return true;
}

bool BufferedFieldStream<float>::removeCacheDirectory() {
    WindowLock held(windowMutex_);
    return removeCacheDirectoryLocked();
}

bool BufferedFieldStream<float>::removeCacheDirectoryLocked() {
    if (!cacheDirectory->isOpen()) return false;
    stopWorkerLocked();
    const std::string directory = cacheDirectory->path();
    files_.unlinkFrames(directory.c_str(), std::numeric_limits<int>::min());
    if (::rmdir(directory.c_str()) != 0) {
        logLine(logError, "Failed to remove cache directory ", directory);
        return false;
    }
    cacheDirectory->close();
    if (directoryLockFd_ >= 0) ::close(directoryLockFd_);
    directoryLockFd_ = -1;
    return true;
}

bool BufferedFieldStream<float>::openCacheDirectory(const char* path, bool create,
                                                    UnsavedFrames unsaved) {
    WindowLock held(windowMutex_);
    return openCacheDirectoryLocked(path, create, unsaved);
}

bool BufferedFieldStream<float>::openCacheDirectoryLocked(const char* path, bool create,
                                                          UnsavedFrames unsaved) {
    openFailure_ = OpenFailure::None;
    openError_.clear();
    if (!path) {
        openFailure_ = OpenFailure::Unavailable;
        openError_ = "no directory given";
        return false;
    }
    // The new directory is checked on an object of its own: a failed open leaves
    // the cache in the directory it had.
    DirectoryImpl* directory = DirectoryImpl::create();
    bool opened = directory->open(path);
    int error = opened ? 0 : ENOENT;
    if (!opened && create) {
        if (!directory->createDirectory(path)) {
            error = errno;
            logLine(logError, "Failed to create directory ", path);
        } else {
            opened = directory->open(path);
        }
    }
    int fd = -1;
    std::string why;
    if (!opened || !directory->isOpen() || !directory->isValid()) {
        openFailure_ = OpenFailure::Unavailable;
        openError_ = std::strerror(error ? error : ENOENT);
    } else if (!lockDirectory(path, fd)) {
        openFailure_ = OpenFailure::InUse;
        openError_ = "the directory is in use by another cache";
    } else if (!files_.probeWritable(path, why)) {
        // Every frame written there would fail.
        openFailure_ = OpenFailure::Unavailable;
        openError_ = why;
        if (fd >= 0) ::close(fd);
    }
    if (openFailure_ != OpenFailure::None) {
        logLine(logError, "Failed to open cache directory ", path, ": ", openError_);
        DirectoryImpl::destroy(directory);
        return false;
    }
    logLine(logInfo, "Using cache directory ", path);
    stopWorkerLocked();
    if (unsaved == UnsavedFrames::IntoOldDirectory) emptyWindowLocked(true);
    std::swap(cacheDirectory, directory);
    DirectoryImpl::destroy(directory);
    if (fd >= 0) {
        if (directoryLockFd_ >= 0) ::close(directoryLockFd_);
        directoryLockFd_ = fd;
    }
    // Frames a killed writer left unfinished; nobody else writes here.
    files_.removeUnfinished(path);
    // Unsaved frames of the window go into the new directory.
    emptyWindowLocked(true);
    wakeWorker();
    return true;
}

bool BufferedFieldStream<float>::moveCache(const char* path, ByteBuffer& errorText,
                                           ProgressReceiver* progress) {
    WindowLock held(windowMutex_);
    if (!cacheDirectory->isOpen() || !path) return false;
    const std::string from = cacheDirectory->path();
    const std::string to = path;
    errorText = ByteBuffer::fromText("");
    // The renames would move nothing and the removal of the "old" directory would
    // delete every frame: already there is already done.
    if (sameDirectory(from.c_str(), path)) return true;

    stopWorkerLocked();
    bool result = false;
    int fd = -1;
    std::string why;
    std::vector<int> ours;
    DirectoryImpl* target = DirectoryImpl::create();
    if (!target->open(path) && !target->createDirectory(path)) {
        const int error = errno;  // before the log line, whose file I/O may change it
        logLine(logWarning, "Failed to create dir to move cache to: ", path);
        errorText = ByteBuffer::fromText(std::string("Cannot create the directory: ") +
                                         std::strerror(error));
    } else if (!lockDirectory(path, fd)) {
        logLine(logWarning, "Failed to create dir to move cache to: ", path);
        errorText = ByteBuffer::fromText("The directory is in use by another cache.");
    } else if (!files_.moveAll(from.c_str(), to.c_str(), why, progress, &ours)) {
        errorText = ByteBuffer::fromText(why);
        LogMessage m;
        m << "Failed to move cache from " << from << " to " << to << "\n" << errorText.text();
        log(logError, m);
        if (fd >= 0) ::close(fd);
    } else {
        // Frames of an older cache in the target that are not ours.
        for (int frame : files_.framesIn(to.c_str())) {
            if (std::binary_search(ours.begin(), ours.end(), frame)) continue;
            ByteBuffer stale = ByteBuffer::fromText(to);
            frameFileName(stale, frame);
            ::unlink(stale.text());
        }
        // The old directory goes, as removeCacheDirectory does it.
        files_.unlinkFrames(from.c_str(), std::numeric_limits<int>::min());
        if (::rmdir(from.c_str()) != 0)
            logLine(logError, "Failed to remove cache directory ", from);
        if (fd >= 0) {
            if (directoryLockFd_ >= 0) ::close(directoryLockFd_);
            directoryLockFd_ = fd;
        }
        result = openCacheDirectoryLocked(path, true, UnsavedFrames::IntoNewDirectory);
        if (!result) errorText = ByteBuffer::fromText(openError_);
    }
    DirectoryImpl::destroy(target);
    // On failure the cache goes on in its old directory.
    if (!result) wakeWorker();
    return result;
}

void BufferedFieldStream<float>::deleteCacheFiles() {
    WindowLock held(windowMutex_);
    stopWorkerLocked();
    // The frames in RAM are as stale as the files: dropped, never written back.
    emptyWindowLocked(false);
    if (cacheDirectory->isOpen())
        files_.unlinkFrames(cacheDirectory->path(), std::numeric_limits<int>::min());
    needsResimulation = true;
}

}  // namespace fmr
