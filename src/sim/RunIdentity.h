#pragma once

// Which simulation run made the frames of a cache directory. A run that starts at
// frame 0 into a directory gets a new identity, 128 random bits written as 32
// lowercase hex digits. The directory carries it as the name of an empty file,
// ".fmr_run_<identity>", beside the frame files (readers of frame files skip it), and
// the project that ran it carries the same text in its record: a project whose
// identity is not its directory's takes the frames there as another run's (a copy of
// the project, or a run the project was not saved after). Directories and records
// from before identities carry none.
//
// Threads: any; whoever writes a directory's identity holds that directory alone (its
// exclusive lock). Failures come back as results; nothing throws except
// std::bad_alloc.

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/FileSystem.h"

namespace fmr::RunIdentity {

// The length of an identity's text.
inline constexpr std::size_t kLength = 32;

// A new identity, from the system's random source.
std::string make();

// Whether `text` has the form of an identity.
bool isIdentity(std::string_view text);

// The identity `directory` carries; "" when it carries none or cannot be listed.
std::string readFrom(FileSystem& fileSystem, const std::string& directory);

// Makes `identity` the one `directory` carries ("" for none): the file of any other
// goes first, then the new one is made. The errno of the first failure, else 0.
int writeTo(FileSystem& fileSystem, const std::string& directory, const std::string& identity);

}  // namespace fmr::RunIdentity
