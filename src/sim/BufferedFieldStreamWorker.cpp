// The I/O worker of the frame cache: writes stored frames to their files, reads
// requested frames back and prefetches the frames that follow.

#include "sim/BufferedFieldStream.h"

#include "runtime/BackgroundWork.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/WallClock.h"
#include "sim/FrameHeaders.h"
#include "sim/ScopedUnlock.h"

#include <algorithm>
#include <limits>
#include <string>

namespace fmr {

namespace {

using WindowLock = std::lock_guard<Mutex>;

// Pauses of the worker between retries of a write the directory refused.
constexpr unsigned kFirstRetryMs = 50;
constexpr unsigned kLastRetryMs = 2000;

}  // namespace

// ---- Control --------------------------------------------------------------------------

void BufferedFieldStream<float>::wakeWorker() {
    std::lock_guard<std::mutex> guard(controlMutex_);
    // Wakes coalesce: exactly one request is pending afterwards.
    requestSemaphore_->drain();
    requestSemaphore_->post(1);
    if (workerHolds_ > 0) {
        wakeHeldBack_ = true;
        return;
    }
    stopRequested_ = false;
    if (workerStarted_ && !impl->isRunning()) {
        // Ended without stopWorker (its run returned after someone else asked it
        // to stop): reap it so it can be started again.
        impl->join();
        workerStarted_ = false;
    }
    if (threaded && !workerStarted_) {
        impl->start(3);
        workerStarted_ = impl->isRunning();
        if (!workerStarted_) logLine(logError, "IOW: failed to start the worker thread");
    }
}

void BufferedFieldStream<float>::stopWorkerLocked() {
    bool released = false;
    {
        // Held across the join, so no wake can start a second thread on the
        // handle before this one is reaped. Lock order: window lock, then
        // control; so the window lock, let go for the join (the worker needs it to
        // finish its pass), is taken again only after the control lock is gone.
        std::lock_guard<std::mutex> guard(controlMutex_);
        if (workerStarted_) {
            stopRequested_ = true;
            requestSemaphore_->post(1);
            windowMutex_.unlock();
            released = true;
            impl->join();
            workerStarted_ = false;
        }
    }
    if (released) windowMutex_.lock();
    requestSemaphore_->drain();
    // A reader waiting for a reply looks again (and wakes the worker anew).
    replySemaphore_->post(1);
}

void BufferedFieldStream<float>::stopWorker() {
    WindowLock held(windowMutex_);
    stopWorkerLocked();
}

BufferedFieldStream<float>::WorkerHold::WorkerHold(BufferedFieldStream& stream) : stream_(stream) {
    {
        std::lock_guard<std::mutex> guard(stream_.controlMutex_);
        ++stream_.workerHolds_;
    }
    stream_.stopWorkerLocked();
}

BufferedFieldStream<float>::WorkerHold::~WorkerHold() {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(stream_.controlMutex_);
        if (--stream_.workerHolds_ == 0) {
            wake = stream_.wakeHeldBack_;
            stream_.wakeHeldBack_ = false;
        }
    }
    if (wake) stream_.wakeWorker();
}

void BufferedFieldStream<float>::rearm() {
    requestSemaphore_->drain();
    requestSemaphore_->post(1);
}

void BufferedFieldStream<float>::serviceInline() {
    if (threaded) return;
    while (requestSemaphore_->tryWait()) {
        WindowLock held(windowMutex_);
        pass();
    }
}

// ---- The loop ------------------------------------------------------------------------

void BufferedFieldStream<float>::run() {
    logLine(logDebug, "IOW starting");
    preferBackground();
    unsigned retryDelay = kFirstRetryMs;
    while (!stopRequested_) {
        impl->sleep(1);
        requestSemaphore_->wait();
        bool refused;
        {
            WindowLock held(windowMutex_);
            if (stopRequested_) break;
            pass();
            refused = lastFailedAttempt_ != 0 && window_.firstUnsaved() >= 0;
        }
        if (!refused) {
            retryDelay = kFirstRetryMs;
            continue;
        }
        // The directory refuses writes: try again after a while, waiting longer
        // each time, so that the frames reach the disk once it has room without
        // anybody having to ask. Readers are answered meanwhile.
        for (unsigned t = 0; t < retryDelay && !stopRequested_; ++t) {
            impl->sleep(1);
            if (!requestSemaphore_->tryWait()) continue;
            WindowLock held(windowMutex_);
            if (stopRequested_) break;
            pass(false);
        }
        retryDelay = std::min(retryDelay * 2, kLastRetryMs);
        rearm();
    }
    logLine(logDebug, "IOW terminating");
}

