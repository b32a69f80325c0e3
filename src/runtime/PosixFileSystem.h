#pragma once

// FileSystem on the real disk: POSIX calls, flock() locks on descriptors kept open
// for as long as a lock lives; the temporary root's note goes to the log.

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
    int unlink(const char* path) override;
    int createFile(const char* path) override;
    int copyFile(const char* from, const char* to) override;
    int lockDirectory(const char* path, bool exclusive, LockHandle* lock) override;
    int createLockFile(const char* path, LockHandle* lock) override;
    int lockFile(const char* path, LockHandle* lock) override;
    bool lockIsAt(const Lock& lock, const char* path) override;
    std::string temporaryRoot() override;
};

}  // namespace fmr
