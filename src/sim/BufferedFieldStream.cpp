#include "sim/BufferedFieldStream.h"

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "sim/CacheWriteException.h"
#include "sim/RunIdentity.h"
#include "sim/ScopedUnlock.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace fmr {

namespace {

using WindowLock = std::lock_guard<Mutex>;

// The store lock taken while the window lock is held, in lock order: the window
// lock is released, the store lock taken and the window lock taken again. At the
// end of the scope the store lock goes and the window lock stays held.
class StoreLockInside {
public:
    StoreLockInside(Mutex& store, Mutex& window) : store_(store) {
        window.unlock();
        store_.lock();
        window.lock();
    }
    ~StoreLockInside() { store_.unlock(); }
    StoreLockInside(const StoreLockInside&) = delete;
    StoreLockInside& operator=(const StoreLockInside&) = delete;

private:
    Mutex& store_;
};

// What a run that could not tell its settings says of its directory's mark.
std::string unknownSettings(const std::string& directory, const std::string& why) {
    return "cannot tell the settings its frames are simulated with (" +
           (why.empty() ? std::string("a parameter cannot be read") : why) +
           "; see the log), so the cache directory " + directory +
           " is marked as made by unknown settings";
}

}  // namespace

// ---- Construction -------------------------------------------------------------------

BufferedFieldStream<float>::BufferedFieldStream(FileSystem& fileSystem)
    : requestSemaphore_(SemaphoreImpl::create()),
      replySemaphore_(SemaphoreImpl::create()),
      freeSlotSemaphore_(SemaphoreImpl::create()),
      fileSystem_(fileSystem),
      cacheDirectory_(DirectoryImpl::create(fileSystem)) {
    files_.fileSystem = &fileSystem;
    WindowLock held(windowMutex_);
    adjustBufferSizeLocked();
}

BufferedFieldStream<float>::~BufferedFieldStream() {
    logLine(logDebug, "BFS d'tor");
    {
        WindowLock held(windowMutex_);
        {
            // Held for good: no wake starts the worker again while the stream goes.
            std::lock_guard<std::mutex> guard(controlMutex_);
            ++workerHolds_;
        }
        stopWorkerLocked();
        // A kept directory must hold every frame the simulation stored.
        if (!temporaryCache_ && !readOnly_ && cacheDirectory_->isOpen()) writeBackAllLocked();
        if (temporaryCache_) removeCacheDirectoryLocked();
        // Wait for readers still holding frames.
        releasePositionLocks(takeAllPositionLocks());
        spareLock_.lock();
        spareLock_.unlock();
    }
    releaseDirectoryLock();
    SemaphoreImpl::destroy(requestSemaphore_);
    SemaphoreImpl::destroy(replySemaphore_);
    SemaphoreImpl::destroy(freeSlotSemaphore_);
    DirectoryImpl::destroy(cacheDirectory_);
}

// ---- Position locks (window lock held) -------------------------------------------------

PositionLock* BufferedFieldStream<float>::takePositionLock(int position) {
    PositionLock* lock = positionLocks_[position].get();
    if (!lock->tryLock()) {
        ScopedUnlock<Mutex> released(windowMutex_);
        lock->lock();
    }
    return lock;
}

int BufferedFieldStream<float>::takeAllPositionLocks() {
    // The window may grow while the window lock is released for a wait (never
    // shrink: a shrink needs the locks already held here), so the bound is re-read.
    int p = 0;
    while (p < window_.size()) {
        takePositionLock(p);
        ++p;
    }
    return p;
}

void BufferedFieldStream<float>::releasePositionLocks(int count, int except) {
    for (int p = 0; p < count; ++p)
        if (p != except) positionLocks_[p]->unlock();
}

// ---- Window (window lock held) ------------------------------------------------------------

