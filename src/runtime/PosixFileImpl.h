/*
 * Declares a file on one POSIX descriptor: every open goes through openWith, which closes any
 * earlier descriptor and keeps only regular files. Every other call works on fd.
 */
#pragma once

#include <string>

#include "runtime/File.h"

namespace fmr {

class PosixFileImpl : public FileImpl {
public:
    PosixFileImpl() = default;
    ~PosixFileImpl() override;

    PosixFileImpl(const PosixFileImpl&) = delete;
    PosixFileImpl& operator=(const PosixFileImpl&) = delete;

    bool openRead(const char* path) override;
    bool openWrite(const char* path) override;
    bool openReadWrite(const char* path) override;
    bool createNew(const char* path) override;
    void close() override;
    std::int64_t size() const override;
    std::int64_t tell() const override;
    bool seek(std::int64_t position) override;
    std::int64_t read(ByteBuffer& buffer) override;
    std::int64_t write(const ByteBuffer& buffer) override;
    bool truncate() override;
    std::int64_t modificationTime() const override;
    ByteBuffer homeDirectory() const override;
    ByteBuffer tempDirectory() const override;
    ByteBuffer createTempDirectory(const ByteBuffer& prefix, const ByteBuffer* root) override;

    // -1 while no file is open; read, write, size and tell then give 0, while seek and truncate
    // give false.
    int fd = -1;
    std::string path;  // of the last open; empty after close()

private:
    bool openWith(const char* path, int flags);
};

}  // namespace fmr
