// The frame cache on real directories and field files: open, move (onto itself,
// failing half-way, over an older cache, onto another file system), delete, the
// directory lock, kept caches at destruction, failed writes and a run's mark that
// finds no room. No OpenMP: these also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/FloatGrid.h"
#include "runtime/GridType.h"
#include "runtime/PosixFileSystem.h"
#include "runtime/Rational.h"
#include "sim/BufferedFieldStream.h"
#include "sim/FieldCodec.h"
#include "sim/FieldFile.h"
#include "sim/FrameCheck.h"
#include "sim/FrameShape.h"
#include "sim/RunIdentity.h"
#include "support/TempHome.h"
#include "support/WaitUntil.h"

// The owner's key, for the tests that keep a cache's directory or set its flag.
struct FrameCacheOwnerForTests {
    static fmr::BufferedFieldStream<float>::OwnerKey key() { return {}; }
};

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

// Sets the record's time to that of `frame` at 25 frames a second.
void timeOf(fmr::FieldFrame& r, int frame) {
    r.timeNumerator = frame;
    r.timeDenominator = 25;
    r.frameDurationNumerator = 1;
    r.frameDurationDenominator = 25;
}

void store(Stream& s, int frame) {
    fmr::FieldFrame* r = s.beginWrite(frame);
    ASSERT_NE(r, nullptr);
    fmr::FloatGrid g(5, 3);
    g.fill(static_cast<float>(frame) + 0.5f);
    r->addGrid(g, fmr::GridType::Temperature);
    timeOf(*r, frame);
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
    EXPECT_FALSE(s.openCacheDirectory(nullptr, true));
    EXPECT_FALSE(s.openCacheDirectory(missing.c_str(), false));
    EXPECT_FALSE(exists(missing));
    EXPECT_TRUE(s.openCacheDirectory(missing.c_str(), true));
    EXPECT_TRUE(s.directoryOpen());
    EXPECT_STREQ(s.directoryPath().c_str(), missing.c_str());
    // A failed open leaves the cache where it was.
    EXPECT_FALSE(s.openCacheDirectory((dir + "/nope/deeper").c_str(), true));
    EXPECT_STREQ(s.directoryPath().c_str(), missing.c_str());
    EXPECT_TRUE(s.directoryOpen());
}

TEST_F(CacheDirectory, TemporaryCacheIsRemovedKeptCacheIsWrittenBack) {
    {
        Stream s;
        ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false));
        storeAndSave(s, 3);
        EXPECT_TRUE(exists(frameFile(dir, 2)));
    }
    EXPECT_FALSE(exists(dir));

    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    {
        Stream s;
        s.memoryLimit = 1 << 20;
        ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false));
        s.keepDirectory(FrameCacheOwnerForTests::key());
        for (int f = 0; f < 12; ++f) store(s, f);
        // Destroyed at once: frames the worker has not reached are still in RAM.
    }
    Stream reader;
    ASSERT_TRUE(reader.openCacheDirectory(dir.c_str(), false));
    reader.keepDirectory(FrameCacheOwnerForTests::key());
    for (int f = 0; f < 12; ++f) EXPECT_EQ(valueOf(reader, f), f + 0.5f) << f;
}

TEST_F(CacheDirectory, MoveCarriesTheFramesAndTheCacheGoesOnThere) {
    const std::string target = dir + "_moved";
    made.push_back(target);
    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false));
    storeAndSave(s, 5);
    fmr::ByteBuffer error;
    ASSERT_TRUE(s.moveCache(target.c_str(), error, nullptr));
    EXPECT_TRUE(error.isEmptyText());
    EXPECT_FALSE(exists(dir));
    for (int f = 0; f < 5; ++f) EXPECT_TRUE(exists(frameFile(target, f))) << f;
    EXPECT_FALSE(exists(frameFile(target, 5)));
    EXPECT_STREQ(s.directoryPath().c_str(), target.c_str());
    EXPECT_EQ(valueOf(s, 2), 2.5f);
    store(s, 5);
    ASSERT_TRUE(waitUntil([&] { return exists(frameFile(target, 5)); }));
}

TEST_F(CacheDirectory, MoveOntoItselfChangesNothing) {
    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false));
    s.keepDirectory(FrameCacheOwnerForTests::key());
    storeAndSave(s, 4);
    const std::string link = dir + "_link";
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
    for (const std::string& same : {dir, dir + "/.", link}) {
        fmr::ByteBuffer error;
        EXPECT_TRUE(s.moveCache(same.c_str(), error, nullptr)) << same;
        for (int f = 0; f < 4; ++f) EXPECT_TRUE(exists(frameFile(dir, f))) << same << " " << f;
        EXPECT_STREQ(s.directoryPath().c_str(), dir.c_str());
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
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false));
    storeAndSave(s, 5);
    fmr::ByteBuffer error;
    EXPECT_FALSE(s.moveCache(target.c_str(), error, nullptr));
    EXPECT_FALSE(error.isEmptyText());
    for (int f = 0; f < 5; ++f) EXPECT_TRUE(exists(frameFile(dir, f))) << f;
    EXPECT_FALSE(exists(frameFile(target, 0)));
    EXPECT_FALSE(exists(frameFile(target, 1)));
    EXPECT_STREQ(s.directoryPath().c_str(), dir.c_str());
    EXPECT_EQ(valueOf(s, 1), 1.5f);  // the worker serves the old directory again
    // Another cache can take the target: the failed move let go of it.
    Stream other;
    EXPECT_TRUE(other.openCacheDirectory(target.c_str(), false));
    other.keepDirectory(FrameCacheOwnerForTests::key());
    ::unlink((blocker + "/x").c_str());
    ::rmdir(blocker.c_str());
}

TEST_F(CacheDirectory, MoveOverAnOlderCacheDropsItsFramesBeyondOurs) {
    const std::string target = another();
    for (int f = 0; f < 8; ++f) touch(frameFile(target, f));
    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false));
    storeAndSave(s, 5);
    fmr::ByteBuffer error;
    ASSERT_TRUE(s.moveCache(target.c_str(), error, nullptr));
    for (int f = 0; f < 5; ++f) EXPECT_EQ(valueOf(s, f), f + 0.5f) << f;
    for (int f = 5; f < 8; ++f) EXPECT_FALSE(exists(frameFile(target, f))) << f;
}

