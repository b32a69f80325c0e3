// Choosing and moving a cache: the overwrite question, Save As into the cache's own
// directory, failed moves, cancel; and the path helpers.

#include "host/CacheLocation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Host.h"
#include "HostTestSupport.h"
#include "host/PluginContext.h"
#include "host/TemporaryFolders.h"
#include "ui/HostDialogSuite.h"

namespace {

hosttest::TestHome testHome;

using hosttest::isDirectory;
using hosttest::ScratchDir;
using Kind = fmrhost::DialogService::Kind;

const CacheDialogTexts kTexts{"Title",  "Save failed",
                              "Choose", "Choose or Cancel",
                              "Notice", "Overwrite existing cache files?"};

std::string directoryOf(PluginContext& context) {
    auto& cache = context.frameCache();
    return cache.cacheDirectory->isOpen() ? cache.cacheDirectory->path() : std::string();
}

class CacheLocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.dialogs().setEcho(false);
        context = std::make_unique<PluginContext>();
        ASSERT_TRUE(context->setCacheDirectory(nullptr, true));
        temporary = directoryOf(*context);
        ASSERT_EQ(::stat(temporary.c_str(), &temporaryId), 0);
        // Two frame files of the present cache.
        for (int frame = 0; frame < 2; ++frame) hosttest::touch(frameFile(temporary, frame));
    }
    void TearDown() override {
        context.reset();
        purgeTempFolders();
        EXPECT_EQ(host.suitesHeld(), 0);
    }
    std::string frameFile(const std::string& directory, int frame) {
        ByteBuffer path = ByteBuffer::fromText(directory);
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
    fmr::DialogServiceScope scope{host.basicSuite()};
    std::unique_ptr<PluginContext> context;
    std::string temporary;
    struct stat temporaryId {};
};

TEST_F(CacheLocationTest, MovingIntoAnEmptyFolderAsksNothingAndKeepsTheCache) {
    ScratchDir target;
    host.dialogs().answerFolder(target.path());
    ByteBuffer path = ByteBuffer::fromText("/start");
    bool cancelled = false;
    changeCacheDirectory(*context, path, &cancelled, kTexts);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(path.string(), target.path());
    EXPECT_EQ(directoryOf(*context), target.path());
    EXPECT_FALSE(context->frameCache().temporaryCache);
    EXPECT_EQ(confirms(), 0u);
    EXPECT_TRUE(std::filesystem::exists(frameFile(target.path(), 1)));
    EXPECT_FALSE(temporaryStillThere());
    context.reset();  // a kept cache stays
    EXPECT_TRUE(std::filesystem::exists(target / "fmr_sim_cache_0000000001.bcf"));
}

TEST_F(CacheLocationTest, EveryChosenFolderWithCacheFilesAsksAlsoOnTheSecondTry) {
    // The first folder is held by another cache, so the move fails there.
    ScratchDir busy, second;
    PluginContext other;
    ASSERT_TRUE(other.setCacheDirectory(busy.c_str(), false));
    hosttest::touch(busy / "old.bcf");
    hosttest::touch(second / "older.bcf");
    host.dialogs().answerFolder(busy.path());
    host.dialogs().answerFolder(second.path());
    host.dialogs().answerConfirm(true);
    host.dialogs().answerConfirm(true);

    ByteBuffer path = ByteBuffer::fromText("");
    bool cancelled = false;
    changeCacheDirectory(*context, path, &cancelled, kTexts);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(confirms(), 2u);
    const auto alerts = host.dialogs().records(Kind::Message);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Title");
    EXPECT_EQ(alerts[0].text.rfind("Save failed\n\n" + busy.path() + "\n\n", 0), 0u)
        << alerts[0].text;
    EXPECT_EQ(directoryOf(*context), second.path());
    EXPECT_TRUE(std::filesystem::exists(busy / "old.bcf"));
}

TEST_F(CacheLocationTest, DecliningTheOverwriteChangesNothing) {
    ScratchDir target;
    hosttest::touch(target / "a.bcf");
    host.dialogs().answerFolder(target.path());
    host.dialogs().answerConfirm(false);
    ByteBuffer path = ByteBuffer::fromText("");
    bool cancelled = false;
    changeCacheDirectory(*context, path, &cancelled, kTexts);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(directoryOf(*context), temporary);
    EXPECT_TRUE(context->frameCache().temporaryCache);
    EXPECT_TRUE(std::filesystem::exists(frameFile(temporary, 0)));
}

