#pragma once

// The frame cache of one simulation: a RAM window of consecutive frame numbers
// backed by one field file per frame in a cache directory, and an I/O worker thread
// that writes stored frames out, reads requested frames back and prefetches the
// frames that follow.
//
// Window: position p holds frame windowStart + p in one of the RAM slots, or is
// empty (-1). There are as many positions as slots, so a position that is empty
// always finds a slot on the free stack. The slot count follows the memory limit.
//
// Locks, always taken in this order: storeMutex -> windowMutex -> position locks.
// resizeMutex is only try-locked. A position lock is never waited for while
// windowMutex is held: the waiter releases windowMutex, waits, retakes it, and then
// checks again everything it read before (slot, frame number, saved flag), since
// the window may have moved meanwhile. Whoever holds a position lock keeps the
// frame at that position in place: a frame is only evicted, moved or overwritten
// under its position lock (and shifts take all of them). Position mutexes are
// never freed while the stream lives, so a thread blocked on one that a shrink has
// taken out of the window wakes on a live mutex and simply looks again.
//
// Worker control: wakeWorker, stopWorker and the worker's own re-arming go through
// one control mutex and atomic flags, so a wake can never restart a thread that a
// stop is about to join, and every started thread is joined exactly once.

#include "runtime/ByteBuffer.h"
#include "runtime/Directory.h"
#include "runtime/Mutex.h"
#include "runtime/ProgressReceiver.h"
#include "runtime/Semaphore.h"
#include "runtime/Thread.h"
#include "sim/FieldFile.h"
#include "sim/FieldFrame.h"
#include "sim/PositionLock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace fmr {

template <typename T>
class BufferedFieldStream;

template <>
class BufferedFieldStream<float> : public Thread {
public:
    BufferedFieldStream();
    ~BufferedFieldStream() override;

    BufferedFieldStream(const BufferedFieldStream&) = delete;
    BufferedFieldStream& operator=(const BufferedFieldStream&) = delete;

    // ---- Storing (the simulation thread) ------------------------------------------

    // A cleared record for `frame` (valid, not saved) with its position lock held,
    // or null when the stream has no slots. Waits first while every slot holds an
    // unsaved frame. The caller fills the record and hands it back with endWrite.
    // Throws fmr::Exception ("cannot write to the cache directory ...: reason")
    // when the frames in the way cannot be written and so cannot make room.
    FieldFrame* beginWrite(int frame);
    // Releases the record's position lock and wakes the worker. With `filled` false
    // (the fill threw) the half-filled record is dropped instead of being written.
    void endWrite(FieldFrame* record, bool filled = true);

    // ---- Reading (the renderer) ---------------------------------------------------

    // The frame's record with its position lock held, or null when it cannot be
    // had. With `wait` the worker is asked to read the frame file and the call
    // waits for it; every answer comes back (a missing or unreadable file gives
    // null). A record returned is valid and carries `frame`. `heldLock`, when
    // given, receives the position lock to unlock instead of calling releaseFrame.
    FieldFrame* acquireFrame(int frame, bool wait, PositionLock** heldLock = nullptr);
    // Unlocks the position lock of a record from acquireFrame.
    void releaseFrame(FieldFrame* record);

    // ---- Window management (caller holds windowMutex) -----------------------------

    // Fits the slot count to the memory limit and the frames held now.
    void adjustBufferSize();
    // Changes the slot count (at least 2 is what adjustBufferSize asks for); a
    // resize while another one runs is skipped.
    void resizeBuffer(int count);
    // Empties the window, writing unsaved frames back first; every slot is free and
    // the window starts at frame 0 again. The worker must be stopped.
    void clear();
    // Stops the worker and clears the window: what a simulation reset asks of its
    // cache. Takes the cache's own locks.
    void resetWindow();
    // Deletes every frame file and removes the directory. `lock` false: the caller holds windowMutex.
    bool removeCacheDirectory(bool lock);

    // ---- Worker -------------------------------------------------------------------

    // The worker loop (log name "IOW").
    void run() override;
    // Clears stopRequested, leaves exactly one request pending and starts the
    // worker when it is not running. Call it without holding the stream's locks
    // (the cache-directory operations may hold windowMutex: they stopped the
    // worker themselves).
    void wakeWorker();
    // Stops and joins a running worker; the caller holds windowMutex, which is
    // released while joining. Then drains the requests and posts one reply so that
    // a waiting reader looks again (and wakes the worker anew).
    void stopWorker();
    // Locks windowMutex around stopWorker.
    void stopWorkerNow();
    // Appends "/" + namePrefix + "%010i" of frame + ".bcf" to the text in `path`.
    void frameFileName(ByteBuffer& path, int frame) const;
    // Whether `name` (no directory) is a frame file's name, and its frame number.
    bool parseFrameFileName(const char* name, int& frame) const;
    // The frame numbers of every frame file in `directory`, ascending (gaps and all).
    std::vector<int> frameFilesIn(const char* directory) const;