// One step of the worker, window lock held: one frame written (unless `writes` is
// false), or else the requested frame read, or else one frame prefetched.
void BufferedFieldStream<float>::pass(bool writes) {
    try {
        bool wrote = false;
        if (writes && writeBackPending_) {
            int p = -1;
            if (skipFrame_ != kNoFrame) {
                const long long after = skipFrame_ - window_.start() + 1;
                if (after < window_.size())
                    p = window_.firstUnsaved(static_cast<int>(std::max(after, 0LL)));
            }
            if (p < 0) p = window_.firstUnsaved();
            if (p >= 0) {
                // Written while only its position lock is held, so readers of other
                // frames go on.
                PositionLock* lock = takePositionLock(p);
                FieldFrame* f = window_.recordAt(p);
                bool ok = true;
                if (f && f->valid && !f->saved && !cacheDirectory_->isOpen()) {
                    // No directory at all: the frames live in RAM only.
                    logLine(logError, "IOW: NOT writing frame ", f->frame);
                    noteWrite(window_.slotAt(p), ++writeAttempts_, true, "");
                } else if (f && f->valid && !f->saved) {
                    const std::uint64_t attempt = ++writeAttempts_;
                    std::string reason;
                    const std::string directory = cacheDirectory_->path();
                    if (!mayWriteLocked(reason)) {
                        ok = false;
                    } else {
                        ScopedUnlock<Mutex> released(windowMutex_);
                        ok = writeRecord(*f, directory.c_str(), reason);
                    }
                    noteWrite(window_.slotAt(p), attempt, ok, reason);
                }
                skipFrame_ = ok || !f ? kNoFrame : f->frame;
                lock->unlock();
                // Keep going while frames remain, replying to readers after each, and
                // then to the read a reader asked for meanwhile (the read-ahead after a
                // frame had from RAM, too). After a failed write the worker pauses
                // (run) before it tries the next frame, and reads go on meanwhile.
                wrote = ok;
                if (window_.firstUnsaved() >= 0 || readPending_) rearm();
            } else {
                writeBackPending_ = false;
            }
        }
        if (!wrote && readPending_) readStep();
    } catch (const Exception& e) {
        logLineNoThrow(logError, "FMR Exception in IOW: ", e.message);
    } catch (...) {
        logLineNoThrow(logError, "Unknown Exception in IOW");
    }
    // Every pass answers a pending read, whatever it did.
    if (readPending_) replySemaphore_->post(1);
}

void BufferedFieldStream<float>::readStep() {
    if (window_.size() == 0) {
        logLine(logError, "cannot read to buffer - zero size");
        return;
    }
    const int frame = requestedFrame_;
    if (frame < 0) return;  // nothing asked for since the window was emptied
    const std::uint64_t seq = requestSeq_;
    const long long pos = window_.offsetOf(frame);
    if (pos < 0 || pos >= window_.size() || window_.slotAt(static_cast<int>(pos)) < 0) {
        // Read once per request: a frame that has left the window since it was served
        // is not brought back unasked (it would pull the window back over newer frames).
        if (seq == answeredSeq_) return;
        answeredSeq_ = seq;
        const WindowRead result = readFrameLocked(frame, true);
        if (result == WindowRead::Ok) {
            rearm();  // the next pass reads ahead
        } else {
            failedFrame_ = frame;
            failedSeq_ = seq;
            failedKind_ = result == WindowRead::Missing  ? Unavailable::Missing
                          : result == WindowRead::NoRoom ? Unavailable::NoRoom
                                                         : Unavailable::Unreadable;
        }
        return;
    }
    // The requested frame is in RAM: read ahead the first frame after it that the
    // window has room for but does not hold. The chain ends at the window's end or at
    // a frame that cannot be read.
    for (int i = static_cast<int>(pos) + 1; i < window_.size(); ++i) {
        if (window_.slotAt(i) >= 0) continue;
        if (readFrameLocked(window_.start() + i, false) == WindowRead::Ok) rearm();
        break;
    }
}

