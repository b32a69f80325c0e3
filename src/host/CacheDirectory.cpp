#include "host/CacheDirectory.h"

#include <cerrno>
#include <utility>

#include "host/TemporaryFolders.h"
#include "runtime/Directory.h"
#include "runtime/FileSystem.h"
#include "runtime/Log.h"
#include "sim/RunIdentity.h"

namespace {

using Stream = fmr::BufferedFieldStream<float>;
using Use = Stream::DirectoryUse;
using Failure = Stream::DirectoryFailure;
using Kind = CacheOutcome::Kind;

// The errors of a directory that opens but does not take a file: it can be read.
bool cannotWrite(int error) {
    // These are the errnos after which useDirectory tries a read-only open: a read-only file
    // system, a refused permission, or a full disk or quota. Any other error refuses the directory
    // outright.
    return error == EROFS || error == EACCES || error == EPERM || fmr::noRoom(error);
}

// Used as the Refused reason by settledAlready, where the stream has no failure of its own to
// report.
constexpr const char* kAnotherProcessesTemporary = "a temporary directory of another process";

}  // namespace

// Only references are kept, so the stream and the registry must outlive this object.
CacheDirectory::CacheDirectory(Stream& cache, TemporaryFolders& folders)
    : cache_(cache), folders_(folders) {}

// The destructor must not throw, so every failure is swallowed and logged with the no-throw
// logger. The registry is told of the removal only when the stream actually removed the directory.
CacheDirectory::~CacheDirectory() {
    try {
        const std::string path = cache_.directoryPath();
        if (cache_.isTemporary() && cache_.removeCacheDirectory()) folders_.removed(path);
    } catch (...) {
        fmr::logLineNoThrow(fmr::logError, "Failed to remove the temporary cache directory");
    }
}

// ---- State --------------------------------------------------------------------------------

std::string CacheDirectory::directoryInUse() const { return cache_.directoryPath(); }

// A directory of this process reopened with Use::Kept is not temporary to the stream, but still
// counts because the registry lists it.
bool CacheDirectory::isTemporary() const {
    return cache_.isTemporary() || folders_.holds(directoryInUse());
}

bool CacheDirectory::isReadOnly() const { return cache_.isReadOnly(); }
// A writable directory is never full here; only the errno saved when useDirectory fell back to
// reading decides.
bool CacheDirectory::isFull() const { return isReadOnly() && fmr::noRoom(readOnlyError_); }

bool CacheDirectory::needsResimulation() const { return cache_.needsResimulation(); }

// Compared through the file system rather than as strings, so a trailing slash or another spelling
// of the same folder still matches.
bool CacheDirectory::isInUse(const std::string& path) const {
    return cache_.fileSystem().sameDirectory(path.c_str(), directoryInUse().c_str());
}

std::string CacheDirectory::projectDirectory() const {
    return kept_.empty() ? directoryInUse() : kept_;
}

bool CacheDirectory::projectNeedsResimulation() const {
    return kept_.empty() ? cache_.needsResimulation() : keptStale_;
}

// Without a fallback, the recorded identity is kept only while the directory's mark has no
// fingerprint and its legacy identity equals the recorded one; anything else yields "".
std::string CacheDirectory::projectRunIdentity() const {
    if (!kept_.empty()) return keptIdentity_;
    if (!recordedIdentity_) return std::string();
    const fmr::RunIdentity::Mark mark = cache_.directoryMark();
    return mark.madeBy.empty() && mark.legacy == *recordedIdentity_ ? *recordedIdentity_
                                                                    : std::string();
}

void CacheDirectory::setStale(bool stale) { cache_.setNeedsResimulation(stale, {}); }

// When the stream gave no reason text, the errno's system description is used instead.
CacheOutcome CacheDirectory::refusal(const std::string& path) const {
    const Failure& failure = cache_.lastFailure();
    CacheOutcome outcome;
    outcome.kind = Kind::Refused;
    outcome.directory = path;
    outcome.inUse = directoryInUse();
    outcome.error = failure.error;
    outcome.reason = failure.reason.empty() ? fmr::systemReason(failure.error) : failure.reason;
    return outcome;
}

