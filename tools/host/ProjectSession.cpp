#include "ProjectSession.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace fmrhost {

namespace {

uint32_t readU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void check(PF_Err err, const std::string& what) {
    if (err != PF_Err_NONE)
        throw std::runtime_error(what + " failed with error " + std::to_string(err));
}

// The folder a recorded flat record names; none when there is no record or it names none.
std::optional<std::string> recordedFolder(const std::optional<std::vector<uint8_t>>& recorded) {
    const std::optional<std::string> path =
        recorded ? flatSequenceCachePath(*recorded) : std::nullopt;
    if (!path || path->empty()) return std::nullopt;
    return path;
}

// Whether `folder` has the form of a temporary cache folder as the effect names them,
// "fmr_N" (N decimal, no leading zero), under whichever temporary root.
bool temporaryFolderName(const std::string& folder) {
    const std::string name = std::filesystem::path(folder).filename().string();
    const std::string number = name.rfind("fmr_", 0) == 0 ? name.substr(4) : std::string();
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
           (number == "0" || number[0] != '0');
}

// Whether the recorded folder is no longer one the project can have back: gone (the
// temporary folder of an earlier command), or a temporary folder of that name that
// another process made since (its lock file beside it), which the effect leaves to
// that process. A folder whose state cannot be told (no permission) is neither.
bool recordedFolderLost(const std::string& folder) {
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) return !error;
    struct stat lock {};
    return temporaryFolderName(folder) && ::lstat((folder + ".lock").c_str(), &lock) == 0;
}

// What the project sets that neither the host nor the effect knows (a project of a
// newer version, another tool's notes): values of parameters the effect does not
// have and the entry's other keys are saved again as they were.
void keepWhatIsNotKnown(const Host& host, const EffectSettings& recorded, EffectSettings& saved) {
    for (const auto& [id, setting] : recorded.params)
        if (host.indexOfId(id) < 0) saved.params.emplace(id, setting);
    saved.unknownKeys = recorded.unknownKeys;
}

// A value the project keys for a parameter the effect holds still over time (Resolution
// Scale) would be read at whatever time each command reads it: the project is refused,
// naming the parameter, where a person would have been refused the keyframe.
void refuseKeyedConstants(const Host& host) {
    for (const EffectSettings& effect : host.project().effects)
        for (const auto& [id, setting] : effect.params) {
            const int32_t index = host.indexOfId(id);
            if (setting.kind != ParamSetting::Kind::Keys || index < 0 ||
                (host.paramDef(index).flags & PF_ParamFlag_CANNOT_TIME_VARY) == 0)
                continue;
            throw std::runtime_error("cannot read project " + host.project().path + ": parameter " +
                                     std::to_string(id) + " (" + host.paramDef(index).name +
                                     ") cannot vary over time, but the project gives it "
                                     "keys; give it one value");
        }
}

// What the next command lacks when the project file keeps its record of an instance's
// cache (`recorded`, none for a new instance) in place of the one this command made
// (`made`); empty when they are the same.
std::string lackedRecord(const std::optional<std::vector<uint8_t>>& recorded,
                         const std::vector<uint8_t>& made) {
    if (recorded && *recorded == made) return std::string();
    const std::string now = flatSequenceCachePath(made).value_or(std::string());
    const std::optional<std::string> before = recordedFolder(recorded);
    if (!before) return "it has no record of the cache folder " + now;
    if (*before != now) return "it looks for the frames in " + *before + ", not in " + now;
    return "what it knows of the frames in " + now +
           " is what it knew before this command (it may simulate them again)";
}

// Whether a flat record names the temporary folder the instance's panel shows in use:
// it goes when the instance does, at the end of this command.
bool namesFolderThatGoes(const std::optional<std::vector<uint8_t>>& flat,
                         const DiskCachePanel& panel) {
    const std::optional<std::string> path = flat ? flatSequenceCachePath(*flat) : std::nullopt;
    return panel.temporary && path && !path->empty() && *path == panel.directory;
}

