// The frame cache on real directories and field files: open, move (onto itself,
// failing half-way, over an older cache), delete, the directory lock, kept caches
// at destruction and failed writes. No OpenMP: these also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runtime/FloatGrid.h"
#include "sim/BufferedFieldStream.h"
#include "sim/FieldFile.h"
#include "sim/GridType.h"
#include "support/TempHome.h"
#include "support/WaitUntil.h"

namespace {

using Stream = fmr::BufferedFieldStream<float>;

// Log lines of these tests go to a folder of their own, removed at exit.
const fmrtest::TempHome testHome("/tmp/fmr_cdir_home_XXXXXX");

using fmrtest::waitUntil;

std::string makeTempDir() {
    char dir[] = "/tmp/fmr_cdir_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return dir;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string frameFile(const std::string& dir, int frame) {
    char name[64];
    std::snprintf(name, sizeof name, "/fmr_sim_cache_%010i.bcf", frame);
    return dir + name;
}

void touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

void store(Stream& s, int frame) {
    fmr::FieldFrame* r = s.beginWrite(frame);
    ASSERT_NE(r, nullptr);
    fmr::FloatGrid g(5, 3);
    g.fill(static_cast<float>(frame) + 0.5f);
    r->addGrid(g, fmr::GridType::Temperature);
    r->timeNumerator = frame;
    r->timeDenominator = 25;
    s.endWrite(r);
}

void storeAndSave(Stream& s, int frames) {
    for (int f = 0; f < frames; ++f) store(s, f);
    ASSERT_TRUE(waitUntil([&] { return s.windowState().unsavedFrames == 0; }));
}

// The frame as the cache serves it: its first value, or NaN when it is missing.
float valueOf(Stream& s, int frame) {
    fmr::CacheFrameGuard g(s, frame);
    if (!g) return std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(g.frame()->frame, frame);
    EXPECT_EQ(g.frame()->timeNumerator, double(frame));
    return g.frame()->entry(0).grid[0];
}

class CacheDirectory : public ::testing::Test {
protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override {
        std::error_code ignored;
        for (const std::string& d : made) std::filesystem::remove_all(d, ignored);
        std::filesystem::remove_all(dir, ignored);
    }
    // A further directory, removed after the test.
    std::string another() {
        made.push_back(makeTempDir());
        return made.back();
    }
    std::string dir;
    std::vector<std::string> made;
};

TEST_F(CacheDirectory, FrameFileNames) {
    Stream s;
    for (auto [frame, name] : {std::pair{0, "/a/fmr_sim_cache_0000000000.bcf"},
                               std::pair{7, "/a/fmr_sim_cache_0000000007.bcf"},
                               std::pair{2147483647, "/a/fmr_sim_cache_2147483647.bcf"},
                               std::pair{-1, "/a/fmr_sim_cache_-000000001.bcf"}}) {
        fmr::ByteBuffer path = fmr::ByteBuffer::fromText("/a");
        s.frameFileName(path, frame);
        EXPECT_STREQ(path.text(), name);
    }
}

TEST_F(CacheDirectory, OpenMakesTheDirectoryOnlyWhenAsked) {
    Stream s;
    const std::string missing = dir + "/sub";
    EXPECT_FALSE(s.openCacheDirectory(nullptr, true, true));
    EXPECT_FALSE(s.openCacheDirectory(missing.c_str(), false, true));
    EXPECT_FALSE(exists(missing));
    EXPECT_TRUE(s.openCacheDirectory(missing.c_str(), true, true));
    EXPECT_TRUE(s.cacheDirectory->isOpen());
    EXPECT_STREQ(s.cacheDirectory->path(), missing.c_str());
    // A failed open leaves the cache where it was.
    EXPECT_FALSE(s.openCacheDirectory((dir + "/nope/deeper").c_str(), true, true));
    EXPECT_STREQ(s.cacheDirectory->path(), missing.c_str());
    EXPECT_TRUE(s.cacheDirectory->isOpen());
}

TEST_F(CacheDirectory, TemporaryCacheIsRemovedKeptCacheIsWrittenBack) {
    {
        Stream s;
        ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, true));
        storeAndSave(s, 3);
        EXPECT_TRUE(exists(frameFile(dir, 2)));
    }
    EXPECT_FALSE(exists(dir));

    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    {
        Stream s;
        s.memoryLimit = 1 << 20;
        ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, true));
        s.temporaryCache = false;
        for (int f = 0; f < 12; ++f) store(s, f);
        // Destroyed at once: frames the worker has not reached are still in RAM.
    }
    Stream reader;
    ASSERT_TRUE(reader.openCacheDirectory(dir.c_str(), false, true));
    reader.temporaryCache = false;
    for (int f = 0; f < 12; ++f) EXPECT_EQ(valueOf(reader, f), f + 0.5f) << f;
}