    // ---- Cache directory operations (the host's main thread) ----------------------

    // Points the cache at `path` (made when `create` and missing) and starts afresh
    // there: unfinished frame files a killed writer left are removed, unsaved frames
    // of the window are written into the new directory and the window is emptied.
    // Fails, changing nothing, when the directory cannot be opened or written (a
    // probe file is made and removed) or another live cache holds it; openFailure
    // and openError then say why. `lock` false: caller holds windowMutex.
    bool openCacheDirectory(const char* path, bool create, bool lock);
    enum class OpenFailure { None, Unavailable, InUse };
    OpenFailure openFailure() const { return openFailure_; }
    const std::string& openError() const { return openError_; }
    // Moves every frame file into `path` and continues there. On failure the
    // files already moved are put back, `errorText` says why and the cache stays
    // where it was. Moving onto the present directory does nothing and succeeds.
    bool moveCache(const char* path, ByteBuffer& errorText, ProgressReceiver* progress);
    // Drops every frame of the window without writing it back, deletes the frame
    // files and sets needsResimulation. `lock` false: caller holds windowMutex.
    void deleteCacheFiles(bool lock);

    // ---- Inspection ---------------------------------------------------------------

    struct WindowState {
        int windowStart = 0;
        int slotCount = 0;
        int framesHeld = 0;
        int unsavedFrames = 0;
        std::uint64_t bytesHeld = 0;
        std::vector<int> frames;  // frame number per position, -1 for empty
    };
    WindowState windowState();
    bool workerRunning();

    // ---- Members --------------------------------------------------------------------

    // Requests go to the worker thread; false runs the worker's passes inline in
    // the calling thread.
    bool threaded = true;
    std::atomic<bool> stopRequested{false};
    SemaphoreImpl* requestSemaphore;
    SemaphoreImpl* replySemaphore;
    // Signalled whenever a slot stops holding an unsaved frame; the storing side
    // waits on it and then checks the window itself.
    SemaphoreImpl* freeSlotSemaphore;
    int requestedFrame = -1;
    bool writeBackPending = false;
    bool readPending = false;
    bool requestFailed = false;
    std::atomic<bool> needsResimulation{true};
    std::atomic<bool> temporaryCache{true};
    DirectoryImpl* cacheDirectory;
    ByteBuffer namePrefix;
    std::uint32_t codec = 1;
    Mutex windowMutex;
    Mutex storeMutex;
    Mutex resizeMutex;
    // RAM allowed for the frames of the window, in bytes (64-bit: 4096 MB and more).
    std::atomic<std::uint64_t> memoryLimit{0};

    // The window is never made larger than this many slots, however small frames are.
    static constexpr int maxSlots = 16384;

protected:
    // The disk side of one frame, kept apart so that tests can put a slow or
    // failing disk under the window. writeFrameFile: true when the complete frame
    // is on disk under `path`; it writes a temporary file beside it and renames it
    // over `path` when complete, and on failure it leaves no partial file, puts the
    // reason in lastWriteFailure_ and logs it. readFrameFile fills `into` (cleared
    // first) from the file; a file that is damaged, names a grid type twice, holds
    // more grids than there are types or would decode to more than memoryLimit
    // bytes (when set) is Failed.
    enum class ReadResult { Ok, Missing, Failed };
    virtual bool writeFrameFile(const char* path, const FieldFrame& frame);
    virtual ReadResult readFrameFile(const char* path, FieldFrame& into);
    // Why the last writeFrameFile failed (writes are serialised).
    std::string lastWriteFailure_;

private:
    // All with windowMutex held unless said otherwise.
    int windowSize() const { return static_cast<int>(windowSlots_.size()); }
    FieldFrame* recordAt(int position) const;
    PositionLock* takePositionLock(int position);
    int takeAllPositionLocks();
    void releasePositionLocks(int count, int except = -1);
    // Saves the frames leaving the window first; false (nothing moved) when one
    // of them cannot be written. All position locks held.
    bool shiftWindow(int delta);
    // Returns the target position, its lock held; -1 without slots, kBlocked when
    // frames that cannot be written are in the way.
    int placeFrame(int frame);
    static constexpr int kBlocked = -2;
    // With writeBack, an unsaved frame is written first and stays (false) when
    // that fails. Position lock held.
    bool evict(int position, bool writeBack);
    // Writes the frame at `position` when unsaved; true when nothing is left unsaved
    // there. Position lock held.
    bool saveLocked(int position);
    bool saveRange(int from, int to);  // positions [from, to), their locks held
    // Records a write attempt's outcome for the frame in `slot`: saved, or the
    // reason kept for the store.
    void noteWrite(int slot, std::uint64_t attempt, bool ok, const std::string& reason);
    bool writeRecord(FieldFrame& record, const char* directory, std::string& reason);
    int firstUnsavedPosition(int from = 0) const;
    int unsavedCount() const;
    void emptyWindow(bool writeBack);
    void writeBackAll();
    bool readFrame(int frame);
    void pass();
    void readStep();
    void rearm();
    void serviceInline();  // no locks held
    void waitForFreeSlot();  // no locks held
    void waitForRetry();     // no locks held: until the worker's next write attempt
    bool lockDirectory(const char* path, int& fd);
    bool probeWritable(const char* path, std::string& why);
    void removeStalePartFiles(const char* directory) const;
    void unlinkFrames(const char* directory, int from);

