/*
 * Tests FieldFile, which stores float grids as chunks after an 11-byte header of ten magic bytes
 * and a version byte of 2. A chunk holds a 4-byte size, a grid-type byte, a codec byte, four time
 * doubles, three reserved words, three dimensions, the payload, and a trailer repeating the size.
 * The size counts reserved words through payload, so a chunk occupies size + 42 bytes. Each test
 * gets its own temporary directory. The tests cover layout, codec round trips, rewriting and
 * appending, the required call order of the reading methods, failing writes through a fake file,
 * and damaged or cut files.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/File.h"
#include "runtime/GridType.h"
#include "sim/FieldFile.h"
#include "support/SameBits.h"

using fmr::FieldChunkHeader;
using fmr::FieldFile;
using fmr::FloatGrid;
using fmrtest::bitsOf;
using Bytes = std::vector<std::uint8_t>;

namespace {

class FieldFileTest : public testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place and creates the directory, so dir_ is unique per test
    // and TearDown removes it with everything written into it.
    void SetUp() override {
        char pattern[] = "/tmp/fmr_field_file_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const char* name = "frame.bcf") const { return dir_ + "/" + name; }

    // Reads the whole file as bytes. A file that cannot be opened gives an empty vector.
    static Bytes slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Replaces p with exactly these bytes; the tests use it to plant cut or damaged copies.
    static void spit(const std::string& p, const Bytes& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::string dir_;
};

// One chunk as readAll returns it: its header, the three reserved words readFloatGrid fills in,
// and the decoded grid.
struct ReadGrid {
    FieldChunkHeader header;
    std::uint32_t reserved[3];
    FloatGrid grid;
};

// Reads every chunk of the file; throws what the reader throws.
std::vector<ReadGrid> readAll(const std::string& p) {
    FieldFile file;
    // An open failure throws std::runtime_error rather than fmr::Exception, so it is not caught
    // where only fmr::Exception is.
    if (!file.openForReading(p.c_str())) throw std::runtime_error("open failed");
    std::vector<ReadGrid> grids;
    FieldChunkHeader header;
    // readChunk answers false at the clean end of the file. Each header it returns is passed to
    // readFloatGrid, which reads that chunk's grid header and payload.
    while (file.readChunk(header)) {
        grids.emplace_back();
        grids.back().header = header;
        file.readFloatGrid(header, grids.back().reserved, grids.back().grid);
    }
    return grids;
}

FloatGrid smoothGrid(std::uint32_t nx, std::uint32_t ny, float phase) {
    FloatGrid g(nx, ny, 1);
    for (std::uint32_t y = 0; y < ny; ++y)
        for (std::uint32_t x = 0; x < nx; ++x)
            g(x, y) = (x % 5 == 0) ? 0.0f : std::sin(0.3f * float(x) + phase) * float(y);
    return g;
}

// Reserved words for every grid writeFrame writes. The round trip checks the first two, and the
// layout test checks all three.
const std::uint32_t kReserved[3] = {7, 0xDEADBEEF, 0};

// A frame of three grids, one per codec, with the given time values.
void writeFrame(const std::string& p, int grids = 3, std::uint32_t nx = 6, std::uint32_t ny = 4) {
    FieldFile file;
    ASSERT_TRUE(file.openForWriting(p.c_str(), true));
    for (int i = 0; i < grids; ++i) {
        FloatGrid g = smoothGrid(nx, ny, float(i));
        // Grid i gets type Density+i and codec i%3, cycling raw (0), run-length (1) and predictive
        // (2). Every grid gets time 12/25 and frame duration 1/25.
        file.writeFloatGrid(fmr::GridType::Density + std::uint32_t(i), std::uint32_t(i % 3), 12.0,
                            25.0, 1.0, 25.0, kReserved, g);
    }
    file.close();
}

// ---- Layout and round trips ----------------------------------------------------

TEST_F(FieldFileTest, RawChunkHasTheDocumentedLayout) {
    FloatGrid g(4, 3, 1);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = float(i) + 0.5f;
    {
        // The writer lives in its own block so it is destroyed before the bytes are read back.
        FieldFile file;
        ASSERT_TRUE(file.openForWriting(path().c_str(), true));
        file.writeFloatGrid(fmr::GridType::VelocityV, fmr::FieldCodec::Raw, 3.0, 5.0, 1001.0,
                            30000.0, kReserved, g);
    }
    const Bytes b = slurp(path());
    ASSERT_EQ(b.size(), 11u + 114u);  // header + a 72-byte chunk occupying 114 bytes
    EXPECT_EQ(std::string(b.begin(), b.begin() + 10), "kelmor bcf");
    EXPECT_EQ(b[10], 2);
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    auto f64 = [&](std::size_t at) {
        double v;
        std::memcpy(&v, b.data() + at, 8);
        return v;
    };
    // Offsets within the chunk: size +0, type +4, codec +5, doubles +6 to +37, reserved words +38,
    // dimensions +50, payload +62. The twelve raw floats take 48 bytes, so the size is 12+12+48 =
    // 72 and the trailer sits at +62+48 = +110.
    const std::size_t c = 11;
    EXPECT_EQ(b[c + 0], 72);  // little-endian size
    EXPECT_EQ(u32(c), 72u);
    EXPECT_EQ(b[c + 4], 6);  // grid type, one byte
    EXPECT_EQ(b[c + 5], 0);  // codec, one byte
    EXPECT_EQ(f64(c + 6), 3.0);
    EXPECT_EQ(f64(c + 14), 5.0);
    EXPECT_EQ(f64(c + 22), 1001.0);
    EXPECT_EQ(f64(c + 30), 30000.0);
    EXPECT_EQ(u32(c + 38), 7u);
    EXPECT_EQ(u32(c + 42), 0xDEADBEEFu);
    EXPECT_EQ(u32(c + 46), 0u);
    EXPECT_EQ(u32(c + 50), 4u);
    EXPECT_EQ(u32(c + 54), 3u);
    EXPECT_EQ(u32(c + 58), 1u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(u32(c + 62 + 4 * i), bitsOf(g[i]));
    EXPECT_EQ(u32(c + 110), 72u);  // trailer
}

TEST_F(FieldFileTest, EveryCodecRoundTripsWithTimeAndReservedWords) {
    // Six grids use each codec twice on a 37x11 grid, whose width is not a multiple of the
    // zero-column spacing of 5.
    writeFrame(path(), 6, 37, 11);
    const auto grids = readAll(path());
    ASSERT_EQ(grids.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto& r = grids[std::size_t(i)];
        EXPECT_EQ(r.header.gridType, fmr::GridType::Density + std::uint32_t(i));
        EXPECT_EQ(r.header.codec, i % 3);
        EXPECT_EQ(r.header.timeNumerator, 12.0);
        EXPECT_EQ(r.header.timeDenominator, 25.0);
        EXPECT_EQ(r.header.frameDurationNumerator, 1.0);
        EXPECT_EQ(r.header.frameDurationDenominator, 25.0);
        EXPECT_EQ(r.reserved[0], 7u);
        EXPECT_EQ(r.reserved[1], 0xDEADBEEFu);
        const FloatGrid expected = smoothGrid(37, 11, float(i));
        ASSERT_TRUE(r.grid.sameShape(expected));
        for (std::size_t k = 0; k < expected.size(); ++k) ASSERT_EQ(r.grid[k], expected[k]) << k;
    }
}

TEST_F(FieldFileTest, HeaderOnlyFileHoldsNoGrids) {
    {
        FieldFile file;
        ASSERT_TRUE(file.openForWriting(path().c_str(), true));
    }
    // Opening for writing and adding no grids leaves only the 11-byte header, which reads as zero
    // chunks.
    EXPECT_EQ(slurp(path()).size(), 11u);
    EXPECT_TRUE(readAll(path()).empty());
}

TEST_F(FieldFileTest, RewritingLeavesNothingOfTheOlderFile) {
    writeFrame(path(), 5);
    // writeFrame opens with the truncating flag, so only the second frame's two chunks remain.
    writeFrame(path(), 2);
    EXPECT_EQ(readAll(path()).size(), 2u);
    // Even a frame without grids truncates the old chunks.
    {
        FieldFile file;
        ASSERT_TRUE(file.openForWriting(path().c_str(), true));
    }
    EXPECT_EQ(slurp(path()).size(), 11u);
}

TEST_F(FieldFileTest, SkippingAGridAndAppendingAfterIt) {
    writeFrame(path(), 3);
    {
        FieldFile file;
        ASSERT_TRUE(file.openForReading(path().c_str()));
        FieldChunkHeader h;
        std::uint32_t dims[3];
        ASSERT_TRUE(file.readChunk(h));
        // With the final argument true the payload is skipped after the dimensions. The next
        // readChunk therefore lands on the second chunk, Temperature, which is Density+1 as
        // writeFrame wrote it.
        file.readFloatGridHeader(h, nullptr, dims, true);
        EXPECT_EQ(dims[0], 6u);
        EXPECT_EQ(dims[1], 4u);
        ASSERT_TRUE(file.readChunk(h));
        EXPECT_EQ(h.gridType, fmr::GridType::Temperature);
        EXPECT_EQ(file.chunksRead(), 2u);
    }
    {
        // Keep the first chunk, replace the rest with one new grid.
        FieldFile file;
        // Opening with false keeps the existing file. Reading one chunk positions the writer after
        // it, and the write replaces everything from there on, leaving two grids.
        ASSERT_TRUE(file.openForWriting(path().c_str(), false));
        FieldChunkHeader h;
        ASSERT_TRUE(file.readChunk(h));
        FloatGrid g(2, 2, 1);
        g.fill(4.0f);
        file.writeFloatGrid(fmr::GridType::ColorA, fmr::FieldCodec::RunLength, 0, 1, 1, 1, nullptr,
                            g);
    }
    const auto grids = readAll(path());
    ASSERT_EQ(grids.size(), 2u);
    EXPECT_EQ(grids[0].header.gridType, fmr::GridType::Density);
    EXPECT_EQ(grids[1].header.gridType, fmr::GridType::ColorA);
    EXPECT_EQ(grids[1].grid[3], 4.0f);
}

TEST_F(FieldFileTest, AppendingToAFileWithoutHeaderStartsItAnew) {
    // 100 bytes of 0xAB hold no valid header, so opening without truncation still writes a fresh
    // header and keeps nothing else, leaving 11 bytes.
    spit(path(), Bytes(100, 0xAB));
    FieldFile file;
    ASSERT_TRUE(file.openForWriting(path().c_str(), false));
    file.close();
    EXPECT_EQ(slurp(path()).size(), 11u);
}

// ---- Misuse ----------------------------------------------------------------------

void expectMessage(const std::function<void()>& f, const char* message) {
    // Fails the test if f returns. Otherwise the fmr::Exception's message must match exactly and
    // its location must be empty. Exceptions of other types escape and fail the test.
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const fmr::Exception& e) {
        EXPECT_STREQ(e.message, message);
        EXPECT_STREQ(e.location, "");
    }
}

TEST_F(FieldFileTest, MisuseIsReportedWithTheReaderAndWriterTexts) {
    writeFrame(path(), 1);
    FieldFile file;
    FieldChunkHeader h;
    FloatGrid g(2, 2, 1);
    // A fresh FieldFile has no file, so reading and writing both refuse with their own texts.
    expectMessage([&] { file.readChunk(h); },
                  "Failed to read float grid. No file opened for reading.");
    expectMessage([&] { file.writeFloatGrid(2, 1, 0, 1, 1, 1, nullptr, g); },
                  "Failed to add float grid. No file opened for writing.");

    ASSERT_TRUE(file.openForReading(path().c_str()));
    // A file open for reading still refuses writes.
    expectMessage([&] { file.writeFloatGrid(2, 1, 0, 1, 1, 1, nullptr, g); },
                  "Failed to add float grid. No file opened for writing.");
    ASSERT_TRUE(file.readChunk(h));
    FloatGrid out;
    file.readFloatGrid(h, nullptr, out);
    // readFloatGrid uses up the chunk readChunk returned, so a second call without a new readChunk
    // is refused.
    expectMessage([&] { file.readFloatGrid(h, nullptr, out); },
                  "readFloatGridHeader without readChunk");

    ASSERT_TRUE(file.openForWriting(path("w.bcf").c_str(), true));
    // 0, 24 and 255 are refused. So is 258, although 258 & 0xFF is 2, a valid type, which shows
    // the whole word is checked and not just its low byte.
    for (std::uint32_t type : {0u, 24u, 255u, 256u + 2u})
        expectMessage([&] { file.writeFloatGrid(type, 1, 0, 1, 1, 1, nullptr, g); },
                      "Invalid grid type.");
    // Codec ids run from 0 to 2, so 3 is unknown.
    expectMessage([&] { file.writeFloatGrid(2, 3, 0, 1, 1, 1, nullptr, g); }, "Unknown codec");
    expectMessage(
        [&] {
            file.addFloatGrid(2, 0, 0, 1, 1, 1, nullptr, 3, 3, 1, ByteBuffer(8));  // raw needs 36
        },
        "Raw chunk payload does not match its grid.");
}

// A grid's header and its payload read in two calls, so a reader can look at the
// dimensions before any memory is taken for the grid; the payload comes only right
// after its own header, once, and decodes as readFloatGrid does.
TEST_F(FieldFileTest, AGridsHeaderAndPayloadReadApartDecodeAsOne) {
    writeFrame(path(), 3);
    const std::vector<ReadGrid> whole = readAll(path());
    FieldFile file;
    ASSERT_TRUE(file.openForReading(path().c_str()));
    FieldChunkHeader h;
    FloatGrid g;
    for (const ReadGrid& expected : whole) {
        ASSERT_TRUE(file.readChunk(h));
        // The payload cannot be read straight after readChunk; the grid header must come first.
        expectMessage([&] { file.readFloatGridPayload(h, g); },
                      "readFloatGridPayload without readFloatGridHeader");
        std::uint32_t dims[3];
        file.readFloatGridHeader(h, nullptr, dims, false);
        EXPECT_EQ(dims[0], expected.grid.nx);
        EXPECT_EQ(dims[1], expected.grid.ny);
        // A header that differs from the one given to readFloatGridHeader, here only in codec, is
        // refused as if no grid header had been read.
        FieldChunkHeader otherCodec = h;
        otherCodec.codec = std::uint8_t((h.codec + 1) % 3);
        expectMessage([&] { file.readFloatGridPayload(otherCodec, g); },
                      "readFloatGridPayload without readFloatGridHeader");
        file.readFloatGridPayload(h, g);
        ASSERT_EQ(g.size(), expected.grid.size());
        // memcmp compares bytes, so the split read must match the whole-chunk read bit for bit.
        EXPECT_EQ(std::memcmp(g.data, expected.grid.data, g.size() * 4), 0) << int(h.codec);
        // Each payload can be read only once.
        expectMessage([&] { file.readFloatGridPayload(h, g); },
                      "readFloatGridPayload without readFloatGridHeader");
    }
    // After the last chunk readChunk answers false instead of throwing.
    EXPECT_FALSE(file.readChunk(h));
}

TEST_F(FieldFileTest, OpeningFailuresAnswerFalse) {
    FieldFile file;
    // Null paths, missing files and paths in missing directories return false rather than
    // throwing, and leave the file closed.
    EXPECT_FALSE(file.openForReading(nullptr));
    EXPECT_FALSE(file.openForReading(path("missing.bcf").c_str()));
    EXPECT_FALSE(file.openForWriting(nullptr, true));
    EXPECT_FALSE(file.openForWriting((dir_ + "/no/such/dir.bcf").c_str(), true));
    EXPECT_FALSE(file.isOpen());
    if (access("/dev/full", W_OK) == 0) {
        // The header cannot be written: not an open field file.
        EXPECT_FALSE(file.openForWriting("/dev/full", true));
        EXPECT_FALSE(file.isOpen());
    }
}

// A file that accepts `budget` bytes and then fails every write.
class FailingFile : public fmr::FileImpl {
public:
    explicit FailingFile(std::int64_t budget) : budget_(budget) {}
    // Reads always fail, so only the writing paths can be driven through this file.
    bool openRead(const char*) override { return false; }
    bool openWrite(const char*) override { return open_ = true; }
    bool openReadWrite(const char*) override { return open_ = true; }
    bool createNew(const char*) override { return open_ = true; }
    void close() override { open_ = false; }
    std::int64_t size() const override { return 0; }
    // tell reports the bytes accepted so far, while seek and truncate report success without
    // changing anything.
    std::int64_t tell() const override { return written_; }
    bool seek(std::int64_t) override { return true; }
    std::int64_t read(ByteBuffer&) override { return 0; }
    std::int64_t write(const ByteBuffer& b) override {
        // Accepts up to the bytes left in the budget, possibly fewer than asked, and answers -1
        // once it is spent. With a budget of 5, the first header write takes 5 bytes and the next
        // one fails.
        const std::int64_t n = std::min<std::int64_t>(std::int64_t(b.size), budget_ - written_);
        if (n <= 0) return -1;
        written_ += n;
        return n;
    }
    bool truncate() override { return true; }
    std::int64_t modificationTime() const override { return 0; }
    ByteBuffer homeDirectory() const override { return {}; }
    ByteBuffer tempDirectory() const override { return {}; }
    ByteBuffer createTempDirectory(const ByteBuffer&, const ByteBuffer*) override { return {}; }

private:
    std::int64_t budget_;
    std::int64_t written_ = 0;
    bool open_ = false;
};

TEST_F(FieldFileTest, FailedOrShortWritesAreReported) {
    FloatGrid g(16, 16, 1);
    // Budgets of 0 and 5 cannot hold the 11-byte header, so both ways of opening for writing fail.
    for (std::int64_t budget : {0, 5}) {
        FieldFile file(new FailingFile(budget));
        EXPECT_FALSE(file.openForWriting("x", true)) << budget;
        EXPECT_FALSE(file.openForCreating("x")) << budget;
    }
    // Budgets ending in the chunk head, the payload and the trailer.
    for (std::int64_t budget : {11 + 10, 11 + 62 + 100, 11 + 62 + 1024 + 2}) {
        FieldFile file(new FailingFile(budget));
        ASSERT_TRUE(file.openForWriting("x", true));
        EXPECT_THROW(file.writeFloatGrid(2, fmr::FieldCodec::Raw, 0, 1, 1, 1, nullptr, g),
                     fmr::Exception)
            << budget;
    }
}

// ---- Damaged files -----------------------------------------------------------------

// Outcome of reading a possibly damaged file: either it does not open, or it
// reads some grids cleanly, or the reader throws fmr::Exception. Nothing else
// (a crash, a sanitizer report, another exception) is acceptable.
enum class Outcome { NotOpened, Read, Threw };

// gridsRead is set only on a clean read. A throw from readChunk or readFloatGrid on any chunk is
// reported as Threw.
Outcome tryRead(const std::string& p, std::size_t* gridsRead = nullptr) {
    FieldFile file;
    if (!file.openForReading(p.c_str())) return Outcome::NotOpened;
    std::size_t count = 0;
    try {
        FieldChunkHeader h;
        FloatGrid g;
        std::uint32_t reserved[3];
        while (file.readChunk(h)) {
            file.readFloatGrid(h, reserved, g);
            ++count;
        }
    } catch (const fmr::Exception&) {
        return Outcome::Threw;
    }
    if (gridsRead) *gridsRead = count;
    return Outcome::Read;
}

TEST_F(FieldFileTest, EveryCutOfAValidFileIsNotOpenedCleanOrThrows) {
    writeFrame(path(), 3, 5, 3);
    const Bytes whole = slurp(path());
    // Chunk boundaries: the only cuts that read cleanly (with fewer grids).
    std::vector<std::size_t> boundaries = {11};
    for (std::size_t at = 11; at < whole.size();) {
        std::uint32_t size;
        std::memcpy(&size, whole.data() + at, 4);
        // Each chunk occupies its size plus 42 bytes. The raw 5x3 chunk has size 24+60 = 84, so
        // the second boundary is 11+84+42 = 137.
        at += size + 42;
        boundaries.push_back(at);
    }
    ASSERT_EQ(boundaries.back(), whole.size());
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        spit(path("cut.bcf"), Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut)));
        std::size_t grids = 0;
        const Outcome o = tryRead(path("cut.bcf"), &grids);
        // Fewer than 11 bytes cannot hold the file header, so the file does not open.
        if (cut < 11) {
            EXPECT_EQ(o, Outcome::NotOpened);
            continue;
        }
        const auto b = std::find(boundaries.begin(), boundaries.end(), cut);
        if (b != boundaries.end()) {
            EXPECT_EQ(o, Outcome::Read);
            // A cut at boundary k leaves exactly k whole chunks, where k is the boundary's index
            // and the header-only cut is 0.
            EXPECT_EQ(grids, std::size_t(b - boundaries.begin()));
        } else {
            EXPECT_EQ(o, Outcome::Threw);
        }
    }
}

TEST_F(FieldFileTest, DamagedHeadersAndChunksAreRefused) {
    // One run-length chunk of a 5x3 grid; offsets from the file start.
    writeFrame(path(), 2, 5, 3);  // chunk 0 raw, chunk 1 run-length
    const Bytes valid = slurp(path());
    std::uint32_t size0;
    std::memcpy(&size0, valid.data() + 11, 4);
    // For the raw 5x3 chunk size0 is 84, so c1 is 11+84+42 = 137.
    const std::size_t c1 = 11 + size0 + 42;  // second chunk (run-length)
    std::uint32_t size1;
    std::memcpy(&size1, valid.data() + c1, 4);

    auto setU32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
        std::memcpy(b.data() + at, &v, 4);
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        Outcome expected;
    };
    // Byte 3 is in the magic, byte 10 is the version, and bytes 15 and 16 are the first chunk's
    // grid type and codec. 11+50, 11+54 and 11+58 are its nx, ny and nz, and c1+62 is the
    // run-length payload's first word. Sizes below 24 cannot hold the reserved words and
    // dimensions. 0x10000 squared is 2^32, which wraps a 32-bit product to zero. A 1x1 run-length
    // grid makes the 4n+4 bound 8 bytes, less than the payload.
    const std::vector<Case> cases = {
        {"magic", [](Bytes& b) { b[3] = 'X'; }, Outcome::NotOpened},
        {"version 1", [](Bytes& b) { b[10] = 1; }, Outcome::NotOpened},
        {"version 3", [](Bytes& b) { b[10] = 3; }, Outcome::NotOpened},
        {"size 0", [&](Bytes& b) { setU32(b, 11, 0); }, Outcome::Threw},
        {"size 23", [&](Bytes& b) { setU32(b, 11, 23); }, Outcome::Threw},
        {"size 24 (raw payload missing)", [&](Bytes& b) { setU32(b, 11, 24); }, Outcome::Threw},
        {"size one short", [&](Bytes& b) { setU32(b, 11, size0 - 1); }, Outcome::Threw},
        {"size one long", [&](Bytes& b) { setU32(b, 11, size0 + 1); }, Outcome::Threw},
        {"size past the file", [&](Bytes& b) { setU32(b, 11, 0xFFFFFFF0u); }, Outcome::Threw},
        {"size UINT32_MAX", [&](Bytes& b) { setU32(b, 11, 0xFFFFFFFFu); }, Outcome::Threw},
        {"trailer", [&](Bytes& b) { setU32(b, 11 + size0 + 38, size0 + 4); }, Outcome::Threw},
        {"grid type 0", [](Bytes& b) { b[15] = 0; }, Outcome::Threw},
        {"grid type 24", [](Bytes& b) { b[15] = 24; }, Outcome::Threw},
        {"codec 3", [](Bytes& b) { b[16] = 3; }, Outcome::Threw},
        {"codec 255", [](Bytes& b) { b[16] = 255; }, Outcome::Threw},
        {"raw nx too large", [&](Bytes& b) { setU32(b, 11 + 50, 6); }, Outcome::Threw},
        {"raw nz 0", [&](Bytes& b) { setU32(b, 11 + 58, 0); }, Outcome::Threw},
        {"dims over the cap",
         [&](Bytes& b) {
             setU32(b, 11 + 50, 1u << 20);
             setU32(b, 11 + 54, 1u << 20);
         },
         Outcome::Threw},
        {"dims overflow 32 bits",
         [&](Bytes& b) {
             setU32(b, 11 + 50, 0x10000);
             setU32(b, 11 + 54, 0x10000);
         },
         Outcome::Threw},
        {"nz 0 hiding huge nx, ny",
         [&](Bytes& b) {
             setU32(b, 11 + 50, 0xFFFFFFFFu);
             setU32(b, 11 + 54, 0xFFFFFFFFu);
             setU32(b, 11 + 58, 0);
         },
         Outcome::Threw},
        {"run-length grid larger than its runs", [&](Bytes& b) { setU32(b, c1 + 50, 50); },
         Outcome::Threw},
        {"run-length payload longer than 4n+4",
         [&](Bytes& b) {
             setU32(b, c1 + 50, 1);
             setU32(b, c1 + 54, 1);
         },
         Outcome::Threw},
        {"run-length count past the grid", [&](Bytes& b) { setU32(b, c1 + 62, 0x7FFFFFFF); },
         Outcome::Threw},
        {"run-length INT32_MIN", [&](Bytes& b) { setU32(b, c1 + 62, 0x80000000u); },
         Outcome::Threw},
        {"partial chunk header at the end", [](Bytes& b) { b.insert(b.end(), 20, 0); },
         Outcome::Threw},
        {"garbage chunk at the end", [](Bytes& b) { b.insert(b.end(), 40, 0x41); }, Outcome::Threw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = valid;
        c.damage(damaged);
        spit(path("damaged.bcf"), damaged);
        EXPECT_EQ(tryRead(path("damaged.bcf")), c.expected);
    }

    // Run-length payload that is not whole words: move the trailer one byte on.
    Bytes odd = valid;
    const std::size_t trailerAt = c1 + size1 + 38;
    odd.insert(odd.begin() + std::ptrdiff_t(trailerAt), 0);
    setU32(odd, c1, size1 + 1);
    setU32(odd, trailerAt + 1, size1 + 1);
    spit(path("odd.bcf"), odd);
    expectMessage([&] { readAll(path("odd.bcf")); },
                  "Run-length chunk payload does not match its grid.");

    // Predictive payload below four bytes.
    {
        FieldFile file;
        ASSERT_TRUE(file.openForWriting(path("p.bcf").c_str(), true));
        // The writer refuses a three-byte predictive payload, so the short file below is built by
        // hand.
        EXPECT_THROW(file.addFloatGrid(2, 2, 0, 1, 1, 1, nullptr, 1, 1, 1, ByteBuffer(3)),
                     fmr::Exception);
    }
    Bytes shortPredictive(11 + 62 + 3 + 4);
    // The magic with version 2, then one chunk: size 27 = 24 + 3, grid type 2, codec 2, a 1x1x1
    // grid, a three-byte payload and a matching trailer, 80 bytes in all.
    std::memcpy(shortPredictive.data(), "kelmor bcf\x02", 11);
    setU32(shortPredictive, 11, 27);
    shortPredictive[15] = 2;
    shortPredictive[16] = 2;
    setU32(shortPredictive, 11 + 50, 1);
    setU32(shortPredictive, 11 + 54, 1);
    setU32(shortPredictive, 11 + 58, 1);
    setU32(shortPredictive, 11 + 62 + 3, 27);
    spit(path("p.bcf"), shortPredictive);
    expectMessage([&] { readAll(path("p.bcf")); }, "Predictive chunk payload too short.");
}

}  // namespace
