// The frame files on the real disk against what a stranger may leave under the names
// the writer makes: a frame's unfinished file, its final name and the write probe. A
// frame is never written through a link or into a FIFO, nothing waits, a file outside
// the cache never changes, and the frame is written or the reason is said. Then every
// frame moved into another directory on the in-memory disk, renamed or (onto another
// file system) copied: whole in one of the two directories, whatever fails; and
// copied on the real disk through a copy's writes and close as a disk that fills or a
// share that fails late answers them.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "runtime/FileSystem.h"
#include "runtime/FloatGrid.h"
#include "runtime/GridType.h"
#include "runtime/PosixFileSystem.h"
#include "runtime/ProgressReceiver.h"
#include "sim/FieldFrame.h"
#include "sim/FrameFiles.h"
#include "sim/FrameShape.h"
#include "support/MemoryFileSystem.h"
#include "support/PlantedNames.h"
#include "support/TempHome.h"

namespace {

const fmrtest::TempHome testHome("/tmp/fmr_framefiles_home_XXXXXX");

using fmrtest::Plant;
using fmrtest::TempFolder;

// Where the plant goes, beside the frame file.
enum class Name { Unfinished, Final, Probe };

const char* nameOf(Name name) {
    switch (name) {
        case Name::Unfinished:
            return "the unfinished file";
        case Name::Final:
            return "the frame file";
        case Name::Probe:
            return "the write probe";
    }
    return "?";
}

struct Scene {
    TempFolder outside, cache;
    fmrtest::Bait bait{outside / "notes.txt"};
    fmr::FrameFiles files;
    fmr::FieldFrame frame;

    Scene() {
        fmr::FloatGrid grid(5, 3);
        grid.fill(2.5f);
        frame.addGrid(grid, fmr::GridType::Temperature);
        frame.timeNumerator = 0;
        frame.timeDenominator = 25;
    }
    std::string framePath() const {
        fmr::ByteBuffer path = fmr::ByteBuffer::fromText(cache.path());
        files.fileName(path, 0);
        return path.string();
    }
    std::string pathOf(Name name) const {
        switch (name) {
            case Name::Unfinished:
                return framePath() + ".part";
            case Name::Final:
                return framePath();
            case Name::Probe:
                return cache / (".fmr_sim_cache_probe_" + std::to_string(long(::getpid())));
        }
        return std::string();
    }
    // Writes the frame, or probes; true when it worked, else `why` says why.
    bool run(Name name, std::string& why) {
        fmrtest::HangGuard guard;
        if (name == Name::Probe) return files.probeWritable(cache.c_str(), why);
        return files.write(framePath().c_str(), frame, 1, why);
    }
    bool frameReadsBack() {
        fmr::FieldFrame back;
        return files.read(framePath().c_str(), back, fmr::FrameShape{3, 1}) ==
                   fmr::FrameFiles::ReadResult::Ok &&
               back.gridCount == 1 && back.entry(0).grid[0] == 2.5f;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        fmr::FileSystem::posix().list(cache.c_str(), found);
        std::sort(found.begin(), found.end());
        return found;
    }
};

struct Row {
    Name name;
    Plant plant;
    bool done;        // the frame written, or the probe passed
    bool plantStays;  // else it went (by its name: a link, never its target)
    const char* why;  // the start of the reason when not done
};

void expectRows(std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(fmrtest::nameOf(row.plant)) + " at " + nameOf(row.name));
        Scene s;
        const std::string planted = s.pathOf(row.name);
        ASSERT_TRUE(fmrtest::plantAt(planted, row.plant, s.bait));
        std::string why;
        EXPECT_EQ(s.run(row.name, why), row.done) << why;
        EXPECT_TRUE(s.bait.untouched());
        EXPECT_EQ(fmrtest::stillPlanted(planted, row.plant), row.plantStays);
        if (row.done && row.name != Name::Probe) {
            EXPECT_TRUE(s.frameReadsBack());
        } else if (!row.done) {
            EXPECT_EQ(why.rfind(row.why, 0), 0u) << why;
        }
        // Nothing of ours is left behind: the frame when written, and the plant.
        std::vector<std::string> expected;
        const std::string frameName = s.framePath().substr(s.cache.path().size() + 1);
        if (row.done && row.name != Name::Probe) expected.push_back(frameName);
        if (row.plantStays) expected.push_back(planted.substr(s.cache.path().size() + 1));
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(s.names(), expected);
    }
}

