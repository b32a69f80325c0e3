#pragma once

// A disk in memory under the cache-directory code (fmr::FileSystem): directories and
// files (with their bytes) by absolute path, advisory locks by file, other file systems
// mounted on directories (a rename from one to another fails with EXDEV, as rename
// does; a copy works), and failures a test plants: on a directory read-only (EROFS),
// no access (EACCES), full after a number of new entries (ENOSPC; renameNew and
// linkNew, which make no new file, still work there, as on a disk without free
// inodes, and removing a name whose file has another frees nothing; or EDQUOT, a
// quota of files used up), full of data (a new file is made, but a byte in it fails
// with ENOSPC), writes refused
// to this user (EACCES), or locked by another process (exclusively, or shared by its
// readers); copies that fail after a number of them (a disk that fills while the
// bytes go in); and new names under a prefix refused (a mark's name, say). A test can
// watch a directory: after every change it sees the names there, each a state that a
// process stopped at that point would leave. A regular file where a directory is expected gives
// what the real disk gives (ENOTDIR, EEXIST). What someone else may put under a name is planted
// too: a link (to a path), a FIFO, an entry of another user; the calls answer as the
// real disk does (a link is followed where the system follows one, and nothing is
// made, copied or locked through a name that exists).
//
// "/" and "/tmp" (the temporary root) exist from the start. Paths are absolute and
// plain (no "." or ".." parts, no trailing '/'). Thread-safe: one lock guards it all.

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/FileSystem.h"

namespace fmrtest {

class MemoryFileSystem : public fmr::FileSystem {
public:
    // The user of the process; a planted entry may belong to another one.
    static constexpr std::uint32_t kUser = 1000;
    static constexpr std::uint32_t kOtherUser = 1001;

    enum class Kind { File, Directory, Link, Fifo };

    MemoryFileSystem() {
        nodes_["/"] = node(Kind::Directory);
        nodes_["/tmp"] = node(Kind::Directory);
    }

    // ---- The disk as a test sets it up and reads it back --------------------------------