// A path that looks temporary under our own root belongs to another process only if our registry
// does not hold it. Any other path is judged by its last component placed under our root. It then
// counts as another's when it cannot be identified (missing) or a ".lock" file stands beside it. A
// path without a slash is never another's.
bool CacheDirectory::anotherProcessesTemporary(const std::string& path) const {
    if (folders_.isTemporaryName(path)) return !folders_.holds(path);
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return false;
    fmr::FileSystem& disk = cache_.fileSystem();
    // The name alone, judged as if it stood under this process's root.
    if (!folders_.isTemporaryName(disk.temporaryRoot() + path.substr(slash))) return false;
    fmr::FileSystem::FileId id;
    return disk.identify(path.c_str(), &id) != 0 ||
           disk.identify((path + ".lock").c_str(), &id) == 0;
}

// If no temporary directory can be made, startTemporary's Refused outcome is returned unchanged.
// Otherwise the outcome is relabelled Replaced, keeping the new directory in inUse.
CacheOutcome CacheDirectory::replaceWithTemporary(const std::string& path, std::string reason) {
    CacheOutcome outcome = startTemporary();
    if (outcome.kind != Kind::Done) return outcome;
    fmr::logLine(fmr::logWarning, "The cache directory ", path, " is not the project's to use (",
                 reason, "); frames go to the new temporary directory ", outcome.inUse);
    outcome.kind = Kind::Replaced;
    outcome.directory = path;
    outcome.reason = std::move(reason);
    return outcome;
}

void CacheDirectory::dropReplaced(const std::string& previous, bool wasTemporary) {
    if (!wasTemporary || previous.empty() || isInUse(previous)) return;
    if (cache_.deleteFramesAndFolder(previous)) folders_.removed(previous);
}

// ---- Commands --------------------------------------------------------------------------

CacheOutcome CacheDirectory::openNewTemporary() {
    // An empty path from the registry means no folder could be made. The refusal then names the
    // temporary root, since there is no directory to name.
    int error = 0;
    const std::string path = folders_.make(&error);
    if (path.empty()) {
        CacheOutcome outcome;
        outcome.kind = Kind::Refused;
        outcome.directory = cache_.fileSystem().temporaryRoot();
        outcome.inUse = directoryInUse();
        outcome.error = error;
        outcome.reason = fmr::systemReason(error);
        return outcome;
    }
    // Opened as writable and not shared; on failure the refusal is built before removeDirectory
    // can change errno or the stream's state.
    if (!cache_.openCacheDirectory(path.c_str(), false, Use::Temporary)) {
        CacheOutcome outcome = refusal(path);
        fmr::logLine(fmr::logError, "Failed to create sim cache directory ", path);
        // The empty directory just made serves nobody.
        if (cache_.fileSystem().removeDirectory(path.c_str()) == 0) folders_.removed(path);
        return outcome;
    }
    setStale(true);  // nothing simulated there yet
    CacheOutcome outcome;
    outcome.directory = path;
    outcome.inUse = path;
    return outcome;
}

// previous and previousTemporary must be read before openNewTemporary, which replaces the
// directory in use.
CacheOutcome CacheDirectory::startTemporary() {
    const std::string previous = directoryInUse();
    const bool previousTemporary = isTemporary();
    CacheOutcome outcome = openNewTemporary();
    if (outcome.kind != Kind::Done) return outcome;
    kept_.clear();
    dropReplaced(previous, previousTemporary);
    return outcome;
}

// A Done outcome here has kind left at its default and no error. An empty path is never "there
// already", so it falls through to the command's own handling.
std::optional<CacheOutcome> CacheDirectory::settledAlready(const std::string& path) const {
    CacheOutcome outcome;
    outcome.directory = path;
    outcome.inUse = directoryInUse();
    if (!path.empty() && isInUse(path)) return outcome;  // there already
    if (folders_.isTemporaryName(path) && !folders_.holds(path)) {
        outcome.kind = Kind::Refused;
        outcome.reason = kAnotherProcessesTemporary;
        return outcome;
    }
    return std::nullopt;
}