// The real disk with one directory standing for another file system: a rename into
// it or out of it fails as across file systems (EXDEV); copies after `copies` of them
// find it full.
class OtherFileSystemDisk : public fmr::PosixFileSystem {
public:
    OtherFileSystemDisk(std::string mount, int copies)
        : mount_(std::move(mount)), copies_(copies) {}
    int rename(const char* from, const char* to) override {
        return inside(from) != inside(to) ? EXDEV : PosixFileSystem::rename(from, to);
    }
    int copyFile(const char* from, const char* to) override {
        if (inside(to) && copies_-- <= 0) return ENOSPC;
        return PosixFileSystem::copyFile(from, to);
    }

private:
    bool inside(const std::string& path) const {
        return path == mount_ || path.rfind(mount_ + "/", 0) == 0;
    }
    std::string mount_;
    int copies_;
};

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "Save As" onto another file system: every frame arrives byte for byte and the cache
// goes on there; a disk that fills half-way leaves every frame in the old directory,
// says so, and the cache goes on where it was.
TEST_F(CacheDirectory, MoveOntoAnotherFileSystemCopiesEveryFrameOrLeavesThemWhereTheyWere) {
    struct Case {
        const char* name;
        int copies;  // that fit
        bool moved;
    } cases[] = {{"room for all", 1000, true}, {"full after three", 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = another(), target = another() + "/share";
        OtherFileSystemDisk disk(target, c.copies);
        Stream s(disk);
        ASSERT_TRUE(s.openCacheDirectory(from.c_str(), false, Stream::DirectoryUse::Kept));
        storeAndSave(s, 5);
        std::vector<std::string> before;
        for (int f = 0; f < 5; ++f) before.push_back(bytesOf(frameFile(from, f)));
        fmr::ByteBuffer error;
        EXPECT_EQ(s.moveCache(target.c_str(), error, nullptr), c.moved) << error.text();
        const std::string there = c.moved ? target : from;
        EXPECT_STREQ(s.directoryPath().c_str(), there.c_str());
        for (int f = 0; f < 5; ++f) {
            EXPECT_TRUE(bytesOf(frameFile(there, f)) == before[f]) << f;
            EXPECT_EQ(valueOf(s, f), f + 0.5f) << f;
        }
        if (c.moved) {
            EXPECT_TRUE(error.isEmptyText());
            EXPECT_FALSE(exists(from));
        } else {
            const std::string why = error.string();
            EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
            EXPECT_NE(why.find("every frame is still in " + from), std::string::npos) << why;
            EXPECT_FALSE(exists(target));  // made for the move, gone with it
        }
        // The cache writes its next frame where it goes on.
        store(s, 5);
        ASSERT_TRUE(waitUntil([&] { return exists(frameFile(there, 5)); }));
        s.keepDirectory(FrameCacheOwnerForTests::key());
    }
}

TEST_F(CacheDirectory, DeleteRemovesFilesAndStaleFramesAndFlagsResimulation) {
    Stream s;
    s.memoryLimit = 1 << 20;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false));
    storeAndSave(s, 10);
    s.setNeedsResimulation(false, FrameCacheOwnerForTests::key());
    s.deleteCacheFiles();
    EXPECT_TRUE(s.needsResimulation());
    for (int f = 0; f < 10; ++f) EXPECT_FALSE(exists(frameFile(dir, f))) << f;
    EXPECT_EQ(s.windowState().framesHeld, 0);
    EXPECT_TRUE(exists(dir));
    EXPECT_TRUE(std::isnan(valueOf(s, 3)));
}

TEST_F(CacheDirectory, TwoCachesNeverShareADirectory) {
    auto first = std::make_unique<Stream>();
    ASSERT_TRUE(first->openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
    // Opening it again in the same cache is fine.
    EXPECT_TRUE(first->openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));

    Stream second;
    const std::string own = another();
    ASSERT_TRUE(second.openCacheDirectory(own.c_str(), false));
    EXPECT_FALSE(second.openCacheDirectory(dir.c_str(), false));
    EXPECT_STREQ(second.directoryPath().c_str(), own.c_str());
    fmr::ByteBuffer error;
    EXPECT_FALSE(second.moveCache(dir.c_str(), error, nullptr));
    EXPECT_FALSE(error.isEmptyText());
    EXPECT_TRUE(exists(own));

    first.reset();
    EXPECT_TRUE(second.openCacheDirectory(dir.c_str(), false));
    ::rmdir(own.c_str());
}

TEST_F(CacheDirectory, ALinkAtAnUnfinishedNameIsNeverWrittenThroughAndEveryFrameMoves) {
    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false));
    // A link at frame 1's unfinished name to a device that is always full: the link
    // goes by its name and the frame is made new, never written through it.
    ASSERT_EQ(::symlink("/dev/full", (frameFile(dir, 1) + ".part").c_str()), 0);
    storeAndSave(s, 4);
    for (int f = 0; f < 4; ++f) EXPECT_TRUE(exists(frameFile(dir, f))) << f;
    EXPECT_FALSE(exists(frameFile(dir, 1) + ".part"));
    for (int f = 0; f < 4; ++f) EXPECT_EQ(valueOf(s, f), f + 0.5f) << f;

    // Every frame file moves, also past a gap in the numbers, and every one is
    // deleted.
    touch(frameFile(dir, 9));
    ASSERT_EQ(::unlink(frameFile(dir, 2).c_str()), 0);
    const std::string target = dir + "_moved";
    made.push_back(target);
    fmr::ByteBuffer error;
    ASSERT_TRUE(s.moveCache(target.c_str(), error, nullptr)) << error.text();
    for (int f : {0, 1, 3, 9}) EXPECT_TRUE(exists(frameFile(target, f))) << f;
    EXPECT_FALSE(exists(dir));
    s.deleteCacheFiles();
    for (int f : {0, 1, 3, 9}) EXPECT_FALSE(exists(frameFile(target, f))) << f;
}

// A real disk with room for frames but none for a new file under a mark's name, as
// when the last inode went just before a run marked its folder and came back after.
class NoRoomForMarks : public fmr::PosixFileSystem {
public:
    explicit NoRoomForMarks(int error) : error_(error) {}
    int createFile(const char* path) override {
        const std::string_view name = std::strrchr(path, '/') + 1;
        return name.rfind(".fmr_made_", 0) == 0 ? error_ : PosixFileSystem::createFile(path);
    }

private:
    int error_;
};

