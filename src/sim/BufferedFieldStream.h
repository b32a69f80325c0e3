#pragma once

// The frame cache of one simulation: a RAM window of consecutive frame numbers
// (FrameWindow) backed by one field file per frame in a cache directory
// (FrameFiles), and an I/O worker thread that writes stored frames out, reads
// requested frames back and prefetches the frames that follow.
//
// This class is the concurrent shell around those two single-threaded parts, and the
// only place that locks: its mutexes, semaphores, request flags and the worker are
// private, every public operation takes what it needs itself, and the private
// helpers named ...Locked (and those grouped under "window lock held") expect the
// window lock held. Locks, always taken in this order: store lock -> window lock ->
// position locks; the resize lock is only try-locked. A position lock is never
// waited for while the window lock is held: the waiter releases the window lock,
// waits, retakes it and checks again everything it read before, since the window may
// have moved meanwhile. Whoever holds a position lock keeps the frame at that
// position in place: a frame is only dropped, moved or overwritten under its
// position lock (and shifts take all of them). Position locks are never freed while
// the stream lives, so a thread blocked on one that a shrink has taken out of the
// window wakes on a live lock and simply looks again.
//
// Durability: a stored frame stays unsaved until its file is complete on disk. A
// write the directory refuses is tried again by the worker (after a pause that grows
// to two seconds; readers are answered meanwhile), and a frame that is not saved never
// leaves the window unless the window is reset, emptied for another directory or its
// frames deleted. A store that needs room the refused frames hold fails with
// CacheWriteException ("cannot write to the cache directory ...: reason"). Without any
// directory open the frames live in RAM only. A sound frame file that such refused
// frames keep out of the window is still read, into one record outside the window, for
// the reader that asked for it.
//
// Worker control: wakeWorker, stopWorker and the worker's own re-arming go through
// one control mutex and atomic flags, so a wake can never restart a thread that a
// stop is about to join, and every started thread is joined exactly once. The
// operations that need the worker stopped (emptying the window, deleting the frames,
// changing the directory) hold it stopped until they end, although they let the
// window lock go on the way (for the join, for a position lock): a wake meanwhile
// (a store, a reader) leaves its request pending, and the worker starts when the
// operation is done, never in the middle of it.

#include "runtime/ByteBuffer.h"
#include "runtime/Directory.h"
#include "runtime/FileSystem.h"
#include "runtime/Mutex.h"
#include "runtime/ProgressReceiver.h"
#include "runtime/Semaphore.h"
#include "runtime/Thread.h"
#include "sim/FieldFrame.h"
#include "sim/FrameCheck.h"
#include "sim/FrameFiles.h"
#include "sim/FrameShape.h"
#include "sim/FrameWindow.h"
#include "sim/PositionLock.h"
#include "sim/RunIdentity.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CacheDirectory;
struct FrameCacheOwnerForTests;

namespace fmr {

template <typename T>
class BufferedFieldStream;

template <>
class BufferedFieldStream<float> : public Thread {
public:
    // Directories are placed, listed and moved on `fileSystem` (the real disk unless
    // a test gives another); frame files are always written on the real disk.
    explicit BufferedFieldStream(FileSystem& fileSystem = FileSystem::posix());
    ~BufferedFieldStream() override;

    BufferedFieldStream(const BufferedFieldStream&) = delete;
    BufferedFieldStream& operator=(const BufferedFieldStream&) = delete;

    // ---- Storing (the simulation thread) ------------------------------------------

    // A cleared record for `frame` (valid, not saved) with its position lock held,
    // or null when the stream has no slots. Waits first while every slot holds an
    // unsaved frame. The caller fills the record and hands it back with endWrite.
    // Throws CacheWriteException when the frames in the way cannot be written (a
    // retry of them failed too) and so cannot make room.
    FieldFrame* beginWrite(int frame);
    // Releases the record's position lock and wakes the worker. With `filled` false
    // (the fill threw) the half-filled record is dropped instead of being written.
    void endWrite(FieldFrame* record, bool filled = true);

    // ---- Reading (the renderer) ---------------------------------------------------

