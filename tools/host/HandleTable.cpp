/*
 * Stands in for the host's memory handles, with bookkeeping. Each handle's block pointer lives in
 * a heap Record, and the handle is the address of that pointer, so dereferencing a handle once
 * gives the block. The same address is the key in records_. Every public call takes the one mutex.
 * Errors go two ways: find records misuse as a problem line, while findConst answers the quiet
 * queries without recording anything. Disposed records keep their serial and size, so later misuse
 * can still name them. create and resize both consume the injected failure count.
 */
#include "HandleTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace fmrhost {

namespace {
// Handles larger than this are refused as out of memory: a corrupt size must not
// make the host try to allocate terabytes.
constexpr uint64_t kMaxHandleSize = uint64_t(1) << 34;

// The handle is the address of Record::block, which is the same pointer create returned. The
// const_cast lets liveHandles rebuild handles from const records.
PF_Handle handleOf(void* const* block) { return const_cast<PF_Handle>(block); }
}  // namespace

// Live records still own a block. Disposed ones hold null, and free of null does nothing.
HandleTable::~HandleTable() {
    for (auto& entry : records_) std::free(entry.second->block);
}

void HandleTable::problem(std::string text) { problems_.push_back(std::move(text)); }

// Called with mutex_ held. Names the operation in the problem line, for example "lock of disposed
// handle #3 (12 bytes)", and returns null so the caller gives up.
HandleTable::Record* HandleTable::find(PF_Handle h, const char* operation) {
    auto it = records_.find(static_cast<const void*>(h));
    if (it == records_.end()) {
        std::ostringstream s;
        s << operation << " of unknown handle " << static_cast<const void*>(h);
        problem(s.str());
        return nullptr;
    }
    Record* r = it->second.get();
    if (!r->live) {
        std::ostringstream s;
        s << operation << " of disposed handle #" << r->serial << " (" << r->size << " bytes)";
        problem(s.str());
        return nullptr;
    }
    return r;
}

// Same lookup as find, but records nothing, for queries that only ask about state.
const HandleTable::Record* HandleTable::findConst(PF_Handle h) const {
    auto it = records_.find(static_cast<const void*>(h));
    if (it == records_.end() || !it->second->live) return nullptr;
    return it->second.get();
}

PF_Handle HandleTable::create(uint64_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    // An injected failure is spent before the size check, so each call counts against
    // failAllocations, even one that would be refused anyway.
    if (failures_ > 0) {
        --failures_;
        return nullptr;
    }
    if (size > kMaxHandleSize) return nullptr;
    // A zero-byte request still gets a one-byte block, so calloc returns a usable pointer; the
    // recorded size stays 0.
    void* block = std::calloc(size ? size_t(size) : 1, 1);
    if (!block) return nullptr;
    auto record = std::make_unique<Record>();
    record->block = block;
    record->size = size;
    record->serial = nextSerial_++;
    // The Record lives on the heap behind a unique_ptr, so its address, and therefore the handle,
    // stays fixed when records_ rehashes.
    PF_Handle h = handleOf(&record->block);
    records_[static_cast<const void*>(h)] = std::move(record);
    return h;
}

void* HandleTable::lock(PF_Handle h) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!h) return nullptr;
    Record* r = find(h, "lock");
    if (!r) return nullptr;
    ++r->locks;
    return r->block;
}

void HandleTable::unlock(PF_Handle h) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!h) return;
    Record* r = find(h, "unlock");
    if (!r) return;
    // An unlock with no lock outstanding is reported and leaves the count at zero rather than
    // letting it go negative.
    if (r->locks == 0) {
        std::ostringstream s;
        s << "unlock of unlocked handle #" << r->serial << " (" << r->size << " bytes)";
        problem(s.str());
        return;
    }
    --r->locks;
}

void HandleTable::dispose(PF_Handle h) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!h) return;
    Record* r = find(h, "dispose");
    if (!r) return;
    // Dispose does not look at the lock count. The record stays, marked not live, so a second
    // dispose or a later lock is reported as a disposed handle.
    std::free(r->block);
    r->block = nullptr;
    r->live = false;
}

uint64_t HandleTable::size(PF_Handle h) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!h) return 0;
    Record* r = find(h, "size query");
    return r ? r->size : 0;
}

PF_Err HandleTable::resize(uint64_t newSize, PF_Handle* hp) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!hp || !*hp) return PF_Err_BAD_CALLBACK_PARAM;
    Record* r = find(*hp, "resize");
    if (!r) return PF_Err_BAD_CALLBACK_PARAM;
    // Resizing replaces the block, so pointers handed out by lock would no longer point at it; a
    // locked handle is therefore refused.
    if (r->locks > 0) {
        std::ostringstream s;
        s << "resize of locked handle #" << r->serial;
        problem(s.str());
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    if (failures_ > 0) {
        --failures_;
        return PF_Err_OUT_OF_MEMORY;
    }
    if (newSize > kMaxHandleSize) return PF_Err_OUT_OF_MEMORY;
    // Copies the smaller of the two sizes, and calloc zeroes the rest. Growing from 12 to 20 bytes
    // keeps the 12 old bytes and adds 8 zero bytes. Only r->block changes, so *hp stays valid.
    void* block = std::calloc(newSize ? size_t(newSize) : 1, 1);
    if (!block) return PF_Err_OUT_OF_MEMORY;
    std::memcpy(block, r->block, size_t(std::min(newSize, r->size)));
    std::free(r->block);
    r->block = block;
    r->size = newSize;
    return PF_Err_NONE;
}

bool HandleTable::isLive(PF_Handle h) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return findConst(h) != nullptr;
}

int32_t HandleTable::lockCount(PF_Handle h) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const Record* r = findConst(h);
    return r ? r->locks : -1;
}

size_t HandleTable::liveCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (auto& entry : records_) n += entry.second->live ? 1 : 0;
    return n;
}

std::vector<PF_Handle> HandleTable::liveHandles() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<const Record*> live;
    for (auto& entry : records_)
        if (entry.second->live) live.push_back(entry.second.get());
    std::sort(live.begin(), live.end(),
              [](const Record* a, const Record* b) { return a->serial < b->serial; });
    std::vector<PF_Handle> out;
    // Sorted by serial, so the handles come back in creation order.
    for (const Record* r : live) out.push_back(handleOf(&r->block));
    return out;
}

std::vector<std::string> HandleTable::problems() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return problems_;
}

void HandleTable::clearProblems() {
    std::lock_guard<std::mutex> guard(mutex_);
    problems_.clear();
}

std::vector<std::string> HandleTable::leakReport() const {
    std::vector<std::string> lines;
    // liveHandles takes and releases mutex_ itself, so the lock is taken again for each line
    // instead of around the whole loop.
    for (PF_Handle h : liveHandles()) {
        std::lock_guard<std::mutex> guard(mutex_);
        const Record* r = findConst(h);
        std::ostringstream s;
        s << "leaked handle #" << r->serial << ": " << r->size << " bytes, locked " << r->locks;
        lines.push_back(s.str());
    }
    return lines;
}

}  // namespace fmrhost
