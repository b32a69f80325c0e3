#pragma once

// The one owner of an effect instance's cache directory: which directory the frame
// cache uses, what that directory is to the project, and whether its frames still
// match the parameters. Nothing else changes these.
//
// State:
//   - the directory in use, and how (BufferedFieldStream::DirectoryUse): kept with
//     the project, temporary (made by this process, gone with it; see
//     TemporaryFolders), or read-only (the project's, read and never written);
//   - the project's directory while a temporary one stands in for it (it is missing
//     and cannot be made again, another process holds it, or it is read-only while
//     a run writes), with that directory's re-simulate flag. The project goes on
//     naming it;
//   - the frame cache's re-simulate flag ("needs resimulation");
//   - whether the frames of the directory in use are the project's (see
//     sim/RunIdentity.h): judged each time a directory opens, the first time the
//     effect knows the project's settings then (checkFramesMadeBy; the frame cache
//     keeps the judgement with its directory), from the directory's mark: the
//     fingerprint of the settings its frames were made with, or for directories of
//     older builds the identity the project's record names (or none), or none at
//     all (used as they are). Marks that cannot be believed (they disagree, or
//     something under a mark's name is no mark of this user's or the folder
//     owner's) make the frames nobody's. Frames of other settings (a copy of the
//     project, changed, that ran into the same folder) are never drawn: the frames
//     are stale, and the next run from frame 0 makes the project's own in their
//     place. Neither the record's age, nor its re-simulate flag where the
//     fingerprint is the project's, nor which process saved the project last has a
//     say;
//   - the identity of older builds the project recorded, while the directory still
//     carries it, so that the project keeps naming it.
//
// A directory of the user's is shared with the readers of other processes (render
// nodes reading one finished cache) until a command or run changes its files, which
// then needs it alone (see BufferedFieldStream::DirectoryUse::Shared).
//
// Commands are the user's, and each returns a CacheOutcome saying what happened; no
// command shows anything or asks anything. The panel and the project reader turn
// outcomes into alerts and folder choosers (effect/CacheDialogs). Whatever a command
// does, every frame file stays in the directory it was in or arrives whole in the
// new one; a temporary directory that another replaces is deleted with its frames.
//
// Threads: the host's main thread, like every cache-directory operation.

#include <optional>
#include <string>

#include "sim/BufferedFieldStream.h"

class TemporaryFolders;

// What a cache-directory command did.
struct CacheOutcome {
    enum class Kind {
        Done,       // as asked
        Cancelled,  // the user cancelled (the dialogs' word; no command cancels)
        Refused,    // nothing changed; `reason` says why
        FellBack,   // a temporary directory (`inUse`) stands in for `directory`
        ReadOnly,   // `directory` is in use for reading only; `reason` says why
        // A new temporary directory (`inUse`) replaces `directory`, which is not the
        // project's to use (`reason`: another instance holds it); the project names
        // the new one from now on.
        Replaced,
    };
    Kind kind = Kind::Done;
    std::string directory;   // the directory the command was about
    std::string inUse;       // the directory in use afterwards ("" when none)
    int error = 0;           // the errno behind `reason` (0 when there is none)
    std::string reason;      // the system's words
    bool recreated = false;  // Done: `directory` was missing and has been made again
    // FellBack: the temporary directory that stood in for `directory` before in this
    // process is taken up again; the user has been told already.
    bool repeated = false;
    // Done by a move: the frames moved, but the directory could not be marked with
    // what made them (RunIdentity::describe's words: what it says of them now).
    std::string unmarked;
};

class CacheDirectory {
public:
    CacheDirectory(fmr::BufferedFieldStream<float>& cache, TemporaryFolders& folders);
    // The instance ends: a temporary directory in use goes with its frames.
    ~CacheDirectory();
    CacheDirectory(const CacheDirectory&) = delete;
    CacheDirectory& operator=(const CacheDirectory&) = delete;

    // ---- The user's commands ----------------------------------------------------------

