// The cache directory of a plug-in context on the real disk: temporary directories
// and their lock files, chosen ones, the order of open and delete, the directory lock
// between contexts, a fallback, and the process-wide list of temporary folders.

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
// Temporary folders of this binary's own: their names, lock files and all, are no
// other process's, so a test may look at them by name.
const fmrtest::TempRoot testRoot("/tmp/fmr_context_root_XXXXXX");

using hosttest::isDirectory;
using hosttest::ScratchDir;

using Outcome = CacheOutcome::Kind;

std::string directoryOf(PluginContext& context) {
    return context.cacheDirectory().directoryInUse();
}

std::string framePath(PluginContext& context, const std::string& directory, int frame) {
    ByteBuffer path = ByteBuffer::fromText(directory);
    context.frameCache().frameFileName(path, frame);
    return path.string();
}

std::vector<std::string> listed() { return TemporaryFolders::process().paths(); }

// Where temporary directories go: "fmr_N" under the temporary root.
bool isTemporaryPath(const std::string& path) {
    return TemporaryFolders::process().isTemporaryName(path);
}

class PluginContextTest : public ::testing::Test {
protected:
    void TearDown() override {
        contexts.clear();
        purgeTempFolders();
        EXPECT_TRUE(listed().empty());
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
    EXPECT_EQ(directoryOf(context), "");
    EXPECT_TRUE(context.progress(0, 0));
    EXPECT_FALSE(context.queueRunAborted);
    EXPECT_EQ(context.time.seconds(), 0.0);
    EXPECT_EQ(context.frameDuration.seconds(), 1.0);
    const PluginContext* gone = &context;
    contexts.clear();
    EXPECT_FALSE(PluginContext::isLive(gone));
    EXPECT_FALSE(PluginContext::isLive(nullptr));
}

TEST_F(PluginContextTest, ANewTemporaryDirectoryReplacesTheOldOne) {
    PluginContext& context = newContext();
    ASSERT_EQ(context.cacheDirectory().startTemporary().kind, Outcome::Done);
    const std::string first = directoryOf(context);
    EXPECT_TRUE(isTemporaryPath(first)) << first;
    EXPECT_TRUE(context.cacheDirectory().isTemporary());
    const std::string plant = hosttest::plantFrame(first);

    ASSERT_EQ(context.cacheDirectory().startTemporary().kind, Outcome::Done);
    const std::string second = directoryOf(context);
    EXPECT_NE(first, second);
    // The replaced temporary directory went, frames, lock file and all.
    EXPECT_FALSE(hosttest::hasPlant(first, plant));
    EXPECT_FALSE(std::filesystem::exists(first + ".lock"));
    EXPECT_TRUE(isDirectory(second));
    EXPECT_TRUE(std::filesystem::exists(second + ".lock"));
    EXPECT_EQ(listed(), std::vector<std::string>{second});

    // No directory given: refused, and the directory in use stays.
    EXPECT_EQ(context.cacheDirectory().useDirectory("").kind, Outcome::Refused);
    EXPECT_EQ(directoryOf(context), second);
    EXPECT_TRUE(isDirectory(second));
}

TEST_F(PluginContextTest, ATemporaryDirectoryGoesOnlyOnceTheNewDirectoryHasOpened) {
    PluginContext& context = newContext();
    ASSERT_EQ(context.cacheDirectory().startTemporary().kind, Outcome::Done);
    const std::string temporary = directoryOf(context);
    const std::string plant = hosttest::plantFrame(temporary);

    const CacheOutcome missing =
        context.cacheDirectory().useDirectory("/tmp/fmr_host_no_such_dir/x");
    EXPECT_EQ(missing.kind, Outcome::Refused);
    EXPECT_EQ(missing.reason, "No such file or directory");
    EXPECT_EQ(directoryOf(context), temporary);
    EXPECT_TRUE(hosttest::hasPlant(temporary, plant));
    EXPECT_TRUE(context.cacheDirectory().isTemporary());

    ScratchDir user;
    ASSERT_EQ(context.cacheDirectory().useDirectory(user.path()).kind, Outcome::Done);
    EXPECT_EQ(directoryOf(context), user.path());
    EXPECT_FALSE(context.cacheDirectory().isTemporary());
    EXPECT_FALSE(hosttest::hasPlant(temporary, plant));

    // A chosen directory is not deleted with the context.
    contexts.clear();
    EXPECT_TRUE(isDirectory(user.path()));
}

TEST_F(PluginContextTest, OpeningTheDirectoryInUseChangesNothing) {
    PluginContext& context = newContext();
    ASSERT_EQ(context.cacheDirectory().startTemporary().kind, Outcome::Done);
    const std::string temporary = directoryOf(context);
    hosttest::touch(framePath(context, temporary, 0));
    EXPECT_EQ(context.cacheDirectory().useDirectory(temporary).kind, Outcome::Done);
    EXPECT_EQ(directoryOf(context), temporary);
    EXPECT_TRUE(std::filesystem::exists(framePath(context, temporary, 0)));
    EXPECT_TRUE(context.cacheDirectory().isTemporary());
}

TEST_F(PluginContextTest, TwoContextsNeverShareADirectory) {
    ScratchDir user;
    PluginContext& first = newContext();
    PluginContext& second = newContext();
    ASSERT_EQ(first.cacheDirectory().useDirectory(user.path()).kind, Outcome::Done);
    const CacheOutcome refused = second.cacheDirectory().useDirectory(user.path());
    EXPECT_EQ(refused.kind, Outcome::Refused);
    EXPECT_EQ(refused.reason, "in use by another effect instance");
    // A project read back twice (a duplicated effect): the second one goes its own way.
    ASSERT_EQ(second.cacheDirectory().reopenKept(user.path(), false).kind, Outcome::Replaced);
    EXPECT_NE(directoryOf(second), user.path());
    EXPECT_TRUE(second.cacheDirectory().isTemporary());
    EXPECT_EQ(second.cacheDirectory().projectDirectory(), directoryOf(second));
}

TEST_F(PluginContextTest, AFallbackKeepsTheProjectsDirectoryAndItsFlag) {
    PluginContext& context = newContext();
    CacheOutcome why;
    why.directory = "/projects/away";
    why.reason = "in use by another process";
    const CacheOutcome outcome = context.cacheDirectory().fallBackToTemporary(why, false);
    ASSERT_EQ(outcome.kind, Outcome::FellBack);
    EXPECT_EQ(outcome.inUse, directoryOf(context));
    EXPECT_TRUE(isTemporaryPath(directoryOf(context)));
    EXPECT_TRUE(context.cacheDirectory().isTemporary());
    EXPECT_TRUE(context.cacheDirectory().needsResimulation());  // nothing simulated there
    EXPECT_EQ(context.cacheDirectory().projectDirectory(), "/projects/away");
    EXPECT_FALSE(context.cacheDirectory().projectNeedsResimulation());
    // A parameter change makes the project's frames stale too.
    context.cacheDirectory().markStale();
    EXPECT_TRUE(context.cacheDirectory().projectNeedsResimulation());
}

TEST_F(PluginContextTest, DestroyingAContextDeletesItsTemporaryDirectory) {
    PluginContext& context = newContext();
    ASSERT_EQ(context.cacheDirectory().startTemporary().kind, Outcome::Done);
    const std::string temporary = directoryOf(context);
    const std::string plant = hosttest::plantFrame(temporary);
    contexts.clear();
    EXPECT_FALSE(hosttest::hasPlant(temporary, plant));
    EXPECT_FALSE(std::filesystem::exists(temporary + ".lock"));
    EXPECT_TRUE(listed().empty());
}

TEST_F(PluginContextTest, PurgeRemovesListedFoldersButNotOnesInUseOrMadeAgainByOthers) {
    PluginContext& keeper = newContext();
    PluginContext& other = newContext();
    ASSERT_EQ(keeper.cacheDirectory().startTemporary().kind, Outcome::Done);
    ASSERT_EQ(other.cacheDirectory().startTemporary().kind, Outcome::Done);
    const std::string inUse = directoryOf(keeper);
    const std::string leftBehind = directoryOf(other);
    const std::string inUsePlant = hosttest::plantFrame(inUse);
    // A cache that survived its context (flattened), with a stray file besides frames.
    other.cacheDirectory().keepWithProject();
    contexts.pop_back();
    const std::string leftPlant = hosttest::plantFrame(leftBehind);
    hosttest::touch(leftBehind + "/notes.txt");

    // A listed name that now holds a directory someone else made (the listed one was
    // moved away, so the new one is certainly another directory).
    PluginContext& third = newContext();
    ASSERT_EQ(third.cacheDirectory().startTemporary().kind, Outcome::Done);
    const std::string remade = directoryOf(third);
    third.cacheDirectory().keepWithProject();
    contexts.pop_back();
    const std::string moved = remade + "_moved_" + std::to_string(::getpid());
    std::filesystem::rename(remade, moved);
    ASSERT_TRUE(std::filesystem::create_directory(remade));
    const std::string theirs = hosttest::plantFrame(remade);

    // A temporary directory deleted with its context is off the list.
    PluginContext& fourth = newContext();
    ASSERT_EQ(fourth.cacheDirectory().startTemporary().kind, Outcome::Done);
    const std::string deleted = directoryOf(fourth);
    contexts.pop_back();
    for (const std::string& path : listed()) EXPECT_NE(path, deleted);

    purgeTempFolders();
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(hosttest::hasPlant(leftBehind, leftPlant));
    EXPECT_FALSE(std::filesystem::exists(leftBehind + ".lock"));
    EXPECT_TRUE(hosttest::hasPlant(inUse, inUsePlant));
    EXPECT_TRUE(hosttest::hasPlant(remade, theirs));
    std::filesystem::remove_all(remade);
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
    ASSERT_EQ(context.cacheDirectory().startTemporary().kind, Outcome::Done);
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
    context.cacheDirectory().keepWithProject();
    std::vector<std::string> files;
    for (int frame = 0; frame < 3; ++frame) files.push_back(framePath(context, directory, frame));
    contextOwner.reset();
    for (const std::string& file : files) EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

}  // namespace
