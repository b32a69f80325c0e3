/*
 * Reads and writes a chunked little-endian file of float grids through a FileImpl, tracking
 * position and size itself so that every length taken from disk is checked against the bytes left
 * before anything is read or allocated. Reading is a fixed sequence: readChunk takes the 38-byte
 * chunk header, readFloatGridHeader takes the 24-byte reserved record and dimensions and validates
 * them against the codec's payload size, and readFloatGridPayload reads the payload and trailer,
 * then decodes. The fields bytesToNextChunk_, chunkSize_ and payloadPending_ tie these calls
 * together, and a call out of that order throws. Writing writes the 11-byte header, and
 * addFloatGrid then writes each chunk at the current position, cutting off whatever followed;
 * encoded payloads and read buffers share one scratch buffer.
 */
#include "sim/FieldFile.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "runtime/Exception.h"
#include "runtime/File.h"
#include "runtime/GridType.h"

static_assert(std::endian::native == std::endian::little,
              "field files are little-endian; this build reads and writes host order");

namespace fmr {

namespace {

// Ten magic bytes; the version byte at offset 10 brings the file header to kHeaderSize, 11.
constexpr char kMagic[10] = {'k', 'e', 'l', 'm', 'o', 'r', ' ', 'b', 'c', 'f'};

const char* const kNotReadable = "Failed to read float grid. No file opened for reading.";
const char* const kNotWritable = "Failed to add float grid. No file opened for writing.";

std::uint32_t getU32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

double getF64(const std::uint8_t* p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}

void putU32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void putF64(std::uint8_t* p, double v) { std::memcpy(p, &v, 8); }

// nx*ny*nz without overflow; false when it, a dimension or a plane exceeds the
// element cap (a zero dimension must not hide an absurd other one from readers
// that walk planes or rows).
bool elementCount(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz, std::uint64_t& n) {
    // Capping each factor first keeps both products far from 64-bit overflow, and it refuses nx =
    // 0 with an absurd ny even though the total would be 0.
    if (nx > kMaxFieldElements || ny > kMaxFieldElements || nz > kMaxFieldElements) return false;
    const std::uint64_t plane = std::uint64_t(nx) * ny;  // below 2^56
    if (plane > kMaxFieldElements) return false;
    n = plane * nz;  // below 2^56
    return n <= kMaxFieldElements;
}

// Whether a payload of p bytes can hold n values under codec; these are the
// limits the encoders keep, so writer and reader agree on what a file may hold.
void checkPayload(std::uint32_t codec, std::uint64_t n, std::uint64_t p) {
    switch (codec) {
        case FieldCodec::Raw:
            if (p != 4 * n) throw Exception("Raw chunk payload does not match its grid.", "");
            return;
        case FieldCodec::RunLength:
            // 4n + 4 is one literal block holding all n values plus its count; a longer payload,
            // or one not made of whole 4-byte words, cannot describe n values.
            if (p % 4 != 0 || p > 4 * n + 4 || n > runLengthValueBound(p))
                throw Exception("Run-length chunk payload does not match its grid.", "");
            return;
        case FieldCodec::Predictive:
            if (p < 4) throw Exception("Predictive chunk payload too short.", "");
            if (n > predictiveValueBound(p))
                throw Exception("Predictive chunk payload too short for its grid.", "");
            return;
        default:
            throw Exception("Unknown codec", "");
    }
}

}  // namespace

FieldFile::FieldFile() : file_(FileImpl::create()) {}

FieldFile::FieldFile(FileImpl* file) : file_(file) {}

// Closes before destroying so an open handle is released first; file_ is owned, including one
// passed to the second constructor.
FieldFile::~FieldFile() {
    close();
    FileImpl::destroy(file_);
}

std::uint64_t FieldFile::remaining() const noexcept {
    // Clamped to 0 rather than wrapping when a seek has left the position past the end.
    return fileSize_ > position_ ? std::uint64_t(fileSize_ - position_) : 0;
}

// A short read throws, and position_ advances only after a full read, so it keeps matching the
// file.
void FieldFile::readExact(void* destination, std::size_t bytes) {
    if (bytes == 0) return;
    ByteBuffer view = ByteBuffer::borrow(static_cast<std::uint8_t*>(destination), bytes);
    const std::int64_t got = file_->read(view);
    if (got != std::int64_t(bytes)) throw Exception("Unexpected end of field file.", "");
    position_ += std::int64_t(bytes);
}

void FieldFile::writeExact(const void* source, std::size_t bytes) {
    if (bytes == 0) return;
    const ByteBuffer view = ByteBuffer::borrow(
        const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(source)), bytes);
    const std::int64_t put = file_->write(view);
    if (put != std::int64_t(bytes)) throw Exception("Failed to write field file.", "");
    position_ += std::int64_t(bytes);
    // Only writes past the old end grow fileSize_; overwriting inside the file leaves it alone.
    fileSize_ = std::max(fileSize_, position_);
}

