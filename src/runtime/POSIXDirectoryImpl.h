/*
 * Declares the POSIX directory implementation, whose path, existence flag and last errno are
 * public fields set by open, close and createDirectory.
 */
#pragma once

#include "runtime/Directory.h"
#include "runtime/FileSystem.h"

namespace fmr {

class POSIXDirectoryImpl : public DirectoryImpl {
public:
    explicit POSIXDirectoryImpl(FileSystem& fileSystem);
    ~POSIXDirectoryImpl() override = default;

    bool open(const char* path) override;
    void close() override;
    bool createDirectory(const char* path) override;
    bool isOpen() const override;
    bool isValid() const override;
    void list(std::vector<ByteBuffer>& names) override;
    const char* path() const override;
    int error() const override;

    ByteBuffer pathText;  // the recorded path, a text record
    bool exists = false;
    int lastError = 0;

private:
    // Held by reference: the FileSystem must outlive this object.
    FileSystem& fileSystem_;
};

}  // namespace fmr