    // Why acquireFrame gave no frame: nothing is stored under the number (no frame
    // file, no directory; or, without waiting, not in RAM); something is that cannot
    // be used (see FrameFiles::read); or a sound frame file that cannot come into RAM
    // (NoRoom: unsaved frames the directory refuses fill the window, and the one record
    // outside it is held by another reader; it comes once either is free).
    enum class Unavailable { Missing, Unreadable, NoRoom };

    // The frame's record with its position lock held, or null when it cannot be
    // had. With `wait` the worker is asked to read the frame file and the call
    // waits for it; every answer comes back (a missing or unreadable file, or one
    // with no room in RAM, gives null, and `why` says which). A record returned is
    // valid and carries `frame`, and the worker then reads ahead the frames that
    // follow it into the window's empty positions. A frame file that unsaved frames
    // the directory refuses keep out of the window (they can be neither written nor
    // dropped to make room) is read into a record of its own outside the window, for
    // the reader that asked for it alone, and is not read ahead from. `heldLock`,
    // when given, receives the record's lock to unlock instead of calling
    // releaseFrame.
    FieldFrame* acquireFrame(int frame, bool wait, PositionLock** heldLock = nullptr,
                             Unavailable* why = nullptr);
    // Unlocks the lock of a record from acquireFrame.
    void releaseFrame(FieldFrame* record);

    // ---- The window as a whole ----------------------------------------------------

    // Stops the worker and empties the window, writing unsaved frames back first
    // (those the directory refuses are dropped, logged); the window starts at frame
    // 0 again. The frame files stay.
    void resetWindow();
    // The simulation starts again at frame 0: every frame of the run before is
    // dropped, from RAM without being written and from the cache directory, so that
    // no frame of it can be served for a frame of the new run however far the new
    // run gets. What a simulation reset asks of its cache.
    void startOver();
    // A run continues from the frames stored so far, with the settings of
    // setRunSettings. Where the directory in use names other settings as its frames'
    // maker (a parameter changed since they were made), or the mark the run owes it
    // (no room for it when the run started) does, it is marked as made by
    // unknown settings (RunIdentity::kUnknownSettings) before the run stores a frame,
    // so that frames of more than one settings are no project's, whatever the project
    // changes back; a directory that names no settings (a build's before
    // fingerprints), or those of the run, stays as it is. A mark that cannot be made
    // is told as a starting run's is (takeMarkFailure).
    void continueRun();

    // Writes every unsaved frame of the window now, on the calling thread. The
    // result: how many are still unsaved because the directory refused them (they
    // stay in RAM, and the worker tries them again), with the reason of the last
    // refusal in `why` ("cannot write to the cache directory DIR: reason").
    int writeBackNow(std::string& why);

    // ---- Worker -------------------------------------------------------------------

    // The worker loop (log name "IOW").
    void run() override;
    // Leaves exactly one request pending and starts the worker when it is not
    // running (while an operation holds it stopped, when that operation ends). Call
    // it without holding anything of the stream's.
    void wakeWorker();
    // Stops and joins a running worker; then a waiting reader looks again (and
    // wakes the worker anew).
    void stopWorker();
    // A stop has been asked for and not yet followed by a wake.
    bool stopping() const { return stopRequested_.load(); }
    bool workerRunning();

    // ---- Frame files --------------------------------------------------------------