bool FieldFile::seekTo(std::int64_t position) {
    // position_ is updated only when the seek succeeds.
    if (!file_->seek(position)) return false;
    position_ = position;
    return true;
}

std::uint8_t* FieldFile::scratchOf(std::size_t bytes) {
    // A borrowed buffer is replaced even when it is large enough, so the scratch is always memory
    // the object owns. Growing drops the old contents. A request for 0 bytes still allocates 1, so
    // data is never null.
    if (scratch_.size < bytes || scratch_.borrowed) {
        // Not value-initialised: every byte used is written first, and a frame
        // file object is often made per frame.
        scratch_.release();
        scratch_.data = new std::uint8_t[bytes ? bytes : 1];
        scratch_.size = bytes;
        scratch_.borrowed = false;
    }
    return scratch_.data;
}

void FieldFile::close() {
    if (isOpen_) {
        file_->close();
        isOpen_ = false;
    }
    // Read and write state is reset even when nothing was open, so every open starts clean; path_
    // and mode_ stay for path() and mode().
    chunksRead_ = 0;
    bytesToNextChunk_ = 0;
    chunkSize_ = 0;
    payloadPending_ = false;
    position_ = 0;
    fileSize_ = 0;
}

bool FieldFile::openForReading(const char* path) {
    close();
    if (!path) return false;
    path_ = ByteBuffer::fromText(path);
    mode_ = 1;
    isOpen_ = file_->openRead(path);
    if (!isOpen_) return false;
    fileSize_ = file_->size();
    position_ = 0;
    return checkHeader();
}

// Reads at the current position; a file shorter than 11 bytes or a short read gives false instead
// of throwing, and a successful read moves 11 bytes on even when the magic is wrong.
bool FieldFile::checkHeader() {
    if (!readable()) return false;
    std::uint8_t header[kHeaderSize];
    if (remaining() < kHeaderSize) return false;
    try {
        readExact(header, kHeaderSize);
    } catch (const Exception&) {
        return false;
    }
    return std::memcmp(header, kMagic, sizeof kMagic) == 0 && header[10] == kVersion;
}

bool FieldFile::writeFileHeader() {
    std::uint8_t header[kHeaderSize];
    std::memcpy(header, kMagic, sizeof kMagic);
    header[10] = kVersion;
    try {
        writeExact(header, kHeaderSize);
    } catch (const Exception&) {
        return false;
    }
    // Truncating right after the header drops any tail an older file had; fileSize_ then becomes
    // the header's end.
    if (!file_->truncate()) return false;
    fileSize_ = position_;
    return true;
}

bool FieldFile::openForCreating(const char* path) {
    close();
    if (!path) return false;
    path_ = ByteBuffer::fromText(path);
    mode_ = 2;
    // createNew fails when the name exists, so nothing already there is touched.
    isOpen_ = file_->createNew(path);
    if (!isOpen_) return false;
    fileSize_ = 0;
    position_ = 0;
    return beginWriting();
}