TEST(FrameFiles, AFrameIsMadeNewAndNeverWrittenThroughWhatStandsUnderItsNames) {
    const char* isDirectory = std::strerror(EISDIR);
    expectRows({
        // A leftover of this user under the unfinished name goes by its name first.
        {Name::Unfinished, Plant::Link, true, false, ""},
        {Name::Unfinished, Plant::Fifo, true, false, ""},
        {Name::Unfinished, Plant::Directory, false, true, isDirectory},
        // The finished frame replaces a link or a FIFO (their targets stay), never a
        // directory.
        {Name::Final, Plant::Link, true, false, ""},
        {Name::Final, Plant::Fifo, true, false, ""},
        {Name::Final, Plant::Directory, false, true, isDirectory},
        // The probe takes another name of its own and leaves the plant.
        {Name::Probe, Plant::Link, true, true, ""},
        {Name::Probe, Plant::Fifo, true, true, ""},
        {Name::Probe, Plant::Directory, true, true, ""},
    });
}

// What another user left under the names stays, also when a directory is opened and
// its unfinished files are cleared; the frame and the probe take names of this
// process's own beside it.
TEST(FrameFiles, WhatAnotherUserLeftUnderItsNamesStays) {
    if (!fmrtest::canPlantForOtherUser())
        GTEST_SKIP() << "a file of another user can only be planted by root";
    expectRows({
        {Name::Unfinished, Plant::OtherUsersFile, true, true, ""},
        {Name::Probe, Plant::OtherUsersFile, true, true, ""},
    });
    Scene s;
    for (Name name : {Name::Unfinished, Name::Probe}) {
        const std::string theirs = s.pathOf(name);
        ASSERT_TRUE(fmrtest::plantAt(theirs, Plant::OtherUsersFile, s.bait));
        s.files.removeUnfinished(s.cache.c_str());
        EXPECT_TRUE(fmrtest::stillPlanted(theirs, Plant::OtherUsersFile));
    }
}

// The probe on the in-memory disk, whose planted names answer as the real disk's: a
// name taken by anything is passed over for the next of this process's own, and a
// directory with no room for one more entry is refused with the reason.
TEST(FrameFiles, TheProbeOnTheMemoryDiskPassesOverTakenNames) {
    using Kind = fmrtest::MemoryFileSystem::Kind;
    fmrtest::MemoryFileSystem disk;
    fmr::FrameFiles files;
    files.fileSystem = &disk;
    const std::string probe =
        "/projects/kept/.fmr_sim_cache_probe_" + std::to_string(long(::getpid()));
    disk.plant(probe, Kind::Link, fmrtest::MemoryFileSystem::kUser, "/home/user/notes");
    disk.plant(probe + "-1", Kind::Fifo);
    disk.plant(probe + "-2", Kind::Directory, fmrtest::MemoryFileSystem::kOtherUser);
    std::string why;
    EXPECT_TRUE(files.probeWritable("/projects/kept", why)) << why;
    EXPECT_TRUE(disk.isKind(probe, Kind::Link));
    EXPECT_TRUE(disk.isKind(probe + "-1", Kind::Fifo));
    EXPECT_TRUE(disk.isKind(probe + "-2", Kind::Directory));
    EXPECT_EQ(disk.namesIn("/projects/kept").size(), 3u);  // the probe went again

    // No frame fits: no free inode, or no room for a byte (inodes left); nothing stays.
    for (const bool inodes : {true, false}) {
        SCOPED_TRACE(inodes ? "no free inode" : "no room for a byte");
        const std::string folder = inodes ? "/projects/kept" : "/projects/full";
        disk.addDirectory(folder);
        const std::vector<std::string> before = disk.namesIn(folder);
        if (inodes)
            disk.fillAfter(folder, 0);
        else
            disk.fillWithData(folder);
        int error = 0;
        EXPECT_FALSE(files.probeWritable(folder.c_str(), why, &error));
        EXPECT_EQ(error, ENOSPC);
        EXPECT_EQ(why, fmr::systemReason(ENOSPC));
        EXPECT_EQ(disk.namesIn(folder), before);
    }
}