    // Appends "/" + the name prefix + "%010i" of frame + ".bcf" to the text in `path`.
    void frameFileName(ByteBuffer& path, int frame) const { files_.fileName(path, frame); }
    // Whether `name` (no directory) is a frame file's name, and its frame number.
    bool parseFrameFileName(const char* name, int& frame) const {
        return files_.parseFileName(name, frame);
    }
    // The frame numbers of every frame file in `directory`, ascending (gaps and all).
    std::vector<int> frameFilesIn(const char* directory) const {
        return files_.framesIn(directory);
    }
    // Grows whenever the cache has written, deleted or moved a frame file (see
    // FrameFiles::changes): what a reader of the files saw stays true while it is the
    // same. Any thread.
    std::uint64_t fileGeneration() const { return files_.changes(); }
    // The window holds a complete record of `frame` (saved to disk or not yet).
    bool holdsFrame(int frame);
    // The grid set of this run's frames (FrameCheck), 0 while none is known: learnt
    // from the frames the simulation stores and from the first frame read from the
    // directory, forgotten when the frames are dropped or another directory is opened.
    // Every frame read into RAM, asked for or read ahead, must be the frame of its
    // number (its time) and hold this set, or it is unreadable. Any thread.
    GridTypeSet runGridTypes();
    // Where frame `frame` of this run starts (time 0 for frame 0; see FrameCheck): the
    // end of the frame before it, known from the frames the simulation stored and those
    // the cache checked, else read from the chunk headers of the frame files before it,
    // from the last frame known, each of which must start where the one before it ends
    // (they are known from then on). None, with the reason in *why when asked, when one
    // of them is missing or is not the run's. Every frame read into RAM, asked for or
    // read ahead, must start there and end where the frame after it starts
    // (endsWhereItsRunGoesOn), or it is unreadable. With `gridsBefore` asked, at
    // least kFramesBesideForGrids frames before it (where there are) are read, and the
    // grids they hold between them go there (see cutShortAmongItsRun). Any thread; the
    // files are read with no lock held.
    std::optional<Rational> frameStart(int frame, std::string* why = nullptr,
                                       GridTypeSet* gridsBefore = nullptr);
    // How many frames on each side of a frame tell the run's grid set while none is
    // known (cutShortAmongItsRun): a few chunk-header reads, not a walk of the folder.
    static constexpr int kFramesBesideForGrids = 4;
    // Null when the frame of `facts`, read from the file of `frame` in `directory` and
    // found to start where the run's frame of that number starts, can be a whole frame
    // of its run while the run's grid set is not known; otherwise why not. A frame cut
    // between two chunks is a sound file of fewer grids, and frames cut alike in a row
    // (a copy onto a disk that filled, a tool that truncated them) hold the same
    // fewer, so no single neighbour can vouch for it: it must hold every grid of
    // `before` (the grids of the run's frames before it that the caller read: at least
    // kFramesBesideForGrids of them where there are) and of the next
    // kFramesBesideForGrids frame files after it, each read as far as its chunk
    // headers and counted only while it starts where the one before it ends (a
    // missing, unsound or foreign file ends the look). Any thread; no lock held.
    const char* cutShortAmongItsRun(const std::string& directory, int frame,
                                    const FrameFacts& facts, GridTypeSet before) const;
    // Null when the frame of `facts`, read from the file of `frame` in `directory` and
    // found to start where the run's frame of that number starts, also ends where the
    // run's frame after it starts, as far as that is told; otherwise why not. Its start
    // does not tell how long it lasts (frame 0 of any Time Scale starts at 0). The cache
    // tells where it ends when it knows (from the frames the run stored and those it
    // checked); else the next frame file's chunk headers do. Where those do not start
    // where it ends, one of the two is not the run's: it is this one unless the next one
    // is out of line with the frame after it as well (one frame of another run between
    // two of this run's); a frame after it that is missing or unsound tells nothing.
    // Any thread; the files are read with no lock held.
    const char* endsWhereItsRunGoesOn(const std::string& directory, int frame,
                                      const FrameFacts& facts);

    // What the frames of this simulation look like (see FrameShape): a frame file read
    // is judged by it. The simulation sets it with its size; a host may set the size
    // a run would give the frames while the simulation has none. Any thread.
    void setFrameShape(FrameShape shape);
    FrameShape frameShape() const;

    // ---- Cache directory operations (the host's main thread) ----------------------

    // How the cache uses a directory it opens.
    //   Temporary  made for this cache: its frames and the directory itself go when
    //              the cache ends (unless the instance's owner keeps it first).
    //   Kept       a directory of the project's: every frame stays there.
    //   ReadOnly   a directory of the project's that cannot be written: frames are
    //              read from it, nothing is written, moved or deleted there, and
    //              other readers may open it too.
    //   Shared     a directory of the project's, read like ReadOnly beside the
    //              readers of other processes until the cache first changes a file
    //              there (a run's frames, a deletion, a move): it then needs the
    //              directory alone (claimDirectory), and a change it cannot have it
    //              for does not happen. Another cache of this process never shares it.
    enum class DirectoryUse { Temporary, Kept, ReadOnly, Shared };