    // The directory, and its parents where missing.
    void addDirectory(const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex_);
        makeParents(path);
        if (!nodes_.count(path)) nodes_[path] = node(Kind::Directory);
    }
    // A file holding `bytes`, and the directories above it where missing.
    void addFile(const std::string& path, const std::string& bytes = std::string()) {
        std::lock_guard<std::mutex> guard(mutex_);
        makeParents(parentOf(path) + "/x");
        nodes_[path] = node(Kind::File);
        nodes_[path].bytes = bytes;
    }
    // The directory, made where missing, is the root of a file system of its own.
    void mountAt(const std::string& directory) {
        std::lock_guard<std::mutex> guard(mutex_);
        makeParents(directory + "/x");
        mounts_.insert(directory);
    }
    // Something of `kind` under the name (a link to `target`), made by `owner`, and the
    // directories above it where missing.
    void plant(const std::string& path, Kind kind, std::uint32_t owner = kUser,
               const std::string& target = std::string()) {
        std::lock_guard<std::mutex> guard(mutex_);
        makeParents(parentOf(path) + "/x");
        Node planted = node(kind);
        planted.owner = owner;
        planted.target = target;
        nodes_[path] = planted;
    }
    // What is under the name, when anything is.
    bool isKind(const std::string& path, Kind kind) const {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = nodes_.find(path);
        return it != nodes_.end() && it->second.kind == kind;
    }
    // The bytes of the file; none when there is no file of that name.
    std::string bytesOf(const std::string& path) const {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = nodes_.find(path);
        return it != nodes_.end() && it->second.kind == Kind::File ? it->second.bytes
                                                                   : std::string();
    }
    bool exists(const std::string& path) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return nodes_.count(path) != 0;
    }
    bool isDirectory(const std::string& path) const {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = nodes_.find(path);
        return it != nodes_.end() && it->second.directory();
    }
    // The names in the directory, sorted; none when it does not exist.
    std::vector<std::string> namesIn(const std::string& directory) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return children(directory);
    }
    void remove(const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex_);
        eraseTree(path);
    }

    // ---- Planted failures -----------------------------------------------------------------

    // Nothing in the directory may be made, renamed or deleted, nor the directory
    // itself removed: EROFS. It can still be listed and read.
    void makeReadOnly(const std::string& directory) { mark(readOnly_, directory); }
    // The directory cannot be opened, listed or written: EACCES.
    void denyAccess(const std::string& directory) { mark(denied_, directory); }
    // The directory can be opened, listed and read, but nothing in it may be made,
    // renamed or deleted by this user (a colleague's folder of mode 0555): EACCES.
    void refuseWrites(const std::string& directory) { mark(writeDenied_, directory); }
    // Entries of other users in the directory may not be deleted or renamed by this
    // user (a team folder of mode 1777): EPERM.
    void keepStrangersFiles(const std::string& directory) { mark(sticky_, directory); }
    // `entries` more entries fit into the directory (a deleted one makes room again);
    // the next one fails with `error` (ENOSPC: no free inode; EDQUOT: the user's quota
    // of files used up).
    void fillAfter(const std::string& directory, int entries, int error = ENOSPC) {
        std::lock_guard<std::mutex> guard(mutex_);
        room_[directory] = entries;
        fullError_[directory] = error;
    }
    // Files may still be made in the directory, but hold no byte: a file made holding
    // bytes, or a copy of one, fails with ENOSPC (a disk full of data, with inodes left).
    void fillWithData(const std::string& directory) { mark(noBytes_, directory); }
    // `copies` more copies succeed; each one after fails with `error` once its file
    // has been made (and is gone again, as copyFile leaves it).
    void failCopiesAfter(int copies, int error) {
        std::lock_guard<std::mutex> guard(mutex_);
        copiesLeft_ = copies;
        copyError_ = error;
    }
    // No new name starting with `prefix` can be made anywhere: `error` (createOnly: a
    // new file, made by createFile or createFileHolding; else any new name, renamed or
    // linked too).
    void refuseNames(const std::string& prefix, int error, bool createOnly) {
        std::lock_guard<std::mutex> guard(mutex_);
        refusedPrefix_ = prefix;
        refusedError_ = error;
        refusedCreateOnly_ = createOnly;
    }
    // The entries of a directory, by name: the bytes of each file ("" for others).
    using Contents = std::map<std::string, std::string>;
    // After every change to the disk (an entry made, renamed, linked or removed),
    // `seen` gets what is then in `directory`: each state a process stopped then
    // would leave. Called under the disk's lock: it must not call the disk.
    void watch(const std::string& directory, std::function<void(const Contents&)> seen) {
        std::lock_guard<std::mutex> guard(mutex_);
        watched_ = directory;
        seen_ = std::move(seen);
    }
    // A cache of another process holds the directory's lock.
    void holdByAnotherProcess(const std::string& directory) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = nodes_.find(directory);
        if (it != nodes_.end()) locks_[it->second.inode].elsewhere = true;
    }
    // Another process reads the directory: it holds the directory's lock shared.
    void shareWithAnotherProcess(const std::string& directory) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = nodes_.find(directory);
        if (it != nodes_.end()) locks_[it->second.inode].readElsewhere = true;
    }

    // ---- fmr::FileSystem --------------------------------------------------------------------

    int identify(const char* path, FileId* id) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = followed(path);
        if (it == nodes_.end()) return ENOENT;
        describe(it->first, it->second, id);
        return 0;
    }
    int identifyEntry(const char* path, FileId* id) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = nodes_.find(path);
        if (it == nodes_.end()) return ENOENT;
        describe(it->first, it->second, id);
        return 0;
    }
    std::uint32_t user() override { return kUser; }
    int openDirectory(const char* path) override {
        std::lock_guard<std::mutex> guard(mutex_);
        return readable(path);
    }
    int makeDirectory(const char* path) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (nodes_.count(path)) return EEXIST;
        if (const int error = addable(path)) return error;
        nodes_[path] = node(Kind::Directory);
        changed();
        return 0;
    }
    int removeDirectory(const char* path) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = nodes_.find(path);
        if (it == nodes_.end()) return ENOENT;
        if (!it->second.directory()) return ENOTDIR;
        if (const int error = changeable(path)) return error;
        if (!children(path).empty()) return ENOTEMPTY;
        removed(path);
        nodes_.erase(it);
        changed();
        return 0;
    }
    int removeTree(const char* path) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!nodes_.count(path)) return 0;
        if (const int error = changeable(path)) return error;
        removed(path);
        eraseTree(path);
        changed();
        return 0;
    }
    int list(const char* path, std::vector<std::string>& names) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (const int error = readable(path)) return error;
        for (const std::string& name : children(path)) names.push_back(name);
        return 0;
    }
    int rename(const char* from, const char* to) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (const int error = nameRefused(to, false)) return error;
        const auto source = nodes_.find(from);
        if (source == nodes_.end()) return ENOENT;
        if (const int error = changeable(from)) return error;
        if (deviceOf(from) != deviceOf(to)) return EXDEV;
        const auto target = nodes_.find(to);
        if (target != nodes_.end()) {
            if (target->second.directory()) return source->second.directory() ? ENOTEMPTY : EISDIR;
            if (const int error = changeable(to)) return error;
        } else if (const int error = addable(to)) {
            return error;
        }
        const Node moved = source->second;
        removed(from);
        nodes_.erase(source);
        nodes_[to] = moved;
        changed();
        return 0;
    }
    // As the real disk, takes no room in a full directory: no new file is made.
    int renameNew(const char* from, const char* to) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (const int error = nameRefused(to, false)) return error;
        if (const int error = newNameRefused(from, to)) return error;
        if (const int error = changeable(from)) return error;
        const auto source = nodes_.find(from);
        const Node moved = source->second;
        nodes_.erase(source);
        nodes_[to] = moved;
        changed();
        return 0;
    }
    // Shares the entry's inode and owner, as a hard link does, in any directory of its
    // file system; takes no room.
    int linkNew(const char* from, const char* to) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (const int error = nameRefused(to, false)) return error;
        if (!nodes_.count(from)) return ENOENT;
        if (deviceOf(from) != deviceOf(to)) return EXDEV;
        if (nodes_.count(to)) return EEXIST;
        if (const int error = readable(parentOf(to))) return error;
        if (nodes_[from].directory()) return EPERM;
        if (const int error = changeable(to)) return error;
        nodes_[to] = nodes_[from];
        changed();
        return 0;
    }
    int unlink(const char* path) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = nodes_.find(path);
        if (it == nodes_.end()) return ENOENT;
        if (it->second.directory()) return EISDIR;
        if (const int error = changeable(path)) return error;
        removed(path);
        nodes_.erase(it);
        changed();
        return 0;
    }
    int createFile(const char* path) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (nodes_.count(path)) return EEXIST;
        if (const int error = nameRefused(path, true)) return error;
        if (const int error = addable(path)) return error;
        nodes_[path] = node(Kind::File);
        changed();
        return 0;
    }
    int createFileHolding(const char* path, const std::string& bytes) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (nodes_.count(path)) return EEXIST;
        if (const int error = nameRefused(path, true)) return error;
        if (const int error = addable(path)) return error;
        if (!bytes.empty() && noBytes_.count(parentOf(path))) {
            removed(path);
            return ENOSPC;
        }
        nodes_[path] = node(Kind::File);
        nodes_[path].bytes = bytes;
        changed();
        return 0;
    }
    int copyFile(const char* from, const char* to) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (const int error = nameRefused(to, false)) return error;
        const auto source = nodes_.find(from);
        if (source == nodes_.end()) return ENOENT;
        if (const int error = readable(parentOf(from))) return error;
        if (source->second.kind == Kind::Link) return ELOOP;
        if (source->second.kind != Kind::File) return EINVAL;
        if (nodes_.count(to)) return EEXIST;
        if (const int error = addable(to)) return error;
        if (copiesLeft_ == 0 || (!source->second.bytes.empty() && noBytes_.count(parentOf(to)))) {
            removed(to);
            return copiesLeft_ == 0 ? copyError_ : ENOSPC;
        }
        if (copiesLeft_ > 0) --copiesLeft_;
        Node copy = node(Kind::File);
        copy.bytes = source->second.bytes;
        nodes_[to] = copy;
        changed();
        return 0;
    }

    int lockDirectory(const char* path, bool exclusive, LockHandle* lock) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = followed(path);
        if (it == nodes_.end()) return ENOENT;
        if (const int error = readable(it->first)) return error;
        return take(it->second.inode, exclusive, lock);
    }
    int createLockFile(const char* path, LockHandle* lock) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (nodes_.count(path)) return EEXIST;
        if (const int error = addable(path)) return error;
        nodes_[path] = node(Kind::File);
        return take(nodes_[path].inode, true, lock);
    }
    int lockFile(const char* path, LockHandle* lock) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = nodes_.find(path);
        if (it == nodes_.end()) return ENOENT;
        switch (it->second.kind) {
            case Kind::Link:
                return ELOOP;
            case Kind::Directory:
                return EISDIR;
            case Kind::Fifo:
                return EINVAL;
            case Kind::File:
                break;
        }
        if (it->second.owner != kUser) return EPERM;
        return take(it->second.inode, true, lock);
    }
    bool lockIsAt(const Lock& lock, const char* path) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto* held = dynamic_cast<const MemoryLock*>(&lock);
        const auto it = nodes_.find(path);
        return held && it != nodes_.end() && it->second.inode == held->inode;
    }
    std::string temporaryRoot() override { return "/tmp"; }

