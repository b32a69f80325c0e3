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
// owner (who made the folder): links, folders and files a stranger put under a mark's
// name are not read, and never removed.
//
// Threads: any; whoever writes a directory's mark holds that directory alone (its
// exclusive lock). Failures come back as results; nothing throws except
// std::bad_alloc.

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/FileSystem.h"

namespace fmr::RunIdentity {

// The length of a fingerprint's or an identity's text.
inline constexpr std::size_t kLength = 32;

// A new random text of kLength hex digits, from the system's random source.
std::string make();

// Whether `text` has the form of a fingerprint or identity: kLength lowercase hex digits.
bool isIdentity(std::string_view text);

// What a directory's marks say.
struct Mark {
    std::string madeBy;        // the settings' fingerprint; "" when none
    std::string legacy;        // an identity of the older form; "" when none
    bool conflicting = false;  // marks that disagree: none of them can be trusted
    bool none() const { return madeBy.empty() && legacy.empty() && !conflicting; }
};

// The marks of `directory` (none when it carries none or cannot be listed).
Mark readFrom(FileSystem& fileSystem, const std::string& directory);

// Makes `mark` the one `directory` carries: every mark that counts goes first, then
// the new one is made (the fingerprint when the mark has one, else the older identity;
// none for an empty mark). The errno of the first failure, else 0.
int writeTo(FileSystem& fileSystem, const std::string& directory, const Mark& mark);

// Takes every mark that counts away from `directory`. The errno of the first
// failure, else 0.
int removeFrom(FileSystem& fileSystem, const std::string& directory);

}  // namespace fmr::RunIdentity