// The temporary folders (", " between them) that the host's project, as it would have
// been saved, records where the file does not, when nothing else sets it apart from
// what the next command reads from the file as read (`asRead`): the parameter values
// each instance was opened with (those the file leaves out included), and the record
// of a folder that the file has. A save that failed then lost nothing that outlives
// the command. Empty otherwise. `goes` as saveProject gathers it, one for each of
// `instances`, which the project's effects and `recorded` pair with.
std::string onlyFoldersThatGo(Host& host, const std::vector<EffectInstance*>& instances,
                              const std::vector<EffectSettings>& recorded,
                              const std::vector<std::string>& goes, const nlohmann::json& asRead) {
    std::vector<EffectSettings>& effects = host.project().effects;
    std::string folders;
    for (size_t i = 0; i < effects.size() && i < instances.size(); ++i) {
        if (const auto& opened = instances[i]->paramsAsOpened()) {
            EffectSettings asOpened;
            asOpened.params = *opened;
            keepWhatIsNotKnown(host, recorded[i], asOpened);
            if (effects[i].params == asOpened.params) effects[i].params = recorded[i].params;
        }
        if (goes[i].empty() || effects[i].sequenceData == recorded[i].sequenceData) continue;
        effects[i].sequenceData = recorded[i].sequenceData;
        folders += (folders.empty() ? "" : ", ") + goes[i];
    }
    return host.project().toJson() == asRead ? folders : std::string();
}

}  // namespace

bool keepsRecordedCacheLine(const std::string& recordedFolder, bool recordedFolderLost,
                            const std::vector<uint8_t>& flat, const DiskCachePanel& panel) {
    const std::optional<std::string> path = flatSequenceCachePath(flat);
    const bool standsInForRecorded = recordedFolderLost || recordedFolder == panel.directory;
    return !recordedFolder.empty() && panel.temporary && path && *path == panel.directory &&
           standsInForRecorded;
}

std::optional<std::string> flatSequenceCachePath(const std::vector<uint8_t>& flat) {
    if (flat.size() < 8 || readU32(flat.data()) != 0) return std::nullopt;
    const uint64_t n = readU32(flat.data() + 4);
    if (n > flat.size() - 8) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(flat.data() + 8), size_t(n));
}

std::vector<EffectInstance*> openProject(Host& host, const std::string& path,
                                         MissingProject missing) {
    // Only a name that is not there makes a new project; anything else that stands
    // there (unreadable, a folder) goes to the loader, which says why it is no project.
    std::error_code error;
    const bool absent = std::filesystem::symlink_status(path, error).type() ==
                        std::filesystem::file_type::not_found;
    if (path.empty()) {
        host.setProject(HostProject::builtInScene());
    } else if (!absent) {
        host.setProject(HostProject::load(path));
    } else if (missing == MissingProject::Refuse) {
        throw std::runtime_error("no project " + path + " (" + error.message() +
                                 "); fmr-host open " + path + " makes a new one");
    } else {
        HostProject project = HostProject::builtInScene();
        project.path = path;
        host.setProject(std::move(project));
    }
    check(host.globalSetup(), "global set-up");
    check(host.paramsSetup(), "parameter set-up");
    refuseKeyedConstants(host);
    std::vector<EffectInstance*> instances;
    const std::vector<EffectSettings> effects = host.project().effects;
    for (const EffectSettings& settings : effects) {
        PF_Err err = PF_Err_NONE;
        EffectInstance& fx = host.openInstance(settings, &err);
        check(err, settings.sequenceData ? "sequence resetup" : "sequence set-up");
        fx.noteParamsAsOpened(host.captureSettings(fx).params);
        instances.push_back(&fx);
    }
    return instances;
}