// A settled Refused outcome is returned without touching the flag; `stale` applies only when the
// path is already in use.
CacheOutcome CacheDirectory::useDirectory(const std::string& path, std::optional<bool> stale) {
    if (const std::optional<CacheOutcome> settled = settledAlready(path)) {
        if (stale && settled->kind == Kind::Done) setStale(*stale);
        return *settled;
    }
    CacheOutcome outcome;
    outcome.directory = path;
    const std::string previous = directoryInUse();
    const bool previousTemporary = isTemporary();
    const auto unsaved = Stream::UnsavedFrames::IntoOldDirectory;
    // An empty path is passed as null to the stream. Unsaved frames are written into the directory
    // being left before the switch.
    if (!cache_.openCacheDirectory(fmr::pathOrNull(path), false, Use::Shared, unsaved)) {
        const CacheOutcome refused = refusal(path);
        const bool unwritable =
            cache_.lastFailure().kind == Failure::Kind::Unavailable && cannotWrite(refused.error);
        // A read-only open that fails says why as well (it cannot be read either, or a
        // writer holds it).
        if (!unwritable || !cache_.openCacheDirectory(path.c_str(), false, Use::ReadOnly, unsaved))
            return refusal(path);
        outcome.kind = Kind::ReadOnly;
        // Saved so that isFull and prepareForRun can still say why, long after the stream's last
        // failure has changed.
        outcome.error = readOnlyError_ = refused.error;
        outcome.reason = readOnlyReason_ = refused.reason;
    }
    kept_.clear();
    // A directory the user chose has no recorded identity; reopenKept sets it again after this
    // returns.
    recordedIdentity_.reset();
    if (stale) setStale(*stale);
    dropReplaced(previous, previousTemporary);
    outcome.inUse = directoryInUse();
    return outcome;
}

// Even when the frames already sit in `path`, a writable directory must be claimed alone, or the
// move is refused.
CacheOutcome CacheDirectory::moveTo(const std::string& path) {
    if (const std::optional<CacheOutcome> settled = settledAlready(path)) {
        // The frames are to stay here for the runs to come, which need it alone.
        if (settled->kind == Kind::Done && !cache_.isReadOnly() && !cache_.claimDirectory())
            return refusal(path);
        return *settled;
    }
    CacheOutcome outcome;
    outcome.directory = path;
    const std::string previous = directoryInUse();
    const bool previousTemporary = isTemporary();
    ByteBuffer errorText;
    // An empty target is refused before anything moves. The stream's own error text, when given,
    // replaces the errno reason.
    if (path.empty() || !cache_.moveCache(path.c_str(), errorText, nullptr, &outcome.unmarked)) {
        outcome = refusal(path);
        if (!errorText.isEmptyText()) outcome.reason = errorText.string();
        return outcome;
    }
    kept_.clear();
    // The frame cache removed the directory the frames left, unless something else
    // was in it.
    fmr::FileSystem::FileId gone;
    // A previous temporary directory that still exists, because something else was left in it,
    // stays listed.
    if (previousTemporary && cache_.fileSystem().identify(previous.c_str(), &gone) != 0)
        folders_.removed(previous);
    outcome.inUse = directoryInUse();
    return outcome;
}

// Each branch chooses between reopening, replacing, falling back and recreating. Only Done and
// ReadOnly from useDirectory record `identity`, and so does a successful recreation.
CacheOutcome CacheDirectory::reopenKept(const std::string& path, bool stale,
                                        const std::string& identity) {
    if (path.empty()) return startTemporary();
    // Temporary directories go with the process that made them: one of this process
    // is opened again (it is listed, and goes at global set-down); another's is not
    // the project's to keep.
    if (folders_.isTemporaryName(path) && folders_.holds(path)) {
        if (cache_.openCacheDirectory(path.c_str(), false, Use::Kept)) {
            kept_.clear();
            setStale(stale);
            CacheOutcome outcome;
            outcome.directory = outcome.inUse = path;
            return outcome;
        }
        // Another instance of this process holds it (a duplicated effect).
        const Failure failure = cache_.lastFailure();
        if (failure.kind == Failure::Kind::InUse) return replaceWithTemporary(path, failure.reason);
        // Any other failure to reopen our own temporary directory starts a fresh one silently, as
        // Done.
        return startTemporary();
    }
    // A temporary directory holds nothing a project keeps: the frames are simulated
    // again, without a word, as when the directory is gone with its process.
    if (anotherProcessesTemporary(path)) return startTemporary();
    CacheOutcome outcome = useDirectory(path, stale);
    if (outcome.kind == Kind::Done || outcome.kind == Kind::ReadOnly) {
        recordedIdentity_ = identity;
        return outcome;
    }
    // This is the failure of useDirectory's last open attempt, which is the read-only one when
    // that was tried.
    const Failure::Kind failure = cache_.lastFailure().kind;
    // A duplicated effect: the other instance keeps the directory and its frames.
    if (failure == Failure::Kind::InUse) return replaceWithTemporary(path, outcome.reason);
    if (failure == Failure::Kind::HeldByAnotherProcess)
        return fallBackToTemporary(outcome, stale, identity);
    const bool missing = outcome.error == ENOENT;
    // Only a directory whose parent still exists is made again; otherwise the ENOENT outcome is
    // returned or falls back below.
    if (missing && cache_.fileSystem().parentExists(path)) {
        // Deleted: made again, empty, so that the frames go where the project expects.
        const int error = cache_.fileSystem().makeDirectory(path.c_str());
        if (error != 0) {
            outcome.error = error;
            outcome.reason = fmr::systemReason(error);
            return outcome;
        }
        fmr::logLine(fmr::logWarning, "The cache directory ", path, " was missing; made again");
        // Recreated directories are empty, so their frames are marked as needing resimulation
        // whatever `stale` said.
        CacheOutcome again = useDirectory(path, true);
        again.recreated = again.kind == Kind::Done;
        if (again.recreated) recordedIdentity_ = identity;
        return again;
    }
    if (!folders_.standInFor(path).first.empty())
        return fallBackToTemporary(outcome, stale, identity);
    return outcome;
}

