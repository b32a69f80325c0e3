// The cache dialogs on the real disk: "Save As..." (the overwrite question, the
// cache's own directory, failed moves, cancel, the bounded rounds), the chooser's
// prompts, and a project whose directory is chosen anew when it reads back.

#include "effect/CacheDialogs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Host.h"
#include "host/PluginContext.h"
#include "host/TemporaryFolders.h"
#include "support/TempHome.h"
#include "ui/HostDialogSuite.h"

namespace {

// Held at namespace scope, so it exists for the whole test binary rather than being made per test.
const fmrtest::TempHome testHome("/tmp/fmr_dialogs_home_XXXXXX");
// Temporary folders of this binary's own, looked at by name.
const fmrtest::TempRoot testRoot("/tmp/fmr_dialogs_root_XXXXXX");

using Kind = fmrhost::DialogService::Kind;
using Outcome = CacheOutcome::Kind;

// A user folder made fresh from the template for each test that needs a target outside the
// temporary cache.
struct ScratchDir : fmrtest::TempFolder {
    ScratchDir() : fmrtest::TempFolder("/tmp/fmr_dialogs_user_XXXXXX") {}
};

// Writes one byte, so only the file's existence matters to the tests.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

class CacheDialogsTest : public ::testing::Test {
protected:
    // Dialog echo is turned off, so the queued answers and recorded dialogs are all a test sees.
    void SetUp() override {
        host.dialogs().setEcho(false);
        context = std::make_unique<PluginContext>();
        // Every test starts with a temporary cache in use, and the setup fails unless creating it
        // succeeded.
        ASSERT_EQ(directory().startTemporary().kind, Outcome::Done);
        temporary = directory().directoryInUse();
        // Records the device and inode now, so `temporaryStillThere` can tell this directory from
        // a later one with the same name.
        ASSERT_EQ(::stat(temporary.c_str(), &temporaryId), 0);
        // Two frame files of the present cache.
        for (int frame = 0; frame < 2; ++frame) touch(frameFile(temporary, frame));
    }
    void TearDown() override {
        // The context is destroyed before the purge, so its cache lets go of its folder first.
        context.reset();
        purgeTempFolders();
        // Any suite a test acquired and did not release fails here.
        EXPECT_EQ(host.suitesHeld(), 0);
    }
    CacheDirectory& directory() { return context->cacheDirectory(); }
    // Asks the frame cache's own naming for the path of `frame` inside `folder`, so the tests
    // follow the real file names.
    std::string frameFile(const std::string& folder, int frame) {
        ByteBuffer path = ByteBuffer::fromText(folder);
        context->frameCache().frameFileName(path, frame);
        return path.string();
    }
    // Other test processes reuse free /tmp/fmr_N names at once, so "gone" means this
    // directory (device and inode) is gone, whatever now stands under its name.
    bool temporaryStillThere() {
        struct stat now {};
        return ::stat(temporary.c_str(), &now) == 0 && now.st_dev == temporaryId.st_dev &&
               now.st_ino == temporaryId.st_ino;
    }
    size_t confirms() { return host.dialogs().records(Kind::Confirm).size(); }

