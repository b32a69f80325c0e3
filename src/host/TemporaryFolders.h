#pragma once

// The temporary cache folders of this process: made as "fmr_N" directly under the
// temporary root (FileSystem::temporaryRoot(), always absolute), listed in the order
// they were made, and removed at global set-down (purge) or by the cache that used
// them.
//
// Every folder has a lock file beside it, "fmr_N.lock", made with the folder and held
// locked by the list for as long as the folder is listed. The lock file reserves the
// name (nobody else makes "fmr_N" while it exists) and tells a live owner from a dead
// one: at set-up, removeStale deletes the folders whose lock file nobody holds (the
// process that made them was killed) and which no cache has open. A folder whose name
// was freed and made again by someone else is therefore never taken for ours, however
// the disk reuses inode numbers.
//
// A folder can also stand in for a project's directory that cannot be used (missing,
// held by another process, read-only while a run writes): the list remembers for
// which one, so that the next instance of the project in this process takes it up
// again with its frames instead of starting another.
//
// Threads: any; one lock guards the list. Failures are logged and reported as
// results; nothing throws except std::bad_alloc.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/FileSystem.h"

class TemporaryFolders {
public:
    explicit TemporaryFolders(fmr::FileSystem& fileSystem);
    // Lets go of the lock files; the folders stay for whoever purges them.
    ~TemporaryFolders();
    TemporaryFolders(const TemporaryFolders&) = delete;
    TemporaryFolders& operator=(const TemporaryFolders&) = delete;

    // The list of this process, on the real disk.
    static TemporaryFolders& process();

    fmr::FileSystem& fileSystem() const { return fileSystem_; }

    // A new folder "fmr_N" under the temporary root (the first N whose folder and lock
    // file are both free), listed. The empty text, with the errno in *error, when
    // none can be made (logged).
    std::string make(int* error = nullptr);
    // Whether `path` is a folder of this list that is still the one it made.
    bool holds(const std::string& path) const;
    // Whether `path` has the form of a temporary folder, "fmr_N" directly under the
    // temporary root (of any process), N written as make() writes it (decimal, no
    // leading zero): it names no folder of the user's.
    bool isTemporaryName(const std::string& path) const;
    // The folder has been deleted (by the cache that used it): its lock file goes and
    // it leaves the list. Nothing happens for a path that is not listed.
    void removed(const std::string& path);

    // Remembers that the listed folder `path` stands in for the project's `kept`
    // directory, its frames stale or not.
    void standIn(const std::string& path, const std::string& kept, bool stale);
    // A listed folder standing in for `kept` and its flag; empty when there is none.
    std::pair<std::string, bool> standInFor(const std::string& kept) const;

    // The listed paths, oldest first.
    std::vector<std::string> paths() const;

    // Deletes every listed folder with its contents, and its lock file, and empties
    // the list. A folder a live cache still has open is left (its lock file is let
    // go, so that a later set-up removes it once nobody uses it).
    void purge();
    // Deletes the temporary folders under the temporary root whose lock file nobody
    // holds and that no cache has open (their process has ended), with their lock
    // files. Only names of the form make() gives are looked at, and only a lock file
    // and a real directory (no link) of this user are taken, never waited for; folders
    // without a lock file are left alone. The number removed.
    int removeStale();

private:
    struct Folder;
    std::string lockFileOf(const std::string& path) const;
    bool stillOurs(const Folder& folder) const;
    void release(Folder& folder, bool unlinkLockFile);

    fmr::FileSystem& fileSystem_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Folder>> folders_;
};

// Global set-down: TemporaryFolders::process().purge().
void purgeTempFolders();