std::vector<std::vector<uint8_t>> saveProject(Host& host,
                                              const std::vector<EffectInstance*>& instances,
                                              std::ostream* notes, ProjectWrite when) {
    // A new project may name a folder that does not exist yet; it is made before any
    // instance is flattened, so a folder that cannot be made leaves them live.
    const std::filesystem::path folder = std::filesystem::path(host.project().path).parent_path();
    std::error_code error;
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
        std::filesystem::create_directories(folder, error);
        if (error)
            throw std::runtime_error("cannot make the project folder " + folder.string() + ": " +
                                     error.message());
        if (notes) *notes << "created folder " << folder.string() << '\n';
    }
    // The project's effects as read, one for each instance (in the order opened).
    const std::vector<EffectSettings> recorded = host.project().effects;
    const bool paired = recorded.size() == instances.size();
    std::vector<std::vector<uint8_t>> flats;
    std::vector<EffectSettings> effects;
    // For each instance, the temporary folder its record names, which goes with this
    // command; empty when it names another (or none).
    std::vector<std::string> goes;
    for (size_t i = 0; i < instances.size(); ++i) {
        EffectInstance& fx = *instances[i];
        // The folder in use is read from the panel before the flatten lets it go.
        const std::optional<std::string> folder =
            paired ? recordedFolder(recorded[i].sequenceData) : std::nullopt;
        const bool lost = folder && recordedFolderLost(*folder);
        const DiskCachePanel panel = readDiskCachePanel(host, fx);
        PF_Err err = PF_Err_NONE;
        EffectSettings settings = host.saveInstance(fx, &err);
        check(err, "sequence flatten");
        flats.push_back(settings.sequenceData.value_or(std::vector<uint8_t>{}));
        if (paired) {
            keepWhatIsNotKnown(host, recorded[i], settings);
            if (keepsRecordedCacheLine(folder.value_or(""), lost, flats.back(), panel))
                settings.sequenceData = recorded[i].sequenceData;
        }
        goes.push_back(namesFolderThatGoes(settings.sequenceData, panel) ? panel.directory
                                                                         : std::string());
        effects.push_back(std::move(settings));
    }
    const nlohmann::json asRead = host.project().toJson();
    host.project().effects = std::move(effects);
    const bool unchanged = host.project().toJson() == asRead;
    if (when == ProjectWrite::WhenChanged && unchanged) return flats;
    try {
        host.project().save(host.project().path);
    } catch (const std::runtime_error& e) {
        std::string lacks;
        for (size_t i = 0; i < host.project().effects.size(); ++i) {
            const EffectSettings& saved = host.project().effects[i];
            const std::string lacked =
                lackedRecord(paired ? recorded[i].sequenceData : std::nullopt,
                             saved.sequenceData.value_or(std::vector<uint8_t>{}));
            if (!lacked.empty()) lacks += (lacks.empty() ? "" : "; ") + lacked;
        }
        // A file that is not there yet was to be made: the project itself is lost.
        const bool fileThere = std::filesystem::exists(host.project().path, error);
        const std::string gone =
            paired && fileThere ? onlyFoldersThatGo(host, instances, recorded, goes, asRead) : "";
        // The file holds what it held: a later save compares with that.
        host.project().effects = recorded;
        if (!fileThere)
            throw ProjectNotSaved(std::string(e.what()) + "; no project file " +
                                      host.project().path +
                                      " was made, so the next command finds none there",
                                  std::move(flats));
        // The file holds all the save would have written (open and panel save
        // whatever the project holds).
        if (unchanged)
            throw ProjectNotSaved(std::string(e.what()) +
                                      "; nothing is lost: the file holds what the save would "
                                      "have written",
                                  std::move(flats), true);
        if (!gone.empty())
            throw ProjectNotSaved(std::string(e.what()) +
                                      "; nothing is lost: all it would have recorded is the "
                                      "temporary folder " +
                                      gone + ", which goes with this command",
                                  std::move(flats), true);
        const std::string next = "; the next command reads the project as it was";
        throw ProjectNotSaved(e.what() + next + (lacks.empty() ? "" : ": " + lacks),
                              std::move(flats));
    }
    return flats;
}

ProjectSave saveProjectToTellAfter(Host& host, const std::vector<EffectInstance*>& instances,
                                   std::ostream* notes, ProjectWrite when) {
    ProjectSave save;
    try {
        save.flats = saveProject(host, instances, notes, when);
    } catch (const ProjectNotSaved& e) {
        save.notSaved = e.what();
        save.flats = e.flats;
        save.costsNothing = e.costsNothing;
    }
    return save;
}

int tellNotSaved(const ProjectSave& save, int status, std::ostream& err) {
    if (save.notSaved.empty()) return status;
    err << "fmr-host: " << save.notSaved << std::endl;
    return status == 0 && !save.costsNothing ? 1 : status;
}

}  // namespace fmrhost