bool FieldFile::openForWriting(const char* path, bool truncate) {
    close();
    if (!path) return false;
    path_ = ByteBuffer::fromText(path);
    if (truncate) {
        mode_ = 2;
        isOpen_ = file_->openWrite(path);
        if (!isOpen_) return false;
        fileSize_ = file_->size();
        position_ = 0;
    } else {
        mode_ = 3;
        isOpen_ = file_->openReadWrite(path);
        if (!isOpen_) return false;
        fileSize_ = file_->size();
        position_ = 0;
        // A valid header leaves the file open read-write with nothing rewritten; otherwise it goes
        // back to offset 0 and a fresh header replaces the contents.
        if (checkHeader()) return true;
        if (!seekTo(0)) {
            close();
            return false;
        }
    }
    return beginWriting();
}

bool FieldFile::beginWriting() {
    // The header, and nothing of an older file after it.
    if (!writeFileHeader()) {
        close();
        return false;
    }
    return true;
}

bool FieldFile::readChunk(FieldChunkHeader& header) {
    if (!readable()) throw Exception(kNotReadable, "");
    // Any pending payload is forgotten so a stale grid header cannot be paired with the new chunk.
    payloadPending_ = false;
    if (bytesToNextChunk_ != 0) {
        // The rest of the previous chunk was passed over unread.
        if (bytesToNextChunk_ > remaining()) throw Exception("Field file ends inside a chunk.", "");
        if (!seekTo(position_ + std::int64_t(bytesToNextChunk_))) return false;
        bytesToNextChunk_ = 0;
    }
    const std::uint64_t left = remaining();
    if (left == 0) return false;
    if (left < kChunkHeaderSize) throw Exception("Field file ends inside a chunk header.", "");

    std::uint8_t raw[kChunkHeaderSize];
    readExact(raw, kChunkHeaderSize);
    const std::uint32_t size = getU32(raw);
    if (size == 0) throw Exception("Trying to read empty grid", "");
    if (size < kGridHeaderSize) throw Exception("Invalid chunk size.", "");
    // The 4 extra bytes are the trailer. Example: a raw 2x2x1 grid has a 16-byte payload and size
    // 40, so 44 bytes must remain after the chunk header.
    if (std::uint64_t(size) + 4 > remaining())
        throw Exception("Field file ends inside a chunk.", "");

    header.size = size;
    header.gridType = raw[4];
    header.codec = raw[5];
    header.timeNumerator = getF64(raw + 6);
    header.timeDenominator = getF64(raw + 14);
    header.frameDurationNumerator = getF64(raw + 22);
    header.frameDurationDenominator = getF64(raw + 30);
    chunksRead_ += 1;
    chunkSize_ = size;
    bytesToNextChunk_ = std::uint64_t(size) + 4;
    return true;
}