    // Points the cache at `path` (made when `create` and missing) and starts afresh
    // there: unfinished frame files a killed writer left are removed, unsaved frames
    // of the window are written into the new directory and the window is emptied.
    // Fails, changing nothing, when the directory cannot be opened, cannot be
    // written (a probe file is made and removed; not for ReadOnly) or another cache
    // holds it; lastFailure() then says why.
    //
    // Where the window's unsaved frames go: into the new directory (a new cache, a
    // resetup), or, for a directory holding another simulation's frames ("Open...")
    // and for one opened read-only, into the directory they were simulated for,
    // before the switch, so that neither cache gets the other's frames.
    enum class UnsavedFrames { IntoNewDirectory, IntoOldDirectory };
    bool openCacheDirectory(const char* path, bool create,
                            DirectoryUse use = DirectoryUse::Temporary,
                            UnsavedFrames unsaved = UnsavedFrames::IntoNewDirectory);
    // Why the last openCacheDirectory or moveCache failed.
    struct DirectoryFailure {
        enum class Kind {
            None,
            Unavailable,           // missing, not a directory, no access, cannot be written
            InUse,                 // another cache of this process holds it
            HeldByAnotherProcess,  // a cache of another process holds it
        };
        Kind kind = Kind::None;
        int error = 0;       // the errno behind it (EWOULDBLOCK when held)
        std::string reason;  // the system's words for it
    };
    const DirectoryFailure& lastFailure() const { return lastFailure_; }
    // Moves every frame file into `path` and continues there, the directory kept;
    // onto another file system the frames are copied, and removed here once every
    // copy is in place (FrameFiles::moveAll). On failure the files already moved are
    // put back (the copies made removed), `errorText` (and lastFailure()) says why and
    // the cache stays where it was. Moving onto the present directory does nothing
    // and succeeds. The target is marked as made by settings nobody knows before the
    // first frame arrives, and with the frames' own mark once the last is in place
    // (RunIdentity::markArriving, markArrived): wherever the move stops, no project
    // takes the frames there for its own unless they are. A target that cannot be
    // marked so is refused before any frame moves; one whose last mark cannot be made
    // keeps the frames as no project's, and `unmarked` (when given) says so ("" when
    // it was marked).
    bool moveCache(const char* path, ByteBuffer& errorText, ProgressReceiver* progress,
                   std::string* unmarked = nullptr);
    // Drops every frame of the window without writing it back, deletes the frame
    // files (none in a read-only directory) and marks the cache for re-simulation.
    void deleteCacheFiles();
    // Deletes every frame file and removes the directory.
    bool removeCacheDirectory();
    // The directory in use, held alone from now on (see DirectoryUse::Shared): true
    // when it is, false (lastFailure() saying why: another process or cache reads it)
    // when it cannot be, or is read-only, or none is open.
    bool claimDirectory();
    // Before a run starts over in the directory in use, held alone (claimDirectory),
    // whose frames are another project's or whose marks cannot be believed: every frame
    // file and every entry under a mark's name goes now, but the user's own mark files
    // (the run's marking renames one or takes them away). The errno of the first that
    // cannot go (another user's file in a folder that keeps strangers' files, say),
    // with its name in `name`; 0 when all went.
    int clearDirectory(std::string& name);
    // What made the frames of the directory in use (see RunIdentity): read from the
    // directory when it opens, the run's fingerprint once a run starts over at frame 0
    // there, carried along by a move. Any thread.
    RunIdentity::Mark directoryMark();
    // The settings the next run simulates, as the effect tells them: the fingerprint
    // a run that starts over at frame 0 marks the directory with ("" when they cannot
    // be told: the directory is then marked as made by unknown settings, and the
    // run's alert says `unknownWhy`, "a parameter cannot be read"), and the one the
    // build before gave them ("" for none), which a continued run takes for its own.
    struct RunSettings {
        std::string fingerprint;
        std::string earlier;
        std::string unknownWhy;
    };
    void setRunSettings(RunSettings settings);
    // The same with the fingerprint alone.
    void setRunFingerprint(std::string fingerprint);
    // Why the run that started over last could not mark its directory ("" when it
    // could, or when this was asked since): its frames are stored, but may be taken
    // for another project's, or simulated again. Asked once the run's frames are
    // stored: a mark that found no room when the run started is tried again first,
    // as it is when each frame is stored until it is made (see RunIdentity::writeTo,
    // a stored frame lending its file); one that still finds no room stays owed to
    // the directory, for the frames it takes later, until a run starts over or
    // another directory opens.
    std::string takeMarkFailure();
    // Whose the frame files of the directory in use are, as the project judged them
    // from the directory's mark (host/CacheDirectory): not judged yet when a directory
    // opens; the project's own once a run starts over there; another project's (their
    // mark is not this project's settings): then none is read into RAM, and the disk
    // cache's scan finds none, until a run starts over there. A move carries it along.
    // Any thread.
    enum class DiskFrames { Unjudged, Own, Foreign };
    // Frames judged another project's leave the window too (read before the judgement,
    // by a render or the read-ahead): from then on no read gives one.
    void judgeDiskFrames(DiskFrames judged);
    DiskFrames diskFrames() const { return diskFrames_.load(); }
    bool diskFramesForeign() const { return diskFrames() == DiskFrames::Foreign; }
    // Deletes the frame files (and unfinished ones) of `directory`, then the
    // directory, which stays (logged) when anything else is left in it. For a
    // directory the cache no longer uses; the one home of that clean-up.
    bool deleteFramesAndFolder(const std::string& directory);

