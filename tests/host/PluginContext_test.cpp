// The cache directory of a plug-in context: temporary directories, chosen ones, the
// order of open and delete, the directory lock between contexts, and the
// process-wide list of temporary folders.

#include "host/PluginContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.h"
#include "host/TemporaryFolders.h"

namespace {

hosttest::TestHome testHome;

using hosttest::isDirectory;
using hosttest::ScratchDir;

std::string directoryOf(PluginContext& context) {
    auto& cache = context.frameCache();
    return cache.cacheDirectory->isOpen() ? cache.cacheDirectory->path() : std::string();
}

std::string framePath(PluginContext& context, const std::string& directory, int frame) {
    ByteBuffer path = ByteBuffer::fromText(directory);
    context.frameCache().frameFileName(path, frame);
    return path.string();
}

class PluginContextTest : public ::testing::Test {
protected:
    void TearDown() override {
        contexts.clear();
        purgeTempFolders();
        EXPECT_TRUE(temporaryFolderPaths().empty());
    }
    PluginContext& newContext() {
        contexts.push_back(std::make_unique<PluginContext>());
        return *contexts.back();
    }
    std::vector<std::unique_ptr<PluginContext>> contexts;
};

TEST_F(PluginContextTest, ANewContextHasNoDirectoryAndTheRunFlagsClear) {
    PluginContext& context = newContext();
    EXPECT_TRUE(PluginContext::isLive(&context));
    EXPECT_FALSE(context.frameCache().cacheDirectory->isOpen());
    EXPECT_TRUE(context.progress(0, 0));
    EXPECT_FALSE(context.queueRunAborted);
    EXPECT_EQ(context.time.seconds(), 0.0);
    EXPECT_EQ(context.frameDuration.seconds(), 1.0);
    const PluginContext* gone = &context;
    contexts.clear();
    EXPECT_FALSE(PluginContext::isLive(gone));
    EXPECT_FALSE(PluginContext::isLive(nullptr));
}

TEST_F(PluginContextTest, NoPathGivesANewTemporaryDirectoryAndReplacesTheOldOne) {
    PluginContext& context = newContext();
    ASSERT_TRUE(context.setCacheDirectory(nullptr, true));
    const std::string first = directoryOf(context);
    EXPECT_EQ(first.rfind("/tmp/fmr_", 0), 0u) << first;
    EXPECT_TRUE(context.frameCache().temporaryCache);
    const std::string plant = hosttest::plantFrame(first);

    ASSERT_TRUE(context.setCacheDirectory(nullptr, true));
    const std::string second = directoryOf(context);
    EXPECT_NE(first, second);
    EXPECT_FALSE(
        hosttest::hasPlant(first, plant));  // the replaced temporary directory went, frames and all
    EXPECT_TRUE(isDirectory(second));
    // The deleted one is off the list: its name is free for others.
    EXPECT_EQ(temporaryFolderPaths(), std::vector<std::string>{second});

    // No path and no temporary fallback: false, and the directory in use stays.
    EXPECT_FALSE(context.setCacheDirectory(nullptr, false));
    EXPECT_EQ(directoryOf(context), second);
    EXPECT_TRUE(isDirectory(second));
}

TEST_F(PluginContextTest, ATemporaryDirectoryGoesOnlyOnceTheNewDirectoryHasOpened) {
    PluginContext& context = newContext();
    ASSERT_TRUE(context.setCacheDirectory(nullptr, true));
    const std::string temporary = directoryOf(context);
    const std::string plant = hosttest::plantFrame(temporary);

    EXPECT_FALSE(context.setCacheDirectory("/tmp/fmr_host_no_such_dir/x", false));
    EXPECT_EQ(directoryOf(context), temporary);
    EXPECT_TRUE(hosttest::hasPlant(temporary, plant));
    EXPECT_TRUE(context.frameCache().temporaryCache);

    ScratchDir user;
    ASSERT_TRUE(context.setCacheDirectory(user.c_str(), false));
    EXPECT_EQ(directoryOf(context), user.path());
    EXPECT_FALSE(context.frameCache().temporaryCache);
    EXPECT_FALSE(hosttest::hasPlant(temporary, plant));

    // A chosen directory is not deleted with the context.
    contexts.clear();
    EXPECT_TRUE(isDirectory(user.path()));
}

TEST_F(PluginContextTest, OpeningTheDirectoryInUseChangesNothing) {
    PluginContext& context = newContext();
    ASSERT_TRUE(context.setCacheDirectory(nullptr, true));
    const std::string temporary = directoryOf(context);
    hosttest::touch(framePath(context, temporary, 0));
    EXPECT_TRUE(context.setCacheDirectory(temporary.c_str(), false));
    EXPECT_EQ(directoryOf(context), temporary);
    EXPECT_TRUE(std::filesystem::exists(framePath(context, temporary, 0)));
    EXPECT_TRUE(context.frameCache().temporaryCache);
}

TEST_F(PluginContextTest, TwoContextsNeverShareADirectory) {
    ScratchDir user;
    PluginContext& first = newContext();
    PluginContext& second = newContext();
    ASSERT_TRUE(first.setCacheDirectory(user.c_str(), false));
    EXPECT_FALSE(second.setCacheDirectory(user.c_str(), false));
    ASSERT_TRUE(second.setCacheDirectory(user.c_str(), true));
    EXPECT_NE(directoryOf(second), user.path());
    EXPECT_TRUE(second.frameCache().temporaryCache);
}

TEST_F(PluginContextTest, TheFallbackMarksTheCacheForResimulation) {
    PluginContext& context = newContext();
    context.frameCache().needsResimulation = false;
    ASSERT_TRUE(context.fallBackToTemporaryDirectory());
    EXPECT_TRUE(context.frameCache().needsResimulation);
    EXPECT_TRUE(context.frameCache().temporaryCache);
    EXPECT_EQ(directoryOf(context).rfind("/tmp/fmr_", 0), 0u);
}

TEST_F(PluginContextTest, DestroyingAContextDeletesItsTemporaryDirectory) {
    PluginContext& context = newContext();
    ASSERT_TRUE(context.setCacheDirectory(nullptr, true));
    const std::string temporary = directoryOf(context);
    const std::string plant = hosttest::plantFrame(temporary);
    contexts.clear();
    EXPECT_FALSE(hosttest::hasPlant(temporary, plant));
}

TEST_F(PluginContextTest, PurgeRemovesListedFoldersButNotOnesInUseOrMadeAgainByOthers) {
    PluginContext& keeper = newContext();
    PluginContext& other = newContext();
    ASSERT_TRUE(keeper.setCacheDirectory(nullptr, true));
    ASSERT_TRUE(other.setCacheDirectory(nullptr, true));
    const std::string inUse = directoryOf(keeper);
    const std::string leftBehind = directoryOf(other);
    const std::string inUsePlant = hosttest::plantFrame(inUse);
    // A cache that survived its context (flattened), with a stray file besides frames.
    other.frameCache().temporaryCache = false;
    contexts.pop_back();
    const std::string leftPlant = hosttest::plantFrame(leftBehind);
    hosttest::touch(leftBehind + "/notes.txt");

    // A listed name that now holds a directory someone else made (the listed one was
    // moved away, so the new one is certainly another directory).
    PluginContext& third = newContext();
    ASSERT_TRUE(third.setCacheDirectory(nullptr, true));
    const std::string remade = directoryOf(third);
    third.frameCache().temporaryCache = false;
    contexts.pop_back();
    const std::string moved = remade + "_moved_" + std::to_string(::getpid());
    std::filesystem::rename(remade, moved);
    const bool made =
        std::filesystem::create_directory(remade);  // false: a neighbour took the name
    const std::string theirs = made ? hosttest::plantFrame(remade) : std::string();

    // A temporary directory deleted with its context is off the list.
    PluginContext& fourth = newContext();
    ASSERT_TRUE(fourth.setCacheDirectory(nullptr, true));
    const std::string deleted = directoryOf(fourth);
    contexts.pop_back();
    for (const std::string& listed : temporaryFolderPaths()) EXPECT_NE(listed, deleted);

    purgeTempFolders();
    EXPECT_TRUE(temporaryFolderPaths().empty());
    EXPECT_FALSE(hosttest::hasPlant(leftBehind, leftPlant));
    EXPECT_TRUE(hosttest::hasPlant(inUse, inUsePlant));
    if (made) {
        EXPECT_TRUE(hosttest::hasPlant(remade, theirs));
        std::filesystem::remove_all(remade);
    }
    std::filesystem::remove_all(moved);

    // With the list empty, purging again does nothing.
    purgeTempFolders();
    EXPECT_TRUE(hosttest::hasPlant(inUse, inUsePlant));
}

// A context whose step events land in a queue the test (the main thread) waits on.
class ObservedContext : public PluginContext {
public:
    int nextEvent() { return events_.next(std::chrono::seconds(60)).value_or(-1); }

protected:
    void postStepEvent(int kind) override { events_.post(kind); }

private:
    hosttest::StepEventQueue events_;
};

TEST_F(PluginContextTest, EachStepOfARunSimulatesOneFrameIntoTheCache) {
    auto contextOwner = std::make_unique<ObservedContext>();
    ObservedContext& context = *contextOwner;
    ASSERT_TRUE(context.setCacheDirectory(nullptr, true));
    fmr::Simulation2D& simulation = *context.simulation;
    simulation.resize(16, 12, true);
    simulation.frameDurationNumerator = 1.0;
    simulation.frameDurationDenominator = 25.0;
    // Some smoke, so that the fluid moves.
    simulation.densityEnabled = true;
    for (std::uint32_t y = 4; y < 8; ++y)
        for (std::uint32_t x = 6; x < 10; ++x)
            simulation.densitySource.data[y * simulation.paddedWidth + x] = 1.0f;

    context.prepareRun();
    std::thread worker([&] { context.run(); });
    for (int frame = 1; frame <= 3; ++frame) {
        context.postStep();
        EXPECT_EQ(context.nextEvent(), 0);
        EXPECT_EQ(simulation.frameCounter, frame);  // read between steps: the worker waits
    }
    // An abort before a step leaves the frame unfinished (and resumable).
    context.abortRequested = true;
    context.postStep();
    EXPECT_EQ(context.nextEvent(), 0);
    EXPECT_EQ(simulation.frameCounter, 3);
    context.requestQuit();
    worker.join();
    EXPECT_TRUE(simulation.started);
    EXPECT_FALSE(context.updateFailed);

    // Kept, as a flatten keeps it: every stored frame is on disk once the context is gone.
    const std::string directory = directoryOf(context);
    context.frameCache().temporaryCache = false;
    std::vector<std::string> files;
    for (int frame = 0; frame < 3; ++frame) files.push_back(framePath(context, directory, frame));
    contextOwner.reset();
    for (const std::string& file : files) EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

}  // namespace