// A frame cache that notes what its folder's mark says the moment each frame is
// stored: the state a run stopped then leaves.
class MarkWhenStored : public Stream {
public:
    MarkWhenStored(fmr::FileSystem& disk, std::string folder)
        : Stream(disk), disk_(disk), folder_(std::move(folder)) {}
    ~MarkWhenStored() override { stopWorker(); }
    std::vector<std::string> seen;

protected:
    bool writeFrameFile(const char* path, const fmr::FieldFrame& frame) override {
        const bool stored = Stream::writeFrameFile(path, frame);
        seen.push_back(fmr::RunIdentity::readFrom(disk_, folder_).madeBy);
        return stored;
    }

private:
    fmr::FileSystem& disk_;
    const std::string folder_;
};

// The first frame a run stores carries the mark that found no room when the run
// started (a second name of its file, given before the frame takes its name), whether
// the worker stores it or the caller: a run stopped outright once it is stored leaves
// no frame in a folder without a mark. No room is no free inode, or the user's quota
// of files used up. The run's end, told that the mark found no room, leaves it owed:
// a frame the folder takes only then carries it too. A run stopped before it stored a
// frame and then continued with other settings (a parameter changed, then "update")
// owes the folder the mark of settings nobody knows instead: the first frame carries
// that one, never the mark of the settings the run started with, to which the
// project may change back.
TEST_F(CacheDirectory, TheFirstFrameARunStoresCarriesTheMarkThatFoundNoRoom) {
    const std::string settings = fmr::RunIdentity::make(), changed = fmr::RunIdentity::make();
    const std::string unknown(fmr::RunIdentity::kUnknownSettings);
    for (const int error : {ENOSPC, EDQUOT}) {
        for (const bool threaded : {true, false}) {
            for (const bool continued : {false, true}) {
                SCOPED_TRACE(std::string(threaded ? "the worker stores it"
                                                  : "stored on the caller's thread") +
                             (continued ? ", continued with other settings" : "") + ", " +
                             fmr::systemReason(error));
                const std::string folder = another();
                NoRoomForMarks disk(error);
                MarkWhenStored cache(disk, folder);
                cache.threaded = threaded;
                ASSERT_TRUE(
                    cache.openCacheDirectory(folder.c_str(), false, Stream::DirectoryUse::Kept));
                cache.setRunFingerprint(settings);
                cache.startOver();
                EXPECT_TRUE(fmr::RunIdentity::readFrom(disk, folder).none());
                // The run stopped before a frame was stored.
                EXPECT_NE(cache.takeMarkFailure(), "");
                if (continued) {
                    cache.setRunFingerprint(changed);
                    cache.continueRun();
                    EXPECT_TRUE(fmr::RunIdentity::readFrom(disk, folder).none());
                }
                const std::string madeBy = continued ? unknown : settings;
                store(cache, 0);
                std::string why;
                EXPECT_EQ(cache.writeBackNow(why), 0) << why;
                cache.stopWorker();
                EXPECT_EQ(cache.seen, std::vector<std::string>{madeBy});
                EXPECT_EQ(fmr::RunIdentity::readFrom(disk, folder).madeBy, madeBy);
                EXPECT_EQ(cache.frameFilesIn(folder.c_str()), std::vector<int>{0});
                EXPECT_EQ(cache.takeMarkFailure(), "");
            }
        }
    }
}

// The mark a run owes its folder (no room for it, none stored since) stays owed to that
// folder alone: asked again once the cache uses another folder of the user's, which
// another project's run marked, it never takes that folder's mark for its own.
TEST_F(CacheDirectory, AMarkOwedToOneFolderIsNeverMadeInAnother) {
    const std::string settings = fmr::RunIdentity::make(), theirs = fmr::RunIdentity::make();
    const std::string first = another(), second = another();
    fmr::PosixFileSystem room;
    fmr::RunIdentity::Mark theirMark;
    theirMark.madeBy = theirs;
    ASSERT_EQ(fmr::RunIdentity::writeTo(room, second, theirMark), 0);
    NoRoomForMarks disk(ENOSPC);
    Stream cache(disk);
    cache.threaded = false;
    ASSERT_TRUE(cache.openCacheDirectory(first.c_str(), false, Stream::DirectoryUse::Kept));
    cache.setRunFingerprint(settings);
    cache.startOver();
    EXPECT_NE(cache.takeMarkFailure(), "");
    ASSERT_TRUE(cache.openCacheDirectory(second.c_str(), false, Stream::DirectoryUse::Kept));
    EXPECT_EQ(cache.takeMarkFailure(), "");
    EXPECT_EQ(fmr::RunIdentity::readFrom(disk, second).madeBy, theirs);
}

// No room for a new mark in one folder alone (its file system out of inodes).
class NoRoomForMarksIn : public fmr::PosixFileSystem {
public:
    explicit NoRoomForMarksIn(std::string folder) : marks_(std::move(folder) + "/.fmr_made_") {}
    int createFile(const char* path) override {
        return std::string_view(path).rfind(marks_, 0) == 0 ? ENOSPC
                                                            : PosixFileSystem::createFile(path);
    }

private:
    const std::string marks_;
};

// The same cache, whose frames cannot be written into one folder (no free inode there
// either): they stay unsaved in RAM.
class FramesRefusedIn : public MarkWhenStored {
public:
    FramesRefusedIn(fmr::FileSystem& disk, std::string marked, std::string refused)
        : MarkWhenStored(disk, std::move(marked)), refused_(std::move(refused) + "/") {}

protected:
    bool writeFrameFile(const char* path, const fmr::FieldFrame& frame) override {
        return std::string_view(path).rfind(refused_, 0) != 0 &&
               MarkWhenStored::writeFrameFile(path, frame);
    }

private:
    const std::string refused_;
};

// A run whose folder had no room for its mark, moved ("Save As...") before it stored a
// frame: the frames that go into the new folder unsaved carry the mark the run owes
// them, made there as the move marks a folder, never no mark at all.
TEST_F(CacheDirectory, AMarkOwedGoesWithTheFramesAMoveTakesUnsaved) {
    const std::string settings = fmr::RunIdentity::make();
    const std::string full = another(), roomy = another() + "/frames";
    NoRoomForMarksIn disk(full);
    FramesRefusedIn cache(disk, roomy, full);
    ASSERT_TRUE(cache.openCacheDirectory(full.c_str(), false, Stream::DirectoryUse::Kept));
    cache.setRunFingerprint(settings);
    cache.startOver();
    EXPECT_NE(cache.takeMarkFailure(), "");
    store(cache, 0);
    std::string refused;
    EXPECT_EQ(cache.writeBackNow(refused), 1);  // unsaved
    ByteBuffer why;
    std::string unmarked;
    ASSERT_TRUE(cache.moveCache(roomy.c_str(), why, nullptr, &unmarked)) << why.text();
    EXPECT_EQ(unmarked, "");
    EXPECT_EQ(fmr::RunIdentity::readFrom(disk, roomy).madeBy, settings);
    EXPECT_EQ(cache.writeBackNow(refused), 0) << refused;
    cache.stopWorker();
    EXPECT_EQ(cache.seen, std::vector<std::string>{settings});
    EXPECT_EQ(cache.frameFilesIn(roomy.c_str()), std::vector<int>{0});
    EXPECT_EQ(fmr::RunIdentity::readFrom(disk, roomy).madeBy, settings);
}