    // ---- Directory state --------------------------------------------------------------
    // Read from any thread; changed by the operations above and, through OwnerKey,
    // by the instance's cache-directory owner alone.

    bool directoryOpen();
    std::string directoryPath();  // "" when no directory is open
    bool isTemporary() const { return temporaryCache_.load(); }
    bool isReadOnly() const { return readOnly_.load(); }
    // The frames in the directory (if any) do not belong to the present parameters.
    bool needsResimulation() const { return needsResimulation_.load(); }
    FileSystem& fileSystem() const { return fileSystem_; }

    // Only the owner of an instance's cache directory (host/CacheDirectory) makes one.
    class OwnerKey {
        friend class ::CacheDirectory;
        friend struct ::FrameCacheOwnerForTests;  // the frame cache's own tests
        OwnerKey() = default;
    };
    // A temporary directory stays when the cache ends (the project keeps it).
    void keepDirectory(OwnerKey);
    void setNeedsResimulation(bool stale, OwnerKey);

    // ---- Inspection ---------------------------------------------------------------

    using WindowState = FrameWindow::State;
    WindowState windowState();

    // ---- Settings and state shared with the host ------------------------------------

    // Requests go to the worker thread; false runs the worker's passes inline in
    // the calling thread. Set before the stream is used.
    bool threaded = true;
    std::uint32_t codec = 1;
    // RAM allowed for the frames of the window, in bytes (64-bit: 4096 MB and more).
    // It sizes the window only: a frame larger than it is still stored and read back
    // (the window keeps at least two frames of any size).
    std::atomic<std::uint64_t> memoryLimit{0};

