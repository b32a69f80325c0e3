#pragma once

// Counts the allocations made by one thread (`countedThread`) and by the row team's
// worker threads while `counting` is set: how a test or benchmark shows that rendering a frame in
// steady state allocates nothing. The frame cache's I/O worker answers frame requests
// on a thread of its own and is not counted.
//
// The header replaces the global operator new and delete, so a binary includes it in
// exactly one source file.

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "runtime/RowTeamWorkers.h"

namespace fmrtest {
inline std::atomic<bool> counting{false};
inline std::atomic<long> allocations{0};
inline std::thread::id countedThread;
}  // namespace fmrtest

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (fmrtest::counting.load(std::memory_order_relaxed) &&
        (fmr::RowTeamWorkers::onWorkerThread() ||
         std::this_thread::get_id() == fmrtest::countedThread)) {
        fmrtest::allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