TEST_F(CacheDirectory, ADirectoryThatCannotBeWrittenIsRefusedAtOpen) {
    if (!exists("/sys/kernel")) GTEST_SKIP() << "no read-only system directory here";
    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false));
    EXPECT_FALSE(s.openCacheDirectory("/sys/kernel", false));
    EXPECT_EQ(s.lastFailure().kind, Stream::DirectoryFailure::Kind::Unavailable);
    EXPECT_FALSE(s.lastFailure().reason.empty());
    EXPECT_STREQ(s.directoryPath().c_str(), dir.c_str());
}

// The real disk with one directory that takes no change, as on a read-only mount.
class ReadOnlyDirectoryDisk : public fmr::PosixFileSystem {
public:
    explicit ReadOnlyDirectoryDisk(std::string directory) : directory_(std::move(directory)) {}
    int makeDirectory(const char* p) override {
        return refused(p, &PosixFileSystem::makeDirectory);
    }
    int removeDirectory(const char* p) override {
        return refused(p, &PosixFileSystem::removeDirectory);
    }
    int removeTree(const char* p) override { return refused(p, &PosixFileSystem::removeTree); }
    int unlink(const char* p) override { return refused(p, &PosixFileSystem::unlink); }
    int createFile(const char* p) override { return refused(p, &PosixFileSystem::createFile); }
    int createFileHolding(const char* p, const std::string& bytes) override {
        return inside(p) ? EROFS : PosixFileSystem::createFileHolding(p, bytes);
    }
    int rename(const char* from, const char* to) override {
        return inside(from) || inside(to) ? EROFS : PosixFileSystem::rename(from, to);
    }

private:
    bool inside(const std::string& path) const {
        return path == directory_ || path.rfind(directory_ + "/", 0) == 0;
    }
    int refused(const char* p, int (PosixFileSystem::*call)(const char*)) {
        return inside(p) ? EROFS : (this->*call)(p);
    }
    std::string directory_;
};

