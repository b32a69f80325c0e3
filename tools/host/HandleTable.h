#pragma once
// The host's memory handles ("PF Handle Suite"): every handle keeps its size and lock
// count, and misuse is reported instead of crashing: a second dispose, a handle the
// host never made, an unlock without a lock, and handles still alive at the end.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/hostapi/EffectTypes.h"

namespace fmrhost {

class HandleTable {
public:
    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;
    ~HandleTable();

    // A new handle with a zeroed block of `size` bytes; none when out of memory (or when
    // a failure was injected with failAllocations).
    PF_Handle create(uint64_t size);
    void* lock(PF_Handle h);
    void unlock(PF_Handle h);
    void dispose(PF_Handle h);
    uint64_t size(PF_Handle h);
    PF_Err resize(uint64_t newSize, PF_Handle* h);

    bool isLive(PF_Handle h) const;
    int32_t lockCount(PF_Handle h) const;  // -1 for a handle that is not live
    size_t liveCount() const;
    std::vector<PF_Handle> liveHandles() const;  // in creation order

    // The next `count` allocations fail (out-of-memory testing).
    void failAllocations(int count) { failures_ = count; }

    // Misuse seen so far, one line each ("double dispose of handle #3 (12 bytes)").
    std::vector<std::string> problems() const;
    void clearProblems();
    // One line per live handle: "leaked handle #7: 9 bytes, locked 1".
    std::vector<std::string> leakReport() const;

private:
    struct Record {
        void* block = nullptr;  // first member: the handle points here
        uint64_t size = 0;
        int32_t locks = 0;
        bool live = true;
        uint64_t serial = 0;
    };
    Record* find(PF_Handle h, const char* operation);
    const Record* findConst(PF_Handle h) const;
    void problem(std::string text);

    mutable std::mutex mutex_;
    // Disposed records stay as tombstones so a second dispose is recognised.
    std::unordered_map<const void*, std::unique_ptr<Record>> records_;
    std::vector<std::string> problems_;
    uint64_t nextSerial_ = 1;
    int failures_ = 0;
};

}  // namespace fmrhost