private:
    // A device number no real disk has, so that this disk's files are never taken
    // for real ones.
    static constexpr std::uint64_t kDevice = 0xFFFFFFFF00000001ull;

    struct Node {
        Kind kind = Kind::File;
        std::uint64_t inode = 0;
        std::uint32_t owner = kUser;
        std::string target;  // of a link
        std::string bytes;   // of a file
        bool directory() const { return kind == Kind::Directory; }
    };
    struct LockState {
        int exclusive = 0;
        int shared = 0;
        bool elsewhere = false;
        bool readElsewhere = false;
    };
    class MemoryLock : public Lock {
    public:
        MemoryLock(MemoryFileSystem& fs, std::uint64_t inode, bool exclusive)
            : fs(fs), inode(inode), exclusive(exclusive) {}
        ~MemoryLock() override {
            std::lock_guard<std::mutex> guard(fs.mutex_);
            LockState& state = fs.locks_[inode];
            (exclusive ? state.exclusive : state.shared) -= 1;
        }
        MemoryFileSystem& fs;
        std::uint64_t inode;
        bool exclusive;
    };

    Node node(Kind kind) {
        Node made;
        made.kind = kind;
        made.inode = nextInode_++;
        return made;
    }
    void describe(const std::string& path, const Node& node, FileId* id) const {
        id->device = kDevice + deviceOf(path);
        id->inode = node.inode;
        id->directory = node.directory();
        id->link = node.kind == Kind::Link;
        id->regular = node.kind == Kind::File;
        id->owner = node.owner;
    }
    // The entry a path leads to, links at its end followed (a few deep, as the system).
    std::map<std::string, Node>::const_iterator followed(const std::string& path) const {
        auto it = nodes_.find(path);
        for (int depth = 0; it != nodes_.end() && it->second.kind == Kind::Link; ++depth)
            it = depth < 8 ? nodes_.find(it->second.target) : nodes_.end();
        return it;
    }
    // Which file system `path` is on: 0 for the one at "/", else 1 + the place of the
    // innermost mount above it (or at it) among the mounts.
    std::uint64_t deviceOf(const std::string& path) const {
        std::uint64_t device = 0, place = 1;
        std::string::size_type deepest = 0;
        for (const std::string& mount : mounts_) {
            const bool under = path == mount || path.rfind(mount + "/", 0) == 0;
            if (under && mount.size() > deepest) {
                device = place;
                deepest = mount.size();
            }
            ++place;
        }
        return device;
    }
    static std::string parentOf(const std::string& path) {
        const std::string::size_type slash = path.find_last_of('/');
        return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
    }
    void makeParents(const std::string& path) {
        for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            const std::string part = path.substr(0, slash);
            if (!nodes_.count(part)) nodes_[part] = node(Kind::Directory);
        }
    }
    void mark(std::set<std::string>& where, const std::string& directory) {
        std::lock_guard<std::mutex> guard(mutex_);
        where.insert(directory);
    }
    std::vector<std::string> children(const std::string& directory) const {
        std::vector<std::string> names;
        const std::string stem = directory == "/" ? "/" : directory + "/";
        for (auto it = nodes_.lower_bound(stem); it != nodes_.end(); ++it) {
            if (it->first.compare(0, stem.size(), stem) != 0) break;
            const std::string rest = it->first.substr(stem.size());
            if (!rest.empty() && rest.find('/') == std::string::npos) names.push_back(rest);
        }
        return names;
    }
    void eraseTree(const std::string& path) {
        const std::string stem = path + "/";
        for (auto it = nodes_.lower_bound(stem);
             it != nodes_.end() && it->first.compare(0, stem.size(), stem) == 0;)
            it = nodes_.erase(it);
        nodes_.erase(path);
    }
    // Whether the directory (and the way to it) can be read.
    int readable(const std::string& path) const {
        const auto it = nodes_.find(path);
        if (it == nodes_.end()) return ENOENT;
        if (!it->second.directory()) return ENOTDIR;
        for (std::string p = path;; p = parentOf(p)) {
            if (denied_.count(p)) return EACCES;
            if (p == "/") return 0;
        }
    }
    // Whether an entry `path` may be changed or taken away in its directory.
    int changeable(const std::string& path) const {
        const std::string parent = parentOf(path);
        if (denied_.count(parent) || denied_.count(path) || writeDenied_.count(parent))
            return EACCES;
        if (readOnly_.count(parent) || readOnly_.count(path)) return EROFS;
        const auto it = nodes_.find(path);
        if (sticky_.count(parent) && it != nodes_.end() && it->second.owner != kUser) return EPERM;
        return 0;
    }
    // Whether a new entry `path` may be made in its directory.
    int addable(const std::string& path) {
        const std::string parent = parentOf(path);
        const auto it = nodes_.find(parent);
        if (it == nodes_.end()) return ENOENT;
        if (!it->second.directory()) return ENOTDIR;
        if (const int error = readable(parent)) return error;
        if (writeDenied_.count(parent)) return EACCES;
        if (readOnly_.count(parent)) return EROFS;
        const auto room = room_.find(parent);
        if (room != room_.end()) {
            if (room->second <= 0) return fullError_[parent];
            --room->second;
        }
        return 0;
    }
    // Why the entry at `from` cannot be given the new name `to` in its directory
    // (renameNew): it is not there, `to` is elsewhere, or something has that
    // name. 0 when it can, as far as these go.
    int newNameRefused(const std::string& from, const std::string& to) const {
        if (!nodes_.count(from)) return ENOENT;
        if (parentOf(from) != parentOf(to)) return EXDEV;
        if (nodes_.count(to)) return EEXIST;
        return 0;
    }
    // An entry left `path`'s directory: room for another, unless another name (a hard
    // link) still holds its file, which then keeps what it took.
    void removed(const std::string& path) {
        const auto it = nodes_.find(path);
        if (it != nodes_.end() && it->second.kind == Kind::File)
            for (const auto& [name, other] : nodes_)
                if (name != path && other.inode == it->second.inode) return;
        const auto room = room_.find(parentOf(path));
        if (room != room_.end()) ++room->second;
    }
    // The planted refusal of a new name at `path` (see refuseNames); 0 when none.
    int nameRefused(const std::string& path, bool creating) const {
        if (refusedPrefix_.empty() || (refusedCreateOnly_ && !creating)) return 0;
        const std::string name = path.substr(path.find_last_of('/') + 1);
        return name.rfind(refusedPrefix_, 0) == 0 ? refusedError_ : 0;
    }
    void changed() const {
        if (!seen_) return;
        Contents contents;
        for (const std::string& name : children(watched_))
            contents[name] = nodes_.at(watched_ + "/" + name).bytes;
        seen_(contents);
    }
    int take(std::uint64_t inode, bool exclusive, LockHandle* lock) {
        LockState& state = locks_[inode];
        const bool free = exclusive ? state.exclusive == 0 && state.shared == 0 &&
                                          !state.elsewhere && !state.readElsewhere
                                    : state.exclusive == 0 && !state.elsewhere;
        if (!free) return EWOULDBLOCK;
        (exclusive ? state.exclusive : state.shared) += 1;
        *lock = std::make_unique<MemoryLock>(*this, inode, exclusive);
        return 0;
    }

    mutable std::mutex mutex_;
    std::map<std::string, Node> nodes_;
    std::map<std::uint64_t, LockState> locks_;
    std::set<std::string> readOnly_;
    std::set<std::string> noBytes_;
    std::set<std::string> sticky_;
    std::set<std::string> denied_;
    std::set<std::string> writeDenied_;
    std::map<std::string, int> room_;
    std::map<std::string, int> fullError_;
    std::set<std::string> mounts_;
    std::string refusedPrefix_;
    int refusedError_ = 0;
    bool refusedCreateOnly_ = false;
    std::string watched_;
    std::function<void(const Contents&)> seen_;
    int copiesLeft_ = -1;  // -1: every copy succeeds
    int copyError_ = 0;
    std::uint64_t nextInode_ = 1;
};

}  // namespace fmrtest
