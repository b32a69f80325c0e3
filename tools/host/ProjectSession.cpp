#include "ProjectSession.h"

#include <cstring>
#include <filesystem>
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

}  // namespace

std::optional<std::string> flatSequenceCachePath(const std::vector<uint8_t>& flat) {
    if (flat.size() < 8 || readU32(flat.data()) != 0) return std::nullopt;
    const uint64_t n = readU32(flat.data() + 4);
    if (n > flat.size() - 8) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(flat.data() + 8), size_t(n));
}

std::vector<EffectInstance*> openProject(Host& host, const std::string& path) {
    std::error_code ignored;
    if (path.empty()) {
        host.setProject(HostProject::builtInScene());
    } else if (std::filesystem::exists(path, ignored)) {
        host.setProject(HostProject::load(path));
    } else {
        HostProject project = HostProject::builtInScene();
        project.path = path;
        host.setProject(std::move(project));
    }
    check(host.globalSetup(), "global set-up");
    check(host.paramsSetup(), "parameter set-up");
    std::vector<EffectInstance*> instances;
    const std::vector<EffectSettings> effects = host.project().effects;
    for (const EffectSettings& settings : effects) {
        PF_Err err = PF_Err_NONE;
        EffectInstance& fx = host.openInstance(settings, &err);
        check(err, settings.sequenceData ? "sequence resetup" : "sequence set-up");
        instances.push_back(&fx);
    }
    return instances;
}

std::vector<std::vector<uint8_t>> saveProject(Host& host,
                                              const std::vector<EffectInstance*>& instances,
                                              std::ostream* notes) {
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
    std::vector<std::vector<uint8_t>> flats;
    std::vector<EffectSettings> effects;
    for (EffectInstance* fx : instances) {
        PF_Err err = PF_Err_NONE;
        EffectSettings settings = host.saveInstance(*fx, &err);
        check(err, "sequence flatten");
        flats.push_back(settings.sequenceData.value_or(std::vector<uint8_t>{}));
        effects.push_back(std::move(settings));
    }
    host.project().effects = std::move(effects);
    host.project().save(host.project().path);
    return flats;
}

}  // namespace fmrhost
