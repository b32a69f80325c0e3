// The worker loop of a simulation run, driven from the test's main thread the way the
// run drives it: one post per step, a user event back per step, quit at the end. The
// step is the test's own, so no solver (and no OpenMP) runs here.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "HostTestSupport.h"
#include "host/SimulationWorker.h"
#include "runtime/Exception.h"
#include "support/TempHome.h"

namespace {

// Log lines of this binary go to a folder of their own, removed at exit.
const fmrtest::TempHome testHome("/tmp/fmr_worker_home_XXXXXX");

using namespace std::chrono_literals;

// A worker whose step is a function of the test and whose events land in a queue
// the main thread waits on.
class TestWorker : public SimulationWorker {
public:
    std::function<void(TestWorker&)> step = [](TestWorker& w) { ++w.frames; };
    std::function<void(int)> onEvent;
    std::atomic<int> frames{0};
    std::atomic<int> wakes{0};

    // The next event, or none after `timeout`.
    std::optional<int> nextEvent(std::chrono::milliseconds timeout = 20000ms) {
        return events_.next(timeout);
    }
    bool noEvents() { return events_.empty(); }

protected:
    void simulateStep() override { step(*this); }
    void postStepEvent(int kind) override {
        if (onEvent) onEvent(kind);
        events_.post(kind);
    }
    void wakeMainThread() noexcept override { ++wakes; }

private:
    hosttest::StepEventQueue events_;
};

// The run's two roles: the worker thread runs the loop, the test is the main thread.
class WorkerRun {
public:
    explicit WorkerRun(TestWorker& worker) : worker_(worker) {
        worker_.prepareRun();
        thread_ = std::thread([this] { worker_.run(); });
    }
    ~WorkerRun() { finish(); }
    void finish() {
        if (thread_.joinable()) {
            worker_.requestQuit();
            thread_.join();
        }
    }
    // Waits for the loop to end by itself.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    TestWorker& worker_;
    std::thread thread_;
};

TEST(SimulationWorker, EachPostRunsOneStepAndReportsIt) {
    TestWorker worker;
    WorkerRun run(worker);
    for (int i = 1; i <= 3; ++i) {
        worker.postStep();
        EXPECT_EQ(worker.nextEvent(), 0);
        EXPECT_EQ(worker.frames, i);
    }
    run.finish();
    EXPECT_EQ(worker.frames, 3);
    EXPECT_TRUE(worker.noEvents());
}

TEST(SimulationWorker, QuitEndsTheLoopWithoutAnotherStep) {
    // Set before the worker even starts, and while it waits.
    TestWorker early;
    early.prepareRun();
    early.requestQuit();
    std::thread t([&] { early.run(); });
    t.join();
    EXPECT_EQ(early.frames, 0);

    TestWorker waiting;
    WorkerRun run(waiting);
    std::this_thread::sleep_for(5ms);
    run.finish();
    EXPECT_EQ(waiting.frames, 0);
    EXPECT_TRUE(waiting.noEvents());
}

TEST(SimulationWorker, PostsAndFlagsLeftFromAnEarlierRunAreClearedBeforeTheWorkerStarts) {
    TestWorker worker;
    worker.postStep();
    worker.postStep();
    worker.abortRequested = true;
    worker.updateFailed = true;
    worker.quit = true;
    WorkerRun run(worker);
    EXPECT_FALSE(worker.abortRequested);
    EXPECT_FALSE(worker.updateFailed);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(worker.frames, 0);  // the stale posts were drained
    // A post right after the start is not lost.
    worker.postStep();
    EXPECT_EQ(worker.nextEvent(), 0);
    EXPECT_EQ(worker.frames, 1);
}

TEST(SimulationWorker, AbortStopsTheStepAtItsNextProgressCheck) {
    TestWorker worker;
    std::atomic<bool> inStep{false};
    worker.step = [&](TestWorker& w) {
        inStep = true;
        // Sub-steps until the receiver says stop.
        while (w.progress(0, 1)) std::this_thread::sleep_for(1ms);
        ++w.frames;
    };
    EXPECT_TRUE(worker.progress(7, 3));
    WorkerRun run(worker);
    worker.postStep();
    while (!inStep) std::this_thread::sleep_for(1ms);
    worker.abortRequested = true;
    EXPECT_EQ(worker.nextEvent(), 0);
    EXPECT_FALSE(worker.progress(0, 0));
    run.finish();
    EXPECT_EQ(worker.frames, 1);
}

TEST(SimulationWorker, AnExceptionInAStepIsLoggedReportedAndTheLoopGoesOn) {
    TestWorker worker;
    int call = 0;
    worker.step = [&](TestWorker& w) {
        switch (++call) {
            case 1:
                throw fmr::Exception("Solver exploded at step 1", "");
            case 2:
                throw std::runtime_error("not ours");
            case 3:
                throw "Failed to resize simulation grids - out of memory?";
            default:
                ++w.frames;
        }
    };
    WorkerRun run(worker);
    for (int i = 0; i < 3; ++i) {
        worker.postStep();
        EXPECT_EQ(worker.nextEvent(), 1) << "step " << i;
        EXPECT_TRUE(worker.updateFailed);
    }
    worker.postStep();
    EXPECT_EQ(worker.nextEvent(), 0);
    EXPECT_FALSE(worker.updateFailed);  // cleared by the next step
    EXPECT_FALSE(worker.abortRequested);
    run.finish();

    const std::string log = testHome.log();
    // The exception's message alone makes the line.
    EXPECT_NE(log.find("] Solver exploded at step 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Unknown exception during simulation update\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Failed to resize simulation grids - out of memory?\n"), std::string::npos)
        << log;
}

TEST(SimulationWorker, AFailedEventPostAbortsTheRunAndEndsTheLoop) {
    TestWorker worker;
    worker.onEvent = [](int) { throw fmr::Exception("Failed to post user event", ""); };
    WorkerRun run(worker);
    worker.postStep();
    run.join();  // leaves on its own, no quit needed
    EXPECT_TRUE(worker.abortRequested);
    EXPECT_FALSE(worker.quit);
    EXPECT_EQ(worker.frames, 1);
    EXPECT_EQ(worker.wakes, 1);  // the main thread is told through the path that cannot fail
    // Work handed over now runs on the caller: the loop is gone.
    std::thread::id ranOn;
    worker.runOnWorker([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(SimulationWorker, HandedOverWorkRunsOnTheWorkerBetweenStepsAndIsNeverTakenForAStep) {
    TestWorker worker;
    std::thread::id stepThread;
    worker.step = [&](TestWorker& w) {
        stepThread = std::this_thread::get_id();
        ++w.frames;
    };
    WorkerRun run(worker);
    std::thread::id workThread;
    int pieces = 0;
    worker.runOnWorker([&] {
        workThread = std::this_thread::get_id();
        ++pieces;
    });
    EXPECT_EQ(pieces, 1);
    EXPECT_NE(workThread, std::this_thread::get_id());
    EXPECT_EQ(worker.frames, 0);
    EXPECT_TRUE(worker.noEvents());  // work is no step: no event
    worker.postStep();
    EXPECT_EQ(worker.nextEvent(), 0);
    EXPECT_EQ(stepThread, workThread);
    EXPECT_THROW(worker.runOnWorker([] { throw std::runtime_error("work failed"); }),
                 std::runtime_error);
    worker.postStep();
    EXPECT_EQ(worker.nextEvent(), 0);  // the loop goes on after failed work
    EXPECT_EQ(worker.frames, 2);
    run.finish();
}

TEST(SimulationWorker, AStepWithAPreludeReturnsOnceThePreludeRanAndSkipsTheStepWhenItFails) {
    TestWorker worker;
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    // The step waits for the test to let it go: the prelude's return cannot wait for it.
    worker.step = [&](TestWorker& w) {
        std::lock_guard<std::mutex> wait(gate);
        ++w.frames;
    };
    WorkerRun run(worker);
    std::thread::id preludeThread;
    worker.startStepAfter([&] { preludeThread = std::this_thread::get_id(); });
    EXPECT_NE(preludeThread, std::this_thread::get_id());
    EXPECT_EQ(worker.frames, 0);  // the step goes on while the main thread does its part
    held.unlock();
    EXPECT_EQ(worker.nextEvent(), 0);
    EXPECT_EQ(worker.frames, 1);

    // A prelude that fails: its exception here, and no step and no event after it.
    EXPECT_THROW(worker.startStepAfter([] { throw std::runtime_error("import failed"); }),
                 std::runtime_error);
    EXPECT_FALSE(worker.nextEvent(200ms).has_value());
    EXPECT_EQ(worker.frames, 1);
    worker.postStep();  // the loop goes on
    EXPECT_EQ(worker.nextEvent(), 0);
    EXPECT_EQ(worker.frames, 2);
    run.finish();

    // With no loop running the prelude runs here and no step is handed over.
    std::thread::id here;
    worker.startStepAfter([&] { here = std::this_thread::get_id(); });
    EXPECT_EQ(here, std::this_thread::get_id());
    EXPECT_EQ(worker.frames, 2);
}

}  // namespace
