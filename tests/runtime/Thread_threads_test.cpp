#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "runtime/PosixThread.h"
#include "runtime/Semaphore.h"
#include "runtime/Thread.h"

namespace {

struct Counter : fmr::Runnable {
    void run() override { runs.fetch_add(1); }
    std::atomic<int> runs{0};
};

// Blocks in run() until released, so the test can observe the running state.
struct Gate : fmr::Runnable {
    Gate() : entered(fmr::SemaphoreImpl::create()), release(fmr::SemaphoreImpl::create()) {}
    ~Gate() override {
        fmr::SemaphoreImpl::destroy(entered);
        fmr::SemaphoreImpl::destroy(release);
    }
    void run() override {
        entered->post(1);
        release->wait();
    }
    fmr::SemaphoreImpl* entered;
    fmr::SemaphoreImpl* release;
};

struct ThreadDeleter {
    void operator()(fmr::ThreadImpl* t) const { fmr::ThreadImpl::destroy(t); }
};
using ThreadPtr = std::unique_ptr<fmr::ThreadImpl, ThreadDeleter>;

TEST(Thread, RunsTargetStopsAndStartsAgain) {
    Counter target;
    ThreadPtr thread(fmr::ThreadImpl::create(&target));
    EXPECT_FALSE(thread->isRunning());
    for (int round = 1; round <= 3; ++round) {
        thread->start(3);
        EXPECT_FALSE(thread->join()) << "round " << round;
        EXPECT_FALSE(thread->isRunning());
        EXPECT_EQ(round, target.runs.load());
    }
}

TEST(Thread, RestartWithoutJoinReapsTheFinishedRun) {
    Counter target;
    ThreadPtr thread(fmr::ThreadImpl::create(&target));
    thread->start(3);
    while (thread->isRunning()) std::this_thread::yield();
    thread->start(3);  // the first run ended on its own and was never joined
    EXPECT_FALSE(thread->join());
    EXPECT_EQ(2, target.runs.load());
}

TEST(Thread, RunningUntilTargetReturnsAndSecondStartIsIgnored) {
    Gate target;
    ThreadPtr thread(fmr::ThreadImpl::create(&target));
    thread->start(3);
    target.entered->wait();
    EXPECT_TRUE(thread->isRunning());
    thread->start(3);  // already running: no second thread on the same object
    target.release->post(1);
    EXPECT_FALSE(thread->join());
    EXPECT_FALSE(thread->isRunning());
    EXPECT_FALSE(target.entered->tryWait()) << "run() was entered twice";
}

// Cancellation unwinds run() as a special exception: the thread entry must let it
// pass (swallowing it would end the process) and the thread stops.
TEST(Thread, CancelStopsABlockedThread) {
    Gate target;
    ThreadPtr thread(fmr::ThreadImpl::create(&target));
    thread->start(3);
    target.entered->wait();
    thread->cancel();
    EXPECT_FALSE(thread->isRunning());
    EXPECT_FALSE(thread->join());
    // The semaphore the thread was blocked in is still usable.
    target.release->post(1);
    EXPECT_TRUE(target.release->tryWait());
}

TEST(Thread, JoinFailsWithoutAThreadToJoin) {
    Counter target;
    ThreadPtr thread(fmr::ThreadImpl::create(&target));
    EXPECT_TRUE(thread->join()) << "never started";
    thread->start(3);
    EXPECT_FALSE(thread->join());
    EXPECT_TRUE(thread->join()) << "joined already";
}

TEST(Thread, FailedCreateIsNotRunning) {
    Counter target;
    auto* thread = new fmr::PosixThread(&target);
    // No address space holds a stack this large: pthread_create must fail.
    ASSERT_EQ(0, pthread_attr_setstacksize(&thread->attributes, std::size_t{1} << 60));
    thread->start(3);
    EXPECT_FALSE(thread->isRunning());
    EXPECT_TRUE(thread->join());
    EXPECT_EQ(0, target.runs.load());
    fmr::ThreadImpl::destroy(thread);
}

TEST(Thread, SleepWaitsAtLeastTheTime) {
    Counter target;
    ThreadPtr thread(fmr::ThreadImpl::create(&target));
    const auto before = std::chrono::steady_clock::now();
    thread->sleep(25);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(25));
}

// fmr::Thread is a Runnable running itself on its own thread object.
struct Worker : fmr::Thread {
    void run() override { ++runs; }
    int runs = 0;
};

TEST(Thread, ThreadSubclassRunsItself) {
    Worker worker;
    ASSERT_NE(nullptr, worker.impl);
    worker.impl->start(3);
    EXPECT_FALSE(worker.impl->join());
    EXPECT_EQ(1, worker.runs);
}

}  // namespace
