#pragma once

// File-system access: an abstract file (open, read, write, seek, size, truncate,
// modification time) that also answers for the home folder, the temporary root
// and the creation of uniquely named temporary directories.
//
// Failures come back as false, 0 or -1 (the opens leave errno set); nothing here
// throws (except bad_alloc).

#include <cstdint>

#include "runtime/ByteBuffer.h"

namespace fmr {

class FileImpl {
public:
    virtual ~FileImpl() = default;

    // Each stores the path whether or not the open succeeds; none closes a file
    // that is already open. openWrite does not truncate (see truncate()). Only a
    // regular file opens: anything else under the name (a FIFO, a device, a
    // directory) fails at once, without blocking. The writing opens never follow a
    // link at the name's end (ELOOP).
    virtual bool openRead(const char* path) = 0;
    virtual bool openWrite(const char* path) = 0;      // created 0644 if missing
    virtual bool openReadWrite(const char* path) = 0;  // created 0644 if missing
    // A new file 0644 for writing: fails with EEXIST when anything has the name (a
    // file, a link, even a dangling one, a FIFO, a directory), leaving it untouched.
    virtual bool createNew(const char* path) = 0;
    virtual void close() = 0;

    virtual std::int64_t size() const = 0;  // bytes; 0 when closed or unknown
    virtual std::int64_t tell() const = 0;  // 0 when closed
    virtual bool seek(std::int64_t position) = 0;

    // Fill / write the whole buffer (buffer.size bytes), looping over short
    // transfers. Result: bytes moved (less than buffer.size at end of file or when
    // an error stopped it after some bytes), 0 when closed, -1 on an error before
    // any byte moved.
    virtual std::int64_t read(ByteBuffer& buffer) = 0;
    virtual std::int64_t write(const ByteBuffer& buffer) = 0;

    // Cuts the file at the current position.
    virtual bool truncate() = 0;
    // Modification time in units of 100 ns since the epoch; 0 when closed/unknown.
    virtual std::int64_t modificationTime() const = 0;

    // HOME; a record without array (size 0) when HOME is unset.
    virtual ByteBuffer homeDirectory() const = 0;
    // The temporary root, absolute: as fmr::temporaryRootNoted (runtime/FileSystem.h).
    virtual ByteBuffer tempDirectory() const = 0;
    // Makes <base>/<prefix>_<n> for the first n = 0, 1, 2, ... not taken yet, where
    // base is `root` when given and an existing directory, else tempDirectory().
    // Returns the path, or the empty text "" (logged at error level) when mkdir
    // fails for a reason other than an existing name.
    virtual ByteBuffer createTempDirectory(const ByteBuffer& prefix, const ByteBuffer* root) = 0;

    // A new fmr::PosixFileImpl, closed, empty path.
    static FileImpl* create();
    // Deletes `file` (closing it); null is ignored.
    static void destroy(FileImpl* file);
};

}  // namespace fmr
