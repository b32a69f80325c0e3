#pragma once

// FileSystem on the real disk: POSIX calls, flock() locks on descriptors kept open
// for as long as a lock lives; the temporary root's note goes to the log.
//
// The bytes of a copy or of a file made holding them go out through writeSome and its
// new file is closed through closeWritten, so that a test can give them what a disk
// that fills gives (a short write, then ENOSPC) or what a share that delays its writes
// gives (a failed close) on files of the real disk.

#include <sys/types.h>

#include <cstddef>

#include "runtime/FileSystem.h"

namespace fmr {

class PosixFileSystem : public FileSystem {
public:
    int identify(const char* path, FileId* id) override;
    int identifyEntry(const char* path, FileId* id) override;
    std::uint32_t user() override;
    int openDirectory(const char* path) override;
    int makeDirectory(const char* path) override;
    int removeDirectory(const char* path) override;
    int removeTree(const char* path) override;
    int list(const char* path, std::vector<std::string>& names) override;
    int rename(const char* from, const char* to) override;
    int renameNew(const char* from, const char* to) override;
    int linkNew(const char* from, const char* to) override;
    int unlink(const char* path) override;
    int createFile(const char* path) override;
    int createFileHolding(const char* path, const std::string& bytes) override;
    int copyFile(const char* from, const char* to) override;
    int lockDirectory(const char* path, bool exclusive, LockHandle* lock) override;
    int createLockFile(const char* path, LockHandle* lock) override;
    int lockFile(const char* path, LockHandle* lock) override;
    bool lockIsAt(const Lock& lock, const char* path) override;
    std::string temporaryRoot() override;

protected:
    // write(2) and close(2) of a new file's bytes: the bytes taken or -1 with errno
    // set; 0 or the errno of the close (the descriptor is gone either way).
    virtual ssize_t writeSome(int fd, const void* bytes, std::size_t size);
    virtual int closeWritten(int fd);

private:
    // Writes everything `source` reads until its end into `target`: 0, or the errno
    // of the read or write that failed.
    int copyBytes(int source, int target);
    // Writes `size` bytes into `target`: 0, or the errno of the write that failed.
    int writeAll(int target, const char* bytes, std::size_t size);
};

}  // namespace fmr
