#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "runtime/Thread.h"

namespace fmr {

// A joinable POSIX thread running target->run(). Exceptions escaping run() are
// caught and logged in the thread (an escaping exception would end the process).
class PosixThread : public ThreadImpl {
public:
    explicit PosixThread(Runnable* target);
    // Neither joins nor cancels; a thread that was never joined is detached so its
    // resources are returned when it ends.
    ~PosixThread() override;

    PosixThread(const PosixThread&) = delete;
    PosixThread& operator=(const PosixThread&) = delete;

    void start(int unused) override;
    bool join() override;
    void cancel() override;
    bool isRunning() override;
    void sleep(unsigned ms) override;

    Runnable* target;
    // Written by the starting thread and by the thread itself, read by anyone.
    std::atomic<bool> running{false};
    pthread_t handle{};
    pthread_attr_t attributes;

private:
    static void* entry(void* self);

    std::mutex control_;      // guards handle and hasHandle_
    bool hasHandle_ = false;  // a thread was created and is not joined yet
};

}  // namespace fmr