CacheOutcome CacheDirectory::fallBackToTemporary(const CacheOutcome& why, bool keptStale,
                                                 const std::string& keptIdentity) {
    const std::string kept = why.directory;
    if (kept.empty() || folders_.isTemporaryName(kept)) return startTemporary();
    const std::string previous = directoryInUse();
    const bool previousTemporary = isTemporary();

    CacheOutcome opened;
    bool repeated = false;
    const auto [standIn, standInStale] = folders_.standInFor(kept);
    if (!standIn.empty() && !isInUse(standIn) &&
        cache_.openCacheDirectory(standIn.c_str(), false, Use::Kept)) {
        setStale(standInStale);
        opened.directory = opened.inUse = standIn;
        repeated = true;
    } else if (!standIn.empty() && isInUse(standIn)) {
        opened.directory = opened.inUse = standIn;
        repeated = true;
    } else {
        opened = openNewTemporary();
        if (opened.kind != Kind::Done) return opened;
    }
    kept_ = kept;
    keptStale_ = keptStale;
    keptIdentity_ = keptIdentity;
    folders_.standIn(opened.inUse, kept, cache_.needsResimulation());
    dropReplaced(previous, previousTemporary);
    fmr::logLine(fmr::logWarning, "The cache directory ", kept, " cannot be used (", why.reason,
                 "); frames go to the temporary directory ", opened.inUse,
                 " and the project keeps naming ", kept);

    CacheOutcome outcome;
    outcome.kind = Kind::FellBack;
    outcome.directory = kept;
    outcome.inUse = opened.inUse;
    outcome.error = why.error;
    outcome.reason = why.reason;
    outcome.repeated = repeated;
    return outcome;
}

// With no directory open, Done is returned with empty paths. Each path that cannot write alone
// ends in fallBackToTemporary, taking the current flag and projectRunIdentity before kept_
// changes.
CacheOutcome CacheDirectory::prepareForRun() {
    CacheOutcome outcome;
    outcome.directory = outcome.inUse = directoryInUse();
    if (outcome.inUse.empty()) return outcome;
    if (cache_.isReadOnly()) {
        outcome.error = readOnlyError_;
        outcome.reason = readOnlyReason_;
    } else if (cache_.claimDirectory()) {
        if (!frameFilesToClear()) return outcome;
        // Files a run cannot replace: a temporary directory stands in, as for a held one.
        std::string name;
        // On failure `name` holds the file that could not be removed, and it is quoted in the
        // reason.
        const int error = cache_.clearDirectory(name);
        if (error == 0) return outcome;
        outcome.error = error;
        outcome.reason = "it holds files of other settings that this user cannot remove (" + name +
                         ": " + fmr::systemReason(error) + ")";
    } else {
        outcome.error = cache_.lastFailure().error;
        outcome.reason = cache_.lastFailure().reason;
    }
    return fallBackToTemporary(outcome, cache_.needsResimulation(), projectRunIdentity());
}

// Checked in order: frames judged foreign always need clearing, and our temporary directories
// never do. Unjudged frames with an unbelievable mark do; otherwise a stranger's frame file
// decides.
bool CacheDirectory::frameFilesToClear() const {
    if (cache_.diskFramesForeign()) return true;
    if (isTemporary()) return false;
    if (cache_.diskFrames() == Stream::DiskFrames::Unjudged && !cache_.directoryMark().believable())
        return true;
    return strangersFrameFile();
}