TEST_F(CacheDirectory, MoveCarriesTheFramesAndTheCacheGoesOnThere) {
    const std::string target = dir + "_moved";
    made.push_back(target);
    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, true));
    storeAndSave(s, 5);
    fmr::ByteBuffer error;
    ASSERT_TRUE(s.moveCache(target.c_str(), error, nullptr));
    EXPECT_TRUE(error.isEmptyText());
    EXPECT_FALSE(exists(dir));
    for (int f = 0; f < 5; ++f) EXPECT_TRUE(exists(frameFile(target, f))) << f;
    EXPECT_FALSE(exists(frameFile(target, 5)));
    EXPECT_STREQ(s.cacheDirectory->path(), target.c_str());
    EXPECT_EQ(valueOf(s, 2), 2.5f);
    store(s, 5);
    ASSERT_TRUE(waitUntil([&] { return exists(frameFile(target, 5)); }));
}

TEST_F(CacheDirectory, MoveOntoItselfChangesNothing) {
    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, true));
    s.temporaryCache = false;
    storeAndSave(s, 4);
    const std::string link = dir + "_link";
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
    for (const std::string& same : {dir, dir + "/.", link}) {
        fmr::ByteBuffer error;
        EXPECT_TRUE(s.moveCache(same.c_str(), error, nullptr)) << same;
        for (int f = 0; f < 4; ++f) EXPECT_TRUE(exists(frameFile(dir, f))) << same << " " << f;
        EXPECT_STREQ(s.cacheDirectory->path(), dir.c_str());
    }
    EXPECT_EQ(valueOf(s, 0), 0.5f);
    ::unlink(link.c_str());
}

TEST_F(CacheDirectory, MoveFailingHalfWayPutsTheFramesBack) {
    const std::string target = another();
    // Frame 2's name is taken by a non-empty directory: its rename fails.
    const std::string blocker = frameFile(target, 2);
    ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
    touch(blocker + "/x");

    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, true));
    storeAndSave(s, 5);
    fmr::ByteBuffer error;
    EXPECT_FALSE(s.moveCache(target.c_str(), error, nullptr));
    EXPECT_FALSE(error.isEmptyText());
    for (int f = 0; f < 5; ++f) EXPECT_TRUE(exists(frameFile(dir, f))) << f;
    EXPECT_FALSE(exists(frameFile(target, 0)));
    EXPECT_FALSE(exists(frameFile(target, 1)));
    EXPECT_STREQ(s.cacheDirectory->path(), dir.c_str());
    EXPECT_EQ(valueOf(s, 1), 1.5f);  // the worker serves the old directory again
    // Another cache can take the target: the failed move let go of it.
    Stream other;
    EXPECT_TRUE(other.openCacheDirectory(target.c_str(), false, true));
    other.temporaryCache = false;
    ::unlink((blocker + "/x").c_str());
    ::rmdir(blocker.c_str());
}

TEST_F(CacheDirectory, MoveOverAnOlderCacheDropsItsFramesBeyondOurs) {
    const std::string target = another();
    for (int f = 0; f < 8; ++f) touch(frameFile(target, f));
    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, true));
    storeAndSave(s, 5);
    fmr::ByteBuffer error;
    ASSERT_TRUE(s.moveCache(target.c_str(), error, nullptr));
    for (int f = 0; f < 5; ++f) EXPECT_EQ(valueOf(s, f), f + 0.5f) << f;
    for (int f = 5; f < 8; ++f) EXPECT_FALSE(exists(frameFile(target, f))) << f;
}

TEST_F(CacheDirectory, DeleteRemovesFilesAndStaleFramesAndFlagsResimulation) {
    Stream s;
    s.memoryLimit = 1 << 20;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, true));
    storeAndSave(s, 10);
    s.needsResimulation = false;
    s.deleteCacheFiles(true);
    EXPECT_TRUE(s.needsResimulation);
    for (int f = 0; f < 10; ++f) EXPECT_FALSE(exists(frameFile(dir, f))) << f;
    EXPECT_EQ(s.windowState().framesHeld, 0);
    EXPECT_TRUE(exists(dir));
    EXPECT_TRUE(std::isnan(valueOf(s, 3)));
}

