#pragma once

// The process-wide list of temporary cache directories this process has made and
// opened, removed at global set-down. Entries are appended in the order the
// directories were made. A directory this process has deleted itself is taken off
// the list: its name may be made again later, by another cache or another process.

#include <string>
#include <vector>

#include "runtime/ByteBuffer.h"

// Makes a new uniquely named directory "fmr_N" directly under the temporary root.
// The empty text when it cannot be made (logged).
ByteBuffer makeTemporaryCacheDirectory();

// Whether `path` has the form makeTemporaryCacheDirectory gives ("fmr_N" directly
// under the temporary root): a project naming such a directory names no folder of
// the user's.
bool isTemporaryCacheDirectoryName(const char* path);

// Appends `path` to the list, with the identity of the directory now at that path.
void appendTemporaryFolder(const char* path);

// Takes `path` off the list (the caller has just deleted the directory).
void forgetTemporaryFolder(const char* path);

// Holds a directory open across an operation that may delete it, and tells afterwards
// whether that directory was deleted; a directory made under the same name meanwhile
// is not mistaken for it.
class DirectoryRemovalCheck {
public:
    explicit DirectoryRemovalCheck(const char* path) noexcept;
    ~DirectoryRemovalCheck();
    DirectoryRemovalCheck(const DirectoryRemovalCheck&) = delete;
    DirectoryRemovalCheck& operator=(const DirectoryRemovalCheck&) = delete;
    bool removed() const noexcept;

private:
    int fd_ = -1;
};

// The listed paths, oldest first.
std::vector<std::string> temporaryFolderPaths();

// Deletes every listed directory with its contents and empties the list. A listed
// path that now names another directory (the name was freed and made again, for
// example by another process), or a directory a live frame cache still holds, is
// left alone. Removal goes through the file-system library, never a shell.
void purgeTempFolders();