    std::vector<std::unique_ptr<FieldFrame>> slots_;
    // Bytes of float data per slot, measured when its frame was complete.
    std::vector<std::uint64_t> slotBytes_;
    std::vector<int> freeSlots_;
    int windowStart_ = 0;
    std::vector<int> windowSlots_;
    // Pool of position mutexes: index p is position p; only ever grows.
    std::vector<std::unique_ptr<PositionLock>> positionLocks_;
    // Position locks held by the storing side between beginWrite and endWrite.
    std::vector<std::pair<FieldFrame*, PositionLock*>> writeLocks_;
    // The record a frame is read into before it enters the window (worker only).
    FieldFrame readScratch_;
    // The field files frames go through, kept so that their encode scratch (a few MB)
    // is reused from frame to frame. Reads happen only on the thread that owns
    // readScratch_. Writes come from the worker (with windowMutex released) and from
    // whoever evicts an unsaved frame (with windowMutex held), so writeFileMutex_
    // serialises them; nothing else is locked while it is held.
    FieldFile writeFile_;
    FieldFile readFile_;
    std::mutex writeFileMutex_;

    // Which request a failed read answered: a reader only believes a failure of a
    // read that began after its own request.
    std::uint64_t requestSeq_ = 0;
    std::uint64_t failedSeq_ = 0;
    int failedFrame_ = -1;

    // Write attempts so far, the last one that failed (0: the last one succeeded),
    // the last one that failed for a frame that had failed before (a frame that
    // "cannot be written"), and what the last failure tells the user.
    std::uint64_t writeAttempts_ = 0;
    std::uint64_t lastFailedAttempt_ = 0;
    std::uint64_t lastRepeatedFailure_ = 0;
    bool lastFailureRepeated_ = false;
    std::string writeFailure_;
    // The frame whose write failed last: the worker tries the frames after it
    // before it tries that one again, so one frame the disk refuses holds up no
    // other. None: lowest position first.
    static constexpr long long kNoFrame = -(1LL << 40);
    long long skipFrame_ = kNoFrame;
    // Failed write attempts in a row of the frame in each slot.
    std::vector<int> slotFailures_;

    OpenFailure openFailure_ = OpenFailure::None;
    std::string openError_;

    std::mutex controlMutex_;
    bool workerStarted_ = false;  // a thread exists that has not been joined

    // Advisory lock on the open cache directory (flock), so that two caches never
    // write into one directory.
    int directoryLockFd_ = -1;
};

// The reader's scoped holder of a cached frame.
class CacheFrameGuard {
public:
    CacheFrameGuard(BufferedFieldStream<float>& stream, int frame);
    ~CacheFrameGuard();
    CacheFrameGuard(const CacheFrameGuard&) = delete;
    CacheFrameGuard& operator=(const CacheFrameGuard&) = delete;

    FieldFrame* frame() const noexcept { return record; }
    explicit operator bool() const noexcept { return record != nullptr; }

    BufferedFieldStream<float>& stream;
    FieldFrame* record;

private:
    // The position lock acquireFrame took; unlocked as is, whatever the window did since.
    PositionLock* lock_ = nullptr;
};

}  // namespace fmr