TEST_F(CacheLocationTest, SaveAsIntoTheCachesOwnDirectoryIsANoOp) {
    host.dialogs().answerFolder(temporary);
    ByteBuffer path = ByteBuffer::fromText("");
    bool cancelled = false;
    changeCacheDirectory(*context, path, &cancelled, kTexts);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(confirms(), 0u);
    EXPECT_EQ(directoryOf(*context), temporary);
    EXPECT_TRUE(std::filesystem::exists(frameFile(temporary, 0)));
    EXPECT_TRUE(std::filesystem::exists(frameFile(temporary, 1)));
}

TEST_F(CacheLocationTest, CancelAsksNothingEvenWhenTheStartingFolderHoldsCacheFiles) {
    ByteBuffer path = ByteBuffer::fromText(temporary);
    bool cancelled = false;
    changeCacheDirectory(*context, path, &cancelled, kTexts);  // nobody answers: cancel
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(confirms(), 0u);
    EXPECT_EQ(path.string(), temporary);
    EXPECT_EQ(directoryOf(*context), temporary);
}

TEST_F(CacheLocationTest, RepeatedFailedMovesEndAsCancelled) {
    ScratchDir busy;
    PluginContext other;
    ASSERT_TRUE(other.setCacheDirectory(busy.c_str(), false));
    for (int i = 0; i < 10; ++i) host.dialogs().answerFolder(busy.path());
    ByteBuffer path = ByteBuffer::fromText("");
    bool cancelled = false;
    changeCacheDirectory(*context, path, &cancelled, kTexts);
    EXPECT_TRUE(cancelled);
    EXPECT_GT(host.dialogs().pendingFolders(), 0u);  // it stopped asking
    EXPECT_EQ(directoryOf(*context), temporary);
}

TEST_F(CacheLocationTest, ThePromptSaysWhatCancelMeans) {
    ByteBuffer path = ByteBuffer::fromText("/x");
    bool cancelled = false;
    chooseCacheDirectory(path, true, &cancelled, kTexts);
    chooseCacheDirectory(path, false, &cancelled, kTexts);
    const auto records = host.dialogs().records(Kind::Folder);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].title, "Choose or Cancel");
    EXPECT_EQ(records[1].title, "Choose");
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(path.string(), "/x");
}

TEST(CacheLocation, CacheFileNames) {
    struct Case {
        const char* name;
        bool cache;
    } cases[] = {{"a.bcf", true},   {"fmr_sim_cache_0000000000.bcf", true},
                 {".bcf", false},   {"frame.BCF", false},
                 {"x.bcfx", false}, {"", false},
                 {nullptr, false}};
    for (const Case& c : cases)
        EXPECT_EQ(isCacheFileName(c.name), c.cache) << (c.name ? c.name : "null");
}

TEST(CacheLocation, ProjectDirectoryIsTheTextBeforeTheLastSeparator) {
    struct Case {
        const char* path;
        const char* directory;
    } cases[] = {{"/Users/a/project.aep", "/Users/a"},
                 {"/project.aep", ""},
                 {"project.aep", "project.aep"},
                 {"C:\\work\\p.aep", "C:\\work"},
                 {"", ""},
                 {nullptr, ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(projectDirectoryOf(c.path).string(), c.directory) << (c.path ? c.path : "null");
    }
    EXPECT_EQ(hfsUrlToPosixPath("/a/b").string(), "/a/b");
}

TEST_F(CacheLocationTest, TheProjectDirectoryComesFromTheProjectSuites) {
    const void* v5 = nullptr;
    const void* v7 = nullptr;
    SPBasicSuite* basic = host.basicSuite();
    ASSERT_EQ(basic->AcquireSuite(kAEGPProjSuite, kAEGPProjSuiteVersion5, &v5), kSPNoError);
    ASSERT_EQ(basic->AcquireSuite(kAEGPProjSuite, kAEGPProjSuiteVersion7, &v7), kSPNoError);
    const auto* paths = static_cast<const AEGP_ProjSuite5*>(v5);
    const auto* projects = static_cast<const AEGP_ProjSuite7*>(v7);

    EXPECT_EQ(getProjectDirectory(projects, paths).string(), "");  // never saved
    host.project().path = "/projects/smoke.json";
    EXPECT_EQ(getProjectDirectory(projects, paths).string(), "/projects");
    EXPECT_EQ(getProjectDirectory(nullptr, paths).string(), "");

    basic->ReleaseSuite(kAEGPProjSuite, kAEGPProjSuiteVersion5);
    basic->ReleaseSuite(kAEGPProjSuite, kAEGPProjSuiteVersion7);
}

}  // namespace