    fmrhost::Host host;
    // Declared after `host`, so the scope is built from a host that already exists and is
    // destroyed before it.
    fmr::DialogServiceScope scope{host.basicSuite()};
    std::unique_ptr<PluginContext> context;
    std::string temporary;
    struct stat temporaryId {};
};

// One queued folder answer and an empty folder: nothing needs confirming, the frames move and the
// temporary directory is removed.
TEST_F(CacheDialogsTest, MovingIntoAnEmptyFolderAsksNothingAndKeepsTheCache) {
    ScratchDir target;
    host.dialogs().answerFolder(target.path());
    // The starting path only gives the chooser somewhere to open; the queued answer decides the
    // folder.
    const CacheOutcome outcome = saveCacheAs(directory(), ByteBuffer::fromText("/start"));
    EXPECT_EQ(outcome.kind, Outcome::Done);
    EXPECT_EQ(outcome.directory, target.path());
    EXPECT_EQ(directory().directoryInUse(), target.path());
    EXPECT_FALSE(directory().isTemporary());
    EXPECT_EQ(confirms(), 0u);
    EXPECT_TRUE(std::filesystem::exists(frameFile(target.path(), 1)));
    // Checked by identity rather than by name, because another process may already have taken the
    // freed name.
    EXPECT_FALSE(temporaryStillThere());
    EXPECT_TRUE(TemporaryFolders::process().paths().empty());  // and its lock file went
    EXPECT_FALSE(std::filesystem::exists(temporary + ".lock"));
    // A cache in a folder the user chose is not temporary, so destroying its context leaves the
    // frames on disk.
    context.reset();  // a kept cache stays
    EXPECT_TRUE(std::filesystem::exists(target / "fmr_sim_cache_0000000001.bcf"));
}

TEST_F(CacheDialogsTest, EveryChosenFolderWithCacheFilesAsksAlsoOnTheSecondTry) {
    // The first folder is held by another cache, so the move fails there.
    ScratchDir busy, second;
    // A second context claims `busy` first, so moving into it must fail.
    PluginContext other;
    ASSERT_EQ(other.cacheDirectory().useDirectory(busy.path()).kind, Outcome::Done);
    touch(busy / "old.bcf");
    touch(second / "older.bcf");
    host.dialogs().answerFolder(busy.path());
    host.dialogs().answerFolder(second.path());
    // Two confirmations are queued because both folders hold .bcf files and each one is expected
    // to ask.
    host.dialogs().answerConfirm(true);
    host.dialogs().answerConfirm(true);

    const CacheOutcome outcome = saveCacheAs(directory(), ByteBuffer::fromText(""));
    EXPECT_EQ(outcome.kind, Outcome::Done);
    // The second folder asks again even though the user already agreed once, for the failed
    // folder.
    EXPECT_EQ(confirms(), 2u);
    const auto alerts = host.dialogs().records(Kind::Message);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "FUMORA.2D Exception");
    // Comparing rfind from position 0 with 0 is a prefix test: the failure string, a blank line,
    // the folder, then a blank line.
    EXPECT_EQ(alerts[0].text.rfind(
                  std::string(GetStringPtr(StrCacheSaveFailed)) + "\n\n" + busy.path() + "\n\n", 0),
              0u)
        << alerts[0].text;
    EXPECT_NE(alerts[0].text.find("in use by another effect instance"), std::string::npos);
    EXPECT_EQ(directory().directoryInUse(), second.path());
    // A failed move leaves the other cache's files in the busy folder untouched.
    EXPECT_TRUE(std::filesystem::exists(busy / "old.bcf"));
}

// A move whose frames arrived but whose folder could not be marked with what made them
// is a failure the user is told of (fmr-host exits 1 on it), saying what the folder
// says of its frames now; a move that marked its folder says nothing.
TEST_F(CacheDialogsTest, AMoveThatCannotMarkItsFolderSaysSoInAFailureAlert) {
    // Calls `showCacheOutcome` directly: a moved outcome with no `unmarked` text raises no alert.
    CacheOutcome moved;
    moved.directory = moved.inUse = "/projects/frames";
    showCacheOutcome(moved, StrCacheSaveFailed);
    EXPECT_TRUE(host.dialogs().records(Kind::Message).empty());
    moved.unmarked =
        "cannot mark the cache directory /projects/frames with the settings its "
        "frames are simulated with: Permission denied, so the directory now says "
        "its frames are no project's";
    // Once `unmarked` is set, the same outcome gives a single alert carrying that text and the
    // folder between blank lines.
    showCacheOutcome(moved, StrCacheSaveFailed);
    const auto alerts = host.dialogs().records(Kind::Message);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "FUMORA.2D Exception");
    EXPECT_NE(alerts[0].text.find(moved.unmarked), std::string::npos) << alerts[0].text;
    EXPECT_NE(alerts[0].text.find("\n\n/projects/frames\n\n"), std::string::npos) << alerts[0].text;
}

TEST_F(CacheDialogsTest, DecliningTheOverwriteChangesNothing) {
    ScratchDir target;
    touch(target / "a.bcf");
    host.dialogs().answerFolder(target.path());
    // Answering the overwrite question with "no" ends the round as Cancelled with the cache where
    // it was.
    host.dialogs().answerConfirm(false);
    const CacheOutcome outcome = saveCacheAs(directory(), ByteBuffer::fromText(""));
    EXPECT_EQ(outcome.kind, Outcome::Cancelled);
    EXPECT_EQ(directory().directoryInUse(), temporary);
    EXPECT_TRUE(directory().isTemporary());
    EXPECT_TRUE(std::filesystem::exists(frameFile(temporary, 0)));
}

