#include "runtime/PosixFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fmr {

namespace {

// How much of a file a copy holds in memory at a time.
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

// A lock as flock() holds it: on an open descriptor, until that is closed.
class DescriptorLock : public FileSystem::Lock {
public:
    explicit DescriptorLock(int fd) : fd_(fd) {}
    ~DescriptorLock() override { ::close(fd_); }
    DescriptorLock(const DescriptorLock&) = delete;
    DescriptorLock& operator=(const DescriptorLock&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Takes the lock on `fd` without waiting; the descriptor is closed on failure.
int lockDescriptor(int fd, int operation, FileSystem::LockHandle* lock) {
    if (::flock(fd, operation | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    *lock = std::make_unique<DescriptorLock>(fd);
    return 0;
}

int result(int rc) { return rc == 0 ? 0 : errno; }

void describe(const struct stat& st, FileSystem::FileId* id) {
    id->device = static_cast<std::uint64_t>(st.st_dev);
    id->inode = static_cast<std::uint64_t>(st.st_ino);
    id->directory = S_ISDIR(st.st_mode);
    id->link = S_ISLNK(st.st_mode);
    id->regular = S_ISREG(st.st_mode);
    id->owner = static_cast<std::uint32_t>(st.st_uid);
}

// Why the open descriptor `fd` is not a lock file to take: 0 when it is a regular
// file of this user.
int notALockFile(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (st.st_uid != ::geteuid()) return EPERM;
    return 0;
}

}  // namespace

ssize_t PosixFileSystem::writeSome(int fd, const void* bytes, std::size_t size) {
    return ::write(fd, bytes, size);
}

int PosixFileSystem::closeWritten(int fd) { return result(::close(fd)); }

int PosixFileSystem::copyBytes(int source, int target) {
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        const ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got == 0) return 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (const int failure = writeAll(target, buffer.data(), std::size_t(got)); failure != 0)
            return failure;
    }
}

int PosixFileSystem::writeAll(int target, const char* bytes, std::size_t size) {
    // A disk that fills takes part of a write and refuses the next: only the refusal
    // ends the writing, and what was taken counts only as far as it goes.
    for (std::size_t put = 0; put < size;) {
        const ssize_t wrote = writeSome(target, bytes + put, size - put);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (wrote == 0) return ENOSPC;
        put += std::size_t(wrote);
    }
    return 0;
}

int PosixFileSystem::identify(const char* path, FileId* id) {
    struct stat st {};
    if (!path || ::stat(path, &st) != 0) return path ? errno : EINVAL;
    describe(st, id);
    return 0;
}

int PosixFileSystem::identifyEntry(const char* path, FileId* id) {
    struct stat st {};
    if (!path || ::lstat(path, &st) != 0) return path ? errno : EINVAL;
    describe(st, id);
    return 0;
}

std::uint32_t PosixFileSystem::user() { return static_cast<std::uint32_t>(::geteuid()); }

int PosixFileSystem::openDirectory(const char* path) {
    DIR* dir = ::opendir(path);
    if (!dir) return errno;
    ::closedir(dir);
    return 0;
}

int PosixFileSystem::makeDirectory(const char* path) { return result(::mkdir(path, 0755)); }

int PosixFileSystem::removeDirectory(const char* path) { return result(::rmdir(path)); }

int PosixFileSystem::removeTree(const char* path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return error.value();
}

int PosixFileSystem::list(const char* path, std::vector<std::string>& names) {
    DIR* dir = ::opendir(path);
    if (!dir) return errno;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return 0;
}

int PosixFileSystem::rename(const char* from, const char* to) { return result(::rename(from, to)); }

int PosixFileSystem::renameNew(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return error;
#endif
    // A system or file system without the flag: linkat() fails when the name is
    // taken, as the flag would, and neither call follows a link at `from`.
    if (::linkat(AT_FDCWD, from, AT_FDCWD, to, 0) != 0) return errno;
    if (::unlink(from) != 0) {
        const int failed = errno;
        ::unlink(to);
        return failed;
    }
    return 0;
}

int PosixFileSystem::linkNew(const char* from, const char* to) {
    // Without AT_SYMLINK_FOLLOW a link at `from` is given the new name itself.
    return result(::linkat(AT_FDCWD, from, AT_FDCWD, to, 0));
}

int PosixFileSystem::unlink(const char* path) { return result(::unlink(path)); }

int PosixFileSystem::createFile(const char* path) {
    // O_EXCL: any name that exists fails, a link or a FIFO among them, so nothing is
    // ever opened through it.
    const int fd =
        ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

int PosixFileSystem::createFileHolding(const char* path, const std::string& bytes) {
    // Made new, as createFile makes a file: never through a name that exists.
    const int fd =
        ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int failure = writeAll(fd, bytes.data(), bytes.size());
    // A write the file system delays (a network share, a full disk) fails here.
    if (const int closing = closeWritten(fd); closing != 0 && failure == 0) failure = closing;
    if (failure != 0) ::unlink(path);
    return failure;
}

int PosixFileSystem::copyFile(const char* from, const char* to) {
    // What stands under the source's name is read only when it is a regular file: a
    // FIFO there must not hang the open, a link is not followed.
    const int source = ::open(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source < 0) return errno;
    struct stat st {};
    const int unusable = ::fstat(source, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (unusable != 0) {
        ::close(source);
        return unusable;
    }
    // Made new, as createFile makes a file: never through a name that exists.
    const int target =
        ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (target < 0) {
        const int error = errno;
        ::close(source);
        return error;
    }
    int failure = copyBytes(source, target);
    ::close(source);
    // A write the file system delays (a network share, a full disk) fails here.
    if (const int closing = closeWritten(target); closing != 0 && failure == 0) failure = closing;
    if (failure != 0) ::unlink(to);
    return failure;
}

int PosixFileSystem::lockDirectory(const char* path, bool exclusive, LockHandle* lock) {
    // O_DIRECTORY refuses a FIFO before it could block the open.
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    return lockDescriptor(fd, exclusive ? LOCK_EX : LOCK_SH, lock);
}

int PosixFileSystem::createLockFile(const char* path, LockHandle* lock) {
    // Made and locked under a private name, then linked to `path`: link() fails when
    // the name is taken, and the file appears there already locked.
    const std::string target = path;
    const std::string::size_type slash = target.find_last_of('/');
    std::string pattern =
        (slash == std::string::npos ? std::string(".") : target.substr(0, slash)) +
        "/.fmr_lock_XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::link(pattern.c_str(), path) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        ::close(fd);
        return error;
    }
    ::unlink(pattern.c_str());
    *lock = std::make_unique<DescriptorLock>(fd);
    return 0;
}

int PosixFileSystem::lockFile(const char* path, LockHandle* lock) {
    // Anyone may have put anything at the name: a FIFO must not hang the open, and
    // only a regular file of ours is a lock of ours to take.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno;
    if (const int refused = notALockFile(fd)) {
        ::close(fd);
        return refused;
    }
    return lockDescriptor(fd, LOCK_EX, lock);
}

bool PosixFileSystem::lockIsAt(const Lock& lock, const char* path) {
    const auto* held = dynamic_cast<const DescriptorLock*>(&lock);
    struct stat mine {
    }, there{};
    return held && ::fstat(held->fd(), &mine) == 0 && ::lstat(path, &there) == 0 &&
           mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

std::string PosixFileSystem::temporaryRoot() { return temporaryRootNoted(); }

FileSystem& FileSystem::posix() {
    static PosixFileSystem disk;
    return disk;
}

}  // namespace fmr
