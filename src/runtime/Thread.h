#pragma once

// Threads: fmr::ThreadImpl runs an fmr::Runnable's run() on a POSIX thread;
// fmr::Thread is a Runnable that owns the thread object running itself.

namespace fmr {

class Runnable {
public:
    virtual ~Runnable() = default;
    virtual void run() = 0;
};

class ThreadImpl {
public:
    virtual ~ThreadImpl() = default;
    // Starts a thread running the target's run(); the argument is not used. A
    // thread that fails to start is not running afterwards. Starting a thread that
    // is still running does nothing; one that has stopped can be started again.
    virtual void start(int unused) = 0;
    // Waits for the thread; true when joining FAILED (no thread, or pthread_join
    // reported an error).
    virtual bool join() = 0;
    virtual void cancel() = 0;
    // True from start until the target's run() has returned (or cancel).
    virtual bool isRunning() = 0;
    // Sleeps the calling thread for `ms` milliseconds.
    virtual void sleep(unsigned ms) = 0;

    // A new fmr::PosixThread for `target`, joinable and not running.
    static ThreadImpl* create(Runnable* target);
    // Deletes `thread`; null is ignored.
    static void destroy(ThreadImpl* thread);
};

class Thread : public Runnable {
public:
    Thread();
    ~Thread() override;

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The worker thread, created with this object as its target, not started.
    ThreadImpl* impl;
};

}  // namespace fmr
