// Temporary cache folders on the real disk, between processes: a name freed by one
// process is not handed to another while the first still lists it (the disk reuses
// inode numbers at once, so nothing else tells the two folders apart), folders of a
// process that ended without cleaning up go at the next set-up, and TMPDIR is the
// root. Each test has a temporary root of its own (TMPDIR), so that names are known.

#include "host/TemporaryFolders.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "HostTestSupport.h"
#include "runtime/FileSystem.h"

namespace {

hosttest::TestHome testHome;

using hosttest::isDirectory;

// TMPDIR set to a folder of the test's own while this lives.
struct TemporaryRoot : fmrtest::TempRoot {
    TemporaryRoot() : fmrtest::TempRoot("/tmp/fmr_host_root_XXXXXX") {}
};

// A pipe for one byte each way between a test and its forked child.
class Handshake {
public:
    Handshake() {
        EXPECT_EQ(::pipe(toChild_), 0);
        EXPECT_EQ(::pipe(toParent_), 0);
    }
    ~Handshake() {
        for (int fd : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]}) ::close(fd);
    }
    void tellParent(const std::string& text) { write(toParent_[1], text); }
    std::string hearChild() { return read(toParent_[0]); }
    void tellChild() { write(toChild_[1], "go"); }
    void waitForParent() { read(toChild_[0]); }

private:
    static void write(int fd, const std::string& text) {
        const std::string line = text + "\n";
        EXPECT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
    }
    static std::string read(int fd) {
        std::string text;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    int toChild_[2] = {-1, -1};
    int toParent_[2] = {-1, -1};
};

TEST(TemporaryFolders, TheRootIsTmpdirAndANameIsOnlyTakenWithItsLockFile) {
    TemporaryRoot root;
    TemporaryFolders folders(fmr::FileSystem::posix());
    ::mkdir((root / "fmr_0").c_str(), 0755);   // a folder without a lock file: someone's
    std::ofstream(root / "fmr_1.lock") << "";  // a lock file without its folder
    const std::string made = folders.make();
    EXPECT_EQ(made, root / "fmr_2");
    EXPECT_TRUE(isDirectory(made));
    EXPECT_TRUE(std::filesystem::exists(made + ".lock"));
    EXPECT_TRUE(folders.holds(made));
    EXPECT_TRUE(folders.isTemporaryName(made));
    EXPECT_TRUE(folders.isTemporaryName(root / "fmr_0"));
    EXPECT_FALSE(folders.isTemporaryName(root / "fmr_x"));
    EXPECT_FALSE(folders.isTemporaryName("/elsewhere/fmr_0"));
    folders.purge();
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_FALSE(std::filesystem::exists(made + ".lock"));
    EXPECT_TRUE(isDirectory(root / "fmr_0"));
}

// Another process's folder is gone (its cache removed it, or someone did by hand)
// while that process still lists it; this process then makes a folder. Were it given
// the freed name, it would be the same directory to every test of identity (same
// name, and the inode number the disk hands out again at once), and the other
// process's purge at its set-down would delete it, frames and all.
TEST(TemporaryFolders, AFolderIsNeverPurgedByAnotherProcessThatListedItsName) {
    TemporaryRoot root;
    Handshake talk;
    const pid_t child = ::fork();
    if (child == 0) {
        TemporaryFolders theirs(fmr::FileSystem::posix());
        const std::string path = theirs.make();
        std::filesystem::remove_all(path);
        talk.tellParent(path);
        talk.waitForParent();
        theirs.purge();
        ::_exit(0);
    }
    const std::string theirs = talk.hearChild();
    ASSERT_FALSE(theirs.empty());
    TemporaryFolders mine(fmr::FileSystem::posix());
    const std::string path = mine.make();
    ASSERT_FALSE(path.empty());
    const std::string plant = hosttest::plantFrame(path);  // a flattened cache: no lock
    talk.tellChild();
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(hosttest::hasPlant(path, plant)) << path << " went with " << theirs;
    mine.purge();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TemporaryFolders, FoldersOfAProcessThatEndedGoAtTheNextSetUp) {
    TemporaryRoot root;
    // A process makes three folders and is killed before its set-down.
    const int code = fmrtest::runInChild(testHome.path().c_str(), [] {
        TemporaryFolders theirs(fmr::FileSystem::posix());
        for (int i = 0; i < 3; ++i)
            if (theirs.make().empty()) return 1;
        ::_exit(0);  // no purge, no clean-up
        return 0;
    });
    ASSERT_EQ(code, 0);
    const std::string dead0 = root / "fmr_0", dead1 = root / "fmr_1", dead2 = root / "fmr_2";
    for (const std::string& dead : {dead0, dead1, dead2}) {
        ASSERT_TRUE(isDirectory(dead));
        hosttest::plantFrame(dead);
    }
    // One of them is opened again by a live cache (a project names it).
    fmr::FileSystem::LockHandle inUse;
    ASSERT_EQ(fmr::FileSystem::posix().lockDirectory(dead1.c_str(), true, &inUse), 0);
    // A live process's folder, and one without a lock file.
    TemporaryFolders mine(fmr::FileSystem::posix());
    const std::string live = mine.make();
    ::mkdir((root / "fmr_77").c_str(), 0755);

    EXPECT_EQ(mine.removeStale(), 2);
    EXPECT_FALSE(std::filesystem::exists(dead0));
    EXPECT_FALSE(std::filesystem::exists(dead0 + ".lock"));
    EXPECT_FALSE(std::filesystem::exists(dead2));
    EXPECT_TRUE(isDirectory(dead1));
    EXPECT_TRUE(isDirectory(live));
    EXPECT_TRUE(isDirectory(root / "fmr_77"));

    // Once nobody uses it, the next set-up takes it too.
    inUse.reset();
    EXPECT_EQ(mine.removeStale(), 1);
    EXPECT_FALSE(std::filesystem::exists(dead1));
    EXPECT_TRUE(isDirectory(live));
    mine.purge();
}

}  // namespace
