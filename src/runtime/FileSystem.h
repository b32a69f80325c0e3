#pragma once

// The file-system calls that place a frame cache: making, listing, renaming, copying
// and deleting directories and files, probing whether a directory takes a file and
// room for its bytes, and the
// advisory locks that keep two caches (of one process or of two) out of one
// directory. They sit behind one interface so that the code deciding where frames
// live runs as well on an in-memory disk with injected failures (the tests') as on
// the real one (FileSystem::posix()).
//
// Results are 0 or the errno of the failure, never thrown; nothing here logs. A
// lock is held for as long as its handle lives, and only conflicts with holders of
// other handles (also in the same process). Calls may come from any thread.
//
// Cache and temporary folders may be shared with other users and processes, so
// every name here can have been made by someone else: a file is created new, never
// through a name that exists (a link, a FIFO, a directory, anyone's file); a lock
// file is opened without blocking or following a link at its end, and taken only
// when it is a regular file of this user; a directory is opened without blocking on
// whatever else may stand under its name.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fmr {

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Which file a path names at the moment it was asked.
    struct FileId {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool directory = false;
        bool link = false;        // only from identifyEntry
        bool regular = false;     // a plain file (not a FIFO, socket or device)
        std::uint32_t owner = 0;  // user id
        bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
    };

    // A held advisory lock; let go when destroyed.
    class Lock {
    public:
        virtual ~Lock() = default;
    };
    using LockHandle = std::unique_ptr<Lock>;

    // stat() of the path (links followed).
    virtual int identify(const char* path, FileId* id) = 0;
    // lstat() of the path: the entry itself, a link reported as one, not followed.
    virtual int identifyEntry(const char* path, FileId* id) = 0;
    // The user this process acts as (its effective user id).
    virtual std::uint32_t user() = 0;
    // The directory exists and can be listed.
    virtual int openDirectory(const char* path) = 0;
    virtual int makeDirectory(const char* path) = 0;    // mode 0755
    virtual int removeDirectory(const char* path) = 0;  // only when empty
    // The directory and everything in it; links inside are removed, never followed.
    virtual int removeTree(const char* path) = 0;
    // Every entry name of the directory except "." and "..", appended.
    virtual int list(const char* path, std::vector<std::string>& names) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    // Gives the entry at `from` (a link as itself, never what it names) the name `to`
    // in the same directory, only while nothing has that name: EEXIST when anything
    // has it, and both stay as they were. Takes no new file, so it works on a file
    // system without a free inode or with its quota of files used up.
    virtual int renameNew(const char* from, const char* to) = 0;
    // A second name `to` for the entry at `from` (a link as itself, never what it
    // names), in any directory of the same file system (EXDEV otherwise), only while
    // nothing has that name: EEXIST when anything has it. Takes no new file, as
    // renameNew (but tmpfs counts a second name against its inodes all the same).
    virtual int linkNew(const char* from, const char* to) = 0;
    virtual int unlink(const char* path) = 0;
    // A new empty file at `path`, closed again: EEXIST when anything has the name (a
    // file, a link, even a dangling one, a FIFO, a directory), which stays untouched.
    virtual int createFile(const char* path) = 0;
    // A new file at `path`, made as createFile makes one, holding `bytes`: 0 only when
    // every byte is written and the file closed without an error (ENOSPC or EDQUOT
    // where the file system has no room for them, though it had an inode for the
    // file); after any failure the new file is gone again.
    virtual int createFileHolding(const char* path, const std::string& bytes) = 0;
    // A new file at `to`, made as createFile makes one (EEXIST when anything has the
    // name, which stays untouched), holding every byte of the regular file at `from`
    // (opened without following a link at its end, ELOOP, or waiting on what is not a
    // regular file, EINVAL). 0 only when the copy is whole: every byte written and the
    // file closed without an error; after any failure the new file is gone again. Not
    // flushed to the device, as frames are not when written.
    virtual int copyFile(const char* from, const char* to) = 0;

    // Locks, never waited for: EWOULDBLOCK when another holder is in the way.
    // On a directory: exclusive for a cache that writes there, shared for readers.
    // ENOTDIR for anything else under the name, found without blocking on it.
    virtual int lockDirectory(const char* path, bool exclusive, LockHandle* lock) = 0;
    // A new file at `path`, made and locked exclusively in one step: EEXIST when the
    // name is taken, and nobody ever sees the file unlocked.
    virtual int createLockFile(const char* path, LockHandle* lock) = 0;
    // The existing regular file at `path` of this user, locked exclusively. Refused
    // without blocking: a link at the name (ELOOP), a directory (EISDIR), anything
    // else that is not a regular file, a FIFO among them (EINVAL), a file of another
    // user (EPERM).
    virtual int lockFile(const char* path, LockHandle* lock) = 0;
    // Whether the file `lock` holds is (still) the one at `path`.
    virtual bool lockIsAt(const Lock& lock, const char* path) = 0;

    // Where temporary folders go, an absolute path: as temporaryRootFromEnvironment.
    virtual std::string temporaryRoot() = 0;

    // Whether both paths name one existing directory, however they are spelt.
    bool sameDirectory(const char* a, const char* b);
    // The parent of `path` exists as a directory ("/a/b" -> "/a").
    bool parentExists(const std::string& path);

    // The real disk.
    static FileSystem& posix();
};

// The system's text for an errno ("No such file or directory").
std::string systemReason(int error);

// Whether `error` says the file system has no room for one more file or byte (no
// free inode or block, a quota used up), where a rename or a second name still works.
inline bool noRoom(int error) { return error == ENOSPC || error == EDQUOT; }

// The temporary root: TMPDIR when it names an existing directory (a relative one
// taken from the working directory, so that the root is always absolute; no
// trailing '/'), else "/tmp". When TMPDIR is set but not used as it is, `note`
// (when given) receives what was done instead; else it is cleared. Never logs: the
// log finds its own folder through it.
std::string temporaryRootFromEnvironment(std::string* note = nullptr);
// temporaryRootFromEnvironment, with that note in the log (once for each TMPDIR).
std::string temporaryRootNoted();

}  // namespace fmr