void FieldFile::readFloatGridHeader(const FieldChunkHeader& header, std::uint32_t* reserved,
                                    std::uint32_t* dims, bool skipPayload) {
    if (!readable()) throw Exception(kNotReadable, "");
    if (!GridType::isValid(header.gridType)) throw Exception("Invalid grid type.", "");
    if (header.size == 0) throw Exception("Trying to read empty grid", "");
    if (bytesToNextChunk_ == 0) throw Exception("readFloatGridHeader without readChunk", "");
    // The sizes below come from the chunk on disk; a header from elsewhere would
    // make them disagree with the file.
    if (header.size != chunkSize_)
        throw Exception("Chunk header does not belong to this chunk.", "");
    // From here the position is tracked exactly, so readChunk must not skip again.
    bytesToNextChunk_ = 0;

    std::uint8_t raw[kGridHeaderSize];
    readExact(raw, kGridHeaderSize);
    std::uint32_t d[3] = {getU32(raw + 12), getU32(raw + 16), getU32(raw + 20)};
    // The reserved values and dims reach the caller before the dimension and payload checks, so on
    // a throw the caller may still hold them.
    if (reserved) {
        reserved[0] = getU32(raw);
        reserved[1] = getU32(raw + 4);
        reserved[2] = getU32(raw + 8);
    }
    if (dims) std::copy(d, d + 3, dims);

    std::uint64_t n;
    if (!elementCount(d[0], d[1], d[2], n)) throw Exception("Grid dimensions too large.", "");
    // readChunk refused sizes below kGridHeaderSize and chunkSize_ ties this header to that chunk,
    // so this cannot underflow.
    const std::uint64_t payload = header.size - kGridHeaderSize;
    checkPayload(header.codec, n, payload);

    if (skipPayload) {
        // readChunk already checked that payload and trailer fit within the file, so the seek
        // stays inside it.
        if (!seekTo(position_ + std::int64_t(payload)))
            throw Exception("Failed to skip grid payload.", "");
        std::uint8_t trailer[4];
        readExact(trailer, 4);
        if (getU32(trailer) != header.size)
            throw Exception("Chunk trailer does not match its size.", "");
        return;
    }
    payloadPending_ = true;
    pendingCodec_ = header.codec;
    std::copy(d, d + 3, pendingDims_);
}

void FieldFile::readFloatGrid(const FieldChunkHeader& header, std::uint32_t* reserved,
                              FloatGrid& grid) {
    readFloatGridHeader(header, reserved, nullptr, false);
    readFloatGridPayload(header, grid);
}

void FieldFile::readFloatGridPayload(const FieldChunkHeader& header, FloatGrid& grid) {
    if (!readable()) throw Exception(kNotReadable, "");
    // The codec is compared too, so a header altered between the two calls is refused.
    if (!payloadPending_ || header.size != chunkSize_ || header.codec != pendingCodec_)
        throw Exception("readFloatGridPayload without readFloatGridHeader", "");
    payloadPending_ = false;
    const std::uint32_t* dims = pendingDims_;
    const std::size_t payload = header.size - kGridHeaderSize;

    // Raw values go straight into the grid (their size is bounded by the file);
    // an encoded payload is read and its trailer checked before the grid grows.
    const std::uint8_t* bytes = nullptr;
    // A raw payload is exactly 4n bytes by checkPayload, so it is read straight into the resized
    // grid; the grid changes before the trailer is checked.
    if (header.codec == FieldCodec::Raw) {
        grid.resize(dims[0], dims[1], dims[2]);
        readExact(grid.data, payload);
    } else {
        // Encoded bytes go to scratch first and the trailer is checked before the grid is resized,
        // so a bad chunk leaves the grid as it was.
        std::uint8_t* buffer = scratchOf(payload);
        readExact(buffer, payload);
        bytes = buffer;
    }
    std::uint8_t trailer[4];
    readExact(trailer, 4);
    if (getU32(trailer) != header.size)
        throw Exception("Chunk trailer does not match its size.", "");
    if (header.codec == FieldCodec::Raw) return;

    grid.resize(dims[0], dims[1], dims[2]);
    if (header.codec == FieldCodec::RunLength)
        decodeFloatRLE(bytes, payload, grid);
    else if (header.codec == FieldCodec::Predictive)
        decodePredictiveFloat(bytes, payload, grid);
}

ByteBuffer FieldFile::encodeGrid(std::uint32_t codec, const FloatGrid& grid) {
    const std::size_t n = grid.size();
    if (n > kMaxFieldElements) throw Exception("Grid too large to write.", "");
    switch (codec) {
        case FieldCodec::Raw:
            return ByteBuffer::borrow(reinterpret_cast<std::uint8_t*>(grid.data), n * 4);
        case FieldCodec::RunLength: {
            // runLengthEncodedBound(n) sizes the scratch for the encoder's output; the returned
            // view borrows scratch_, which the next read or encode overwrites.
            std::uint8_t* out = scratchOf(runLengthEncodedBound(n));
            return ByteBuffer::borrow(out, encodeFloatRLE(grid, out));
        }
        case FieldCodec::Predictive: {
            const std::size_t capacity = predictiveEncodedBound(n);
            std::uint8_t* out = scratchOf(capacity);
            return ByteBuffer::borrow(out, encodePredictiveFloat(grid, out, capacity));
        }
        default:
            // An empty buffer here makes checkPayload in addFloatGrid throw for the unknown codec.
            return ByteBuffer();
    }
}

