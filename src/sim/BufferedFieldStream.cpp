#include "sim/BufferedFieldStream.h"

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "sim/CacheWriteException.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

namespace fmr {

namespace {

// slotBytes_ marker of a record the storing side is still filling.
constexpr std::uint64_t kFilling = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// ---- Construction -------------------------------------------------------------------

BufferedFieldStream<float>::BufferedFieldStream()
    : requestSemaphore(SemaphoreImpl::create()),
      replySemaphore(SemaphoreImpl::create()),
      freeSlotSemaphore(SemaphoreImpl::create()),
      cacheDirectory(DirectoryImpl::create()),
      namePrefix(ByteBuffer::fromText("fmr_sim_cache_")) {
    windowMutex.lock();
    adjustBufferSize();
    windowMutex.unlock();
}

BufferedFieldStream<float>::~BufferedFieldStream() {
    logLine(logDebug, "BFS d'tor");
    windowMutex.lock();
    stopWorker();
    // A kept directory must hold every frame the simulation stored.
    if (!temporaryCache && cacheDirectory->isOpen()) writeBackAll();
    if (temporaryCache) removeCacheDirectory(false);
    // Wait for readers still holding frames.
    releasePositionLocks(takeAllPositionLocks());
    windowMutex.unlock();

    if (directoryLockFd_ >= 0) ::close(directoryLockFd_);
    slots_.clear();
    SemaphoreImpl::destroy(requestSemaphore);
    SemaphoreImpl::destroy(replySemaphore);
    SemaphoreImpl::destroy(freeSlotSemaphore);
    DirectoryImpl::destroy(cacheDirectory);
}

// ---- Small helpers (windowMutex held) ------------------------------------------------

FieldFrame* BufferedFieldStream<float>::recordAt(int position) const {
    if (position < 0 || position >= windowSize()) return nullptr;
    const int slot = windowSlots_[position];
    return slot >= 0 ? slots_[slot].get() : nullptr;
}

PositionLock* BufferedFieldStream<float>::takePositionLock(int position) {
    PositionLock* lock = positionLocks_[position].get();
    if (!lock->tryLock()) {
        windowMutex.unlock();
        lock->lock();
        windowMutex.lock();
    }
    return lock;
}

int BufferedFieldStream<float>::takeAllPositionLocks() {
    // The window may grow while windowMutex is released for a wait (never shrink:
    // a shrink needs the locks already held here), so the bound is re-read.
    int p = 0;
    while (p < windowSize()) {
        takePositionLock(p);
        ++p;
    }
    return p;
}

void BufferedFieldStream<float>::releasePositionLocks(int count, int except) {
    for (int p = 0; p < count; ++p)
        if (p != except) positionLocks_[p]->unlock();
}

int BufferedFieldStream<float>::firstUnsavedPosition(int from) const {
    for (int p = std::max(from, 0); p < windowSize(); ++p) {
        const int s = windowSlots_[p];
        if (s < 0 || slotBytes_[s] == kFilling) continue;
        const FieldFrame* f = slots_[s].get();
        if (f->valid && !f->saved) return p;
    }
    return -1;
}

int BufferedFieldStream<float>::unsavedCount() const {
    int n = 0;
    for (const auto& f : slots_)
        if (f->valid && !f->saved) ++n;
    return n;
}

// ---- Window -------------------------------------------------------------------------

bool BufferedFieldStream<float>::evict(int position, bool writeBack) {
    const int slot = windowSlots_[position];
    if (slot < 0) return true;
    FieldFrame* f = slots_[slot].get();
    const bool unsaved = f->valid && !f->saved;
    // A frame that cannot be written stays where it is.
    if (unsaved && writeBack && !saveLocked(position)) return false;
    if (unsaved && !writeBack) {
        // Dropped unwritten: the slot no longer holds an unsaved frame.
        freeSlotSemaphore->post(1);
    }
    f->clear();
    slotBytes_[slot] = 0;
    slotFailures_[slot] = 0;
    freeSlots_.push_back(slot);
    windowSlots_[position] = -1;
    return true;
}

bool BufferedFieldStream<float>::saveRange(int from, int to) {
    bool all = true;
    for (int p = std::max(from, 0); p < std::min(to, windowSize()); ++p)
        if (!saveLocked(p)) all = false;
    return all;
}

bool BufferedFieldStream<float>::shiftWindow(int delta) {
    if (delta == 0) return true;
    // Every frame leaving the window is on disk first, or nothing moves.
    {
        const long long w = windowSize();
        const long long k = delta > 0 ? std::min<long long>(delta, w) : std::min<long long>(-static_cast<long long>(delta), w);
        const bool saved = delta > 0 ? saveRange(0, static_cast<int>(k))
                                     : saveRange(static_cast<int>(w - k), static_cast<int>(w));
        if (!saved) return false;
    }
    {
        LogMessage m;
        m << "shifting buffer window from " << windowStart_ << " "
          << static_cast<long long>(delta < 0 ? -static_cast<long long>(delta) : delta)
          << (delta > 0 ? " to the right" : " to the left");
        log(logDebug, m);
    }
    const long long w = windowSize();
    if (delta > 0) {
        const long long d = delta;
        for (long long p = 0; p < std::min(w, d); ++p) evict(static_cast<int>(p), true);
        for (long long p = 0; p < w - d; ++p)
            std::swap(windowSlots_[p], windowSlots_[p + d]);
    } else {
        const long long k = -static_cast<long long>(delta);
        for (long long p = w - 1; p >= std::max(w - k, 0LL); --p) evict(static_cast<int>(p), true);
        for (long long p = w - 1; p >= k; --p) std::swap(windowSlots_[p], windowSlots_[p - k]);
    }
    windowStart_ = static_cast<int>(static_cast<long long>(windowStart_) + delta);
    return true;
}

int BufferedFieldStream<float>::placeFrame(int frame) {
    for (;;) {
        const int w = windowSize();
        if (w == 0) return -1;
        long long pos = static_cast<long long>(frame) - windowStart_;
        if (pos < 0 || pos >= w) {
            const int held = takeAllPositionLocks();
            // Everything is decided afresh now that nothing can move any more.
            const int n = windowSize();
            pos = static_cast<long long>(frame) - windowStart_;
            int target;
            bool shifted = true;
            if (pos >= n) {
                shifted = shiftWindow(static_cast<int>(pos - (n - 1)));
                target = n - 1;
            } else if (pos < 0) {
                shifted = shiftWindow(static_cast<int>(pos));
                target = 0;
            } else {
                target = static_cast<int>(pos);
            }
            if (!shifted) {
                releasePositionLocks(held);
                return kBlocked;
            }
            releasePositionLocks(held, target);
            return target;
        }
        PositionLock* lock = takePositionLock(static_cast<int>(pos));
        if (static_cast<long long>(frame) - windowStart_ == pos && pos < windowSize())
            return static_cast<int>(pos);
        lock->unlock();  // the window moved while we waited: look again
    }
}

FieldFrame* BufferedFieldStream<float>::beginWrite(int frame) {
    serviceInline();
    wakeWorker();
    // Waiting for a reusable slot happens before the store lock is taken: the
    // worker may need that lock (a shrink) before it can free one.
    waitForFreeSlot();

    storeMutex.lock();
    windowMutex.lock();
    if (windowSize() == 0) {
        logLine(logError, "empty buffer, cannot write");
        windowMutex.unlock();
        storeMutex.unlock();
        return nullptr;
    }
    const int target = placeFrame(frame);
    if (target < 0) {
        // A frame in the way cannot be written, and dropping it would lose it.
        // After its first failure the worker tries it again; after that, the
        // store fails with the reason.
        const bool repeated = lastFailureRepeated_;
        const std::string why = writeFailure_;
        windowMutex.unlock();
        storeMutex.unlock();
        if (repeated) throw CacheWriteException(why);
        waitForRetry();
        return beginWrite(frame);
    }
    PositionLock* lock = positionLocks_[target].get();
    // The frame at the target is the same frame stored before: superseded.
    if (windowSlots_[target] >= 0) evict(target, false);
    if (freeSlots_.empty()) {  // cannot happen while positions and slots are paired
        lock->unlock();
        windowMutex.unlock();
        storeMutex.unlock();
        throw Exception("frame cache has no free slot", "");
    }
    const int slot = freeSlots_.back();
    freeSlots_.pop_back();
    windowSlots_[target] = slot;
    FieldFrame* record = slots_[slot].get();
    record->clear();
    record->saved = false;
    record->valid = true;
    record->frame = frame;
    slotBytes_[slot] = kFilling;
    writeLocks_.emplace_back(record, lock);
    windowMutex.unlock();
    storeMutex.unlock();
    return record;
}

void BufferedFieldStream<float>::endWrite(FieldFrame* record, bool filled) {
    if (!record) return;
    windowMutex.lock();
    PositionLock* lock = nullptr;
    for (auto it = writeLocks_.begin(); it != writeLocks_.end(); ++it) {
        if (it->first == record) {
            lock = it->second;
            writeLocks_.erase(it);
            break;
        }
    }
    for (int p = 0; p < windowSize(); ++p) {
        const int s = windowSlots_[p];
        if (s < 0 || slots_[s].get() != record) continue;
        if (filled) {
            slotBytes_[s] = record->byteSize();
            writeBackPending = true;
        } else {
            // A half-filled frame must never reach the disk as if complete.
            evict(p, false);
        }
        break;
    }
    if (lock) lock->unlock();
    adjustBufferSize();
    windowMutex.unlock();
    wakeWorker();
    serviceInline();
}

void BufferedFieldStream<float>::waitForRetry() {
    freeSlotSemaphore->drain();
    if (threaded) {
        wakeWorker();
        freeSlotSemaphore->wait();  // posted by every write attempt
    } else {
        windowMutex.lock();
        writeBackPending = true;
        windowMutex.unlock();
        rearm();
        serviceInline();
    }
}

void BufferedFieldStream<float>::waitForFreeSlot() {
    windowMutex.lock();
    const std::uint64_t since = writeAttempts_;
    windowMutex.unlock();
    for (;;) {
        // Posts are only wake-ups; the window itself says whether a slot is free.
        freeSlotSemaphore->drain();
        windowMutex.lock();
        const bool free = slots_.empty() || unsavedCount() < static_cast<int>(slots_.size());
        // Every slot holds a frame that a write begun after this call could not
        // put on disk: waiting longer would wait for a disk that refuses.
        const bool refused = !free && lastRepeatedFailure_ > since;
        const std::string why = writeFailure_;
        if (!free && !threaded) writeBackPending = true;
        windowMutex.unlock();
        if (free) return;
        if (refused) throw CacheWriteException(why);
        if (!threaded) {
            rearm();
            serviceInline();
            continue;
        }
        freeSlotSemaphore->wait();
    }
}

FieldFrame* BufferedFieldStream<float>::acquireFrame(int frame, bool wait, PositionLock** heldLock) {
    if (heldLock) *heldLock = nullptr;
    bool requested = false;
    std::uint64_t mySeq = 0;
    windowMutex.lock();
    readPending = true;
    for (;;) {
        const long long pos = static_cast<long long>(frame) - windowStart_;
        if (pos >= 0 && pos < windowSize() && windowSlots_[pos] >= 0) {
            const int p = static_cast<int>(pos);
            PositionLock* lock = positionLocks_[p].get();
            if (!wait) {
                FieldFrame* f = recordAt(p);
                if (!lock->tryLock()) {
                    windowMutex.unlock();
                    logLine(logError, "can't get frame ", frame);
                    return nullptr;
                }
                if (!f->valid || f->frame != frame) {
                    lock->unlock();
                    windowMutex.unlock();
                    logLine(logError, "can't get frame ", frame);
                    return nullptr;
                }
                windowMutex.unlock();
                wakeWorker();  // prefetch the frames that follow
                if (heldLock) *heldLock = lock;
                return f;
            }
            takePositionLock(p);
            // Checked again: the window may have moved while we waited.
            FieldFrame* f = nullptr;
            if (static_cast<long long>(frame) - windowStart_ == pos && p < windowSize())
                f = recordAt(p);
            if (f && f->valid && f->frame == frame) {
                windowMutex.unlock();
                wakeWorker();  // prefetch the frames that follow
                if (heldLock) *heldLock = lock;
                return f;
            }
            lock->unlock();
            if (f) {
                // The position is the frame's, yet its record is not: the window is
                // broken, and looking again would find the same record forever.
                windowMutex.unlock();
                if (f->valid) logLine(logError, "requested frame ", frame, " got ", f->frame);
                else logLine(logError, "can't get frame ", frame);
                return nullptr;
            }
            continue;  // the window moved while we waited: look again
        }
        if (!wait) {
            windowMutex.unlock();
            logLine(logError, "can't get frame ", frame);
            return nullptr;
        }
        if (requested && requestFailed && failedFrame_ == frame && failedSeq_ >= mySeq) {
            windowMutex.unlock();
            logLine(logWarning, "Frame ", frame, " not available");
            return nullptr;
        }
        if (!requested || requestedFrame != frame) {
            if (!requested) replySemaphore->drain();
            requestedFrame = frame;
            mySeq = ++requestSeq_;
            requested = true;
        }
        readPending = true;
        windowMutex.unlock();
        if (threaded) {
            wakeWorker();
            replySemaphore->wait();
        } else {
            rearm();
            serviceInline();
        }
        windowMutex.lock();
    }
}

void BufferedFieldStream<float>::releaseFrame(FieldFrame* record) {
    if (!record) return;
    windowMutex.lock();
    int position = -1;
    for (int p = 0; p < windowSize() && position < 0; ++p)
        if (windowSlots_[p] >= 0 && slots_[windowSlots_[p]].get() == record) position = p;
    if (position >= 0) positionLocks_[position]->unlock();
    windowMutex.unlock();
    if (position < 0) logLine(logError, "releaseFrame: frame ", record->frame, " is not in the window");
}

void BufferedFieldStream<float>::adjustBufferSize() {
    std::uint64_t used = 0, total = 0, largest = 0;
    for (int p = 0; p < windowSize(); ++p) {
        const int s = windowSlots_[p];
        if (s < 0 || slotBytes_[s] == kFilling) continue;
        total += slotBytes_[s];
        largest = std::max(largest, slotBytes_[s]);
        ++used;
    }
    if (windowSize() == 0 || total == 0 || used == 0) {
        resizeBuffer(2);
        return;
    }
    // Sized by the largest frame held rather than the average: a slot count
    // measured on small frames must not keep holding frames that grew.
    const std::uint64_t avg = std::max(total / used, largest);
    const std::uint64_t n = slots_.size();
    const std::uint64_t limit = memoryLimit.load();
    const std::uint64_t est = avg * n;
    if (est > limit) {
        const std::uint64_t k = (est - limit - 1 + avg) / avg;
        LogMessage m;
        m << "Buffer too big, avg_frame_size = " << avg << ", used slots " << used
          << ", est. used bytes = " << est;
        log(logDebug, m);
        resizeBuffer(k >= n ? 2 : static_cast<int>(std::max<std::uint64_t>(2, n - k)));
    } else if (est < limit) {
        const std::uint64_t k = (limit - est) / avg;
        LogMessage m;
        m << "Buffer too small, avg_frame_size = " << avg << ", used slots " << used
          << " est. used bytes = " << est;
        log(logDebug, m);
        const std::uint64_t count = std::min<std::uint64_t>(n + k, maxSlots);
        resizeBuffer(static_cast<int>(std::max<std::uint64_t>(2, count)));
    }
}

void BufferedFieldStream<float>::resizeBuffer(int count) {
    int n = static_cast<int>(slots_.size());
    if (count == n || count < 0) return;
    if (!resizeMutex.tryLock()) return;
    {
        LogMessage m;
        m << "Resizing buffer from " << n << " to " << count << " frames (" << memoryLimit.load()
          << " max memory)";
        log(logInfo, m);
    }
    if (count > n) {
        for (int i = n; i < count; ++i) {
            freeSlots_.push_back(i);
            slots_.push_back(std::make_unique<FieldFrame>());
            slotBytes_.push_back(0);
            slotFailures_.push_back(0);
            windowSlots_.push_back(-1);
        }
        while (static_cast<int>(positionLocks_.size()) < count)
            positionLocks_.push_back(std::make_unique<PositionLock>());
        freeSlotSemaphore->post(static_cast<unsigned>(count - n));
        resizeMutex.unlock();
        return;
    }

    windowMutex.unlock();
    storeMutex.lock();
    windowMutex.lock();
    n = static_cast<int>(slots_.size());
    if (count < n) {
        const int held = takeAllPositionLocks();
        // Evicted under their locks; unsaved frames are written back first, and a
        // frame that cannot be written keeps the window at its size for now.
        bool saved = saveRange(count, windowSize());
        for (int p = 0; p < count; ++p)
            if (windowSlots_[p] >= count && !saveLocked(p)) saved = false;
        if (!saved) {
            releasePositionLocks(held);
            storeMutex.unlock();
            resizeMutex.unlock();
            return;
        }
        for (int p = count; p < windowSize(); ++p) evict(p, true);
        for (int p = 0; p < count; ++p)
            if (windowSlots_[p] >= count) evict(p, true);
        std::vector<int> kept;
        for (int s : freeSlots_)
            if (s < count) kept.push_back(s);
        freeSlots_.swap(kept);
        slots_.resize(count);
        slotBytes_.resize(count);
        slotFailures_.resize(count);
        windowSlots_.resize(count);
        // The mutexes of the dropped positions stay in the pool: a thread blocked
        // on one wakes on a live mutex and looks again.
        releasePositionLocks(held);
    }
    storeMutex.unlock();
    resizeMutex.unlock();
}

void BufferedFieldStream<float>::emptyWindow(bool writeBack) {
    windowMutex.unlock();
    storeMutex.lock();
    windowMutex.lock();
    const int held = takeAllPositionLocks();
    // Emptied in any case (a reset, or a directory of its own): frames that cannot
    // be written are dropped, and saveLocked has logged why.
    if (writeBack) saveRange(0, windowSize());
    for (int p = 0; p < windowSize(); ++p) evict(p, false);
    const int n = static_cast<int>(slots_.size());
    freeSlots_.clear();
    for (int s = 0; s < n; ++s) freeSlots_.push_back(s);
    freeSlotSemaphore->drain();
    if (n > 0) freeSlotSemaphore->post(static_cast<unsigned>(n));
    replySemaphore->post(1);
    writeBackPending = false;
    readPending = false;
    requestedFrame = -1;
    requestFailed = false;
    windowStart_ = 0;
    releasePositionLocks(held);
    storeMutex.unlock();
}

void BufferedFieldStream<float>::clear() { emptyWindow(true); }

void BufferedFieldStream<float>::resetWindow() {
    windowMutex.lock();
    try {
        stopWorker();
        clear();
    } catch (...) {
        windowMutex.unlock();
        throw;
    }
    windowMutex.unlock();
}

void BufferedFieldStream<float>::writeBackAll() {
    const int held = takeAllPositionLocks();
    saveRange(0, windowSize());
    releasePositionLocks(held);
}

// ---- Inspection ---------------------------------------------------------------------

BufferedFieldStream<float>::WindowState BufferedFieldStream<float>::windowState() {
    WindowState state;
    windowMutex.lock();
    state.windowStart = windowStart_;
    state.slotCount = static_cast<int>(slots_.size());
    for (int p = 0; p < windowSize(); ++p) {
        const int s = windowSlots_[p];
        if (s < 0) {
            state.frames.push_back(-1);
            continue;
        }
        const FieldFrame* f = slots_[s].get();
        state.frames.push_back(f->valid ? f->frame : -1);
        ++state.framesHeld;
        if (f->valid && !f->saved) ++state.unsavedFrames;
        if (slotBytes_[s] != kFilling) state.bytesHeld += slotBytes_[s];
    }
    windowMutex.unlock();
    return state;
}

bool BufferedFieldStream<float>::workerRunning() {
    std::lock_guard<std::mutex> guard(controlMutex_);
    return workerStarted_;
}

// ---- CacheFrameGuard ----------------------------------------------------------------

CacheFrameGuard::CacheFrameGuard(BufferedFieldStream<float>& stream, int frame)
    : stream(stream), record(nullptr) {
    // Not in the initialiser list: lock_ is declared (and initialised) after record.
    record = stream.acquireFrame(frame, true, &lock_);
    if (!record) logLine(logError, "CacheFrameGuard: failed to acquire frame ", frame);
}

CacheFrameGuard::~CacheFrameGuard() {
    if (record && lock_) lock_->unlock();
}

}  // namespace fmr
