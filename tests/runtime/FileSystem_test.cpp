// The real disk behind the cache-directory code: the locks that keep caches out of
// each other's directories and name temporary folders, identity across spellings,
// copies (whole or none), and the errors as the system gives them.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "runtime/File.h"
#include "runtime/FileSystem.h"
#include "runtime/PosixFileSystem.h"
#include "support/PlantedNames.h"
#include "support/TempHome.h"

namespace {

using fmrtest::TempFolder;
using LockHandle = fmr::FileSystem::LockHandle;

fmr::FileSystem& disk() { return fmr::FileSystem::posix(); }

// A file of `size` bytes that no two places of it repeat at a short distance.
std::string patternOf(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file to copy from, for the calls below that take a source.
const std::string& copySource() {
    static const TempFolder folder;
    static const std::string path = [] {
        const std::string p = folder / "source.bcf";
        std::ofstream(p, std::ios::binary) << "a frame";
        return p;
    }();
    return path;
}

// A new file of this user to give another name, for the calls below that take one.
std::string newFile() {
    static const TempFolder folder;
    static int made = 0;
    const std::string path = folder / ("file" + std::to_string(made++));
    std::ofstream(path) << "ours";
    return path;
}

TEST(FileSystem, DirectoryLocksAreExclusiveForWritersAndSharedForReaders) {
    TempFolder dir;
    struct Case {
        const char* what;
        bool firstExclusive, secondExclusive;
        int second;  // the second lock's result
    } cases[] = {
        {"writer, writer", true, true, EWOULDBLOCK},
        {"writer, reader", true, false, EWOULDBLOCK},
        {"reader, writer", false, true, EWOULDBLOCK},
        {"reader, reader", false, false, 0},
    };
    for (const Case& c : cases) {
        LockHandle first, second;
        ASSERT_EQ(disk().lockDirectory(dir.c_str(), c.firstExclusive, &first), 0) << c.what;
        EXPECT_EQ(disk().lockDirectory(dir.c_str(), c.secondExclusive, &second), c.second)
            << c.what;
        EXPECT_EQ(second != nullptr, c.second == 0) << c.what;
        first.reset();
        second.reset();
        LockHandle after;
        EXPECT_EQ(disk().lockDirectory(dir.c_str(), true, &after), 0) << c.what << ": let go";
    }
    LockHandle none;
    EXPECT_EQ(disk().lockDirectory((dir / "missing").c_str(), true, &none), ENOENT);
}

TEST(FileSystem, ALockFileIsMadeLockedOnceAndKnowsWhetherItIsStillThere) {
    TempFolder dir;
    const std::string name = dir / "fmr_0.lock";
    LockHandle owner;
    ASSERT_EQ(disk().createLockFile(name.c_str(), &owner), 0);
    EXPECT_TRUE(disk().lockIsAt(*owner, name.c_str()));
    LockHandle again, other;
    EXPECT_EQ(disk().createLockFile(name.c_str(), &again), EEXIST);
    EXPECT_EQ(disk().lockFile(name.c_str(), &other), EWOULDBLOCK);
    // Nothing but the lock file is left behind.
    std::vector<std::string> names;
    ASSERT_EQ(disk().list(dir.c_str(), names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"fmr_0.lock"});

    // Once its owner lets go, another can lock it; a file made anew under the name is
    // not the one a lock holds.
    owner.reset();
    ASSERT_EQ(disk().lockFile(name.c_str(), &other), 0);
    ASSERT_EQ(::unlink(name.c_str()), 0);
    std::ofstream(name) << "x";
    EXPECT_FALSE(disk().lockIsAt(*other, name.c_str()));
}

TEST(FileSystem, SameDirectoryIsTheSameFileHoweverItIsSpelt) {
    TempFolder dir;
    ::mkdir((dir / "a").c_str(), 0755);
    ::mkdir((dir / "b").c_str(), 0755);
    std::filesystem::create_directory_symlink(dir / "a", dir / "link");
    std::ofstream(dir / "file") << "x";
    EXPECT_TRUE(disk().sameDirectory((dir / "a").c_str(), (dir / "a/.").c_str()));
    EXPECT_TRUE(disk().sameDirectory((dir / "a").c_str(), (dir / "link").c_str()));
    EXPECT_TRUE(disk().sameDirectory((dir / "a").c_str(), (dir / "b/../a").c_str()));
    EXPECT_FALSE(disk().sameDirectory((dir / "a").c_str(), (dir / "b").c_str()));
    EXPECT_FALSE(disk().sameDirectory((dir / "file").c_str(), (dir / "file").c_str()));
    EXPECT_FALSE(disk().sameDirectory((dir / "missing").c_str(), (dir / "missing").c_str()));
    EXPECT_FALSE(disk().sameDirectory("", ""));
    EXPECT_FALSE(disk().sameDirectory(nullptr, dir.c_str()));

    EXPECT_TRUE(disk().parentExists(dir / "a/new"));
    EXPECT_FALSE(disk().parentExists(dir / "gone/new"));
    EXPECT_FALSE(disk().parentExists(dir / "file/new"));
    EXPECT_TRUE(disk().parentExists("/new"));
}

TEST(FileSystem, ErrorsAreTheSystems) {
    TempFolder dir;
    std::ofstream(dir / "file") << "x";
    std::vector<std::string> names;
    EXPECT_EQ(disk().openDirectory((dir / "file").c_str()), ENOTDIR);
    EXPECT_EQ(disk().list((dir / "missing").c_str(), names), ENOENT);
    EXPECT_EQ(disk().makeDirectory((dir / "file").c_str()), EEXIST);
    EXPECT_EQ(disk().removeDirectory(dir.c_str()), ENOTEMPTY);
    EXPECT_EQ(disk().rename((dir / "missing").c_str(), (dir / "x").c_str()), ENOENT);
    EXPECT_EQ(disk().createFile((dir / "gone/x").c_str()), ENOENT);
    EXPECT_EQ(fmr::systemReason(ENOENT), "No such file or directory");
    EXPECT_EQ(fmr::systemReason(EROFS), "Read-only file system");
}

// Every call that makes or opens a name someone else could have made, against each
// thing a stranger may leave there: it returns at once with the refusal, never makes
// or locks anything through the name, and the plant and the file a link points to
// stay as they were.
void expectEachCallRefuses(std::initializer_list<fmrtest::Plant> plants) {
    using fmrtest::Plant;
    struct Call {
        const char* name;
        int (*run)(const char* path);
        int link, fifo, directory, othersFile;  // the result for each plant
    } calls[] = {
        {"createFile", [](const char* p) { return disk().createFile(p); },  //
         EEXIST, EEXIST, EEXIST, EEXIST},
        {"copyFile", [](const char* p) { return disk().copyFile(copySource().c_str(), p); },  //
         EEXIST, EEXIST, EEXIST, EEXIST},
        {"createFileHolding", [](const char* p) { return disk().createFileHolding(p, "probe"); },
         EEXIST, EEXIST, EEXIST, EEXIST},
        {"createLockFile",
         [](const char* p) {
             LockHandle lock;
             return disk().createLockFile(p, &lock);
         },
         EEXIST, EEXIST, EEXIST, EEXIST},
        {"renameNew",
         [](const char* p) {
             const std::string from = newFile();
             return disk().renameNew(from.c_str(), p);
         },
         EEXIST, EEXIST, EEXIST, EEXIST},
        {"linkNew",
         [](const char* p) {
             const std::string from = newFile();
             return disk().linkNew(from.c_str(), p);
         },
         EEXIST, EEXIST, EEXIST, EEXIST},
        {"lockFile",
         [](const char* p) {
             LockHandle lock;
             return disk().lockFile(p, &lock);
         },
         ELOOP, EINVAL, EISDIR, EPERM},
        {"lockDirectory",
         [](const char* p) {
             LockHandle lock;
             return disk().lockDirectory(p, true, &lock);
         },
         ENOTDIR, ENOTDIR, 0, ENOTDIR},
    };
    for (const Call& call : calls) {
        for (const Plant plant : plants) {
            SCOPED_TRACE(std::string(call.name) + " on " + fmrtest::nameOf(plant));
            TempFolder outside, dir;
            const fmrtest::Bait bait(outside / "notes.txt");
            const std::string name = dir / "fmr_0.lock";
            ASSERT_TRUE(fmrtest::plantAt(name, plant, bait));
            const int expected = plant == Plant::Link        ? call.link
                                 : plant == Plant::Fifo      ? call.fifo
                                 : plant == Plant::Directory ? call.directory
                                                             : call.othersFile;
            {
                fmrtest::HangGuard guard;
                EXPECT_EQ(call.run(name.c_str()), expected);
            }
            EXPECT_TRUE(fmrtest::stillPlanted(name, plant));
            EXPECT_TRUE(bait.untouched());
            std::vector<std::string> names;
            ASSERT_EQ(disk().list(dir.c_str(), names), 0);
            EXPECT_EQ(names, std::vector<std::string>{"fmr_0.lock"}) << "left behind";
        }
    }
}

TEST(FileSystem, NamesSomeoneElseMadeAreNeitherWrittenThroughNorWaitedOn) {
    expectEachCallRefuses({fmrtest::Plant::Link, fmrtest::Plant::Fifo, fmrtest::Plant::Directory});
}

TEST(FileSystem, FilesOfAnotherUserAreLeftAlone) {
    if (!fmrtest::canPlantForOtherUser())
        GTEST_SKIP() << "a file of another user can only be planted by root";
    expectEachCallRefuses({fmrtest::Plant::OtherUsersFile});
}

// A copy is new and whole, or not there at all: every byte (more than one read's
// worth), never through a name that exists, nothing read through a link or waited on
// at the source, and a copy cut short by a write that fails is removed.
TEST(FileSystem, ACopyIsNewAndWholeOrNotThereAtAll) {
    TempFolder dir, outside;
    const std::string source = dir / "frame.bcf", copy = dir / "copy.bcf";
    const std::string bytes = patternOf((std::size_t{3} << 20) + 7);
    std::ofstream(source, std::ios::binary) << bytes;
    ASSERT_EQ(disk().copyFile(source.c_str(), copy.c_str()), 0);
    EXPECT_TRUE(readAll(copy) == bytes);
    // Never onto a name that exists: what is there stays.
    std::ofstream(dir / "taken.bcf") << "theirs";
    EXPECT_EQ(disk().copyFile(source.c_str(), (dir / "taken.bcf").c_str()), EEXIST);
    EXPECT_EQ(readAll(dir / "taken.bcf"), "theirs");

    // Sources that are not a regular file are refused at once; nothing is made.
    const fmrtest::Bait bait(outside / "notes.txt");
    struct Case {
        const char* name;
        fmrtest::Plant plant;
        int error;
    } cases[] = {{"a link", fmrtest::Plant::Link, ELOOP},
                 {"a FIFO", fmrtest::Plant::Fifo, EINVAL},
                 {"a directory", fmrtest::Plant::Directory, EINVAL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string planted = dir / "planted", made = dir / "made.bcf";
        ASSERT_TRUE(fmrtest::plantAt(planted, c.plant, bait));
        {
            fmrtest::HangGuard guard;
            EXPECT_EQ(disk().copyFile(planted.c_str(), made.c_str()), c.error);
        }
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(made)));
        std::filesystem::remove(planted);
    }
    EXPECT_EQ(disk().copyFile((dir / "missing").c_str(), (dir / "made.bcf").c_str()), ENOENT);
    EXPECT_EQ(disk().copyFile(source.c_str(), (dir / "gone/made.bcf").c_str()), ENOENT);

    // A write refused half-way (the file-size limit stands in for a full disk): the
    // partial copy goes.
    const std::string cut = dir / "cut.bcf";
    const int code = fmrtest::runInChild(nullptr, [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1 << 20, 1 << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        return disk().copyFile(source.c_str(), cut.c_str()) == EFBIG ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(std::filesystem::exists(cut));
    EXPECT_TRUE(readAll(source) == bytes);
}

// The real disk, whose close of a copy's new file fails: the descriptor is closed
// before the real closeWritten closes it again, so that close(2) itself answers EBADF
// (the failure a share that writes late gives there, as far as the copy can tell).
class FailingClose : public fmr::PosixFileSystem {
protected:
    int closeWritten(int fd) override {
        ::close(fd);
        return PosixFileSystem::closeWritten(fd);
    }
};

// A copy is whole only when its file closed without an error: what close(2) says
// is the copy's answer, and the new file goes.
TEST(FileSystem, ACopyWhoseCloseFailsIsRefused) {
    TempFolder dir;
    const std::string source = dir / "frame.bcf", copy = dir / "copy.bcf";
    std::ofstream(source, std::ios::binary) << patternOf(4096 + 3);
    FailingClose failing;
    EXPECT_EQ(failing.copyFile(source.c_str(), copy.c_str()), EBADF);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(copy)));
}

// A file made holding bytes holds them all, or is not there at all: a write refused
// half-way (the file-size limit stands in for a full disk) takes the file with it.
TEST(FileSystem, AFileMadeHoldingBytesIsWholeOrNotThereAtAll) {
    TempFolder dir;
    const std::string made = dir / "probe", cut = dir / "cut";
    const std::string bytes = patternOf((std::size_t{1} << 20) + 7);
    ASSERT_EQ(disk().createFileHolding(made.c_str(), bytes), 0);
    EXPECT_TRUE(readAll(made) == bytes);
    EXPECT_EQ(disk().createFileHolding((dir / "gone/probe").c_str(), bytes), ENOENT);
    const int code = fmrtest::runInChild(nullptr, [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1 << 19, 1 << 19};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        return disk().createFileHolding(cut.c_str(), bytes) == EFBIG ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(std::filesystem::exists(cut));
}

// A new name for an entry, by renaming it or by a second name for its file, takes the
// entry itself: a link is renamed or linked as a link, never what it leads to.
TEST(FileSystem, ANewNameIsGivenToTheEntryItself) {
    TempFolder dir, outside;
    const fmrtest::Bait bait(outside / "notes.txt");
    for (const bool rename : {true, false}) {
        SCOPED_TRACE(rename ? "renameNew" : "linkNew");
        const std::string link = dir / "link", named = dir / (rename ? "renamed" : "linked");
        ASSERT_TRUE(fmrtest::plantAt(link, fmrtest::Plant::Link, bait));
        EXPECT_EQ(rename ? disk().renameNew(link.c_str(), named.c_str())
                         : disk().linkNew(link.c_str(), named.c_str()),
                  0);
        fmr::FileSystem::FileId entry;
        ASSERT_EQ(disk().identifyEntry(named.c_str(), &entry), 0);
        EXPECT_TRUE(entry.link);
        EXPECT_EQ(disk().identifyEntry(link.c_str(), &entry), rename ? ENOENT : 0);
        std::filesystem::remove(link);
    }
    EXPECT_TRUE(bait.untouched());
    // A file keeps its bytes under its new name, and a second name is the same file.
    const std::string file = dir / "frame.bcf", second = dir / "mark";
    std::ofstream(file) << "a frame";
    ASSERT_EQ(disk().linkNew(file.c_str(), second.c_str()), 0);
    fmr::FileSystem::FileId a, b;
    ASSERT_EQ(disk().identifyEntry(file.c_str(), &a), 0);
    ASSERT_EQ(disk().identifyEntry(second.c_str(), &b), 0);
    EXPECT_EQ(a, b);
    ASSERT_EQ(disk().renameNew(second.c_str(), (dir / "renamed.mark").c_str()), 0);
    EXPECT_EQ(readAll(dir / "renamed.mark"), "a frame");
}

TEST(FileSystem, AnEntryIsToldApartFromWhatALinkLeadsTo) {
    TempFolder dir;
    ::mkdir((dir / "folder").c_str(), 0755);
    std::filesystem::create_directory_symlink(dir / "folder", dir / "link");
    fmr::FileSystem::FileId entry, followed;
    ASSERT_EQ(disk().identifyEntry((dir / "link").c_str(), &entry), 0);
    ASSERT_EQ(disk().identify((dir / "link").c_str(), &followed), 0);
    EXPECT_TRUE(entry.link);
    EXPECT_FALSE(entry.directory);
    EXPECT_TRUE(followed.directory);
    EXPECT_FALSE(followed.link);
    EXPECT_EQ(followed.owner, disk().user());
    EXPECT_EQ(disk().user(), std::uint32_t(::geteuid()));
    EXPECT_EQ(disk().identifyEntry((dir / "missing").c_str(), &entry), ENOENT);
}

// The temporary root is absolute and exists: a TMPDIR that is relative is taken from
// the working directory, one that names no directory is passed over for /tmp, and
// each is noted in the log once.
TEST(FileSystem, TheTemporaryRootIsAnAbsoluteDirectoryAndATmpdirPassedOverIsLogged) {
    TempFolder home, scratch;
    ASSERT_EQ(::mkdir((scratch / "sub").c_str(), 0755), 0);
    std::ofstream(scratch / "file") << "x";
    const int code = fmrtest::runInChild(home.c_str(), [&] {
        if (::chdir(scratch.c_str()) != 0) return 1;
        struct Case {
            const char* tmpdir;
            std::string root;
            bool noted;
        } cases[] = {{"sub", scratch / "sub", true},
                     {"./sub/../sub/", scratch / "sub", true},
                     {"file", "/tmp", true},
                     {"gone", "/tmp", true},
                     {"/", "/", false}};
        int failures = 0;
        for (const Case& c : cases) {
            ::setenv("TMPDIR", c.tmpdir, 1);
            std::string note = "stale";
            failures += fmr::temporaryRootFromEnvironment(&note) != c.root;
            failures += note.empty() == c.noted;
            failures += fmr::temporaryRootNoted() != c.root;
            failures += disk().temporaryRoot() != c.root;  // noted once, not twice
            std::unique_ptr<fmr::FileImpl, void (*)(fmr::FileImpl*)> file(fmr::FileImpl::create(),
                                                                          fmr::FileImpl::destroy);
            failures += file->tempDirectory().string() != c.root;
        }
        return failures;
    });
    ASSERT_EQ(code, 0);
    const auto lines = fmrtest::readLines(home / ".fumora2d.log");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("TMPDIR sub is relative; using " + (scratch / "sub")),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("TMPDIR ./sub/../sub/ is relative; using " + (scratch / "sub")),
              std::string::npos)
        << lines[1];
    EXPECT_NE(
        lines[2].find("TMPDIR " + (scratch / "file") + " is not an existing directory; using /tmp"),
        std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find("TMPDIR " + (scratch / "gone")), std::string::npos) << lines[3];
}

}  // namespace
