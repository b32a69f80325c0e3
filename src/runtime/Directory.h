#pragma once

#include <string>
#include <vector>

#include "runtime/ByteBuffer.h"

namespace fmr {

class FileSystem;

// A directory known by its path: open (does it exist?), create, list. The calls go
// to a FileSystem (the real disk unless another one is given).
class DirectoryImpl {
public:
    virtual ~DirectoryImpl() = default;

    // Records `path` (null: keeps the recorded one) and answers whether that
    // directory can be opened. No path at all answers false.
    virtual bool open(const char* path) = 0;
    // Forgets the path and marks the object not open.
    virtual void close() = 0;
    // mkdir(path, 0755), then open(path); false if mkdir fails (also when the
    // directory exists already), leaving the object unchanged.
    virtual bool createDirectory(const char* path) = 0;
    virtual bool isOpen() const = 0;
    virtual bool isValid() const = 0;  // always true
    // Appends every entry name (including "." and "..") as a text record; nothing
    // when not open.
    virtual void list(std::vector<ByteBuffer>& names) = 0;
    // The recorded path as a C string; null when there is none.
    virtual const char* path() const = 0;
    // The path while the directory is open; "" (never null) when it is not: the one
    // way to say "this directory, or none" in texts and for callers that keep a copy.
    const char* openPath() const;
    // Why the last open or createDirectory failed (its errno: ENOENT, ENOTDIR,
    // EACCES, EEXIST, EROFS, ...); 0 after one that succeeded or before any.
    virtual int error() const = 0;

    // A new fmr::POSIXDirectoryImpl with the path "" (one zero byte), not open, on
    // the real disk or on `fileSystem`.
    static DirectoryImpl* create();
    static DirectoryImpl* create(FileSystem& fileSystem);
    // Deletes `directory`; null is ignored.
    static void destroy(DirectoryImpl* directory);
};

// A directory path held as text, "" for none, in the form the calls that take an
// optional path expect: null for none.
inline const char* pathOrNull(const std::string& path) noexcept {
    return path.empty() ? nullptr : path.c_str();
}

}  // namespace fmr
