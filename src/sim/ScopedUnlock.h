#pragma once

// Releases a lock the caller holds for the length of a scope and takes it back at
// the scope's end, also when an exception leaves the scope: the counterpart of
// std::lock_guard for waits that must not hold it.

namespace fmr {

template <typename Lock>
class ScopedUnlock {
public:
    explicit ScopedUnlock(Lock& lock) : lock_(lock) { lock_.unlock(); }
    ~ScopedUnlock() { lock_.lock(); }
    ScopedUnlock(const ScopedUnlock&) = delete;
    ScopedUnlock& operator=(const ScopedUnlock&) = delete;

private:
    Lock& lock_;
};

}  // namespace fmr
