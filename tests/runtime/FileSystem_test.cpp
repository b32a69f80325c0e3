// The real disk behind the cache-directory code: the locks that keep caches out of
// each other's directories and name temporary folders, identity across spellings,
// and the errors as the system gives them.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/FileSystem.h"
#include "support/TempHome.h"

namespace {

using fmrtest::TempFolder;
using LockHandle = fmr::FileSystem::LockHandle;

fmr::FileSystem& disk() { return fmr::FileSystem::posix(); }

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

}  // namespace
