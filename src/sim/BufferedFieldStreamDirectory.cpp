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

bool sameDirectory(const char* a, const char* b) {
    struct stat sa {}, sb {};
    if (::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool BufferedFieldStream<float>::lockDirectory(const char* path, int& fd) {
    fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    if (directoryLockFd_ >= 0) {
        struct stat held {}, wanted {};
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

void BufferedFieldStream<float>::unlinkFrames(const char* directory, int from) {
    for (int frame : frameFilesIn(directory)) {
        if (frame < from) continue;
        ByteBuffer path = ByteBuffer::fromText(directory);
        frameFileName(path, frame);
        if (::unlink(path.text()) != 0 && errno != ENOENT)
            logLine(logError, "Failed to delete ", path.text(), ": ", std::strerror(errno));
    }
}

bool BufferedFieldStream<float>::probeWritable(const char* path, std::string& why) {
    const std::string probe = std::string(path) + "/." + namePrefix.string() + "probe_" +
                              std::to_string(static_cast<long>(::getpid()));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    ::close(fd);
    if (::unlink(probe.c_str()) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

bool BufferedFieldStream<float>::removeCacheDirectory(bool lock) {
    if (lock) windowMutex.lock();
    bool removed = false;
    if (cacheDirectory->isOpen()) {
        stopWorker();
        const std::string directory = cacheDirectory->path();
        unlinkFrames(directory.c_str(), 0);
        if (::rmdir(directory.c_str()) == 0) {
            cacheDirectory->close();
            if (directoryLockFd_ >= 0) ::close(directoryLockFd_);
            directoryLockFd_ = -1;
            removed = true;
        } else {
            logLine(logError, "Failed to remove cache directory ", directory);
        }
    }
    if (lock) windowMutex.unlock();
    return removed;
}

bool BufferedFieldStream<float>::openCacheDirectory(const char* path, bool create, bool lock) {
    if (lock) windowMutex.lock();
    bool result = false;
    openFailure_ = OpenFailure::None;
    openError_.clear();
    if (!path) {
        openFailure_ = OpenFailure::Unavailable;
        openError_ = "no directory given";
    } else {
        // The new directory is checked on an object of its own: a failed open
        // leaves the cache in the directory it had.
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
        } else if (!probeWritable(path, why)) {
            // Every frame written there would fail.
            openFailure_ = OpenFailure::Unavailable;
            openError_ = why;
            if (fd >= 0) ::close(fd);
        }
        if (openFailure_ != OpenFailure::None) {
            logLine(logError, "Failed to open cache directory ", path, ": ", openError_);
            DirectoryImpl::destroy(directory);
        } else {
            logLine(logInfo, "Using cache directory ", path);
            stopWorker();
            std::swap(cacheDirectory, directory);
            DirectoryImpl::destroy(directory);
            if (fd >= 0) {
                if (directoryLockFd_ >= 0) ::close(directoryLockFd_);
                directoryLockFd_ = fd;
            }
            // Frames a killed writer left unfinished; nobody else writes here.
            removeStalePartFiles(path);
            // Unsaved frames of the window go into the new directory.
            emptyWindow(true);
            wakeWorker();
            result = true;
        }
    }
    if (lock) windowMutex.unlock();
    return result;
}

bool BufferedFieldStream<float>::moveCache(const char* path, ByteBuffer& errorText,
                                           ProgressReceiver* progress) {
    windowMutex.lock();
    if (!cacheDirectory->isOpen() || !path) {
        windowMutex.unlock();
        return false;
    }
    const std::string from = cacheDirectory->path();
    const std::string to = path;
    errorText = ByteBuffer::fromText("");
    if (sameDirectory(from.c_str(), path)) {
        // The renames would move nothing and the removal of the "old" directory
        // would delete every frame: already there is already done.
        windowMutex.unlock();
        return true;
    }

    stopWorker();
    bool result = false;
    int fd = -1;
    DirectoryImpl* target = DirectoryImpl::create();
    if (!target->open(path) && !target->createDirectory(path)) {
        const int error = errno;  // before the log line, whose file I/O may change it
        logLine(logWarning, "Failed to create dir to move cache to: ", path);
        errorText = ByteBuffer::fromText(std::string("Cannot create the directory: ") +
                                         std::strerror(error));
    } else if (!lockDirectory(path, fd)) {
        logLine(logWarning, "Failed to create dir to move cache to: ", path);
        errorText = ByteBuffer::fromText("The directory is in use by another cache.");
    } else {
        // Every frame file, also past a gap in the numbers.
        const std::vector<int> frames = frameFilesIn(from.c_str());
        const int total = static_cast<int>(frames.size());

        int moved = 0;
        int failure = 0;
        for (; moved < total; ++moved) {
            if (progress) progress->progress(moved, total);
            ByteBuffer source = ByteBuffer::fromText(from);
            ByteBuffer dest = ByteBuffer::fromText(to);
            frameFileName(source, frames[moved]);
            frameFileName(dest, frames[moved]);
            if (::rename(source.text(), dest.text()) != 0) {
                failure = errno;
                break;
            }
        }

        if (failure != 0) {
            // Put back what was moved, so the cache stays whole where it was.
            for (int i = moved - 1; i >= 0; --i) {
                ByteBuffer source = ByteBuffer::fromText(from);
                ByteBuffer dest = ByteBuffer::fromText(to);
                frameFileName(source, frames[i]);
                frameFileName(dest, frames[i]);
                if (::rename(dest.text(), source.text()) != 0)
                    logLine(logError, "Failed to move back ", dest.text());
            }
            ByteBuffer failed = ByteBuffer::fromText(from);
            frameFileName(failed, frames[moved]);
            errorText = ByteBuffer::fromText(std::string("Cannot move ") + failed.string() + ": " +
                                             std::strerror(failure));
            LogMessage m;
            m << "Failed to move cache from " << from << " to " << to << "\n" << errorText.text();
            log(logError, m);
            ::close(fd);
        } else {
            // Frames of an older cache in the target that are not ours.
            std::vector<int> older = frameFilesIn(to.c_str());
            for (int frame : older) {
                if (std::binary_search(frames.begin(), frames.end(), frame)) continue;
                ByteBuffer stale = ByteBuffer::fromText(to);
                frameFileName(stale, frame);
                ::unlink(stale.text());
            }
            // The old directory goes, as removeCacheDirectory does it.
            unlinkFrames(from.c_str(), 0);
            if (::rmdir(from.c_str()) != 0)
                logLine(logError, "Failed to remove cache directory ", from);
            if (fd >= 0) {
                if (directoryLockFd_ >= 0) ::close(directoryLockFd_);
                directoryLockFd_ = fd;
            }
            result = openCacheDirectory(path, true, false);
            if (!result) errorText = ByteBuffer::fromText(openError_);
        }
    }
    DirectoryImpl::destroy(target);
    // On failure the cache goes on in its old directory.
    if (!result) wakeWorker();
    windowMutex.unlock();
    return result;
}

void BufferedFieldStream<float>::deleteCacheFiles(bool lock) {
    if (lock) windowMutex.lock();
    stopWorker();
    // The frames in RAM are as stale as the files: dropped, never written back.
    emptyWindow(false);
    if (cacheDirectory->isOpen()) unlinkFrames(cacheDirectory->path(), 0);
    needsResimulation = true;
    if (lock) windowMutex.unlock();
}

}  // namespace fmr