TEST_F(CacheDirectory, TwoCachesNeverShareADirectory) {
    auto first = std::make_unique<Stream>();
    ASSERT_TRUE(first->openCacheDirectory(dir.c_str(), false, true));
    first->temporaryCache = false;
    // Opening it again in the same cache is fine.
    EXPECT_TRUE(first->openCacheDirectory(dir.c_str(), false, true));

    Stream second;
    const std::string own = another();
    ASSERT_TRUE(second.openCacheDirectory(own.c_str(), false, true));
    EXPECT_FALSE(second.openCacheDirectory(dir.c_str(), false, true));
    EXPECT_STREQ(second.cacheDirectory->path(), own.c_str());
    fmr::ByteBuffer error;
    EXPECT_FALSE(second.moveCache(dir.c_str(), error, nullptr));
    EXPECT_FALSE(error.isEmptyText());
    EXPECT_TRUE(exists(own));

    first.reset();
    EXPECT_TRUE(second.openCacheDirectory(dir.c_str(), false, true));
    ::rmdir(own.c_str());
}

TEST_F(CacheDirectory, FailedWriteLeavesNoFileAndTheCacheGoesOn) {
    // Frame 1's file leads to a device that is always full.
    ASSERT_EQ(::symlink("/dev/full", frameFile(dir, 1).c_str()), 0);
    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, true));
    storeAndSave(s, 4);
    EXPECT_FALSE(exists(frameFile(dir, 1)));
    for (int f : {0, 2, 3}) EXPECT_TRUE(exists(frameFile(dir, f))) << f;
    EXPECT_EQ(valueOf(s, 0), 0.5f);
    EXPECT_TRUE(std::isnan(valueOf(s, 1)));
}

TEST_F(CacheDirectory, DamagedFrameFileIsNotAvailable) {
    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, true));
    storeAndSave(s, 4);
    // Cut frame 0's file in the middle of its grid.
    ASSERT_EQ(::truncate(frameFile(dir, 0).c_str(), 60), 0);
    EXPECT_TRUE(std::isnan(valueOf(s, 0)));
    EXPECT_EQ(valueOf(s, 1), 1.5f);
}

// A disk whose write of frame 0 lingers after the file is written, as a slow device
// would, while the worker keeps its field file busy.
class SlowFirstWrite : public Stream {
public:
    ~SlowFirstWrite() override { stopWorkerNow(); }
    std::atomic<bool> writingFrame0{false};

protected:
    bool writeFrameFile(const char* path, const fmr::FieldFrame& frame) override {
        if (frame.frame == 0) writingFrame0 = true;
        const bool ok = Stream::writeFrameFile(path, frame);
        if (frame.frame == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return ok;
    }
};

// First value of the first grid in a frame file, read straight from disk.
float fileValue(const std::string& path) {
    fmr::FieldFile file;
    if (!file.openForReading(path.c_str())) return std::numeric_limits<float>::quiet_NaN();
    fmr::FieldChunkHeader header;
    if (!file.readChunk(header)) return std::numeric_limits<float>::quiet_NaN();
    fmr::FloatGrid grid;
    file.readFloatGrid(header, nullptr, grid);
    return grid[0];
}

TEST_F(CacheDirectory, StoringOverAnUnsavedFrameWhileTheWorkerWritesAnother) {
    SlowFirstWrite s;
    s.memoryLimit = std::uint64_t(1) << 20;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, true));
    store(s, 0);
    ASSERT_TRUE(waitUntil([&] { return s.writingFrame0.load(); }));
    store(s, 1);
    // Frame 1 again while its first version is still unsaved: this thread writes
    // that version out to free the position, while the worker is inside frame 0.
    fmr::FieldFrame* r = s.beginWrite(1);
    ASSERT_NE(r, nullptr);
    fmr::FloatGrid g(5, 3);
    g.fill(7.25f);
    r->addGrid(g, fmr::GridType::Temperature);
    r->timeNumerator = 1;
    r->timeDenominator = 25;
    s.endWrite(r);
    ASSERT_TRUE(waitUntil([&] { return s.windowState().unsavedFrames == 0; }));
    EXPECT_EQ(fileValue(frameFile(dir, 0)), 0.5f);
    EXPECT_EQ(fileValue(frameFile(dir, 1)), 7.25f);
}

}  // namespace
