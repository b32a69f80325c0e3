// Operations of the frame cache on its directory as a whole: open, move, delete
// the frames, remove. They run on the host's main thread and stop the I/O worker
// before they touch files.

#include "sim/BufferedFieldStream.h"

#include "runtime/Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
    for (int i = from;; ++i) {
        ByteBuffer path = ByteBuffer::fromText(directory);
        frameFileName(path, i);
        if (::unlink(path.text()) != 0 || i == std::numeric_limits<int>::max()) break;
    }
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
    if (path) {
        // The new directory is checked on an object of its own: a failed open
        // leaves the cache in the directory it had.
        DirectoryImpl* directory = DirectoryImpl::create();
        bool opened = directory->open(path);
        if (!opened && create) {
            if (!directory->createDirectory(path))
                logLine(logError, "Failed to create directory ", path);
            else
                opened = directory->open(path);
        }
        int fd = -1;
        if (!opened || !directory->isOpen() || !directory->isValid() || !lockDirectory(path, fd)) {
            logLine(logError, "Failed to open cache directory ", path);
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
        std::vector<ByteBuffer> names;
        target->open(from.c_str());
        target->list(names);
        const int total = static_cast<int>(names.size());

        int moved = 0;
        int failure = 0;
        for (int i = 0;; ++i) {
            if (progress) progress->progress(i, total);
            ByteBuffer source = ByteBuffer::fromText(from);
            ByteBuffer dest = ByteBuffer::fromText(to);
            frameFileName(source, i);
            frameFileName(dest, i);
            if (::rename(source.text(), dest.text()) == 0) {
                moved = i + 1;
                continue;
            }
            if (errno != ENOENT) failure = errno;
            break;
        }

        if (failure != 0) {
            // Put back what was moved, so the cache stays whole where it was.
            for (int i = moved - 1; i >= 0; --i) {
                ByteBuffer source = ByteBuffer::fromText(from);
                ByteBuffer dest = ByteBuffer::fromText(to);
                frameFileName(source, i);
                frameFileName(dest, i);
                if (::rename(dest.text(), source.text()) != 0)
                    logLine(logError, "Failed to move back ", dest.text());
            }
            ByteBuffer failed = ByteBuffer::fromText(from);
            frameFileName(failed, moved);
            errorText = ByteBuffer::fromText(std::string("Cannot move ") + failed.string() + ": " +
                                             std::strerror(failure));
            LogMessage m;
            m << "Failed to move cache from " << from << " to " << to << "\n" << errorText.text();
            log(logError, m);
            ::close(fd);
        } else {
            // Frames of an older cache in the target beyond ours are not ours.
            unlinkFrames(to.c_str(), moved);
            // The old directory goes, as removeCacheDirectory does it.
            unlinkFrames(from.c_str(), 0);
            if (::rmdir(from.c_str()) != 0)
                logLine(logError, "Failed to remove cache directory ", from);
            if (fd >= 0) {
                if (directoryLockFd_ >= 0) ::close(directoryLockFd_);
                directoryLockFd_ = fd;
            }
            openCacheDirectory(path, true, false);
            result = true;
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