TEST_F(CacheDirectory, AReadOnlyDirectoryIsReadSharedAndNeverChanged) {
    {
        Stream writer;
        ASSERT_TRUE(writer.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
        storeAndSave(writer, 4);
    }
    ReadOnlyDirectoryDisk disk(dir);
    auto s = std::make_unique<Stream>(disk);
    // As a directory to write in, it is refused with the system's reason.
    EXPECT_FALSE(s->openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
    EXPECT_EQ(s->lastFailure().error, EROFS);
    EXPECT_EQ(s->lastFailure().reason, "Read-only file system");
    // For reading, its frames are served, and a second reader may open it too.
    ASSERT_TRUE(s->openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::ReadOnly));
    EXPECT_TRUE(s->isReadOnly());
    EXPECT_FALSE(s->isTemporary());
    for (int f = 0; f < 4; ++f) EXPECT_EQ(valueOf(*s, f), f + 0.5f) << f;
    Stream other(disk);
    EXPECT_TRUE(other.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::ReadOnly));
    // A writer in this process is kept out while readers hold it.
    Stream writer;
    EXPECT_FALSE(writer.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
    EXPECT_EQ(writer.lastFailure().kind, Stream::DirectoryFailure::Kind::InUse);
    // Deleting the frames marks them stale and deletes nothing; nor does the end.
    s->deleteCacheFiles();
    EXPECT_TRUE(s->needsResimulation());
    EXPECT_FALSE(s->removeCacheDirectory());
    s.reset();
    for (int f = 0; f < 4; ++f) EXPECT_TRUE(exists(frameFile(dir, f))) << f;
}

// A disk under which the process is killed in the middle of writing frame 2: half
// of the frame's bytes reach the file being written, nothing else happens.
class KilledDuringFrame2 : public Stream {
protected:
    bool writeFrameFile(const char* path, const fmr::FieldFrame& frame) override {
        if (frame.frame != 2) return Stream::writeFrameFile(path, frame);
        const std::string whole = std::string(path) + ".whole";
        EXPECT_TRUE(Stream::writeFrameFile(whole.c_str(), frame));
        std::filesystem::resize_file(whole, std::filesystem::file_size(whole) / 2);
        std::filesystem::rename(whole, std::string(path) + ".part");
        return false;
    }
};

TEST_F(CacheDirectory, AWriteKilledHalfWayLeavesNoFrameUnderItsName) {
    // The writing process ends (without any clean-up) once the other frames are on
    // disk and frame 2 is half-written.
    const int code = fmrtest::runInChild(testHome.path().c_str(), [&] {
        auto* s = new KilledDuringFrame2;  // never destroyed: the process dies
        s->memoryLimit = 1 << 20;
        if (!s->openCacheDirectory(dir.c_str(), false)) ::_exit(1);
        for (int f = 0; f < 4; ++f) store(*s, f);
        if (!waitUntil(
                [&] { return exists(frameFile(dir, 3)) && exists(frameFile(dir, 2) + ".part"); }))
            ::_exit(2);
        ::_exit(exists(frameFile(dir, 2)) ? 3 : 0);
        return 4;
    });
    ASSERT_EQ(code, 0);
    Stream reopened;
    ASSERT_TRUE(reopened.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
    EXPECT_FALSE(exists(frameFile(dir, 2) + ".part"));
    EXPECT_TRUE(std::isnan(valueOf(reopened, 2)));
    for (int f : {0, 1}) EXPECT_EQ(valueOf(reopened, f), f + 0.5f) << f;
    // Frame 3 starts where frame 2 ends, and nothing tells where that is: its file
    // cannot be told from another frame's, and is not served.
    fmr::CacheFrameGuard after(reopened, 3);
    EXPECT_FALSE(after);
    EXPECT_EQ(after.unavailable(), Stream::Unavailable::Unreadable);
}

// Frames read before they were judged (a render, the read-ahead) leave the window once
// they are judged another project's: no read gives one afterwards, in RAM or on disk.
TEST_F(CacheDirectory, FramesJudgedAnotherProjectsAreRefusedOnEveryRead) {
    {
        Stream s;
        ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
        storeAndSave(s, 3);
    }
    Stream reader;
    ASSERT_TRUE(reader.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
    EXPECT_EQ(valueOf(reader, 1), 1.5f);  // read while not judged yet: in the window now
    reader.judgeDiskFrames(Stream::DiskFrames::Foreign);
    for (int f = 0; f < 3; ++f) EXPECT_TRUE(std::isnan(valueOf(reader, f))) << f;
    // Judged the project's own, they are read again.
    reader.judgeDiskFrames(Stream::DiskFrames::Own);
    EXPECT_EQ(valueOf(reader, 2), 2.5f);
}

TEST_F(CacheDirectory, DamagedFrameFileIsNotAvailable) {
    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false));
    storeAndSave(s, 4);
    // Cut frame 0's file in the middle of its grid.
    ASSERT_EQ(::truncate(frameFile(dir, 0).c_str(), 60), 0);
    EXPECT_TRUE(std::isnan(valueOf(s, 0)));
    EXPECT_EQ(valueOf(s, 1), 1.5f);
}

// A frame file that cannot be used (damaged, not a field file, not a regular file,
// no grids, grids of another size, a drawn field that is not finite) is refused as
// unreadable, promptly, where a frame with no file at all is missing; the frames
// around it come back.
TEST_F(CacheDirectory, UnusableFrameFilesAreUnreadableAndMissingOnesMissing) {
    using Unavailable = Stream::Unavailable;
    // Rewrites the frame file as one 5 x 3 temperature grid (the simulation's: 3 x 1
    // cells), one of whose values is `value`, or as a grid of nx x ny.
    auto rewrite = [](const std::string& path, float value, std::uint32_t nx = 5,
                      std::uint32_t ny = 3) {
        fmr::FloatGrid g(nx, ny);
        g.fill(1.5f);
        g[4] = value;
        fmr::FieldFile file;
        ASSERT_TRUE(file.openForWriting(path.c_str(), true));
        file.writeFloatGrid(fmr::GridType::Temperature, fmr::FieldCodec::RunLength, 1, 25, 1, 25,
                            nullptr, g);
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
        Unavailable expected;
    };
    const Case cases[] = {
        {"cut inside its grid",
         [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 60), 0); },
         Unavailable::Unreadable},
        {"only the file header",
         [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 11), 0); },
         Unavailable::Unreadable},
        {"not a field file",
         [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "not a frame"; },
         Unavailable::Unreadable},
        {"a FIFO",
         [](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
         },
         Unavailable::Unreadable},
        {"a directory",
         [](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
         },
         Unavailable::Unreadable},
        {"a NaN temperature",
         [&](const std::string& p) { rewrite(p, std::numeric_limits<float>::quiet_NaN()); },
         Unavailable::Unreadable},
        {"an infinite temperature",
         [&](const std::string& p) { rewrite(p, std::numeric_limits<float>::infinity()); },
         Unavailable::Unreadable},
        {"a grid of another size", [&](const std::string& p) { rewrite(p, 1.5f, 7, 3); },
         Unavailable::Unreadable},
        {"no file", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); },
         Unavailable::Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        Stream s;
        s.setFrameShape(fmr::FrameShape{3, 1});
        ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false));
        storeAndSave(s, 3);
        s.resetWindow();  // nothing in RAM: the files answer
        c.damage(frameFile(dir, 1));
        {
            fmr::CacheFrameGuard g(s, 1);
            EXPECT_FALSE(g);
            EXPECT_EQ(g.unavailable(), c.expected);
        }
        EXPECT_EQ(valueOf(s, 0), 0.5f);
        EXPECT_EQ(valueOf(s, 2), 2.5f);
    }
}

// ---- Frames of the run, by their grids and times -------------------------------------

// Where each frame of a run starts and how long it lasts, as the run's clock stamps
// them: a Time Scale per frame times 1/25 s (rounded to millionths, as the host
// rounds it), each frame starting where the one before it ends.
struct RunTime {
    Rational start, duration;
};
std::vector<RunTime> timesOfRun(const std::vector<double>& timeScales) {
    std::vector<RunTime> times;
    Rational start;
    for (double scale : timeScales) {
        const Rational duration = Rational(scale * 1000000.0, 1000000.0) * Rational(1, 25);
        times.push_back({start, duration});
        start = fmr::frameEnd(start, duration);
    }
    return times;
}

// Frame `frame` of such a run, as store() makes it: a 5 x 3 temperature grid holding
// frame + 0.5, and a density grid unless `density` is false.
void storeStamped(Stream& s, int frame, const RunTime& time, bool density = true) {
    fmr::FieldFrame* r = s.beginWrite(frame);
    ASSERT_NE(r, nullptr);
    fmr::FloatGrid g(5, 3);
    g.fill(static_cast<float>(frame) + 0.5f);
    r->addGrid(g, fmr::GridType::Temperature);
    if (density) r->addGrid(g, fmr::GridType::Density);
    r->timeNumerator = time.start.num;
    r->timeDenominator = time.start.den;
    r->frameDurationNumerator = time.duration.num;
    r->frameDurationDenominator = time.duration.den;
    s.endWrite(r);
}

// The frame's first value, or NaN when the cache does not give it.
float storedValue(Stream& s, int frame) {
    fmr::CacheFrameGuard g(s, frame);
    return g ? g.frame()->entry(0).grid[0] : std::numeric_limits<float>::quiet_NaN();
}