TEST_F(CacheDialogsTest, SaveAsIntoTheCachesOwnDirectoryIsANoOp) {
    // Choosing the cache's own directory asks nothing although it holds frame files, and both
    // files stay.
    host.dialogs().answerFolder(temporary);
    EXPECT_EQ(saveCacheAs(directory(), ByteBuffer::fromText("")).kind, Outcome::Done);
    EXPECT_EQ(confirms(), 0u);
    EXPECT_EQ(directory().directoryInUse(), temporary);
    EXPECT_TRUE(std::filesystem::exists(frameFile(temporary, 0)));
    EXPECT_TRUE(std::filesystem::exists(frameFile(temporary, 1)));
}

TEST_F(CacheDialogsTest, CancelAsksNothingEvenWhenTheStartingFolderHoldsCacheFiles) {
    // Nobody answers: cancel.
    const CacheOutcome outcome = saveCacheAs(directory(), ByteBuffer::fromText(temporary));
    EXPECT_EQ(outcome.kind, Outcome::Cancelled);
    EXPECT_EQ(outcome.directory, temporary);
    EXPECT_EQ(confirms(), 0u);
    EXPECT_EQ(directory().directoryInUse(), temporary);
}

TEST_F(CacheDialogsTest, RepeatedFailuresEndAfterTheRoundsWithTheDirectoryUnchanged) {
    ScratchDir busy;
    PluginContext other;
    ASSERT_EQ(other.cacheDirectory().useDirectory(busy.path()).kind, Outcome::Done);
    // Ten answers are queued, more than the bound, so the bound ends the loop rather than running
    // out of answers. Each round shows one chooser and one failure alert.
    for (int i = 0; i < 10; ++i) host.dialogs().answerFolder(busy.path());
    const CacheOutcome outcome = saveCacheAs(directory(), ByteBuffer::fromText(""));
    EXPECT_EQ(outcome.kind, Outcome::Refused);
    // Only kChooserRounds choosers were shown, and the outcome is Refused with the temporary
    // directory still in use.
    EXPECT_EQ(host.dialogs().records(Kind::Folder).size(), size_t(kChooserRounds));
    EXPECT_EQ(host.dialogs().records(Kind::Message).size(), size_t(kChooserRounds));
    EXPECT_EQ(directory().directoryInUse(), temporary);
    EXPECT_TRUE(std::filesystem::exists(frameFile(temporary, 1)));
}

TEST_F(CacheDialogsTest, ThePromptSaysWhatCancelMeans) {
    ByteBuffer path = ByteBuffer::fromText("/x");
    bool cancelled = false;
    // The boolean picks the prompt title. With nothing queued both calls cancel, the flag is set
    // and the path stays "/x".
    chooseCacheDirectory(path, true, &cancelled);
    chooseCacheDirectory(path, false, &cancelled);
    const auto records = host.dialogs().records(Kind::Folder);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].title, GetStringPtr(StrChooseCacheOrTemporary));
    EXPECT_EQ(records[1].title, GetStringPtr(StrChooseCacheLocation));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(path.string(), "/x");
}

TEST_F(CacheDialogsTest, AProjectWhoseDirectoryIsGoneTakesTheChosenOneWithItsFlag) {
    ScratchDir chosen;
    touch(frameFile(chosen.path(), 0));
    PluginContext reader;
    host.dialogs().answerFolder(chosen.path());
    // The project's directory lies under a parent that does not exist, so reopening it shows the
    // chooser offering a temporary folder. It also raises one alert that carries the system's
    // error text.
    const CacheOutcome outcome =
        reopenProjectCache(reader.cacheDirectory(), "/tmp/fmr_dialogs_gone_parent/frames", false);
    EXPECT_EQ(outcome.kind, Outcome::Done);
    // The chosen folder becomes both the directory in use and the project's directory, and the
    // flag read back reports no need to re-simulate.
    EXPECT_EQ(reader.cacheDirectory().directoryInUse(), chosen.path());
    EXPECT_EQ(reader.cacheDirectory().projectDirectory(), chosen.path());
    EXPECT_FALSE(reader.cacheDirectory().needsResimulation());
    const auto folders = host.dialogs().records(Kind::Folder);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].title, GetStringPtr(StrChooseCacheOrTemporary));
    const auto alerts = host.dialogs().records(Kind::Message);
    ASSERT_EQ(alerts.size(), 1u);  // why the project's directory did not do
    EXPECT_NE(alerts[0].text.find("No such file or directory"), std::string::npos);
}

}  // namespace