bool BufferedFieldStream<float>::evict(int position, bool writeBack) {
    if (window_.slotAt(position) < 0) return true;
    // A frame that cannot be written stays where it is.
    if (writeBack && !saveLocked(position)) return false;
    // Dropped unwritten: the slot no longer holds an unsaved frame.
    if (window_.drop(position)) freeSlotSemaphore_->post(1);
    return true;
}

bool BufferedFieldStream<float>::saveRange(int from, int to) {
    bool all = true;
    for (int p = std::max(from, 0); p < std::min(to, window_.size()); ++p)
        if (!saveLocked(p)) all = false;
    return all;
}

bool BufferedFieldStream<float>::shiftWindow(int delta) {
    if (delta == 0) return true;
    // Every frame leaving the window is on disk first, or nothing moves.
    int from, to;
    window_.leaving(delta, from, to);
    if (!saveRange(from, to)) return false;
    window_.shift(delta);
    return true;
}

int BufferedFieldStream<float>::placeFrame(int frame) {
    for (;;) {
        const int w = window_.size();
        if (w == 0) return -1;
        long long pos = window_.offsetOf(frame);
        if (pos < 0 || pos >= w) {
            const int held = takeAllPositionLocks();
            // Everything is decided afresh now that nothing can move any more.
            const int n = window_.size();
            pos = window_.offsetOf(frame);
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
        if (window_.offsetOf(frame) == pos && pos < window_.size()) return static_cast<int>(pos);
        lock->unlock();  // the window moved while we waited: look again
    }
}

// ---- Storing ------------------------------------------------------------------------------

FieldFrame* BufferedFieldStream<float>::beginWrite(int frame) {
    serviceInline();
    wakeWorker();
    // Waiting for a reusable slot happens before the store lock is taken: the
    // worker may need that lock (a shrink) before it can free one.
    waitForFreeSlot();

    bool retry = false;
    std::string refusal;
    FieldFrame* record = nullptr;
    {
        std::lock_guard<Mutex> store(storeMutex_);
        WindowLock held(windowMutex_);
        if (window_.size() == 0) {
            logLine(logError, "empty buffer, cannot write");
            return nullptr;
        }
        const int target = placeFrame(frame);
        if (target < 0) {
            // A frame in the way cannot be written, and dropping it would lose it.
            // After its first failure the worker tries it again; after that, the
            // store fails with the reason.
            if (lastFailureRepeated_)
                refusal = writeFailure_;
            else
                retry = true;
        } else {
            PositionLock* lock = positionLocks_[target].get();
            // The frame at the target is the same frame stored before: superseded.
            evict(target, false);
            record = window_.take(target);
            if (!record) {  // cannot happen while positions and slots are paired
                lock->unlock();
                throw Exception("frame cache has no free slot", "");
            }
            record->saved = false;
            record->valid = true;
            record->frame = frame;
            writeLocks_.emplace_back(record, lock);
        }
    }
    if (!refusal.empty()) throw CacheWriteException(refusal);
    if (retry) {
        waitForRetry();
        return beginWrite(frame);
    }
    return record;
}

void BufferedFieldStream<float>::endWrite(FieldFrame* record, bool filled) {
    if (!record) return;
    {
        WindowLock held(windowMutex_);
        PositionLock* lock = nullptr;
        for (auto it = writeLocks_.begin(); it != writeLocks_.end(); ++it) {
            if (it->first == record) {
                lock = it->second;
                writeLocks_.erase(it);
                break;
            }
        }
        const int p = window_.positionOf(record);
        if (p >= 0 && filled) {
            window_.completed(window_.slotAt(p));
            writeBackPending_ = true;
            if (const GridTypeSet types = gridTypesOf(*record)) runGridTypes_ = types;
            runTimes_.learn(record->frame, factsOf(*record), RunTimes::Source::Stored);
        } else if (p >= 0) {
            // A half-filled frame must never reach the disk as if complete.
            evict(p, false);
        }
        if (lock) lock->unlock();
        adjustBufferSizeLocked();
    }
    wakeWorker();
    serviceInline();
}

void BufferedFieldStream<float>::waitForRetry() {
    freeSlotSemaphore_->drain();
    if (threaded) {
        wakeWorker();
        freeSlotSemaphore_->wait();  // posted by every write attempt
        return;
    }
    {
        WindowLock held(windowMutex_);
        writeBackPending_ = true;
    }
    rearm();
    serviceInline();
}

void BufferedFieldStream<float>::waitForFreeSlot() {
    std::uint64_t since;
    {
        WindowLock held(windowMutex_);
        since = writeAttempts_;
    }
    for (;;) {
        // Posts are only wake-ups; the window itself says whether a slot is free.
        freeSlotSemaphore_->drain();
        bool free, refused;
        std::string why;
        {
            WindowLock held(windowMutex_);
            free = window_.size() == 0 || window_.unsavedCount() < window_.size();
            // Every slot holds a frame that a retry begun after this call could
            // not put on disk: waiting longer would wait for a disk that refuses.
            refused = !free && lastRepeatedFailure_ > since;
            why = writeFailure_;
            if (!free && !threaded) writeBackPending_ = true;
        }
        if (free) return;
        if (refused) throw CacheWriteException(why);
        if (!threaded) {
            rearm();
            serviceInline();
            continue;
        }
        freeSlotSemaphore_->wait();
    }
}

// ---- Reading ------------------------------------------------------------------------------

// What one look at the window for a reader's frame came to.
struct BufferedFieldStream<float>::Lookup {
    enum class Outcome {
        Taken,       // `record` carries the frame; `lock`, its position lock, is held
        Moved,       // the window moved while the position lock was waited for
        NotInRam,    // not in the window (or, without waiting, not to be had now)
        Broken,      // the frame's position holds a record of something else
        ReadFailed,  // the worker answered the reader's request without the frame
    };
    Outcome outcome = Outcome::NotInRam;
    FieldFrame* record = nullptr;
    PositionLock* lock = nullptr;
    Unavailable why = Unavailable::Missing;
    // Broken: the frame the position's valid record carries (none when not valid).
    std::optional<int> foundFrame;

    static Lookup taken(FieldFrame* record, PositionLock* lock) {
        Lookup look;
        look.outcome = Outcome::Taken;
        look.record = record;
        look.lock = lock;
        return look;
    }
    static Lookup without(Outcome outcome, Unavailable why = Unavailable::Missing) {
        Lookup look;
        look.outcome = outcome;
        look.why = why;
        return look;
    }
};

// A reader's request to the worker: whether it has made one yet, and its number.
struct BufferedFieldStream<float>::ReadRequest {
    bool made = false;
    std::uint64_t seq = 0;
};

FieldFrame* BufferedFieldStream<float>::acquireFrame(int frame, bool wait, PositionLock** heldLock,
                                                     Unavailable* why) {
    if (heldLock) *heldLock = nullptr;
    if (why) *why = Unavailable::Missing;
    // Frames are numbered from 0: there is nothing to look for (nor a file to read).
    if (frame < 0) return nullptr;
    std::unique_lock<Mutex> held(windowMutex_);
    const Lookup look = wait ? waitForFrameLocked(held, frame) : takeFromRamLocked(frame);
    if (look.outcome != Lookup::Outcome::Taken) {
        if (why) *why = look.why;
        held.unlock();
        logUnavailable(frame, look);
        return nullptr;
    }
    readAheadFromLocked(frame);
    held.unlock();
    wakeWorker();
    if (heldLock) *heldLock = look.lock;
    return look.record;
}

int BufferedFieldStream<float>::occupiedPositionOf(int frame) const {
    const long long pos = window_.offsetOf(frame);
    if (pos < 0 || pos >= window_.size()) return -1;
    const int p = static_cast<int>(pos);
    return window_.slotAt(p) >= 0 ? p : -1;
}

BufferedFieldStream<float>::Lookup BufferedFieldStream<float>::takeFromRamLocked(int frame) {
    const int p = occupiedPositionOf(frame);
    if (p < 0) return {};
    PositionLock* lock = positionLocks_[p].get();
    FieldFrame* f = window_.recordAt(p);
    if (!lock->tryLock()) return {};
    if (!f->valid || f->frame != frame) {
        lock->unlock();
        return {};
    }
    return Lookup::taken(f, lock);
}

BufferedFieldStream<float>::Lookup BufferedFieldStream<float>::waitForFrameLocked(
    std::unique_lock<Mutex>& held, int frame) {
    ReadRequest request;
    for (;;) {
        const int p = occupiedPositionOf(frame);
        if (p >= 0) {
            const Lookup look = lockFrameAtLocked(p, frame);
            if (look.outcome != Lookup::Outcome::Moved) return look;
            continue;  // the window moved while we waited: look again
        }
        if (request.made && spareRequest_ == request.seq) {
            const Lookup look = takeSpareLocked(frame, request);
            if (look.outcome == Lookup::Outcome::Taken) return look;
            continue;  // filled for another request meanwhile: look again
        }
        if (readFailedLocked(frame, request))
            return Lookup::without(Lookup::Outcome::ReadFailed, failedKind_);
        requestReadLocked(frame, request);
        awaitReadLocked(held);
    }
}

BufferedFieldStream<float>::Lookup BufferedFieldStream<float>::lockFrameAtLocked(int position,
                                                                                 int frame) {
    PositionLock* lock = takePositionLock(position);
    // Checked again: the window may have moved while we waited.
    FieldFrame* f = nullptr;
    if (window_.offsetOf(frame) == position && position < window_.size())
        f = window_.recordAt(position);
    if (f && f->valid && f->frame == frame) return Lookup::taken(f, lock);
    lock->unlock();
    if (!f) return Lookup::without(Lookup::Outcome::Moved);
    // The position is the frame's, yet its record is not: the window is broken, and
    // looking again would find the same record forever.
    Lookup broken = Lookup::without(Lookup::Outcome::Broken, Unavailable::Unreadable);
    if (f->valid) broken.foundFrame = f->frame;
    return broken;
}

BufferedFieldStream<float>::Lookup BufferedFieldStream<float>::takeSpareLocked(
    int frame, const ReadRequest& request) {
    if (!spareLock_.tryLock()) {
        ScopedUnlock<Mutex> released(windowMutex_);
        spareLock_.lock();
    }
    // Checked again: the worker may have filled it for another request meanwhile.
    if (spareRequest_ == request.seq && spare_.valid && spare_.frame == frame) {
        spareRequest_ = 0;  // the reader's alone
        return Lookup::taken(&spare_, &spareLock_);
    }
    spareLock_.unlock();
    if (spareRequest_ == request.seq) spareRequest_ = 0;
    return {};
}

bool BufferedFieldStream<float>::readFailedLocked(int frame, const ReadRequest& request) const {
    return request.made && failedFrame_ == frame && failedSeq_ >= request.seq;
}

void BufferedFieldStream<float>::requestReadLocked(int frame, ReadRequest& request) {
    // A request of ours that the worker has answered without the frame staying in
    // RAM (it left the window before we looked) is asked again.
    if (!request.made || requestedFrame_ != frame || answeredSeq_ >= request.seq) {
        if (!request.made) replySemaphore_->drain();
        requestedFrame_ = frame;
        request.seq = ++requestSeq_;
        request.made = true;
    }
    readPending_ = true;
}

void BufferedFieldStream<float>::awaitReadLocked(std::unique_lock<Mutex>& held) {
    held.unlock();
    if (threaded) {
        wakeWorker();
        replySemaphore_->wait();
    } else {
        rearm();
        serviceInline();
    }
    held.lock();
}

void BufferedFieldStream<float>::readAheadFromLocked(int frame) {
    // A frame had from RAM: the worker's next read pass reads ahead from here.
    requestedFrame_ = frame;
    readPending_ = true;
}

void BufferedFieldStream<float>::logUnavailable(int frame, const Lookup& look) {
    if (look.outcome == Lookup::Outcome::ReadFailed)
        logLine(logWarning, "Frame ", frame, " not available");
    else if (look.foundFrame)
        logLine(logError, "requested frame ", frame, " got ", *look.foundFrame);
    else
        logLine(logError, "can't get frame ", frame);
}

void BufferedFieldStream<float>::releaseFrame(FieldFrame* record) {
    if (!record) return;
    if (record == &spare_) {
        spareLock_.unlock();
        return;
    }
    int position;
    {
        WindowLock held(windowMutex_);
        position = window_.positionOf(record);
        if (position >= 0) positionLocks_[position]->unlock();
    }
    if (position < 0)
        logLine(logError, "releaseFrame: frame ", record->frame, " is not in the window");
}

// ---- Size and emptying (window lock held) -----------------------------------------------------

void BufferedFieldStream<float>::adjustBufferSizeLocked() {
    resizeBufferLocked(window_.fittingSlotCount(memoryLimit.load()));
}

void BufferedFieldStream<float>::resizeBufferLocked(int count) {
    int n = window_.size();
    if (count == n || count < 0) return;
    if (!resizeMutex_.tryLock()) return;
    std::lock_guard<Mutex> resizing(resizeMutex_, std::adopt_lock);
    {
        LogMessage m;
        m << "Resizing buffer from " << n << " to " << count << " frames (" << memoryLimit.load()
          << " max memory)";
        log(logInfo, m);
    }
    if (count > n) {
        window_.grow(count);
        while (static_cast<int>(positionLocks_.size()) < count)
            positionLocks_.push_back(std::make_unique<PositionLock>());
        freeSlotSemaphore_->post(static_cast<unsigned>(count - n));
        return;
    }

    StoreLockInside store(storeMutex_, windowMutex_);
    if (count >= window_.size()) return;
    const int held = takeAllPositionLocks();
    // Unsaved frames leaving are written back first; a frame that cannot be
    // written keeps the window at its size for now.
    bool saved = true;
    for (int p : window_.shrinkLeaving(count))
        if (!saveLocked(p)) saved = false;
    // The locks of the dropped positions stay in the pool: a thread blocked on one
    // wakes on a live lock and looks again.
    if (saved) window_.shrink(count);
    releasePositionLocks(held);
}

void BufferedFieldStream<float>::emptyWindowLocked(bool writeBack) {
    StoreLockInside store(storeMutex_, windowMutex_);
    const int held = takeAllPositionLocks();
    // Emptied in any case (a reset, or a directory of its own): frames that cannot
    // be written are dropped, and saveLocked has logged why.
    if (writeBack) saveRange(0, window_.size());
    window_.reset();
    freeSlotSemaphore_->drain();
    if (window_.size() > 0) freeSlotSemaphore_->post(static_cast<unsigned>(window_.size()));
    replySemaphore_->post(1);
    writeBackPending_ = false;
    readPending_ = false;
    requestedFrame_ = -1;
    failedFrame_ = -1;
    // Nor is the frame read outside the window served any more.
    spareRequest_ = 0;
    if (spareLock_.tryLock()) {
        spare_.clear();
        spareLock_.unlock();
    }
    if (!writeBack) {  // the run's frames are dropped
        runGridTypes_ = 0;
        runTimes_.forget();
    }
    releasePositionLocks(held);
}

void BufferedFieldStream<float>::writeBackAllLocked() {
    const int held = takeAllPositionLocks();
    saveRange(0, window_.size());
    releasePositionLocks(held);
}

void BufferedFieldStream<float>::resetWindow() {
    WindowLock held(windowMutex_);
    const WorkerHold stopped(*this);
    emptyWindowLocked(true);
}

void BufferedFieldStream<float>::judgeDiskFrames(DiskFrames judged) {
    WindowLock held(windowMutex_);
    if (judged != DiskFrames::Foreign) {
        diskFrames_ = judged;
        return;
    }
    const WorkerHold stopped(*this);
    diskFrames_ = judged;
    emptyWindowLocked(true);
    // Nor does what their files taught of the run's frames stay.
    runTimes_.forget();
    runGridTypes_ = 0;
}

void BufferedFieldStream<float>::startOver() {
    WindowLock held(windowMutex_);
    const WorkerHold stopped(*this);
    emptyWindowLocked(false);
    forgetWriteFailuresLocked();
    // Frame numbers start again at 0 and only as far as the new run gets: any file
    // left of the old run would be taken for the new run's frame of that number.
    // The directory is marked with the settings the new run simulates, so that a
    // project of other settings does not take its frames for its own. A directory
    // that other processes read keeps their frames (the run's writes then fail).
    markFailure_.clear();
    markOwed_.reset();
    setMarkToLend(std::string(), RunIdentity::Mark{});
    if (cacheDirectory_->isOpen() && !readOnly_ && claimDirectoryLocked()) {
        const std::string directory = cacheDirectory_->path();
        files_.unlinkFrames(directory.c_str(), std::numeric_limits<int>::min());
        diskFrames_ = DiskFrames::Own;
        // Settings nobody could tell are marked as such: the frames are no project's.
        directoryMark_ = RunIdentity::Mark{};
        directoryMark_.madeBy =
            runFingerprint_.empty() ? std::string(RunIdentity::kUnknownSettings) : runFingerprint_;
        RunIdentity::MarkFailure failure;
        RunIdentity::writeTo(fileSystem_, directory, directoryMark_, &failure);
        if (failure.noRoom()) {
            markOwed_ = directoryMark_;
            setMarkToLend(directory, directoryMark_);
        }
        if (failure) {
            markFailure_ = RunIdentity::describe(failure, directory);
        } else if (runFingerprint_.empty()) {
            markFailure_ = unknownSettings(directory, runUnknownWhy_);
        }
        if (!markFailure_.empty()) {
            logLine(logError, "The run ", markFailure_);
            directoryMark_ = RunIdentity::readFrom(fileSystem_, directory);
        }
    }
}

RunIdentity::Mark BufferedFieldStream<float>::directoryMark() {
    WindowLock held(windowMutex_);
    return directoryMark_;
}

void BufferedFieldStream<float>::continueRun() {
    WindowLock held(windowMutex_);
    // A mark the run that started here still owes (it found no room) names the
    // settings of the frames as the directory's own would: the folder says nothing yet.
    const std::string madeBy = markOwed_ ? markOwed_->madeBy : directoryMark_.madeBy;
    const bool theRuns = !runFingerprint_.empty() && madeBy == runFingerprint_;
    const bool theRunsBefore = !runEarlier_.empty() && madeBy == runEarlier_;
    if (madeBy.empty() || madeBy == RunIdentity::kUnknownSettings || theRuns || theRunsBefore)
        return;
    if (!cacheDirectory_->isOpen() || readOnly_ || !claimDirectoryLocked()) return;
    const std::string directory = cacheDirectory_->path();
    RunIdentity::Mark mixed;
    mixed.madeBy = RunIdentity::kUnknownSettings;
    RunIdentity::MarkFailure failure;
    {
        // Not while a frame being stored lends its file (lendOwedMark). A mark still
        // owed by the run that started there names the settings it started with: the
        // frames are no longer theirs alone either, nor does the next frame stored lend
        // it its file.
        std::lock_guard<std::mutex> files(writeFileMutex_);
        RunIdentity::writeTo(fileSystem_, directory, mixed, &failure);
        markToLend_.reset();
        if (failure.noRoom()) markToLend_ = {directory, mixed};
    }
    markOwed_.reset();
    if (failure.noRoom()) markOwed_ = mixed;
    if (failure) {
        markFailure_ = RunIdentity::describe(failure, directory);
        logLine(logError, "The run ", markFailure_);
    } else {
        logLine(logWarning, "The run continues in the cache directory ", directory,
                " with other settings than its frames were simulated with: the directory is "
                "marked as made by unknown settings");
    }
    directoryMark_ = RunIdentity::readFrom(fileSystem_, directory);
}

void BufferedFieldStream<float>::setRunSettings(RunSettings settings) {
    WindowLock held(windowMutex_);
    runFingerprint_ = std::move(settings.fingerprint);
    runEarlier_ = std::move(settings.earlier);
    runUnknownWhy_ = std::move(settings.unknownWhy);
}

void BufferedFieldStream<float>::setRunFingerprint(std::string fingerprint) {
    setRunSettings({std::move(fingerprint), std::string(), std::string()});
}

std::string BufferedFieldStream<float>::takeMarkFailure() {
    WindowLock held(windowMutex_);
    // Still owed where it finds no room: frames the directory takes later (room made
    // after the run ended, or a run continued) must not arrive without it. That it
    // finds none is told once.
    const bool untold = !markFailure_.empty();
    if (markOwed_) settleMarkLocked(*std::exchange(markOwed_, std::nullopt), true);
    if (markOwed_ && !untold) markFailure_.clear();
    return std::exchange(markFailure_, std::string());
}

std::string BufferedFieldStream<float>::lenderAmong(const std::string& directory,
                                                    const std::vector<int>& frames) const {
    if (frames.empty()) return std::string();
    ByteBuffer path = ByteBuffer::fromText(directory);
    frameFileName(path, frames.front());
    return path.string();
}

void BufferedFieldStream<float>::settleMarkLocked(const RunIdentity::Mark& owed, bool stillOwed) {
    if (!cacheDirectory_->isOpen() || readOnly_ || !lockedExclusive_) return;
    const std::string directory = cacheDirectory_->path();
    // The run's frames took files: room may have come since the run started, and a
    // stored frame can carry the mark as a second name where none has. Under the
    // window lock, so the worker stores no frame meanwhile.
    RunIdentity::MarkFailure failure;
    {
        // Not while a frame being stored lends its file (lendOwedMark).
        std::lock_guard<std::mutex> files(writeFileMutex_);
        RunIdentity::writeTo(fileSystem_, directory, owed, &failure,
                             lenderAmong(directory, files_.framesIn(directory.c_str())));
        markToLend_.reset();
        if (failure.noRoom() && stillOwed) markToLend_ = {directory, owed};
    }
    if (!failure) {
        logLine(logWarning, "The cache directory ", directory,
                " is marked with the settings of its frames now that the run stored them");
        // (A continued run's mark of unknown settings is no failure.)
        markFailure_ = owed.madeBy == RunIdentity::kUnknownSettings && runFingerprint_.empty()
                           ? unknownSettings(directory, runUnknownWhy_)
                           : std::string();
    } else {
        markFailure_ = RunIdentity::describe(failure, directory);
        if (failure.noRoom() && stillOwed) markOwed_ = owed;
    }
    directoryMark_ = RunIdentity::readFrom(fileSystem_, directory);
}

void BufferedFieldStream<float>::setMarkToLend(const std::string& directory,
                                               const RunIdentity::Mark& mark) {
    std::lock_guard<std::mutex> files(writeFileMutex_);
    markToLend_.reset();
    if (!directory.empty()) markToLend_ = {directory, mark};
}

void BufferedFieldStream<float>::lendOwedMark(const std::string& unfinished) {
    // writeFileMutex_ held (a frame is being stored).
    if (!markToLend_ || unfinished.rfind(markToLend_->first + "/", 0) != 0) return;
    RunIdentity::MarkFailure failure;
    if (RunIdentity::writeTo(fileSystem_, markToLend_->first, markToLend_->second, &failure,
                             unfinished) == 0)
        markToLend_.reset();
}

void BufferedFieldStream<float>::forgetWriteFailuresLocked() {
    lastFailedAttempt_ = 0;
    lastFailureRepeated_ = false;
    writeFailure_.clear();
    skipFrame_ = kNoFrame;
}

int BufferedFieldStream<float>::writeBackNow(std::string& why) {
    WindowLock held(windowMutex_);
    writeBackAllLocked();
    const int unsaved = window_.unsavedCount();
    why = unsaved > 0 ? writeFailure_ : std::string();
    return unsaved;
}

// ---- Inspection ---------------------------------------------------------------------

bool BufferedFieldStream<float>::holdsFrame(int frame) {
    WindowLock held(windowMutex_);
    const long long position = window_.offsetOf(frame);
    if (position < 0 || position >= window_.size()) return false;
    const int slot = window_.slotAt(static_cast<int>(position));
    if (slot < 0 || window_.filling(slot)) return false;
    const FieldFrame* f = window_.record(slot);
    return f->valid && f->frame == frame;
}

GridTypeSet BufferedFieldStream<float>::runGridTypes() {
    WindowLock held(windowMutex_);
    return runGridTypes_;
}

std::optional<Rational> BufferedFieldStream<float>::frameStart(int frame, std::string* why,
                                                               GridTypeSet* gridsBefore) {
    WindowLock held(windowMutex_);
    if (gridsBefore) *gridsBefore = 0;
    std::optional<Rational> known = runTimes_.startOf(frame);
    if (known && !gridsBefore) return known;
    if (frame < 0 || !cacheDirectory_->isOpen()) {
        if (why && !known) *why = "No frame file tells where it starts.";
        return known;
    }
    const int from =
        runTimes_.lastKnownStart(gridsBefore ? std::max(frame - kFramesBesideForGrids, 0) : frame);
    const Rational start = runTimes_.startOf(from).value_or(Rational());
    const std::uint64_t epoch = runTimes_.epoch();
    const std::string directory = cacheDirectory_->path();
    CheckedTimes checked;
    std::string reason;
    std::optional<Rational> result;
    {
        ScopedUnlock<Mutex> released(windowMutex_);
        result = walkFrameStarts(directory, from, start, frame, checked, reason);
    }
    learnTimesLocked(checked, epoch);
    if (gridsBefore)
        for (const auto& [walked, facts] : checked) *gridsBefore |= facts.gridTypes;
    if (known) return known;  // read for the grids only
    if (why) *why = reason;
    return result;
}

void BufferedFieldStream<float>::learnTimesLocked(const CheckedTimes& checked,
                                                  std::uint64_t epoch) {
    if (runTimes_.epoch() != epoch) return;  // another directory, or the frames dropped
    for (const auto& [frame, facts] : checked) runTimes_.learn(frame, facts);
}

void BufferedFieldStream<float>::setFrameShape(FrameShape shape) {
    frameShape_ = (std::uint64_t(shape.width) << 32) | shape.height;
}

FrameShape BufferedFieldStream<float>::frameShape() const {
    const std::uint64_t packed = frameShape_.load();
    return FrameShape{std::uint32_t(packed >> 32), std::uint32_t(packed)};
}

BufferedFieldStream<float>::WindowState BufferedFieldStream<float>::windowState() {
    WindowLock held(windowMutex_);
    return window_.state();
}

bool BufferedFieldStream<float>::workerRunning() {
    std::lock_guard<std::mutex> guard(controlMutex_);
    return workerStarted_;
}

// ---- CacheFrameGuard ----------------------------------------------------------------

CacheFrameGuard::CacheFrameGuard(BufferedFieldStream<float>& stream, int frame)
    : stream(stream), record(nullptr) {
    // Not in the initialiser list: lock_ is declared (and initialised) after record.
    record = stream.acquireFrame(frame, true, &lock_, &why_);
    if (!record) logLine(logError, "CacheFrameGuard: failed to acquire frame ", frame);
}

CacheFrameGuard::~CacheFrameGuard() {
    if (record && lock_) lock_->unlock();
}

}  // namespace fmr