void FieldFile::addFloatGrid(std::uint32_t gridType, std::uint32_t codec, double timeNumerator,
                             double timeDenominator, double frameDurationNumerator,
                             double frameDurationDenominator, const std::uint32_t* reserved,
                             std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
                             const ByteBuffer& payload) {
    if (!writable()) throw Exception(kNotWritable, "");
    if (!GridType::isValid(gridType)) throw Exception("Invalid grid type.", "");
    // Never write a chunk that the reader would refuse.
    std::uint64_t n;
    // Every check runs before the file is touched, so a refused chunk leaves the file as it was.
    if (!elementCount(nx, ny, nz, n)) throw Exception("Grid too large to write.", "");
    checkPayload(codec, n, payload.size);
    // size is stored as u32 and includes the 24-byte grid header, so the payload must leave room
    // for it.
    if (payload.size > std::uint64_t(UINT32_MAX) - kGridHeaderSize)
        throw Exception("Grid too large to write.", "");

    if (bytesToNextChunk_ != 0) {
        // Appending after a chunk header the caller read: keep that chunk whole.
        if (!seekTo(position_ + std::int64_t(bytesToNextChunk_)))
            throw Exception("Failed to write field file.", "");
        bytesToNextChunk_ = 0;
    }
    // Truncating at the write position removes every chunk after it before the new one is added.
    if (!file_->truncate()) throw Exception("Failed to write field file.", "");
    fileSize_ = position_;

    const std::uint32_t size = std::uint32_t(payload.size) + kGridHeaderSize;
    // Layout: size at 0, type 4, codec 5, four f64 from 6 to 37, reserved 38 to 49, dims 50 to 61;
    // 62 bytes, the chunk header plus the grid header.
    std::uint8_t head[kChunkHeaderSize + kGridHeaderSize];
    putU32(head, size);
    head[4] = std::uint8_t(gridType);
    head[5] = std::uint8_t(codec);
    putF64(head + 6, timeNumerator);
    putF64(head + 14, timeDenominator);
    putF64(head + 22, frameDurationNumerator);
    putF64(head + 30, frameDurationDenominator);
    for (int i = 0; i < 3; ++i) putU32(head + 38 + 4 * i, reserved ? reserved[i] : 0u);
    putU32(head + 50, nx);
    putU32(head + 54, ny);
    putU32(head + 58, nz);
    std::uint8_t trailer[4];
    // The trailer repeats size so the reader can check that the chunk ended where it said.
    // Example: a 2x2x1 raw grid writes 62 + 16 + 4 = 82 bytes.
    putU32(trailer, size);

    writeExact(head, sizeof head);
    writeExact(payload.data, payload.size);
    writeExact(trailer, sizeof trailer);
}

void FieldFile::writeFloatGrid(std::uint32_t gridType, std::uint32_t codec, double timeNumerator,
                               double timeDenominator, double frameDurationNumerator,
                               double frameDurationDenominator, const std::uint32_t* reserved,
                               const FloatGrid& grid) {
    // These checks come before encoding, so a call that would fail does no encoding work in the
    // scratch buffer.
    if (!writable()) throw Exception(kNotWritable, "");
    if (!GridType::isValid(gridType)) throw Exception("Invalid grid type.", "");
    const ByteBuffer payload = encodeGrid(codec, grid);
    addFloatGrid(gridType, codec, timeNumerator, timeDenominator, frameDurationNumerator,
                 frameDurationDenominator, reserved, grid.nx, grid.ny, grid.nz, payload);
}

}  // namespace fmr