// ---- Frames and files -----------------------------------------------------------------

BufferedFieldStream<float>::WindowRead BufferedFieldStream<float>::spareReadLocked(int frame,
                                                                                   bool requested) {
    // A frame that reached the disk whole is drawn, even while the frames the directory
    // refuses fill the window; read ahead, it waits until they are written.
    if (!requested || !spareLock_.tryLock()) {
        readScratch_.clear();
        return WindowRead::NoRoom;
    }
    spare_.swap(readScratch_);
    readScratch_.clear();
    spare_.frame = frame;
    spare_.valid = true;
    spare_.saved = true;
    spareRequest_ = answeredSeq_;
    spareLock_.unlock();
    logLine(logDebug, "read frame ", frame, " outside the window: unsaved frames fill it");
    return WindowRead::Ok;
}

std::string BufferedFieldStream<float>::whyNotTheRunsFrame(const std::string& directory, int frame,
                                                           const FrameFacts& facts, int from,
                                                           Rational start, GridTypeSet runTypes,
                                                           const std::optional<Rational>& knownEnd,
                                                           CheckedTimes& checked) const {
    std::string why;
    const std::size_t walked = checked.size();
    const std::optional<Rational> frameStart =
        walkFrameStarts(directory, from, start, frame, checked, why);
    if (!frameStart) return why;
    if (const char* mismatch = frameMismatch(facts, *frameStart, runTypes)) return mismatch;
    if (runTypes == 0) {
        // No grid set known yet: the frames around it tell (the ones the walk read
        // before it, and a few after it). A frame around it that is cut short itself
        // has fewer, which is no fault of this one.
        GridTypeSet before = 0;
        for (std::size_t i = walked; i < checked.size(); ++i) before |= checked[i].second.gridTypes;
        if (const char* cut = cutShortAmongItsRun(directory, frame, facts, before)) return cut;
    }
    if (const char* end = endMismatchAmongItsRun(directory, frame, facts, knownEnd)) return end;
    checked.emplace_back(frame, facts);
    return "";
}

const char* BufferedFieldStream<float>::cutShortAmongItsRun(const std::string& directory, int frame,
                                                            const FrameFacts& facts,
                                                            GridTypeSet before) const {
    GridTypeSet around = before;
    if (frame >= 0 && frame < std::numeric_limits<int>::max()) {
        // The frames after it, as far as they follow it in time.
        const int end = frame < std::numeric_limits<int>::max() - 1 - kFramesBesideForGrids
                            ? frame + 1 + kFramesBesideForGrids
                            : std::numeric_limits<int>::max();
        CheckedTimes after;
        std::string whereTheyEnd;
        walkFrameStarts(directory, frame + 1, frameEnd(facts), end, after, whereTheyEnd);
        for (const auto& [number, read] : after) around |= read.gridTypes;
    }
    return cutShortBeside(facts.gridTypes, around);
}

const char* BufferedFieldStream<float>::endsWhereItsRunGoesOn(const std::string& directory,
                                                              int frame, const FrameFacts& facts) {
    std::optional<Rational> knownEnd;
    {
        WindowLock held(windowMutex_);
        knownEnd = runTimes_.endOf(frame);
    }
    return endMismatchAmongItsRun(directory, frame, facts, knownEnd);
}

const char* BufferedFieldStream<float>::endMismatchAmongItsRun(
    const std::string& directory, int frame, const FrameFacts& facts,
    const std::optional<Rational>& knownEnd) const {
    if (knownEnd) return endMismatch(facts, *knownEnd);
    if (frame < 0 || frame > std::numeric_limits<int>::max() - 2) return nullptr;
    const FrameShape shape = frameShape();
    auto headersOf = [&](int f, FrameFacts& read) {
        ByteBuffer path = ByteBuffer::fromText(directory);
        frameFileName(path, f);
        return readFrameHeaders(path.text(), shape, read).empty();
    };
    FrameFacts next;
    if (!headersOf(frame + 1, next)) return nullptr;  // nothing after it tells
    const char* mismatch =
        endMismatch(facts, Rational::fromPair(next.timeNumerator, next.timeDenominator));
    if (!mismatch) return nullptr;
    // One of the two is not the run's. The next one is, when the frame after it starts
    // where it ends; where nothing tells, neither is taken.
    FrameFacts afterNext;
    if (headersOf(frame + 2, afterNext) &&
        endMismatch(next, Rational::fromPair(afterNext.timeNumerator, afterNext.timeDenominator)) !=
            nullptr)
        return nullptr;  // out of line on both sides: the next one is the stranger
    return mismatch;
}

