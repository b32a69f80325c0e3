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
#include <initializer_list>
#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "runtime/FileSystem.h"
#include "support/MemoryFileSystem.h"
#include "support/PlantedNames.h"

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

// A temporary folder is this process's only while the lock file beside it is the one
// this process made: once a cleaner removed both and another process took the name
// again, the folder is that process's, for every question and at purge.
TEST(TemporaryFolders, AFolderIsOursOnlyWhileItsLockFileIsOurs) {
    TemporaryRoot root;
    TemporaryFolders mine(fmr::FileSystem::posix()), theirs(fmr::FileSystem::posix());
    const std::string path = mine.make();
    ASSERT_EQ(path, root / "fmr_0");
    mine.standIn(path, "/projects/kept", false);
    ASSERT_EQ(mine.standInFor("/projects/kept").first, path);
    std::filesystem::remove_all(path);  // a cleaner of the temporary root
    std::filesystem::remove(path + ".lock");
    ASSERT_EQ(theirs.make(), path);
    const std::string plant = hosttest::plantFrame(path);

    EXPECT_FALSE(mine.holds(path));
    EXPECT_TRUE(theirs.holds(path));
    EXPECT_TRUE(mine.standInFor("/projects/kept").first.empty());
    mine.removed(path);  // its lock file is theirs: it stays, and so does their hold
    EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
    EXPECT_TRUE(theirs.holds(path));
    mine.purge();
    EXPECT_TRUE(hosttest::hasPlant(path, plant));
    theirs.purge();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Only names of exactly the form make() gives are the list's: "fmr_" and a decimal
// number without a leading zero. A folder under any other name is the user's, even
// with a lock file beside it that nobody holds.
TEST(TemporaryFolders, OnlyNamesOfTheFormMadeAreTakenForTemporaryFolders) {
    TemporaryRoot root;
    TemporaryFolders folders(fmr::FileSystem::posix());
    struct Case {
        const char* name;
        bool temporary;
    } cases[] = {{"fmr_9", true},   {"fmr_10", true},  {"fmr_09", false},
                 {"fmr_00", false}, {"fmr_", false},   {"fmr_+1", false},
                 {"fmr_1x", false}, {"fmr_ 1", false}, {"fmr_1.d", false}};
    std::vector<std::string> tokens;
    for (const Case& c : cases) {
        const std::string path = root / c.name;
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << c.name;
        tokens.push_back(hosttest::plantFrame(path));
        std::ofstream(path + ".lock") << "";  // a lock file nobody holds
        EXPECT_EQ(folders.isTemporaryName(path), c.temporary) << c.name;
    }
    EXPECT_EQ(folders.removeStale(), 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = root / cases[i].name;
        EXPECT_EQ(hosttest::hasPlant(path, tokens[i]), !cases[i].temporary) << cases[i].name;
        EXPECT_EQ(std::filesystem::exists(path + ".lock"), !cases[i].temporary) << cases[i].name;
    }
}

// What a stranger may leave in the temporary root under the names of a folder and its
// lock file: set-up and make() never wait on it, never remove or write through it, and
// a link to a folder of the user's leaves that folder as it was.
TEST(TemporaryFolders, NamesSomeoneElseMadeAreNeitherRemovedNorWaitedOn) {
    using fmrtest::Plant;
    struct Row {
        const char* at;  // "lock": fmr_0.lock; "folder": fmr_0
        Plant plant;
    };
    std::vector<Row> rows;
    for (const Plant plant : fmrtest::kPlants) {
        if (plant == Plant::OtherUsersFile && !fmrtest::canPlantForOtherUser()) continue;
        rows.push_back({"lock", plant});
        if (plant != Plant::Directory) rows.push_back({"folder", plant});  // ours: stale
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(fmrtest::nameOf(row.plant)) + " at the " + row.at);
        TemporaryRoot root;
        fmrtest::TempFolder outside;
        const fmrtest::Bait bait(outside / "notes.txt");
        const bool atLock = std::string(row.at) == "lock";
        const std::string folder = root / "fmr_0", lock = folder + ".lock";
        const std::string planted = atLock ? lock : folder;
        std::string token;
        if (atLock) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);  // a folder of another's making
            token = hosttest::plantFrame(folder);
        } else {
            std::ofstream(lock) << "";  // a lock file nobody holds
        }
        ASSERT_TRUE(fmrtest::plantAt(planted, row.plant, bait));
        TemporaryFolders folders(fmr::FileSystem::posix());
        {
            fmrtest::HangGuard guard;
            EXPECT_EQ(folders.removeStale(), 0);
            EXPECT_EQ(folders.make(), root / "fmr_1");
        }
        EXPECT_TRUE(fmrtest::stillPlanted(planted, row.plant));
        EXPECT_TRUE(bait.untouched());
        if (atLock) {
            EXPECT_TRUE(hosttest::hasPlant(folder, token));
        }
        folders.purge();
        EXPECT_TRUE(fmrtest::stillPlanted(planted, row.plant));
    }
    // A link under a folder's name that leads to a folder of the user's.
    TemporaryRoot root;
    fmrtest::TempFolder users;
    const std::string token = hosttest::plantFrame(users.path());
    ASSERT_EQ(::symlink(users.c_str(), (root / "fmr_0").c_str()), 0);
    std::ofstream(root / "fmr_0.lock") << "";
    TemporaryFolders folders(fmr::FileSystem::posix());
    EXPECT_EQ(folders.removeStale(), 0);
    EXPECT_TRUE(hosttest::hasPlant(users.path(), token));
    EXPECT_TRUE(std::filesystem::is_symlink(root / "fmr_0"));
}

