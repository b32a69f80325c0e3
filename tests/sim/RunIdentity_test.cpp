// The identity of the run whose frames a cache directory holds: its form, the file that
// carries it (one at a time, beside the frame files and never taken for one), a frame
// cache that makes a new one when its run starts over, carries it along when it moves,
// and takes it away with its folder.

#include "sim/RunIdentity.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sim/BufferedFieldStream.h"
#include "support/MemoryFileSystem.h"
#include "support/TempHome.h"

namespace {

using Stream = fmr::BufferedFieldStream<float>;
namespace RunIdentity = fmr::RunIdentity;

const fmrtest::TempHome testHome("/tmp/fmr_runid_home_XXXXXX");

constexpr const char* kFolder = "/projects/frames";
constexpr const char* kFrame = "/projects/frames/fmr_sim_cache_0000000000.bcf";

// The names in `directory` that carry an identity.
std::vector<std::string> identityFiles(fmrtest::MemoryFileSystem& disk, const char* directory) {
    std::vector<std::string> found;
    for (const std::string& name : disk.namesIn(directory))
        if (name.rfind(".fmr_run_", 0) == 0) found.push_back(name);
    return found;
}

TEST(RunIdentity, IsThirtyTwoLowercaseHexDigitsNewEveryTime) {
    std::set<std::string> made;
    for (int i = 0; i < 16; ++i) {
        const std::string identity = RunIdentity::make();
        EXPECT_TRUE(RunIdentity::isIdentity(identity)) << identity;
        made.insert(identity);
    }
    EXPECT_EQ(made.size(), 16u);
    const std::string one = RunIdentity::make();
    for (const std::string& text :
         {std::string(), one.substr(1), one + "0", "G" + one.substr(1), "A" + one.substr(1)})
        EXPECT_FALSE(RunIdentity::isIdentity(text)) << text;
}

TEST(RunIdentity, ADirectoryCarriesOneAtATimeBesideItsFrames) {
    fmrtest::MemoryFileSystem disk;
    disk.addFile(kFrame);
    EXPECT_EQ(RunIdentity::readFrom(disk, kFolder), "");
    const std::string first = RunIdentity::make(), second = RunIdentity::make();
    ASSERT_EQ(RunIdentity::writeTo(disk, kFolder, first), 0);
    EXPECT_EQ(RunIdentity::readFrom(disk, kFolder), first);
    ASSERT_EQ(RunIdentity::writeTo(disk, kFolder, second), 0);
    EXPECT_EQ(RunIdentity::readFrom(disk, kFolder), second);
    EXPECT_EQ(identityFiles(disk, kFolder).size(), 1u);
    ASSERT_EQ(RunIdentity::writeTo(disk, kFolder, ""), 0);
    EXPECT_TRUE(identityFiles(disk, kFolder).empty());
    EXPECT_TRUE(disk.exists(kFrame));
    // A folder it cannot be written to says why.
    disk.makeReadOnly(kFolder);
    EXPECT_EQ(RunIdentity::writeTo(disk, kFolder, first), EROFS);
}

TEST(RunIdentity, TheFrameCacheMakesOneWhenItsRunStartsOverAndCarriesItAlong) {
    fmrtest::MemoryFileSystem disk;
    disk.addFile(kFrame);
    const std::string before = RunIdentity::make();
    ASSERT_EQ(RunIdentity::writeTo(disk, kFolder, before), 0);
    Stream cache(disk);
    cache.threaded = false;
    ASSERT_TRUE(cache.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Kept));
    EXPECT_EQ(cache.runIdentity(), before);
    // Not a frame file: the frames are what they were.
    EXPECT_EQ(cache.frameFilesIn(kFolder), std::vector<int>{0});

    cache.startOver();
    const std::string run = cache.runIdentity();
    EXPECT_TRUE(RunIdentity::isIdentity(run));
    EXPECT_NE(run, before);
    EXPECT_EQ(RunIdentity::readFrom(disk, kFolder), run);
    EXPECT_FALSE(disk.exists(kFrame));

    // A move takes it along, over the identity of an older cache in the target.
    disk.addFile("/projects/target/fmr_sim_cache_0000000003.bcf");
    ASSERT_EQ(RunIdentity::writeTo(disk, "/projects/target", before), 0);
    ByteBuffer why;
    ASSERT_TRUE(cache.moveCache("/projects/target", why, nullptr)) << why.text();
    EXPECT_EQ(cache.runIdentity(), run);
    EXPECT_EQ(RunIdentity::readFrom(disk, "/projects/target"), run);
    EXPECT_EQ(identityFiles(disk, "/projects/target").size(), 1u);
    EXPECT_FALSE(disk.exists(kFolder));  // the folder the frames left went, identity and all

    // The folder goes with its identity.
    EXPECT_TRUE(cache.deleteFramesAndFolder("/projects/target"));
    EXPECT_FALSE(disk.exists("/projects/target"));
}

// A folder of the user's opened to be read is shared with the readers of other
// processes, never with another cache of this process, until the cache claims it.
TEST(RunIdentity, ASharedFolderIsHeldAloneOnlyOnceClaimed) {
    fmrtest::MemoryFileSystem disk;
    disk.addFile(kFrame);
    Stream reader(disk), other(disk);
    ASSERT_TRUE(reader.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Shared));
    fmr::FileSystem::LockHandle elsewhere;
    ASSERT_EQ(disk.lockDirectory(kFolder, false, &elsewhere), 0);  // another process reads
    EXPECT_FALSE(other.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Shared));
    EXPECT_EQ(other.lastFailure().kind, Stream::DirectoryFailure::Kind::InUse);

    EXPECT_FALSE(reader.claimDirectory());
    EXPECT_EQ(reader.lastFailure().kind, Stream::DirectoryFailure::Kind::HeldByAnotherProcess);
    // Still shared: the other reader cannot take it alone either.
    fmr::FileSystem::LockHandle writer;
    elsewhere.reset();
    EXPECT_EQ(disk.lockDirectory(kFolder, true, &writer), EWOULDBLOCK);
    EXPECT_TRUE(reader.claimDirectory());
    EXPECT_EQ(disk.lockDirectory(kFolder, false, &elsewhere), EWOULDBLOCK);
}

}  // namespace
