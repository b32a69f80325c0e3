#pragma once

// Mutual exclusion: the abstract mutex with its POSIX implementation made by a
// factory, and the handle class fmr::Mutex that creates its implementation on
// first use. fmr::Mutex has lock()/unlock(), so std::lock_guard<fmr::Mutex> works.

#include <mutex>

namespace fmr {

class MutexImpl {
public:
    virtual ~MutexImpl() = default;
    virtual void lock() = 0;
    virtual bool tryLock() = 0;
    virtual void unlock() = 0;

    // A new fmr::POSIXMutexImpl (not recursive).
    static MutexImpl* create();
    // Deletes `mutex`; null is ignored.
    static void destroy(MutexImpl* mutex);
};

class Mutex {
public:
    Mutex() noexcept = default;
    ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // With `debug` set, lock and a successful tryLock write "Mutex <address>
    // locked" after acquiring, unlock writes "Mutex <address> unlocked" before
    // releasing. Never set it on the log's own mutex.
    void lock();
    bool tryLock();
    void unlock();

    // The implementation, created on first call even when first users race.
    MutexImpl* implementation();

    MutexImpl* impl = nullptr;
    bool debug = false;

private:
    std::once_flag created_;
};

}  // namespace fmr