std::optional<Rational> BufferedFieldStream<float>::walkFrameStarts(const std::string& directory,
                                                                    int from, Rational start,
                                                                    int frame,
                                                                    CheckedTimes& checked,
                                                                    std::string& why) const {
    const FrameShape shape = frameShape();
    for (int f = from; f < frame; ++f) {
        ByteBuffer path = ByteBuffer::fromText(directory);
        frameFileName(path, f);
        FrameFacts facts;
        std::string unsound = readFrameHeaders(path.text(), shape, facts);
        const char* mismatch = unsound.empty() ? frameMismatch(facts, start, 0) : nullptr;
        if (!unsound.empty() || mismatch) {
            why = "The frames before it do not tell where it starts: frame " + std::to_string(f) +
                  ": " + (mismatch ? mismatch : unsound);
            return std::nullopt;
        }
        checked.emplace_back(f, facts);
        start = frameEnd(facts);
    }
    return start;
}

bool BufferedFieldStream<float>::saveLocked(int position) {
    FieldFrame* f = window_.recordAt(position);
    if (!f || !f->valid || f->saved) return true;
    const std::uint64_t attempt = ++writeAttempts_;
    if (!cacheDirectory_->isOpen()) {
        // No directory at all: the frames live in RAM only.
        logLine(logError, "IOW: NOT writing frame ", f->frame);
        noteWrite(window_.slotAt(position), attempt, true, "");
        return true;
    }
    std::string reason;
    const bool ok = mayWriteLocked(reason) && writeRecord(*f, cacheDirectory_->path(), reason);
    noteWrite(window_.slotAt(position), attempt, ok, reason);
    return ok;
}

void BufferedFieldStream<float>::noteWrite(int slot, std::uint64_t attempt, bool ok,
                                           const std::string& reason) {
    if (ok) {
        window_.record(slot)->saved = true;
        window_.failures(slot) = 0;
        lastFailedAttempt_ = 0;
        // The run's mark found no room when it started: the first frame stored can
        // carry it, before a run stopped outright leaves frames without a mark.
        if (markOwed_) settleMarkLocked(*std::exchange(markOwed_, std::nullopt), true);
    } else {
        // The frame stays unsaved, to be written when the directory takes it.
        const int failures = ++window_.failures(slot);
        lastFailedAttempt_ = attempt;
        lastFailureRepeated_ = failures >= 2;
        if (lastFailureRepeated_) lastRepeatedFailure_ = attempt;
        writeFailure_ = std::string("cannot write to the cache directory ") +
                        cacheDirectory_->openPath() + ": " + reason;
    }
    // Either a slot is reusable now, or a waiting store learns that none will be.
    freeSlotSemaphore_->post(1);
}

bool BufferedFieldStream<float>::mayWriteLocked(std::string& reason) {
    // A read-only directory refuses the write itself, with the system's reason.
    if (readOnly_) return true;
    DirectoryFailure alone;
    if (claimDirectoryLocked(&alone)) return true;
    reason = alone.reason;
    return false;
}

bool BufferedFieldStream<float>::writeRecord(FieldFrame& record, const char* directory,
                                             std::string& reason) {
    const BackgroundWork background;
    const double start = wallSeconds();
    ByteBuffer path = ByteBuffer::fromText(directory);
    frameFileName(path, record.frame);
    bool ok = false;
    try {
        std::lock_guard<std::mutex> guard(writeFileMutex_);
        lastWriteFailure_.clear();
        ok = writeFrameFile(path.text(), record);
        if (!ok)
            reason = lastWriteFailure_.empty() ? "the frame file could not be written"
                                               : lastWriteFailure_;
    } catch (...) {
        ok = false;
        reason = "the frame file could not be written";
    }
    try {
        if (ok) {
            logLine(logDebug, "wrote frame ", record.frame, " in ", wallSeconds() - start);
        } else {
            logLine(logError, "IOW: Failed to write file ", path.text(), ": ", reason);
        }
    } catch (...) {
    }
    return ok;
}

