#pragma once
// Opening and saving a project the way a host does it: the effect's global and
// parameter set-up, one instance per effect of the project (resetup from its saved
// sequence data, or a fresh set-up), and at the save each instance's settings and
// flattened sequence data written back into the project file.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "Host.h"

namespace fmrhost {

// The cache directory a flat sequence-data record names (u32 tag 0, u32 length, the
// path, the re-simulate flag; little-endian); none for anything else.
std::optional<std::string> flatSequenceCachePath(const std::vector<uint8_t>& flat);

// Loads `path` into the host (a new project from the built-in scene, to be saved at
// `path`, when the file does not exist; the built-in scene with no file when `path`
// is empty), runs global set-up and parameter set-up and
// opens every effect of the project. Throws std::runtime_error when a command fails.
std::vector<EffectInstance*> openProject(Host& host, const std::string& path);

// Flattens every instance into the project's effects and writes the project file,
// making its folder first when it does not exist.
// The instances are flat afterwards. Returns each instance's flat sequence data, in
// the order given. Throws std::runtime_error when a flatten fails.
// notes, when given, receives the line "created folder DIR" when the folder is made.
std::vector<std::vector<uint8_t>> saveProject(Host& host,
                                              const std::vector<EffectInstance*>& instances,
                                              std::ostream* notes = nullptr);

}  // namespace fmrhost