    // The window is never made larger than this many slots, however small frames are.
    static constexpr int maxSlots = FrameWindow::maxSlots;

protected:
    // The disk side of one frame, kept apart so that tests can put a slow or
    // failing disk under the window. writeFrameFile: true when the complete frame
    // is on disk under `path` (FrameFiles::write); on failure it leaves no partial
    // file and puts the reason in lastWriteFailure_. readFrameFile fills `into`
    // (cleared first) from the file (FrameFiles::read for frameShape()).
    using ReadResult = FrameFiles::ReadResult;
    virtual bool writeFrameFile(const char* path, const FieldFrame& frame);
    virtual ReadResult readFrameFile(const char* path, FieldFrame& into);
    // Why the last writeFrameFile failed (writes are serialised).
    std::string lastWriteFailure_;

private:
    // ---- Window lock held -----------------------------------------------------------
    PositionLock* takePositionLock(int position);
    int takeAllPositionLocks();
    void releasePositionLocks(int count, int except = -1);
    // Saves the frames a shift by delta takes out, then shifts; false (nothing
    // moved) when one of them cannot be written. All position locks held.
    bool shiftWindow(int delta);
    // The target position, its lock held; -1 without slots, kBlocked when frames
    // that cannot be written are in the way.
    int placeFrame(int frame);
    static constexpr int kBlocked = -2;
    // With writeBack an unsaved frame is written first and stays (false) when that
    // fails. Position lock held.
    bool evict(int position, bool writeBack);
    // Writes the frame at `position` when unsaved; true when nothing is left unsaved
    // there. Position lock held.
    bool saveLocked(int position);
    bool saveRange(int from, int to);  // positions [from, to), their locks held
    // Whether a frame may be written into the directory now: it is held alone (taken
    // alone now when it was shared); false with the reason when it cannot be.
    bool mayWriteLocked(std::string& reason);
    // Records a write attempt's outcome for the frame in `slot`.
    void noteWrite(int slot, std::uint64_t attempt, bool ok, const std::string& reason);
    void adjustBufferSizeLocked();
    // Changes the slot count; a resize while another one runs is skipped, and so
    // is a shrink that would take out frames that cannot be written.
    void resizeBufferLocked(int count);
    // Empties the window (writing unsaved frames back first with writeBack); takes
    // the store lock around it.
    void emptyWindowLocked(bool writeBack);
    // Forgets the write failures of frames no longer held.
    void forgetWriteFailuresLocked();
    // Tries the mark owed again (see takeMarkFailure); one that still finds no room
    // stays owed when `stillOwed` (the next frame stored tries it again).
    void settleMarkLocked(const RunIdentity::Mark& owed, bool stillOwed);
    // The mark the frame stored next lends its unfinished file to, in `directory` (""
    // for none; takes writeFileMutex_), and the lending (writeFileMutex_ held): the
    // owed mark made a second name of the frame's file before the frame takes its
    // name, so that no frame of the run is stored in a directory without a mark.
    void setMarkToLend(const std::string& directory, const RunIdentity::Mark& mark);
    void lendOwedMark(const std::string& unfinished);
    // The path in `directory` of the first of `frames` ("" for none): the frame file
    // that gives a mark a second name where no new file can be made.
    std::string lenderAmong(const std::string& directory, const std::vector<int>& frames) const;
    void writeBackAllLocked();
    void stopWorkerLocked();  // releases the window lock while joining
    // Stops the worker and keeps it stopped for the holder's lifetime (window lock
    // held when it is made and when it goes); a wake meanwhile starts the worker when
    // the last hold goes.
    class WorkerHold {
    public:
        explicit WorkerHold(BufferedFieldStream& stream);
        ~WorkerHold();
        WorkerHold(const WorkerHold&) = delete;
        WorkerHold& operator=(const WorkerHold&) = delete;

    private:
        BufferedFieldStream& stream_;
    };
    // A reader's steps (acquireFrame): what one look for a frame came to, and the
    // reader's standing request to the worker.
    struct Lookup;
    struct ReadRequest;
    // The position whose slot holds a record for `frame`, or -1.
    int occupiedPositionOf(int frame) const;
    // The frame's record from RAM, neither lock waited for.
    Lookup takeFromRamLocked(int frame);
    // The frame's record, read by the worker first when it is not in RAM; lets the
    // window lock go while it waits for a position lock or the worker.
    Lookup waitForFrameLocked(std::unique_lock<Mutex>& held, int frame);
    // The record at the frame's position under its lock, waited for; Moved when the
    // window moved meanwhile.
    Lookup lockFrameAtLocked(int position, int frame);
    bool readFailedLocked(int frame, const ReadRequest& request) const;
    void requestReadLocked(int frame, ReadRequest& request);
    void awaitReadLocked(std::unique_lock<Mutex>& held);  // releases the window lock meanwhile
    void readAheadFromLocked(int frame);
    // Reads the frame's file into the window; `requested` by a reader, else read ahead.
    enum class WindowRead { Ok, Missing, Unreadable, NoRoom };
    WindowRead readFrameLocked(int frame, bool requested);
    // The frame read into readScratch_ goes into the spare record for the request the
    // worker answers, when the frame was asked for and no reader holds the spare.
    WindowRead spareReadLocked(int frame, bool requested);
    // The spare record for the reader's request, its lock waited for; NotInRam when it
    // holds no frame for that request (any more).
    Lookup takeSpareLocked(int frame, const ReadRequest& request);
    // Frames found to start where the frame before them ends, with their facts.
    using CheckedTimes = std::vector<std::pair<int, FrameFacts>>;
    // Learns `checked` into runTimes_ unless they were forgotten since `epoch`.
    void learnTimesLocked(const CheckedTimes& checked, std::uint64_t epoch);
    // One step of the worker; with `writes` false, the read half alone (while writes
    // wait for their retry, readers do not).
    void pass(bool writes = true);
    void readStep();
    // `probe` false: the directory has been found writable already (a move).
    bool openCacheDirectoryLocked(const char* path, bool create, DirectoryUse use,
                                  UnsavedFrames unsaved, bool probe = true);
    bool removeCacheDirectoryLocked();
    // The directory lock for `path` (exclusive unless for reading only) into `lock`;
    // none there when the cache holds it already. False with lastFailure_ set.
    bool takeDirectoryLock(const char* path, bool exclusive, FileSystem::LockHandle* lock);
    // Whether another cache of this process holds `path` locked.
    bool heldByAnotherCacheHere(const char* path) const;
    // Why `path` could not be locked with `error`.
    DirectoryFailure lockFailure(const char* path, int error) const;
    // Whether the directory in use is held alone, taking it alone now when it is only
    // shared; `why`, when given, says why not. Any thread with the window lock held.
    bool claimDirectoryLocked(DirectoryFailure* why = nullptr);
    void adoptDirectoryLock(FileSystem::LockHandle lock, const char* path, bool exclusive);
    void releaseDirectoryLock();
    void fail(DirectoryFailure::Kind kind, int error, std::string reason);