bool CacheDirectory::strangersFrameFile() const {
    const std::string directory = directoryInUse();
    fmr::FileSystem& disk = cache_.fileSystem();
    fmr::FileSystem::FileId folder;
    // A directory that cannot be identified has no owner to compare against, so no file counts as
    // a stranger's.
    if (directory.empty() || disk.identify(directory.c_str(), &folder) != 0) return false;
    const std::uint32_t user = disk.user();
    for (const int frame : cache_.frameFilesIn(directory.c_str())) {
        ByteBuffer path = ByteBuffer::fromText(directory);
        cache_.frameFileName(path, frame);
        fmr::FileSystem::FileId entry;
        if (disk.identifyEntry(path.text(), &entry) != 0) continue;  // gone since
        // For example, a frame file owned by user 1002, in a folder owned by 1001 and read by
        // 1001, is fine; owned by 1003, it is a stranger's.
        if (entry.owner != user && entry.owner != folder.owner) return true;
    }
    return false;
}

void CacheDirectory::markStale() {
    setStale(true);
    keptStale_ = true;
}

// Only the project directory's flag is set here; the stream's own flag is left to
// deleteCacheFiles.
void CacheDirectory::deleteFramesAndMarkStale() {
    cache_.deleteCacheFiles();
    keptStale_ = true;
}

void CacheDirectory::runFinished(bool startedAtFrameZero) {
    // A run that continued from a later frame leaves the flag as it was, because earlier frames
    // may still be stale.
    if (startedAtFrameZero) setStale(false);
}

bool CacheDirectory::framesToBeJudged() const {
    return !directoryInUse().empty() && cache_.diskFrames() == Stream::DiskFrames::Unjudged &&
           !isTemporary();
}

bool CacheDirectory::checkFramesMadeBy(const std::string& fingerprint, const std::string& earlier) {
    // Directories not to be judged — none open, temporary, or judged already — count as ours
    // unless judged foreign.
    if (!framesToBeJudged()) return !cache_.diskFramesForeign();
    const fmr::RunIdentity::Mark mark = cache_.directoryMark();
    bool ours = true;  // no mark at all: made before marks, used as it is
    const bool vouched = mark.believable() && !strangersFrameFile();
    // An empty fingerprint or earlier value never matches. With mark "A", fingerprint "B" and
    // earlier "A", the frames are ours. A legacy mark is accepted when no identity, or an empty
    // one, was recorded.
    if (!vouched)
        ours = false;
    else if (!mark.madeBy.empty())
        ours = (!fingerprint.empty() && mark.madeBy == fingerprint) ||
               (!earlier.empty() && mark.madeBy == earlier);
    else if (!mark.legacy.empty())
        ours =
            !recordedIdentity_ || recordedIdentity_->empty() || mark.legacy == *recordedIdentity_;
    // The judgement is stored with the stream, so framesToBeJudged is false until another
    // directory opens.
    cache_.judgeDiskFrames(ours ? Stream::DiskFrames::Own : Stream::DiskFrames::Foreign);
    if (ours) {
        // Frames of the project's own settings are its own, whatever re-simulate flag
        // the record kept (a run stopped part-way, a process that ran elsewhere and
        // saved last): a change of the settings changes the fingerprint too.
        if (!mark.madeBy.empty()) setStale(false);
        return true;
    }
    fmr::logLine(fmr::logWarning, "The frames in the cache directory ", directoryInUse(),
                 vouched ? " were simulated with other settings than this project's (a changed "
                           "copy of it ran there, or it changed since)"
                         : " cannot be told to be this project's (its marks disagree, or a mark "
                           "or a frame file is not this user's or the folder owner's file)",
                 "; none is drawn, and the next run from frame 0 simulates the project's own "
                 "in their place");
    // Frames that are not ours are marked stale for both the directory in use and the project's
    // directory.
    markStale();
    return false;
}

void CacheDirectory::keepWithProject() {
    cache_.keepDirectory({});
    // While standing in, the registry entry is refreshed with the current flag so the next
    // fallback reopens it correctly.
    if (!kept_.empty()) folders_.standIn(directoryInUse(), kept_, cache_.needsResimulation());
}