// Entries of another user in the temporary root, through the in-memory disk (the real
// one needs root to make them): neither a lock file nor a folder of theirs is taken,
// while the same pair of this user's goes.
TEST(TemporaryFolders, ALockFileOrFolderOfAnotherUserIsLeftAlone) {
    using Kind = fmrtest::MemoryFileSystem::Kind;
    constexpr auto kOther = fmrtest::MemoryFileSystem::kOtherUser;
    fmrtest::MemoryFileSystem disk;
    disk.plant("/tmp/fmr_0.lock", Kind::File, kOther);  // theirs, with their folder
    disk.plant("/tmp/fmr_0", Kind::Directory, kOther);
    disk.addFile("/tmp/fmr_1.lock");  // ours, beside a folder of theirs
    disk.plant("/tmp/fmr_1", Kind::Directory, kOther);
    disk.addFile("/tmp/fmr_2.lock");  // ours, beside a link to a folder of the user's
    disk.addDirectory("/home/user/frames");
    disk.plant("/tmp/fmr_2", Kind::Link, fmrtest::MemoryFileSystem::kUser, "/home/user/frames");
    disk.addFile("/tmp/fmr_3.lock");  // ours, with our folder: stale
    disk.addDirectory("/tmp/fmr_3");
    TemporaryFolders folders(disk);
    EXPECT_EQ(folders.removeStale(), 1);
    for (const char* kept : {"/tmp/fmr_0.lock", "/tmp/fmr_0", "/tmp/fmr_1.lock", "/tmp/fmr_1",
                             "/tmp/fmr_2.lock", "/tmp/fmr_2", "/home/user/frames"})
        EXPECT_TRUE(disk.exists(kept)) << kept;
    EXPECT_FALSE(disk.exists("/tmp/fmr_3"));
    EXPECT_FALSE(disk.exists("/tmp/fmr_3.lock"));
}

TEST(TemporaryFolders, AFolderOfAnotherUserOnTheRealDiskIsLeftAlone) {
    if (!fmrtest::canPlantForOtherUser())
        GTEST_SKIP() << "a folder of another user can only be made by root";
    TemporaryRoot root;
    const std::string folder = root / "fmr_0";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string token = hosttest::plantFrame(folder);
    ASSERT_EQ(::chown(folder.c_str(), fmrtest::kOtherUser, fmrtest::kOtherUser), 0);
    std::ofstream(folder + ".lock") << "";  // a lock file of ours that nobody holds
    TemporaryFolders folders(fmr::FileSystem::posix());
    EXPECT_EQ(folders.removeStale(), 0);
    EXPECT_TRUE(hosttest::hasPlant(folder, token));
}

}  // namespace