    // ---- No locks held ----------------------------------------------------------------
    // Where frame `frame` starts, from the chunk headers of the frame files in
    // `directory` from frame `from` (which starts at `start`) up to the one before it,
    // each checked to start where the one before it ends and added to `checked`. None,
    // with the reason in `why`, at the first that does not.
    std::optional<Rational> walkFrameStarts(const std::string& directory, int from, Rational start,
                                            int frame, CheckedTimes& checked,
                                            std::string& why) const;
    // Why the frame of these facts, read from the file of `frame`, is not the run's
    // frame of that number, or "" when it is (FrameCheck; it then joins `checked`): it
    // must start where the frames before it tell (walked from `from`, which starts at
    // `start`) and hold the run's grid set `runTypes`, or, before that is known, every
    // grid of the frames around it (cutShortAmongItsRun, given those the walk read).
    // It must also end where the frame after it starts (endsWhereItsRunGoesOn; `knownEnd`:
    // where the cache knew it to end).
    std::string whyNotTheRunsFrame(const std::string& directory, int frame, const FrameFacts& facts,
                                   int from, Rational start, GridTypeSet runTypes,
                                   const std::optional<Rational>& knownEnd,
                                   CheckedTimes& checked) const;
    // endsWhereItsRunGoesOn, with where the cache knew the frame to end in `knownEnd`.
    const char* endMismatchAmongItsRun(const std::string& directory, int frame,
                                       const FrameFacts& facts,
                                       const std::optional<Rational>& knownEnd) const;
    // Writes one frame under the write-file lock; false with the reason.
    bool writeRecord(FieldFrame& record, const char* directory, std::string& reason);
    void rearm();
    void serviceInline();
    void waitForFreeSlot();
    void waitForRetry();  // until the worker's next write attempt
    // Says in the log why a reader went without its frame.
    static void logUnavailable(int frame, const Lookup& look);

    FrameWindow window_;
    FrameFiles files_;
    Mutex windowMutex_;
    Mutex storeMutex_;
    Mutex resizeMutex_;
    SemaphoreImpl* requestSemaphore_;
    SemaphoreImpl* replySemaphore_;
    // Signalled whenever a slot stops holding an unsaved frame or a write attempt
    // ends; the storing side waits on it and then checks the window itself.
    SemaphoreImpl* freeSlotSemaphore_;
    std::atomic<bool> stopRequested_{false};

    // Requests to the worker (window lock).
    int requestedFrame_ = -1;
    bool writeBackPending_ = false;
    bool readPending_ = false;
    Unavailable failedKind_ = Unavailable::Missing;
    // Which request a failed read answered: a reader only believes a failure of a
    // read that began after its own request.
    std::uint64_t requestSeq_ = 0;
    std::uint64_t answeredSeq_ = 0;  // the last request the worker read a frame for
    std::uint64_t failedSeq_ = 0;
    int failedFrame_ = -1;

