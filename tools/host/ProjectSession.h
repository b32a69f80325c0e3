#pragma once
// Opening and saving a project the way a host does it: the effect's global and
// parameter set-up, one instance per effect of the project (resetup from its saved
// sequence data, or a fresh set-up), and at the save each instance's settings and
// flattened sequence data written back into the project file.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Host.h"
#include "PanelSession.h"

namespace fmrhost {

// The cache directory a flat sequence-data record names (u32 tag 0, u32 length, the
// path, the re-simulate flag; little-endian); none for anything else.
std::optional<std::string> flatSequenceCachePath(const std::vector<uint8_t>& flat);

// What opening a project file that does not exist does: a command that works on a
// project the person made (simulate, render) refuses it, so that a mistyped name is
// not taken for a new project; `open` and the panel commands start one.
enum class MissingProject { Refuse, StartNew };

// Loads `path` into the host (the built-in scene with no file when `path` is empty;
// for a file that does not exist, `missing` decides: an error naming it, or a new
// project from the built-in scene to be saved at `path`), runs global set-up and
// parameter set-up and opens every effect of the project. Throws std::runtime_error
// when the project cannot be read or a command fails.
std::vector<EffectInstance*> openProject(Host& host, const std::string& path,
                                         MissingProject missing = MissingProject::Refuse);

// Whether a save writes the project's recorded flat record (naming `recordedFolder`)
// again in place of the one the instance flattened (`flat`): the instance uses a
// temporary folder (its panel says so, and the project keeps no other) where the
// recorded one was: a folder that is lost to the project (gone, as the temporary folder
// of an earlier command goes, or a temporary folder another live process made under
// that name since) or whose name was handed out again to this one. A project with no
// folder of its own gets a temporary folder a command, and its file changes only when
// its folder does.
bool keepsRecordedCacheLine(const std::string& recordedFolder, bool recordedFolderLost,
                            const std::vector<uint8_t>& flat, const DiskCachePanel& panel);

// When a project is written: at every save, or only when what it would record differs
// from what the file holds as read (a render that changes nothing writes nothing, so
// that it runs where the project's folder cannot be written, a render node's share).
enum class ProjectWrite { Always, WhenChanged };

// A project file that could not be written: what() names the file, the system's reason
// and what the next command, which reads the file as it was, will lack; `flats` holds
// each instance's flat sequence data all the same, as the save would have returned it.
// `costsNothing`: the file holds all the save would have written (a project open or
// panel saved unchanged), or all it would have recorded anew is the temporary folder
// of an instance, which goes with this command (a project that never had a folder of
// its own, rendered from a read-only share); what() says so in place of what is lacked.
struct ProjectNotSaved : std::runtime_error {
    ProjectNotSaved(const std::string& what, std::vector<std::vector<uint8_t>> flats,
                    bool costsNothing = false)
        : std::runtime_error(what), flats(std::move(flats)), costsNothing(costsNothing) {}
    std::vector<std::vector<uint8_t>> flats;
    bool costsNothing;
};

// Flattens every instance into the project's effects and writes the project file,
// making its folder first when it does not exist. Values of parameters the effect does
// not have and keys of an effect entry the host does not know are kept as the project
// had them, and so is its flat record when only a
// temporary folder stood in for one that had gone (keepsRecordedCacheLine).
// The instances are flat afterwards. Returns each instance's flat sequence data, in
// the order given. Throws std::runtime_error when a flatten fails or the project's
// folder cannot be made, ProjectNotSaved when the file cannot be written (the host's
// project then holds the effects as the file does, so that a later save says what the
// file lacks).
// notes, when given, receives the line "created folder DIR" when the folder is made.
std::vector<std::vector<uint8_t>> saveProject(Host& host,
                                              const std::vector<EffectInstance*>& instances,
                                              std::ostream* notes = nullptr,
                                              ProjectWrite when = ProjectWrite::Always);

// A save as saveProject makes it for a command that has done its work: a file that
// cannot be written does not end the command, which says what it did (its summary)
// and then, with tellNotSaved, why the project was not saved.
struct ProjectSave {
    std::vector<std::vector<uint8_t>> flats;  // each instance's, as saveProject returns them
    std::string notSaved;                     // what ProjectNotSaved says; empty when saved
    bool costsNothing = false;                // as ProjectNotSaved's
};
ProjectSave saveProjectToTellAfter(Host& host, const std::vector<EffectInstance*>& instances,
                                   std::ostream* notes = nullptr,
                                   ProjectWrite when = ProjectWrite::Always);

// After the command's summary: why the project was not saved and what the next command
// lacks ("fmr-host: cannot write project P: ...") on `err`, when it was not. Returns the
// command's exit status: `status`, or 1 in place of 0 for a project not saved, unless
// not saving it cost nothing.
int tellNotSaved(const ProjectSave& save, int status, std::ostream& err);

}  // namespace fmrhost
