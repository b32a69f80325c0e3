#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/ByteBuffer.h"
#include "runtime/FloatGrid.h"
#include "sim/FieldCodec.h"

namespace fmr {

class FileImpl;

// The first 38 bytes of a chunk: size (payload + 24), grid type, codec and the
// frame's clock and frame duration. Type and codec are one byte each on disk.
struct FieldChunkHeader {
    std::uint32_t size = 0;
    std::uint8_t gridType = 0;
    std::uint8_t codec = 0;
    double timeNumerator = 0.0;
    double timeDenominator = 1.0;
    double frameDurationNumerator = 1.0;
    double frameDurationDenominator = 1.0;
};

// A field file: the 11-byte header "kelmor bcf" + version 2, then one chunk per
// grid, little-endian and unaligned:
//   u32 size | u8 type | u8 codec | f64 x4 time | u32 x3 reserved | u32 nx, ny, nz |
//   payload (size - 24 bytes) | u32 size again
//
// Reading trusts nothing in the file: every size, count and offset is checked in
// 64-bit arithmetic against the bytes left before anything is allocated or read,
// and every violation throws fmr::Exception. Writing checks every write; a failed
// or short write throws fmr::Exception, so the caller can drop the partial file.
class FieldFile {
public:
    static constexpr std::size_t kHeaderSize = 11;
    static constexpr std::size_t kChunkHeaderSize = 38;
    // Reserved record and dimensions: the part of `size` that is not payload.
    static constexpr std::uint32_t kGridHeaderSize = 24;
    static constexpr std::uint8_t kVersion = 2;

    FieldFile();
    // Takes ownership of `file` (closed), e.g. a file that fails on purpose.
    explicit FieldFile(FileImpl* file);
    ~FieldFile();
    FieldFile(const FieldFile&) = delete;
    FieldFile& operator=(const FieldFile&) = delete;

    // Opens an existing file and checks its header; false when it cannot be
    // opened or the header is not this format's.
    bool openForReading(const char* path);
    // truncate true: (re)writes the header and cuts the file right after it, so
    // nothing of an older file of the same name survives. truncate false: appends
    // to an existing field file (a file without a valid header is started anew).
    // False when the file cannot be opened or the header cannot be written.
    bool openForWriting(const char* path, bool truncate);
    // A new file at `path` with the header written: false (errno EEXIST) when
    // anything has the name already (a file, a link, a FIFO, a directory), which
    // stays as it was.
    bool openForCreating(const char* path);
    void close();
    // Reads the 11-byte header at the current position; true when it is ours.
    bool checkHeader();

    // Moves to the next chunk and reads its header. False at the clean end of the
    // file; throws when the file ends inside a chunk or a size is impossible.
    bool readChunk(FieldChunkHeader& header);
    // Reads the reserved record (may be null) and nx, ny, nz of the chunk whose
    // header readChunk just returned; with skipPayload it also passes over the
    // payload and checks the trailer.
    void readFloatGridHeader(const FieldChunkHeader& header, std::uint32_t* reserved,
                             std::uint32_t* dims, bool skipPayload);
    // Reads the rest of the chunk and decodes it into grid (resized to nx, ny, nz):
    // readFloatGridHeader without skipping, then readFloatGridPayload.
    void readFloatGrid(const FieldChunkHeader& header, std::uint32_t* reserved, FloatGrid& grid);
    // Reads the payload whose grid header readFloatGridHeader (without skipping) has
    // just read, and decodes it into grid (resized to that header's nx, ny, nz). Between
    // the two the caller may refuse the grid by its dimensions before any memory is
    // taken for it. Throws when no such grid header came just before.
    void readFloatGridPayload(const FieldChunkHeader& header, FloatGrid& grid);

    // The payload of grid under codec, borrowing the grid's data (raw) or the
    // file's scratch buffer; valid until the next encode or read. An unknown codec
    // gives an empty payload (which addFloatGrid refuses).
    ByteBuffer encodeGrid(std::uint32_t codec, const FloatGrid& grid);
    // Appends one chunk at the current position, cutting off whatever followed.
    void addFloatGrid(std::uint32_t gridType, std::uint32_t codec, double timeNumerator,
                      double timeDenominator, double frameDurationNumerator,
                      double frameDurationDenominator, const std::uint32_t* reserved,
                      std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
                      const ByteBuffer& payload);
    // encodeGrid, then addFloatGrid with the grid's dimensions.
    void writeFloatGrid(std::uint32_t gridType, std::uint32_t codec, double timeNumerator,
                        double timeDenominator, double frameDurationNumerator,
                        double frameDurationDenominator, const std::uint32_t* reserved,
                        const FloatGrid& grid);

    bool isOpen() const noexcept { return isOpen_; }
    // 1 read, 2 write, 3 read and write.
    std::uint32_t mode() const noexcept { return mode_; }
    std::uint32_t chunksRead() const noexcept { return chunksRead_; }
    // Path of the last open ("" before the first).
    const char* path() const noexcept { return path_.data ? path_.text() : ""; }

private:
    bool readable() const noexcept { return isOpen_ && (mode_ & 1u); }
    bool writable() const noexcept { return isOpen_ && (mode_ & 2u); }
    std::uint64_t remaining() const noexcept;
    void readExact(void* destination, std::size_t bytes);
    void writeExact(const void* source, std::size_t bytes);
    bool seekTo(std::int64_t position);
    bool writeFileHeader();
    // writeFileHeader on the file just opened for writing; closes it when that fails.
    bool beginWriting();
    std::uint8_t* scratchOf(std::size_t bytes);

    FileImpl* file_;
    ByteBuffer path_;
    std::uint32_t mode_ = 0;
    bool isOpen_ = false;
    std::uint32_t chunksRead_ = 0;
    // After readChunk: bytes from the end of that chunk header to the next chunk;
    // 0 before the first readChunk and once the grid header has been read.
    std::uint64_t bytesToNextChunk_ = 0;
    // Size of the chunk readChunk returned last, to tie the caller's header to it.
    std::uint32_t chunkSize_ = 0;
    // Dimensions of the grid whose header was read and whose payload comes next.
    bool payloadPending_ = false;
    std::uint8_t pendingCodec_ = 0;
    std::uint32_t pendingDims_[3] = {0, 0, 0};
    // Holds one encoded payload; grows, never shrinks, so frames reuse it.
    ByteBuffer scratch_;
    // Where the file is and how long it is, tracked here so that every size in
    // the file can be checked against what is left without a system call.
    std::int64_t position_ = 0;
    std::int64_t fileSize_ = 0;
};

}  // namespace fmr
