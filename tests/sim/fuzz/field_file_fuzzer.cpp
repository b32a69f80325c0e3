// Fuzz entry point for the field file reader: any byte string, read as a field
// file, must either be refused at open, read cleanly, or raise fmr::Exception.
// Anything else (a crash, a sanitizer report, another exception, a huge
// allocation) is a bug.
//
// The bytes are served from memory through a FileImpl of our own, so the run
// costs no system calls and the fuzzer sees only the parser.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/Exception.h"
#include "runtime/File.h"
#include "sim/FieldFile.h"

namespace {

class MemoryFile : public fmr::FileImpl {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool openRead(const char*) override { return open_ = true; }
    bool openWrite(const char*) override { return false; }
    bool openReadWrite(const char*) override { return false; }
    bool createNew(const char*) override { return false; }
    void close() override { open_ = false; }
    std::int64_t size() const override { return open_ ? std::int64_t(size_) : 0; }
    std::int64_t tell() const override { return std::int64_t(position_); }
    bool seek(std::int64_t position) override {
        if (!open_ || position < 0) return false;
        position_ = std::size_t(position);  // past the end is allowed, as with lseek
        return true;
    }
    std::int64_t read(ByteBuffer& buffer) override {
        if (!open_) return 0;
        const std::size_t n = position_ < size_ ? std::min(buffer.size, size_ - position_) : 0;
        if (n) std::memcpy(buffer.data, data_ + position_, n);
        position_ += n;
        return std::int64_t(n);
    }
    std::int64_t write(const ByteBuffer&) override { return -1; }
    bool truncate() override { return false; }
    std::int64_t modificationTime() const override { return 0; }
    ByteBuffer homeDirectory() const override { return {}; }
    ByteBuffer tempDirectory() const override { return {}; }
    ByteBuffer createTempDirectory(const ByteBuffer&, const ByteBuffer*) override { return {}; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    bool open_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fmr::FieldFile file(new MemoryFile(data, size));
    if (!file.openForReading("memory")) return 0;
    try {
        fmr::FieldChunkHeader header;
        fmr::FloatGrid grid;
        std::uint32_t reserved[3];
        std::uint32_t dims[3];
        // Read most chunks, skip some: the skip path has checks of its own.
        while (file.readChunk(header)) {
            if (header.timeNumerator < 0.0)
                file.readFloatGridHeader(header, reserved, dims, true);
            else
                file.readFloatGrid(header, reserved, grid);
        }
    } catch (const fmr::Exception&) {
    }
    return 0;
}