// Frames whose Time Scale is not 1, constant or keyframed, start where the frame before
// them ends: a cache that has simulated nothing (a process opening the project's
// folder) reads each back, whichever it is asked for first (the frames before it tell
// where it starts) and whether it is asked for or read ahead; another frame's file
// under a frame's name is refused, and so is a frame after it, whose start it no
// longer tells.
TEST_F(CacheDirectory, FramesOfAnyTimeScaleReadBackAndAnotherFramesFileIsRefused) {
    constexpr int kFrames = 7;
    struct Case {
        const char* name;
        std::vector<double> timeScales;
    };
    const Case cases[] = {
        {"a Time Scale of 1", {1, 1, 1, 1, 1, 1, 1}},
        {"a Time Scale of 0.5", {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},
        {"a Time Scale keyed from 1 to 0.5", {1, 0.9, 0.8, 0.7, 0.6, 0.5, 0.5}},
        {"a Time Scale keyed from 0.37 to 2.5", {0.37, 0.72, 1.07, 1.42, 1.78, 2.13, 2.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        const std::vector<RunTime> times = timesOfRun(c.timeScales);
        {
            Stream run;
            ASSERT_TRUE(run.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
            for (int f = 0; f < kFrames; ++f) storeStamped(run, f, times[size_t(f)]);
            ASSERT_TRUE(waitUntil([&] { return run.windowState().unsavedFrames == 0; }));
            // Its own frames come back from disk.
            run.resetWindow();
            for (int f : {4, 0, 6}) EXPECT_EQ(storedValue(run, f), f + 0.5f) << f;
        }
        for (const int first : {0, 4}) {
            SCOPED_TRACE("frame " + std::to_string(first) + " first");
            Stream reader;
            reader.memoryLimit = 1;  // a window of two frames
            ASSERT_TRUE(reader.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
            EXPECT_EQ(storedValue(reader, first), first + 0.5f);
            // The frame after it, read ahead (a jump puts the frame at the window's end).
            if (first == 0) {
                EXPECT_TRUE(waitUntil([&] { return reader.holdsFrame(1); }));
            }
            for (int f = 0; f < kFrames; ++f) EXPECT_EQ(storedValue(reader, f), f + 0.5f) << f;
            EXPECT_EQ(reader.frameStart(kFrames),
                      fmr::frameEnd(times.back().start, times.back().duration));
        }
        std::filesystem::copy_file(frameFile(dir, 5), frameFile(dir, 3),
                                   std::filesystem::copy_options::overwrite_existing);
        for (const int first : {0, 3, 4}) {
            SCOPED_TRACE("another frame's file under frame 3's name, frame " +
                         std::to_string(first) + " first");
            Stream reader;
            ASSERT_TRUE(reader.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
            std::string why;
            EXPECT_FALSE(reader.frameStart(4, &why));
            EXPECT_NE(why.find("frame 3"), std::string::npos) << why;
            for (int f : {first, 3, 4, 2, 0}) {
                fmr::CacheFrameGuard g(reader, f);
                if (f < 3) {
                    EXPECT_TRUE(g) << f;
                } else {
                    EXPECT_FALSE(g) << f;
                    EXPECT_EQ(g.unavailable(), Stream::Unavailable::Unreadable) << f;
                }
            }
        }
    }
}

// A frame of another run's Time Scale that starts where the run's frame of that number
// starts (frame 0 of any Time Scale; a later frame of a run whose keyed Time Scale went
// another way from there) is told only by where it ends: the frame after it starts
// elsewhere, and that frame goes on into the frames after it. Such a frame is refused,
// by a cache that knows nothing of the run (whichever frame it is asked for first) and
// by the run's own cache once the file is swapped behind its back; so is every frame
// after it, whose start it no longer tells, unless the run stored that frame; the
// frames before it are read back.
TEST_F(CacheDirectory, AFrameThatDoesNotEndWhereTheFrameAfterItStartsIsRefused) {
    constexpr int kFrames = 6;
    struct Case {
        const char* name;
        std::vector<double> otherTimeScales;  // the run the swapped frame comes from
        int swapped;
    };
    const Case cases[] = {
        {"frame 0 of a Time Scale of 0.5", {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 0},
        {"frame 0 of a Time Scale of 2", {2, 2, 2, 2, 2, 2}, 0},
        {"frame 3 of a Time Scale keyed to 2 at frame 3", {1, 1, 1, 2, 2, 2}, 3},
    };
    const std::vector<RunTime> times = timesOfRun(std::vector<double>(kFrames, 1.0));
    const std::string otherDir = another();
    for (const Case& c : cases) {
        const std::vector<RunTime> other = timesOfRun(c.otherTimeScales);
        ASSERT_EQ(other[size_t(c.swapped)].start, times[size_t(c.swapped)].start);
        for (const bool ownRun : {false, true}) {
            for (const int first : {c.swapped, kFrames - 1, 0}) {
                SCOPED_TRACE(std::string(c.name) + (ownRun ? ", the run's own cache" : "") +
                             ", frame " + std::to_string(first) + " first");
                for (const std::string& d : {dir, otherDir}) {
                    std::filesystem::remove_all(d);
                    ASSERT_TRUE(std::filesystem::create_directory(d));
                }
                {
                    Stream elsewhere;
                    ASSERT_TRUE(elsewhere.openCacheDirectory(otherDir.c_str(), false,
                                                             Stream::DirectoryUse::Kept));
                    for (int f = 0; f < kFrames; ++f) storeStamped(elsewhere, f, other[size_t(f)]);
                    ASSERT_TRUE(
                        waitUntil([&] { return elsewhere.windowState().unsavedFrames == 0; }));
                }
                std::optional<Stream> run;
                run.emplace();
                ASSERT_TRUE(
                    run->openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
                for (int f = 0; f < kFrames; ++f) storeStamped(*run, f, times[size_t(f)]);
                ASSERT_TRUE(waitUntil([&] { return run->windowState().unsavedFrames == 0; }));
                if (ownRun) {
                    run->resetWindow();  // nothing in RAM: the files answer
                } else {
                    run.reset();
                    run.emplace();  // a process that ran nothing
                    ASSERT_TRUE(
                        run->openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
                }
                std::filesystem::copy_file(frameFile(otherDir, c.swapped),
                                           frameFile(dir, c.swapped),
                                           std::filesystem::copy_options::overwrite_existing);
                std::vector<int> order{first};
                for (int f = 0; f < kFrames; ++f) order.push_back(f);
                for (int f : order) {
                    const float value = storedValue(*run, f);
                    // The run knows where its frames after it start.
                    if (f < c.swapped || (ownRun && f > c.swapped))
                        EXPECT_EQ(value, f + 0.5f) << f;
                    else
                        EXPECT_TRUE(std::isnan(value)) << f;
                }
            }
        }
    }
}

// A run started over forgets where the frames of the run before it started: files of
// that run that come back into the directory (another process's copy, say) are not
// taken for the new run's frames, which start elsewhere.
TEST_F(CacheDirectory, ARunStartedOverForgetsTheTimesOfTheRunBefore) {
    const std::vector<RunTime> before = timesOfRun({1, 0.9, 0.8, 0.7, 0.6, 0.5});
    const std::vector<RunTime> after = timesOfRun({0.5, 0.5});
    const std::string kept = another();
    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
    for (int f = 0; f < 6; ++f) storeStamped(s, f, before[size_t(f)]);
    ASSERT_TRUE(waitUntil([&] { return s.windowState().unsavedFrames == 0; }));
    for (int f = 2; f < 6; ++f) std::filesystem::copy_file(frameFile(dir, f), frameFile(kept, f));
    s.startOver();
    for (int f = 0; f < 2; ++f) storeStamped(s, f, after[size_t(f)]);
    ASSERT_TRUE(waitUntil([&] { return s.windowState().unsavedFrames == 0; }));
    for (int f = 2; f < 6; ++f) std::filesystem::copy_file(frameFile(kept, f), frameFile(dir, f));
    s.resetWindow();
    EXPECT_EQ(storedValue(s, 1), 1.5f);
    for (int f : {4, 2}) EXPECT_TRUE(std::isnan(storedValue(s, f))) << f;
}

// A cache that has simulated nothing learns the run's grid set from the first frame it
// reads: a frame of fewer grids read after it (a file cut between two chunks is a
// sound file of fewer grids) is refused, read ahead or asked for. Read first, such a
// frame is held against the frame before it (frame 0 against the one after it). The
// other frames come back.
TEST_F(CacheDirectory, AFrameOfFewerGridsThanTheRunsIsRefusedByACacheThatKnowsNothingYet) {
    constexpr int kFrames = 4;
    const std::vector<RunTime> times = timesOfRun({1, 1, 1, 1});
    struct Case {
        int cut, first;  // the frame cut short, the frame read first
    };
    for (const Case c : {Case{2, 0}, Case{2, 1}, Case{2, 2}, Case{0, 0}, Case{0, 1}}) {
        SCOPED_TRACE("frame " + std::to_string(c.cut) + " cut short, frame " +
                     std::to_string(c.first) + " read first");
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        {
            Stream run;
            ASSERT_TRUE(run.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
            for (int f = 0; f < kFrames; ++f) storeStamped(run, f, times[size_t(f)], f != c.cut);
            ASSERT_TRUE(waitUntil([&] { return run.windowState().unsavedFrames == 0; }));
        }
        Stream reader;
        ASSERT_TRUE(reader.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
        ASSERT_EQ(reader.runGridTypes(), 0u);
        for (int f : {c.first, 0, 1, 2, 3}) {
            fmr::CacheFrameGuard g(reader, f);
            if (f == c.cut) {
                EXPECT_FALSE(g) << f;
                EXPECT_EQ(g.unavailable(), Stream::Unavailable::Unreadable) << f;
            } else {
                EXPECT_TRUE(g) << f;
            }
        }
        EXPECT_EQ(reader.runGridTypes(), fmr::GridTypeSet(1) << fmr::GridType::Temperature |
                                             fmr::GridTypeSet(1) << fmr::GridType::Density);
    }
}

// Frames cut short alike in a row hold the same fewer grids, so none of them vouches for
// another: a cache that knows where the frames start (it was asked where a frame starts,
// as the disk cache's scan asks) but not the run's grid set reads four frames before the
// one asked for and four after it all the same, and refuses each of four cut alike at
// the end of the run, or from frame 0, whichever it is asked for first.
TEST_F(CacheDirectory, FourFramesCutAlikeInARowAreRefusedByACacheThatKnowsOnlyTheTimes) {
    constexpr int kFrames = 6;
    const std::vector<RunTime> times = timesOfRun(std::vector<double>(kFrames, 1.0));
    struct Case {
        const char* name;
        int firstCut;  // frames firstCut to firstCut + 3 are cut alike
        int taught;    // the cache knows where frames 0 to taught - 1 start
        int first;     // the frame asked for first
    };
    const Case cases[] = {
        {"the last four, the last asked for first", 2, 5, 5},
        {"the last four, the first of them asked for first", 2, 2, 2},
        {"the first four, the last of them asked for first", 0, 3, 3},
        {"the first four, frame 0 asked for first", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        auto cut = [&](int f) { return f >= c.firstCut && f < c.firstCut + 4; };
        {
            Stream run;
            ASSERT_TRUE(run.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
            for (int f = 0; f < kFrames; ++f) storeStamped(run, f, times[size_t(f)], !cut(f));
            ASSERT_TRUE(waitUntil([&] { return run.windowState().unsavedFrames == 0; }));
        }
        Stream reader;
        ASSERT_TRUE(reader.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
        if (c.taught > 0) {
            ASSERT_TRUE(reader.frameStart(c.taught));
        }
        ASSERT_EQ(reader.runGridTypes(), 0u);
        for (int f : {c.first, 0, 1, 2, 3, 4, 5}) {
            fmr::CacheFrameGuard g(reader, f);
            EXPECT_EQ(bool(g), !cut(f)) << f;
        }
    }
}

// ---- Damaged and crafted frame files -------------------------------------------------

struct Chunk {
    std::uint32_t type, codec, nx, ny, nz;
    std::vector<std::uint8_t> payload;
};

void putWord(std::vector<std::uint8_t>& out, std::uint32_t w) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(w >> (8 * i)));
}

// A run-length payload of n copies of 0.5.
std::vector<std::uint8_t> runOf(std::uint32_t n) {
    std::vector<std::uint8_t> out;
    putWord(out, std::uint32_t(-std::int32_t(n)));
    putWord(out, 0x3F000000u);
    return out;
}

std::vector<std::uint8_t> predictiveOf(const fmr::FloatGrid& g) {
    std::vector<std::uint8_t> out(fmr::predictiveEncodedBound(g.size()));
    out.resize(fmr::encodePredictiveFloat(g, out.data(), out.size()));
    return out;
}

// Writes frame `frame` as these chunks, then applies the byte patches.
void writeFrameFile(const std::string& path, int frame, const std::vector<Chunk>& chunks,
                    const std::vector<std::pair<std::size_t, std::uint8_t>>& patches = {}) {
    {
        fmr::FieldFile file;
        ASSERT_TRUE(file.openForWriting(path.c_str(), true));
        for (const Chunk& c : chunks) {
            auto bytes = c.payload;
            file.addFloatGrid(c.type, c.codec, frame, 25, 1, 25, nullptr, c.nx, c.ny, c.nz,
                              fmr::ByteBuffer::borrow(bytes.data(), bytes.size()));
        }
    }
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    for (auto [at, value] : patches) {
        f.seekp(std::streamoff(at));
        f.put(char(value));
    }
}

// A frame file is judged by the simulation's frame shape, never by the RAM budget: a
// frame of the simulation's grids is read whatever its size against the budget, and
// a file whose grids are not the simulation's is refused before it takes memory.
TEST_F(CacheDirectory, CraftedFrameFilesAreRefusedBeforeTheyTakeMemory) {
    using fmr::FieldCodec;
    namespace G = fmr::GridType;
    // A simulation of 1022 x 1022 cells: grids of 1024 x 1024 (4 MiB), faces one larger.
    const fmr::FrameShape shape{1022, 1022};
    constexpr std::uint32_t kCells = 1024, kCellCount = kCells * kCells;
    constexpr std::uint64_t kBudget = 1ull << 20;  // a quarter of one grid
    constexpr std::uint32_t kGiB = 1u << 28;       // floats in 1 GiB
    constexpr std::size_t kChunk1 = 11,
                          kChunk2 = 11 + 38 + 24 + 8 + 4;  // offsets with 8-byte payloads
    fmr::FloatGrid one(1, 1);
    one.fill(0.5f);
    const std::vector<std::uint8_t> onePredictive = predictiveOf(one);
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        std::vector<std::pair<std::size_t, std::uint8_t>> patches;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"85 bytes that decode to 1 GiB",
         {{G::Density, FieldCodec::RunLength, 16384, 16384, 1, runOf(kGiB)}},
         {},
         false},
        {"233 bytes that decode to 3 GiB",
         {{G::Density, FieldCodec::RunLength, 16384, 16384, 1, runOf(kGiB)},
          {G::Temperature, FieldCodec::RunLength, 16384, 16384, 1, runOf(kGiB)},
          {G::Fuel, FieldCodec::RunLength, 16384, 16384, 1, runOf(kGiB)}},
         {},
         false},
        {"grids a cell narrower than the simulation's",
         {{G::Density, FieldCodec::RunLength, kCells - 1, kCells, 1, runOf(kCellCount - kCells)}},
         {},
         false},
        {"grids a cell larger both ways",
         {{G::Density, FieldCodec::RunLength, kCells + 1, kCells + 1, 1,
           runOf((kCells + 1) * (kCells + 1))}},
         {},
         false},
        {"a grid type twice",
         {{G::Density, FieldCodec::RunLength, kCells, kCells, 1, runOf(kCellCount)},
          {G::Density, FieldCodec::RunLength, kCells, kCells, 1, runOf(kCellCount)}},
         {},
         false},
        {"a flipped type byte names the first grid's type",
         {{G::Density, FieldCodec::RunLength, kCells, kCells, 1, runOf(kCellCount)},
          {G::Temperature, FieldCodec::RunLength, kCells, kCells, 1, runOf(kCellCount)}},
         {{kChunk2 + 4, std::uint8_t(G::Density)}},
         false},
        {"a flipped type byte names no type",
         {{G::Density, FieldCodec::RunLength, kCells, kCells, 1, runOf(kCellCount)},
          {G::Temperature, FieldCodec::RunLength, kCells, kCells, 1, runOf(kCellCount)}},
         {{kChunk2 + 4, std::uint8_t(G::Temperature | 0x40)}},
         false},
        {"a predictive grid of 1 value whose header claims the simulation's size",
         {{G::Density, FieldCodec::Predictive, 1, 1, 1, onePredictive}},
         {{kChunk1 + 50, 0}, {kChunk1 + 51, 0x04}, {kChunk1 + 54, 0}, {kChunk1 + 55, 0x04}},
         false},
        {"two grids of the simulation's, together eight times the RAM budget",
         {{G::Density, FieldCodec::RunLength, kCells, kCells, 1, runOf(kCellCount)},
          {G::Temperature, FieldCodec::RunLength, kCells, kCells, 1, runOf(kCellCount)}},
         {},
         true},
        {"staggered velocities, a column and a row larger",
         {{G::VelocityU, FieldCodec::RunLength, kCells + 1, kCells, 1, runOf(kCellCount + kCells)},
          {G::VelocityV, FieldCodec::RunLength, kCells, kCells + 1, 1, runOf(kCellCount + kCells)}},
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFrameFile(frameFile(dir, 0), 0, c.chunks, c.patches);
        Stream s;
        s.memoryLimit = kBudget;
        s.setFrameShape(shape);
        ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Kept));
        if (c.readable) {
            EXPECT_EQ(valueOf(s, 0), 0.5f);
        } else {
            fmr::CacheFrameGuard g(s, 0);
            EXPECT_FALSE(g);
            EXPECT_EQ(g.unavailable(), Stream::Unavailable::Unreadable);
        }
    }
}

// A disk whose write of frame 0 lingers after the file is written, as a slow device
// would, while the worker keeps its field file busy.
class SlowFirstWrite : public Stream {
public:
    ~SlowFirstWrite() override { stopWorker(); }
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
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false));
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
    timeOf(*r, 1);
    s.endWrite(r);
    ASSERT_TRUE(waitUntil([&] { return s.windowState().unsavedFrames == 0; }));
    EXPECT_EQ(fileValue(frameFile(dir, 0)), 0.5f);
    EXPECT_EQ(fileValue(frameFile(dir, 1)), 7.25f);
}

// A directory opened shared with readers is taken alone by the worker when it first
// writes a frame there; while another process reads it, the frames stay unsaved in RAM
// with the reason, and they are written once the reader has gone.
TEST_F(CacheDirectory, FramesStoredIntoASharedDirectoryWaitForItAlone) {
    Stream s;
    ASSERT_TRUE(s.openCacheDirectory(dir.c_str(), false, Stream::DirectoryUse::Shared));
    fmr::FileSystem::LockHandle reader;
    ASSERT_EQ(fmr::FileSystem::posix().lockDirectory(dir.c_str(), false, &reader), 0);
    store(s, 0);
    std::string why;
    ASSERT_TRUE(waitUntil([&] { return s.writeBackNow(why) == 1; }));
    EXPECT_NE(why.find("in use by another process"), std::string::npos) << why;
    EXPECT_FALSE(exists(frameFile(dir, 0)));
    reader.reset();
    ASSERT_TRUE(waitUntil([&] { return s.windowState().unsavedFrames == 0; }));
    EXPECT_EQ(fileValue(frameFile(dir, 0)), 0.5f);
    EXPECT_EQ(fmr::FileSystem::posix().lockDirectory(dir.c_str(), false, &reader), EWOULDBLOCK);
}

}  // namespace