// Deleting a run's frames goes on past one that cannot go (another user's, in a team
// folder that keeps strangers' files), and tells the first of them: what a run that
// must clear the folder names when it cannot.
TEST(FrameFiles, FramesThatCannotBeDeletedAreToldTheFirstByName) {
    fmrtest::MemoryFileSystem disk;
    fmr::FrameFiles files;
    files.fileSystem = &disk;
    const std::string directory = "/projects/team";
    auto name = [&](int f) {
        fmr::ByteBuffer path;
        files.fileName(path, f);
        return path.string().substr(1);
    };
    for (int f : {0, 2, 4}) disk.addFile(directory + "/" + name(f));
    for (int f : {1, 3})
        disk.plant(directory + "/" + name(f), fmrtest::MemoryFileSystem::Kind::File,
                   fmrtest::MemoryFileSystem::kOtherUser);
    disk.keepStrangersFiles(directory);
    std::string failed;
    EXPECT_EQ(files.unlinkFrames(directory.c_str(), 0, &failed), EPERM);
    EXPECT_EQ(failed, name(1));
    EXPECT_EQ(files.framesIn(directory.c_str()), (std::vector<int>{1, 3}));
    EXPECT_EQ(files.unlinkFrames(directory.c_str(), 2), EPERM);
}

// A killed write of this user leaves its unfinished file: the next write of the frame
// replaces it, and opening the directory clears it, under either name it may have, with
// the write probe of a process killed before it removed it.
TEST(FrameFiles, AnUnfinishedFileOfAKilledWriteIsReplacedOrCleared) {
    Scene s;
    std::ofstream(s.pathOf(Name::Unfinished)) << "half a frame";
    std::string why;
    ASSERT_TRUE(s.run(Name::Unfinished, why)) << why;
    EXPECT_TRUE(s.frameReadsBack());
    EXPECT_EQ(s.names().size(), 1u);

    const std::string own = s.framePath() + "." + std::to_string(long(::getpid())) + "-2.part";
    std::ofstream(s.pathOf(Name::Unfinished)) << "half a frame";
    std::ofstream(own) << "half a frame";
    std::ofstream(s.pathOf(Name::Probe)) << "a probe's bytes";
    std::ofstream(s.pathOf(Name::Probe) + "-2") << "a probe's bytes";
    s.files.removeUnfinished(s.cache.c_str());
    EXPECT_EQ(s.names().size(), 1u);
    EXPECT_TRUE(s.frameReadsBack());
}

// ---- Every frame moved into another directory, on the in-memory disk --------------------

constexpr const char* kFrom = "/home/user/frames";
constexpr const char* kSameDisk = "/home/user/moved";
constexpr const char* kOtherDisk = "/media/share/frames";  // another file system
constexpr int kFrames = 5;

struct MoveScene {
    fmrtest::MemoryFileSystem disk;
    fmr::FrameFiles files;
    std::vector<std::string> bytes;  // frame f's file

    MoveScene() {
        files.fileSystem = &disk;
        disk.mountAt("/media/share");
        disk.addDirectory(kSameDisk);
        disk.addDirectory(kOtherDisk);
        for (int f = 0; f < kFrames; ++f) {
            bytes.push_back("frame " + std::to_string(f) + std::string(100 * f, char('a' + f)));
            disk.addFile(path(kFrom, f), bytes.back());
        }
    }
    std::string path(const std::string& directory, int frame) const {
        fmr::ByteBuffer p = fmr::ByteBuffer::fromText(directory);
        files.fileName(p, frame);
        return p.string();
    }
    // Every frame is in `directory`, byte for byte.
    bool allWholeIn(const std::string& directory) const {
        for (int f = 0; f < kFrames; ++f)
            if (!disk.isKind(path(directory, f), fmrtest::MemoryFileSystem::Kind::File) ||
                disk.bytesOf(path(directory, f)) != bytes[f])
                return false;
        return true;
    }
    // The names in `directory` that are neither a frame nor in `besides`.
    std::vector<std::string> othersIn(const std::string& directory,
                                      const std::vector<std::string>& besides) const {
        std::vector<std::string> found;
        for (const std::string& name : disk.namesIn(directory)) {
            int frame;
            if (files.parseFileName(name.c_str(), frame)) continue;
            if (std::find(besides.begin(), besides.end(), directory + "/" + name) == besides.end())
                found.push_back(name);
        }
        return found;
    }
};

struct ProgressLog : fmr::ProgressReceiver {
    std::vector<std::pair<int, int>> calls;
    bool progress(int done, int total) override {
        calls.emplace_back(done, total);
        return true;
    }
};

