#include "support/OpenMPCounters.h"

#include <dlfcn.h>
#include <omp.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<std::uint64_t> regions{0};
std::atomic<std::uint64_t> barriers{0};

// The library's definition of `name`, found past this executable's; a missing one
// cannot be forwarded to, so the program stops there.
template <class F>
F next(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) std::abort();
    return reinterpret_cast<F>(symbol);
}

void countBarrier() {
    if (omp_get_thread_num() == 0) barriers.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace fmrtest {

OpenMPCounts openMPCounts() {
    return {regions.load(std::memory_order_relaxed), barriers.load(std::memory_order_relaxed)};
}

}  // namespace fmrtest

// The compiler passes num_threads 1 for a region whose `if` clause is false.
extern "C" void GOMP_parallel(void (*fn)(void*), void* data, unsigned threads, unsigned flags) {
    using F = void (*)(void (*)(void*), void*, unsigned, unsigned);
    static const F real = next<F>("GOMP_parallel");
    if (threads != 1) regions.fetch_add(1, std::memory_order_relaxed);
    real(fn, data, threads, flags);
}

extern "C" void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned threads,
                                       unsigned count, unsigned flags) {
    using F = void (*)(void (*)(void*), void*, unsigned, unsigned, unsigned);
    static const F real = next<F>("GOMP_parallel_sections");
    if (threads != 1) regions.fetch_add(1, std::memory_order_relaxed);
    real(fn, data, threads, count, flags);
}

extern "C" void GOMP_barrier() {
    using F = void (*)();
    static const F real = next<F>("GOMP_barrier");
    countBarrier();
    real();
}

// The closing barrier of a work-shared loop without nowait.
extern "C" void GOMP_loop_end() {
    using F = void (*)();
    static const F real = next<F>("GOMP_loop_end");
    countBarrier();
    real();
}

extern "C" void GOMP_sections_end() {
    using F = void (*)();
    static const F real = next<F>("GOMP_sections_end");
    countBarrier();
    real();
}