    // Pool of position locks: index p is position p; only ever grows.
    std::vector<std::unique_ptr<PositionLock>> positionLocks_;
    // Position locks held by the storing side between beginWrite and endWrite.
    std::vector<std::pair<FieldFrame*, PositionLock*>> writeLocks_;
    // The record a frame is read into before it enters the window (worker only).
    FieldFrame readScratch_;
    // A frame a reader asked for that unsaved frames the directory refuses keep out of
    // the window: served from here, outside the window, to the request numbered
    // spareRequest_ (0: none) alone, under spareLock_ as a position's frame is under its
    // position lock. The worker fills it only while no reader holds it (window lock).
    FieldFrame spare_;
    PositionLock spareLock_;
    std::uint64_t spareRequest_ = 0;
    // Writes come from the worker (window lock released) and from whoever evicts an
    // unsaved frame (window lock held); this serialises them, and nothing else is
    // locked while it is held.
    std::mutex writeFileMutex_;

    // Write attempts so far, the last one that failed (0: the last one succeeded),
    // the last one that failed for a frame that had failed before (a frame that
    // "cannot be written"), and what the last failure tells the user.
    std::uint64_t writeAttempts_ = 0;
    std::uint64_t lastFailedAttempt_ = 0;
    std::uint64_t lastRepeatedFailure_ = 0;
    bool lastFailureRepeated_ = false;
    std::string writeFailure_;
    // The frame whose write failed last: the worker tries the frames after it
    // before that one again, so one frame the disk refuses holds up no other.
    static constexpr long long kNoFrame = -(1LL << 40);
    long long skipFrame_ = kNoFrame;

    // The directory and what it is to the cache (see DirectoryUse): changed on the
    // host's main thread under the window lock, read by the worker under it.
    FileSystem& fileSystem_;
    DirectoryImpl* cacheDirectory_;
    std::atomic<bool> temporaryCache_{true};
    std::atomic<bool> readOnly_{false};
    std::atomic<bool> needsResimulation_{true};
    DirectoryFailure lastFailure_;

    std::mutex controlMutex_;
    bool workerStarted_ = false;  // a thread exists that has not been joined
    int workerHolds_ = 0;         // WorkerHolds alive
    bool wakeHeldBack_ = false;   // a wake came while the worker was held

    // Advisory lock on the open cache directory, so that two caches never write into
    // one directory: exclusive, or shared by readers (of a read-only directory, or of a
    // shared one until the cache first writes there and takes it alone).
    FileSystem::LockHandle directoryLock_;
    FileSystem::FileId lockedDirectory_;
    bool lockedExclusive_ = false;
    // The directory in use carries the mark of what made its frames; the fingerprint
    // the next run writes, and why the last could not (window lock).
    RunIdentity::Mark directoryMark_;
    std::string runFingerprint_;
    std::string runEarlier_;     // the same settings' fingerprint of the build before
    std::string runUnknownWhy_;  // why the settings cannot be told, when they cannot
    std::string markFailure_;
    // The run's mark, when it found no room as the run started (window lock).
    std::optional<RunIdentity::Mark> markOwed_;
    // The same, with its directory, for the frame being stored to lend its unfinished
    // file before it takes its name (writeFileMutex_).
    std::optional<std::pair<std::string, RunIdentity::Mark>> markToLend_;
    std::atomic<DiskFrames> diskFrames_{DiskFrames::Unjudged};

    // FrameShape's width and height (high and low half).
    std::atomic<std::uint64_t> frameShape_{0};
    // See runGridTypes (window lock).
    GridTypeSet runGridTypes_ = 0;
    // See frameStart (window lock): forgotten with runGridTypes_.
    RunTimes runTimes_;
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
    // Without a frame: why not.
    BufferedFieldStream<float>::Unavailable unavailable() const noexcept { return why_; }

    BufferedFieldStream<float>& stream;
    FieldFrame* record;

private:
    // The position lock acquireFrame took; unlocked as is, whatever the window did since.
    PositionLock* lock_ = nullptr;
    BufferedFieldStream<float>::Unavailable why_ = BufferedFieldStream<float>::Unavailable::Missing;
};

}  // namespace fmr