// Rename within a file system, copy across file systems; all or nothing either way.
// On a failure every frame is whole where it was, the target holds nothing of the
// move, and the reason names the frame, the system's words and, for a copy, where the
// frames are.
TEST(FrameFiles, EveryFrameMovesWholeOrStaysWholeAlsoAcrossFileSystems) {
    using Kind = fmrtest::MemoryFileSystem::Kind;
    const std::string ownName = "." + std::to_string(long(::getpid())) + ".part";
    struct Row {
        const char* name;
        const char* to;
        std::function<std::string(MoveScene&)> plant;  // what the row puts in; its path
        int error;                                     // 0: moved
        int failedAt;                                  // the frame the reason names
    };
    const Row rows[] = {
        {"within a file system", kSameDisk, nullptr, 0, 0},
        {"onto another file system", kOtherDisk, nullptr, 0, 0},
        {"another file system, another user's file at a copy's own name", kOtherDisk,
         [&](MoveScene& s) {
             const std::string theirs = s.path(kOtherDisk, 1) + ownName;
             s.disk.plant(theirs, Kind::File, fmrtest::MemoryFileSystem::kOtherUser);
             return theirs;
         },
         0, 0},
        {"within a file system, a folder at frame 2's name", kSameDisk,
         [](MoveScene& s) {
             s.disk.addDirectory(s.path(kSameDisk, 2));
             return s.path(kSameDisk, 2);
         },
         EISDIR, 2},
        {"another file system, full after three entries", kOtherDisk,
         [](MoveScene& s) {
             s.disk.fillAfter(kOtherDisk, 3);
             return std::string();
         },
         ENOSPC, 3},
        {"another file system, frame 2's copy cut short", kOtherDisk,
         [](MoveScene& s) {
             s.disk.failCopiesAfter(2, EIO);
             return std::string();
         },
         EIO, 2},
        {"another file system, a folder at frame 4's name", kOtherDisk,
         [](MoveScene& s) {
             s.disk.addDirectory(s.path(kOtherDisk, 4));
             return s.path(kOtherDisk, 4);
         },
         EISDIR, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MoveScene s;
        const std::string planted = row.plant ? row.plant(s) : std::string();
        std::string why;
        std::vector<int> moved;
        int error = -1;
        ProgressLog progress;
        const bool done = s.files.moveAll(kFrom, row.to, why, &progress, &moved, &error);
        EXPECT_EQ(done, row.error == 0) << why;
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(moved, (std::vector<int>{0, 1, 2, 3, 4}));
        const std::vector<std::string> besides{planted};
        EXPECT_TRUE(s.othersIn(row.to, besides).empty()) << s.othersIn(row.to, besides).front();
        if (!planted.empty()) {
            EXPECT_TRUE(s.disk.exists(planted));
        }
        if (done) {
            EXPECT_TRUE(s.allWholeIn(row.to));
            EXPECT_TRUE(s.disk.namesIn(kFrom).empty());
            const std::vector<std::pair<int, int>> each{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}};
            EXPECT_EQ(progress.calls, each);
            continue;
        }
        EXPECT_TRUE(s.allWholeIn(kFrom));
        EXPECT_EQ(s.disk.namesIn(kFrom).size(), std::size_t(kFrames));
        for (int f = 0; f < kFrames; ++f) {
            if (s.path(row.to, f) != planted) {
                EXPECT_FALSE(s.disk.exists(s.path(row.to, f))) << f;
            }
        }
        EXPECT_NE(why.find(s.path(kFrom, row.failedAt)), std::string::npos) << why;
        EXPECT_NE(why.find(fmr::systemReason(row.error)), std::string::npos) << why;
        if (std::string(row.to) == kOtherDisk) {
            EXPECT_NE(why.find(std::string("every frame is still in ") + kFrom), std::string::npos)
                << why;
        }
    }
}

// ---- Copied onto another file system on the real disk ------------------------------------

// The real disk with one directory standing for another file system (a rename into or
// out of it fails with EXDEV), whose copies' writes and closes answer as a planted
// failure says: room for `room` bytes more (the write that reaches the end takes what
// fits, the next gets ENOSPC, or 0 bytes with `fullTakesNothing`), at most `perWrite`
// bytes a write (a short write that is no failure), and the close of copy number
// `failedClose` (counted from 0) EIO.
class FillingDisk : public fmr::PosixFileSystem {
public:
    explicit FillingDisk(std::string mount) : mount_(std::move(mount)) {}

    long long room = -1;       // none: no limit
    std::size_t perWrite = 0;  // 0: no limit
    int failedClose = -1;      // none
    bool fullTakesNothing = false;  // once full, a write takes 0 bytes in place of ENOSPC