BufferedFieldStream<float>::WindowRead BufferedFieldStream<float>::readFrameLocked(int frame,
                                                                                   bool requested) {
    const double start = wallSeconds();
    // Frames of another project's settings are none of this one's.
    if (!cacheDirectory_->isOpen() || diskFramesForeign()) return WindowRead::Missing;
    ByteBuffer path = ByteBuffer::fromText(cacheDirectory_->path());
    frameFileName(path, frame);

    // The file is read into a record of its own, outside the window lock, and
    // enters the window only complete: a failed read leaves nothing half-filled
    // behind. The directory cannot change meanwhile: that needs the worker stopped.
    // Whether read ahead or asked for, the frame must be this run's frame of this
    // number, as the disk cache's scan demands of it (FrameCheck).
    const GridTypeSet runTypes = runGridTypes_;
    // Where the frames before it start to be unknown; with no grid set known yet, a
    // few frames before it are read too, for their grids.
    const int from = runTimes_.lastKnownStart(
        runTypes != 0 ? frame : std::max(frame - kFramesBesideForGrids, 0));
    const Rational fromStart = runTimes_.startOf(from).value_or(Rational());
    const std::optional<Rational> knownEnd = runTimes_.endOf(frame);
    const std::uint64_t epoch = runTimes_.epoch();
    const std::string directory = cacheDirectory_->path();
    CheckedTimes checked;
    ReadResult result;
    {
        ScopedUnlock<Mutex> released(windowMutex_);
        try {
            result = readFrameFile(path.text(), readScratch_);
            if (result == ReadResult::Ok) {
                const FrameFacts facts = factsOf(readScratch_);
                const std::string why = whyNotTheRunsFrame(directory, frame, facts, from, fromStart,
                                                           runTypes, knownEnd, checked);
                if (!why.empty()) {
                    logLine(logError, "Failed to read ", path.text(), ": ", why);
                    result = ReadResult::Failed;
                }
            }
        } catch (...) {
            result = ReadResult::Failed;
        }
    }
    learnTimesLocked(checked, epoch);
    if (result == ReadResult::Missing) {
        // A frame read ahead that has no file is where the frames end (during a run,
        // the one not simulated yet): nothing to tell.
        if (requested) logLine(logDebug, "Failed to open ", path.text());
        return WindowRead::Missing;
    }
    if (result == ReadResult::Failed) {
        readScratch_.clear();
        logLine(logError, "IOW: caught exception during read");
        return WindowRead::Unreadable;
    }

    const long long pos = window_.offsetOf(frame);
    if (pos >= 0 && pos < window_.size() && window_.slotAt(static_cast<int>(pos)) >= 0) {
        // Stored or read meanwhile; the copy in RAM wins.
        readScratch_.clear();
        return WindowRead::Ok;
    }
    // Failing from here on, the frame is sound but cannot come into RAM: no window,
    // or unsaved frames the directory refuses are in the way.
    const int target = placeFrame(frame);
    if (target < 0) return spareReadLocked(frame, requested);
    if (FieldFrame* there = window_.recordAt(target)) {
        if (there->valid && there->frame == frame) {
            positionLocks_[target]->unlock();
            readScratch_.clear();
            return WindowRead::Ok;
        }
        if (!evict(target, true)) {
            positionLocks_[target]->unlock();
            return spareReadLocked(frame, requested);
        }
    }
    FieldFrame* f = window_.take(target);
    if (!f) {  // cannot happen while positions and slots are paired
        positionLocks_[target]->unlock();
        readScratch_.clear();
        return WindowRead::Unreadable;
    }
    f->swap(readScratch_);
    readScratch_.clear();
    f->frame = frame;
    f->valid = true;
    f->saved = true;
    if (runGridTypes_ == 0) runGridTypes_ = gridTypesOf(*f);
    window_.completed(window_.slotAt(target));
    positionLocks_[target]->unlock();
    adjustBufferSizeLocked();
    logLine(logDebug, "read frame ", frame, " in ", wallSeconds() - start);
    return WindowRead::Ok;
}

}  // namespace fmr
