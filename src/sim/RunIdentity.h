#pragma once

// What made the frames of a cache directory. A run that starts at frame 0 marks its
// directory with the fingerprint of the settings it simulates (the parameters whose
// change asks for the frames again, at every frame, with the layer's size, length and
// frame rate: 32 lowercase hex digits, computed by the effect), so that any process of
// a project, whenever and by whomever the project file was saved last, takes the
// directory's frames for its own exactly when its settings are the same.
//
// The mark is an empty file beside the frame files (readers of frame files skip it),
// ".fmr_made_<fingerprint>.<suffix>", created new under a name the run makes itself
// (a random suffix): nothing planted under a name it could choose stands in its way.
// Directories from the builds before fingerprints carry ".fmr_run_<identity>", a
// random identity the project's record carried too; they are read still, and a move
// carries them along.
//
// A mark counts only when it is a regular file of this user or of the directory's
// owner (who made the folder). Links, folders, FIFOs and files a stranger put under a
// mark's name are never read, but they make what the directory says of its frames
// unbelievable (somebody else may have run there), as do marks that disagree: two
// fingerprints, or a fingerprint beside an identity of an older build (which ran
// there after the fingerprint was made, knowing nothing of it). A run that starts
// over takes every entry under a mark's name away that it can: unlink, which never
// follows a link nor opens a FIFO, and empty folders only.
//
// A run that cannot tell its settings (a parameter cannot be read) marks its
// directory with kUnknownSettings, a fingerprint no project's settings have.
//
// Threads: any; whoever writes a directory's mark holds that directory alone (its
// exclusive lock). Failures come back as results; nothing throws except
// std::bad_alloc.

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/FileSystem.h"

namespace fmr::RunIdentity {

// The length of a fingerprint's or an identity's text.
inline constexpr std::size_t kLength = 32;

// A new random text of kLength hex digits, from the system's random source.
std::string make();

// The fingerprint of settings nobody knows: frames marked so are no project's.
inline constexpr std::string_view kUnknownSettings = "00000000000000000000000000000000";

// Whether `text` has the form of a fingerprint or identity: kLength lowercase hex digits.
bool isIdentity(std::string_view text);

// What a directory's marks say.
struct Mark {
    std::string madeBy;        // the settings' fingerprint; "" when none
    std::string legacy;        // an identity of the older form; "" when none
    bool conflicting = false;  // marks that disagree: none of them can be trusted
    // Something under a mark's name that does not count (a stranger's file, a link, a
    // folder, a FIFO): what the directory says of its frames cannot be believed.
    bool untrusted = false;
    bool none() const { return madeBy.empty() && legacy.empty() && !conflicting && !untrusted; }
    // Whether what the marks say can be believed (a directory without any mark can).
    bool believable() const { return !conflicting && !untrusted; }
};

// Why a mark could not be written: the errno, and the entry it was about.
struct MarkFailure {
    int error = 0;
    // The entry's name in the directory: the old mark that could not be taken away, or
    // that stays naming its settings where no new mark could be made ("" for neither).
    std::string name;
    bool removal = false;  // an old mark could not be taken away (else: the new one made)
    // Where the new mark could not be made: what the directory says of its frames now.
    enum class Left {
        Old,      // what it said before (a mark naming other settings among it)
        Nobodys,  // no project's: settings nobody knows, or marks that cannot be believed
        Nothing,  // no mark at all: every project takes the frames as they are
    };
    Left left = Left::Old;
    explicit operator bool() const { return error != 0; }
    // The new mark could not be made for want of room (no free inode, the quota of
    // files used up): room may come later.
    bool noRoom() const { return !removal && fmr::noRoom(error); }
};

// The marks of `directory` (none when it carries none or cannot be listed).
Mark readFrom(FileSystem& fileSystem, const std::string& directory);

// Makes `mark` the one `directory` carries: the new one is made (the fingerprint when
// the mark has one, else the older identity; none for an empty mark), then every
// other entry under a mark's name goes, as far as it can; an old one that stays
// disagrees with the new (the directory's frames are then nobody's). Where the new
// file cannot be made (no room for one more file, ENOSPC or EDQUOT, or the name
// refused), a mark of this user's is renamed to the new mark's name instead (a
// rename takes no new file). Where there is none, the directory must not go on
// naming other settings nor read as "no mark": the marks that count are renamed to
// kUnknownSettings (or removed), and entries that do not count stay; `failure->left`
// says what the directory says then. The errno of the first failure, else 0;
// `failure`, when given, says which entry and step.
//
// `lender`, when given, is the path of a regular file of this user on the
// directory's file system (a frame the run stores) that may carry the mark as a
// second name where no new file can be made and no old mark of this user's be
// renamed: a link takes no new file either (the mark then holds that file's bytes
// until it goes).
int writeTo(FileSystem& fileSystem, const std::string& directory, const Mark& mark,
            MarkFailure* failure = nullptr, const std::string& lender = std::string());

// Frames that arrive in `directory` from another (a move) arrive under a mark made
// first, so that the directory never holds them without one, wherever the move
// stops: markArriving marks it as made by kUnknownSettings (a new mark, or where none
// can be made an old mark of this user's or the `lender`'s file as for writeTo, or a
// mark of the directory's owner renamed) and takes every other entry under a mark's
// name away; `interim` receives the mark's name ("" when none was made). On failure
// (the errno, `failure` saying which entry and what the directory says) the frames
// must not move; nothing under a mark's name was removed unless the mark was made.
int markArriving(FileSystem& fileSystem, const std::string& directory, std::string& interim,
                 MarkFailure* failure = nullptr, const std::string& lender = std::string());
// Once every frame is in place: the `interim` mark is renamed to `mark`'s (no new
// file), or goes for an empty mark; where it cannot be renamed, `mark` is written as
// writeTo writes it, and on failure the directory keeps saying that its frames are
// no project's. The errno of the first failure, else 0; `failure` as for writeTo.
int markArrived(FileSystem& fileSystem, const std::string& directory, const std::string& interim,
                const Mark& mark, MarkFailure* failure = nullptr);

// What a run that met `failure` marking `directory` says of it, in a sentence's middle
// ("cannot mark the cache directory … with the settings its frames are simulated with:
// No space left on device, so …").
std::string describe(const MarkFailure& failure, const std::string& directory);

// Takes every entry under a mark's name away from `directory` that it can (see
// above); with `keepOwn`, this user's own mark files stay (a run about to mark the
// directory renames one where no new file can be made, and takes the rest away).
// The errno of the first failure, else 0; `failure` as for writeTo.
int removeFrom(FileSystem& fileSystem, const std::string& directory, MarkFailure* failure = nullptr,
               bool keepOwn = false);

}  // namespace fmr::RunIdentity