    int rename(const char* from, const char* to) override {
        return inside(from) != inside(to) ? EXDEV : PosixFileSystem::rename(from, to);
    }

protected:
    ssize_t writeSome(int fd, const void* bytes, std::size_t size) override {
        if (perWrite != 0) size = std::min(size, perWrite);
        if (room >= 0) {
            if (room == 0) {
                if (fullTakesNothing) return 0;
                errno = ENOSPC;
                return -1;
            }
            size = std::size_t(std::min<long long>(room, (long long)size));
        }
        const ssize_t wrote = PosixFileSystem::writeSome(fd, bytes, size);
        if (wrote > 0 && room >= 0) room -= wrote;
        return wrote;
    }
    int closeWritten(int fd) override {
        const int closing = PosixFileSystem::closeWritten(fd);
        return closes_++ == failedClose ? EIO : closing;
    }

private:
    bool inside(const std::string& path) const {
        return path == mount_ || path.rfind(mount_ + "/", 0) == 0;
    }
    std::string mount_;
    int closes_ = 0;
};

// Every frame copied whole, or the move refused with every frame left where it was:
// a disk that fills inside the last frame takes part of its last write, and a copy
// that counted those bytes as all would be put in place short while the frames it
// was made from go. A close that fails (a share that writes late) is refused alike.
TEST(FrameFiles, ACopyCutShortByAShortWriteOrAFailedCloseKeepsEveryFrame) {
    constexpr int kCopied = 4;
    struct Row {
        const char* name;
        std::function<void(FillingDisk&, long long allBytes)> plant;
        int error;  // 0: moved
    };
    const Row rows[] = {
        {"short writes the disk takes in the end",
         [](FillingDisk& d, long long) { d.perWrite = 777; }, 0},
        {"the disk fills inside the last frame",
         [](FillingDisk& d, long long allBytes) { d.room = allBytes - 3; }, ENOSPC},
        {"the disk fills part-way through the last frame, short writes before",
         [](FillingDisk& d, long long allBytes) {
             d.room = allBytes - (2 << 20);
             d.perWrite = 4096 + 3;
         },
         ENOSPC},
        {"the disk fills inside the last frame and then takes nothing",
         [](FillingDisk& d, long long allBytes) {
             d.room = allBytes - 3;
             d.fullTakesNothing = true;
         },
         ENOSPC},
        {"the last frame's close fails",
         [](FillingDisk& d, long long) { d.failedClose = kCopied - 1; }, EIO},
        {"the first frame's close fails", [](FillingDisk& d, long long) { d.failedClose = 0; },
         EIO},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder from, share;
        const std::string to = share / "frames";
        ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
        FillingDisk disk(share.path());
        fmr::FrameFiles files;
        files.fileSystem = &disk;
        auto pathIn = [&](const std::string& directory, int f) {
            fmr::ByteBuffer p = fmr::ByteBuffer::fromText(directory);
            files.fileName(p, f);
            return p.string();
        };
        // The last frame is the largest, more than one read of the copy.
        std::vector<std::string> bytes;
        long long allBytes = 0;
        for (int f = 0; f < kCopied; ++f) {
            const std::size_t size = f + 1 < kCopied ? 3000 + 100 * f : (std::size_t{3} << 20) + 5;
            std::string frame(size, '\0');
            for (std::size_t i = 0; i < size; ++i) frame[i] = char((i * 131 + f) & 0xFF);
            std::ofstream(pathIn(from.path(), f), std::ios::binary) << frame;
            bytes.push_back(frame);
            allBytes += (long long)size;
        }
        row.plant(disk, allBytes);

        std::string why;
        int error = -1;
        const bool done = files.moveAll(from.c_str(), to.c_str(), why, nullptr, nullptr, &error);
        EXPECT_EQ(done, row.error == 0) << why;
        EXPECT_EQ(error, row.error);
        const std::string& holder = done ? to : from.path();
        for (int f = 0; f < kCopied; ++f)
            EXPECT_TRUE(fmrtest::readFile(pathIn(holder, f)) == bytes[f]) << "frame " << f;
        std::vector<std::string> left, kept;
        fmr::FileSystem::posix().list(done ? from.c_str() : to.c_str(), left);
        EXPECT_TRUE(left.empty()) << left.front();
        fmr::FileSystem::posix().list(holder.c_str(), kept);
        EXPECT_EQ(kept.size(), std::size_t(kCopied));
        if (!done) {
            EXPECT_NE(why.find(fmr::systemReason(row.error)), std::string::npos) << why;
            EXPECT_NE(why.find("every frame is still in " + from.path()), std::string::npos) << why;
        }
    }
}

}  // namespace