    // A new, empty temporary directory ("New"; a new instance). The frames are to be
    // simulated again, and the project names the new directory.
    CacheOutcome startTemporary();
    // An existing directory with the frames in it ("Open..."; a folder chosen for a
    // project that did not reopen). The window's unsaved frames go into the
    // directory they were simulated for first. One that cannot be written is used
    // for reading (ReadOnly). `stale`, when given, becomes the re-simulate flag.
    CacheOutcome useDirectory(const std::string& path, std::optional<bool> stale = std::nullopt);
    // Every frame file moves into `path`, made when missing ("Save As..."); the
    // directory the frames leave is deleted when it is then empty. A failure half-way
    // puts the frames back. Moving into the directory in use is done at once. A
    // directory that cannot be marked as the frames' is refused before they move, or
    // (its last mark refused) says so in `unmarked`.
    CacheOutcome moveTo(const std::string& path);
    // The directory a saved project names, with its flag and the identity of older
    // builds it recorded ("" for none). A missing one is made again when its parent
    // exists (Done, recreated); one that cannot be written is read (ReadOnly); one
    // held by another process is left alone (FellBack); one held by another instance
    // of this process (a duplicated effect) gives way to a new temporary directory
    // (Replaced), and so, without a word (Done), does a temporary directory this
    // process did not make (under any temporary root). One that a temporary directory
    // of this process stands in for already keeps it (FellBack, repeated: the user
    // chose it before). Anything else is Refused: the caller asks the user, and may
    // fall back. Whose frames it holds is checkFramesMadeBy's to say.
    CacheOutcome reopenKept(const std::string& path, bool stale,
                            const std::string& identity = std::string());
    // A temporary directory takes over from `why.directory`, which the project keeps
    // naming, with `keptStale` as its flag and `keptIdentity` as the identity it
    // recorded (FellBack; Refused when no temporary directory can be made). The one
    // that stood in for it before in this process is taken up again with its frames
    // when it is free.
    CacheOutcome fallBackToTemporary(const CacheOutcome& why, bool keptStale,
                                     const std::string& keptIdentity = std::string());
    // Before a simulation run writes frames: a directory that cannot be had alone
    // (read-only, or read by another process) hands over to a temporary one
    // (FellBack, saying why). So does one whose frames are not the project's (judged
    // so, or marks that cannot be believed, or frame files that are neither this
    // user's nor the folder owner's, judged or not: nothing vouches for them) when
    // their files cannot all be removed (another user's, in a folder that keeps
    // strangers' files): a run could not replace them. Done otherwise, the files of
    // other settings gone.
    CacheOutcome prepareForRun();
    // The frames no longer match the parameters (the project's directory's too).
    void markStale();
    // ...and their files are of no use: they are deleted (not from a read-only
    // directory).
    void deleteFramesAndMarkStale();
    // A run has ended; one that started at frame 0 made the frames in use match again.
    void runFinished(bool startedAtFrameZero);
    // Whether the frames of the directory in use are yet to be judged: it is not one
    // of this process's temporary directories, and has not been judged since it was
    // opened (the frame cache keeps the judgement with the directory).
    bool framesToBeJudged() const;
    // Judges them against `fingerprint`, the project's settings now, or `earlier`, the
    // fingerprint the build before gave the same settings (see the state above);
    // frames of other settings are marked stale and kept from every read, and so are
    // frames nothing vouches for (marks that cannot be believed, a stranger's frame
    // file). Frames of the project's fingerprint are not stale, whatever flag the
    // record kept. True when they are the project's.
    bool checkFramesMadeBy(const std::string& fingerprint,
                           const std::string& earlier = std::string());
    // The project is being saved with this instance (flatten): the directory in use
    // stays on disk when the instance ends; a temporary one goes at global set-down.
    void keepWithProject();

    // ---- What the panel shows and the project saves ------------------------------------

    std::string directoryInUse() const;  // "" when none is open
    bool isTemporary() const;            // the directory in use goes with this process
    bool isReadOnly() const;
    // Read-only because its file system is full (no space, no inodes, a quota), not
    // because it refuses writes.
    bool isFull() const;
    bool needsResimulation() const;  // of the frames in use
    // Whether `path` is the directory in use, however it is spelt.
    bool isInUse(const std::string& path) const;
    // The directory the project names: the one a temporary directory stands in for,
    // else the one in use; and its flag.
    std::string projectDirectory() const;
    bool projectNeedsResimulation() const;
    // The identity of older builds the project's directory carries and the project
    // recorded ("" when either has none, or they differ): what the record keeps.
    std::string projectRunIdentity() const;
    // The project's directory a temporary one stands in for; "" when none does.
    const std::string& standingInFor() const { return kept_; }

private:
    using Stream = fmr::BufferedFieldStream<float>;
    CacheOutcome refusal(const std::string& path) const;
    // Done when `path` is the directory in use; Refused for another process's
    // temporary directory; none when a command has work to do.
    std::optional<CacheOutcome> settledAlready(const std::string& path) const;
    // Opens a new temporary directory; the project's directory stays as recorded.
    CacheOutcome openNewTemporary();
    // After another directory has taken over from `previous`: deletes it when it was
    // one of this process's temporary directories.
    void dropReplaced(const std::string& previous, bool wasTemporary);
    void setStale(bool stale);
    // Whether the directory in use holds files a run is to remove before it starts:
    // frames judged another project's, marks that cannot be believed, or a frame file
    // of a stranger (strangersFrameFile).
    bool frameFilesToClear() const;
    // Whether an entry under a frame file's name in the directory in use is neither
    // this user's nor the directory owner's: another user's run put it there (its
    // marks are not believed either).
    bool strangersFrameFile() const;
    // Whether `path` is a temporary directory another process made: one of the name
    // form of ours under this process's temporary root, or of that form anywhere with
    // its lock file beside it, or missing (made again, it would be kept by nobody).
    bool anotherProcessesTemporary(const std::string& path) const;
    // A new temporary directory replaces `path` (Replaced, saying `reason`).
    CacheOutcome replaceWithTemporary(const std::string& path, std::string reason);

    Stream& cache_;
    TemporaryFolders& folders_;
    std::string kept_;  // the project's directory while another stands in
    bool keptStale_ = true;
    std::string keptIdentity_;
    // The identity of older builds the project recorded for the directory in use;
    // none for a directory the user chose (its frames were asked for as they are).
    std::optional<std::string> recordedIdentity_;
    // Why the directory in use is read-only.
    int readOnlyError_ = 0;
    std::string readOnlyReason_;
};
