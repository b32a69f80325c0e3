#include "HostProject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "Base64.h"
#include "StagedFile.h"

namespace fmrhost {

namespace {

// Deepest nesting a project file may have (projects need five or six levels).
constexpr int kMaxNesting = 256;

const char* const kKnownKeys[] = {"fmrHostProject", "width",    "height", "frameRate",
                                  "durationFrames", "bitDepth", "layers", "effects"};
const char* const kKnownLayerKeys[] = {"id", "name", "source"};
const char* const kKnownEffectKeys[] = {"layer", "params", "sequenceData"};

// The keys of `entry` that are none of `known`, with their values.
template <size_t N>
nlohmann::json unknownKeysOf(const nlohmann::json& entry, const char* const (&known)[N]) {
    nlohmann::json unknown = nlohmann::json::object();
    for (const auto& [key, value] : entry.items())
        if (std::find(std::begin(known), std::end(known), key) == std::end(known))
            unknown[key] = value;
    return unknown;
}

// Links followed at most, as the system follows them when it opens a path.
constexpr int kMaxLinks = 40;

// The file `path` names once every symbolic link at its end is followed (a link's
// relative target is taken from the link's folder); `path` itself when it is no link.
// A link whose target is missing gives that target: the save makes it.
std::string fileBehindLinks(const std::string& path) {
    std::filesystem::path file(path);
    for (int followed = 0;; ++followed) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, error)))
            return file.string();
        if (followed == kMaxLinks)
            throw std::runtime_error("cannot write project " + path + ": " + std::strerror(ELOOP));
        const std::filesystem::path target = std::filesystem::read_symlink(file, error);
        if (error)
            throw std::runtime_error("cannot write project " + path + ": " + error.message());
        file = target.is_absolute() ? target : file.parent_path() / target;
    }
}

ParamSetting settingFromJson(const nlohmann::json& v, const std::string& id) {
    if (v.is_number() || v.is_boolean())
        return ParamSetting::constant(v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0)
                                                     : v.get<double>());
    if (v.is_object() && v.contains("keys")) {
        ParamSetting s;
        s.kind = ParamSetting::Kind::Keys;
        for (const auto& k : v.at("keys")) {
            if (!k.is_array() || k.size() != 2)
                throw std::runtime_error("parameter " + id + ": a key is [seconds, value]");
            s.keys.emplace_back(k[0].get<double>(), k[1].get<double>());
        }
        if (s.keys.empty()) throw std::runtime_error("parameter " + id + ": no keys");
        for (size_t i = 1; i < s.keys.size(); ++i)
            if (!(s.keys[i - 1].first < s.keys[i].first))
                throw std::runtime_error("parameter " + id + ": key times must ascend");
        return s;
    }
    if (v.is_object() && v.contains("layer"))
        return ParamSetting::layerRef(v.at("layer").get<int32_t>());
    if (v.is_object() && v.contains("flat")) {
        auto bytes = base64Decode(v.at("flat").get<std::string>());
        if (!bytes) throw std::runtime_error("parameter " + id + ": flat data is not base64");
        return ParamSetting::flatData(std::move(*bytes));
    }
    throw std::runtime_error("parameter " + id + ": unrecognised value");
}

nlohmann::json settingToJson(const ParamSetting& s) {
    switch (s.kind) {
        case ParamSetting::Kind::Number:
            return s.number;
        case ParamSetting::Kind::Keys: {
            nlohmann::json keys = nlohmann::json::array();
            for (const auto& k : s.keys) keys.push_back({k.first, k.second});
            return {{"keys", keys}};
        }
        case ParamSetting::Kind::Layer:
            return {{"layer", s.layer}};
        case ParamSetting::Kind::Flat:
            return {{"flat", base64Encode(s.flat)}};
    }
    return nullptr;
}

// A gradient's flat form: u32 key count, then red, green, blue, alpha, position per key.
template <size_t N>
std::vector<uint8_t> flatGradient(const float (&keys)[N][5]) {
    const uint32_t count = N;
    std::vector<uint8_t> flat(4 + sizeof keys);
    std::memcpy(flat.data(), &count, 4);
    std::memcpy(flat.data() + 4, keys, sizeof keys);
    return flat;
}

// A flame's colours for the fuel: black, deep red, orange, yellow, pale yellow (a
// freshly fed flame is not white).
const float kFlameKeys[][5] = {{0.0f, 0.0f, 0.0f, 1.0f, 0.0f},
                               {0.55f, 0.04f, 0.0f, 1.0f, 0.1f},
                               {1.0f, 0.4f, 0.04f, 1.0f, 0.27f},
                               {1.0f, 0.72f, 0.22f, 1.0f, 0.5f},
                               {1.0f, 0.93f, 0.62f, 1.0f, 1.0f}};
// Smoke for the density: grey, warm, never white, so that the flame stays the
// brightest thing in the frame.
const float kSmokeKeys[][5] = {{0.0f, 0.0f, 0.0f, 1.0f, 0.0f},
                               {0.36f, 0.34f, 0.33f, 1.0f, 0.3f},
                               {0.68f, 0.66f, 0.63f, 1.0f, 1.0f}};

// The bytes of the UTF-8 character `lead` starts; 0 for a byte that starts none.
size_t utf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// `text` with what a terminal would not show as written: DEL as "<U+007F>" (the
// parser writes the other control characters so) and each byte that is not part of
// a UTF-8 character as "<0xNN>", so that the parser's message about a binary file
// prints no raw byte of it.
std::string printable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8Length(c);
        bool whole = length > 0 && i + length <= text.size();
        for (size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (c == 0x7F) {
            out += "<U+007F>";
            ++i;
        } else if (whole) {
            out.append(text, i, length);
            i += length;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "<0x%02X>", c);
            out += escaped;
            ++i;
        }
    }
    return out;
}

[[noreturn]] void cannotRead(const std::string& file, const std::string& reason) {
    throw std::runtime_error("cannot read project " + file + ": " + reason);
}

// The whole text of a project file. Only a regular file is read, and the open does not
// wait for a writer (a FIFO where the project was expected); every failure names the
// file and the reason.
std::string readProjectText(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) cannotRead(file, std::strerror(errno));
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) cannotRead(file, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) cannotRead(file, "it is a folder, not a project file");
    if (!S_ISREG(st.st_mode)) cannotRead(file, "it is not a regular file");
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return text;
        if (n > 0) {
            text.append(buffer, size_t(n));
        } else if (errno != EINTR) {
            cannotRead(file, std::strerror(errno));
        }
    }
}

}  // namespace

HostProject HostProject::builtInScene() {
    // A fire: 4 s of 960 x 540 at 25 fps, the effect on an opaque black layer. A small
    // soft disc near the bottom feeds it fuel and heat; the flame rises from it and
    // burns out into smoke, which a wind in the upper half of the frame carries to the
    // right while it curls.
    HostProject p;
    p.width = 960;
    p.height = 540;
    p.durationFrames = 100;
    const float black[4] = {0, 0, 0, 1};
    p.layers.push_back(
        ProjectLayer{1, "Background", std::make_shared<SolidSource>(p.width, p.height, black)});
    DiscSource::Shape emitter;
    emitter.centerX = 0.35f;
    emitter.centerY = 0.9f;
    emitter.radius = 0.04f;
    emitter.softness = 0.02f;
    p.layers.push_back(
        ProjectLayer{2, "Emitter", std::make_shared<DiscSource>(p.width, p.height, emitter)});
    // The wind: a velocity layer, whose red above one half pushes to the right (green at
    // one half: no vertical push) where it is more than half opaque; here a disc
    // centred above the frame that reaches about halfway down.
    DiscSource::Shape wind;
    wind.centerX = 0.5f;
    wind.centerY = -0.4f;
    wind.radius = 1.0f;
    wind.softness = 0.3f;
    const float windColor[4] = {0.8f, 0.5f, 0.5f, 1.0f};
    std::copy(std::begin(windColor), std::end(windColor), wind.rgba);
    p.layers.push_back(
        ProjectLayer{3, "Wind", std::make_shared<DiscSource>(p.width, p.height, wind)});
    EffectSettings e;
    e.layer = 1;
    // By stable parameter id: the emitter feeds "Temperature Layer" (9) and "Fuel
    // Layer" (12), hot ("Temp. Scale" 10) and with more fuel ("Fuel Scale" 13) than
    // burns while it is fed. The fuel burns at a steady rate ("Burn Model" 24 oxidized,
    // "Burn Rate" 28), so the flame tapers from the source to its tip, and turns into
    // soot ("Soot Creation" 31) with little push outwards ("Expansion" 29). The heat
    // lifts it ("Buoyancy" 34, "Gravity" 33 off) with little smoothing ("Heat
    // Diffusion" 35), "Vorticity" (53) curls the smoke, and the wind layer drives it as
    // "Velocity Layer" (17, "Velocity Scale" 18). "Fire + Smoke" (76), opaque ("Alpha
    // Mode" 77), with the flame's colours on the fuel ("Fuel Color" 74) and smoke's on
    // the density ("Density Color" 44). "Cooling" (32) acts on the GPU path alone.
    e.params[9] = ParamSetting::layerRef(2);
    e.params[12] = ParamSetting::layerRef(2);
    e.params[17] = ParamSetting::layerRef(3);
    e.params[10] = ParamSetting::constant(800);
    e.params[13] = ParamSetting::constant(450);
    e.params[18] = ParamSetting::constant(100);
    e.params[24] = ParamSetting::constant(1);
    e.params[28] = ParamSetting::constant(100);
    e.params[29] = ParamSetting::constant(0.5);
    e.params[31] = ParamSetting::constant(60);
    e.params[32] = ParamSetting::constant(300);
    e.params[33] = ParamSetting::constant(0);
    e.params[34] = ParamSetting::constant(8);
    e.params[35] = ParamSetting::constant(2);
    e.params[53] = ParamSetting::constant(100);
    e.params[76] = ParamSetting::constant(2);
    e.params[77] = ParamSetting::constant(3);
    e.params[74] = ParamSetting::flatData(flatGradient(kFlameKeys));
    e.params[44] = ParamSetting::flatData(flatGradient(kSmokeKeys));
    p.effects.push_back(std::move(e));
    return p;
}

HostProject HostProject::load(const std::string& file) {
    const std::string in = readProjectText(file);
    nlohmann::json j;
    try {
        // Nesting is bounded while parsing: copying or walking a value nested a few
        // hundred thousand levels deep would overflow the stack.
        const nlohmann::json::parser_callback_t bounded =
            [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                if (depth > kMaxNesting)
                    throw std::runtime_error("project " + file + " nests deeper than " +
                                             std::to_string(kMaxNesting) + " levels");
                return true;
            };
        j = nlohmann::json::parse(in, bounded);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("project " + file + " is not valid JSON: " + printable(e.what()));
    }
    const std::string dir = std::filesystem::path(file).parent_path().string();
    HostProject p;
    try {
        p = fromJson(j, dir);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("project " + file + ": " + e.what());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("project " + file + ": " + e.what());
    }
    p.path = file;
    return p;
}

HostProject HostProject::fromJson(const nlohmann::json& j, const std::string& baseDir) {
    if (!j.is_object()) throw std::runtime_error("a project is a JSON object");
    if (!j.contains("fmrHostProject") || !j.at("fmrHostProject").is_number_integer())
        throw std::runtime_error("not a project file (it has no \"fmrHostProject\" version)");
    const int version = j.at("fmrHostProject").get<int>();
    if (version != 1)
        throw std::runtime_error("unsupported project version " + std::to_string(version));
    HostProject p;
    p.width = j.value("width", p.width);
    p.height = j.value("height", p.height);
    if (p.width <= 0 || p.height <= 0 || p.width > 65536 || p.height > 65536)
        throw std::runtime_error("project size out of range");
    if (j.contains("frameRate")) {
        p.timeScale = j.at("frameRate").value("scale", p.timeScale);
        p.timeStep = j.at("frameRate").value("step", p.timeStep);
    }
    if (p.timeScale <= 0 || p.timeStep <= 0)
        throw std::runtime_error("frame rate must be positive");
    p.durationFrames = j.value("durationFrames", p.durationFrames);
    if (p.durationFrames < 1 || p.durationFrames * int64_t(p.timeStep) > INT32_MAX)
        throw std::runtime_error("duration out of range");
    p.bitDepth = j.value("bitDepth", p.bitDepth);
    if (p.bitDepth != 8 && p.bitDepth != 16 && p.bitDepth != 32)
        throw std::runtime_error("bitDepth must be 8, 16 or 32");

    if (j.contains("layers")) {
        for (const auto& l : j.at("layers")) {
            ProjectLayer layer;
            layer.id = l.at("id").get<int32_t>();
            if (layer.id <= 0) throw std::runtime_error("layer ids start at 1");
            if (p.layer(layer.id))
                throw std::runtime_error("layer id " + std::to_string(layer.id) + " used twice");
            layer.name = l.value("name", "Layer " + std::to_string(layer.id));
            layer.source = LayerSource::fromJson(l.at("source"), baseDir, p.width, p.height);
            if (l.at("source").is_object()) layer.sourceAsRead = l.at("source");
            layer.unknownKeys = unknownKeysOf(l, kKnownLayerKeys);
            p.layers.push_back(std::move(layer));
        }
    }
    if (j.contains("effects")) {
        for (const auto& e : j.at("effects")) {
            EffectSettings s;
            s.layer = e.value("layer", 1);
            if (!p.layer(s.layer))
                throw std::runtime_error("effect on missing layer " + std::to_string(s.layer));
            if (e.contains("params")) {
                for (const auto& [key, value] : e.at("params").items()) {
                    size_t used = 0;
                    int32_t id = 0;
                    try {
                        id = std::stoi(key, &used);
                    } catch (const std::exception&) {
                        used = 0;
                    }
                    if (used != key.size())
                        throw std::runtime_error("parameter key \"" + key + "\" is not an id");
                    s.params[id] = settingFromJson(value, key);
                }
            }
            if (e.contains("sequenceData") && !e.at("sequenceData").is_null()) {
                auto bytes = base64Decode(e.at("sequenceData").get<std::string>());
                if (!bytes) throw std::runtime_error("sequenceData is not base64");
                s.sequenceData = std::move(*bytes);
            }
            s.unknownKeys = unknownKeysOf(e, kKnownEffectKeys);
            p.effects.push_back(std::move(s));
        }
    }
    p.unknownKeys_ = unknownKeysOf(j, kKnownKeys);
    return p;
}

nlohmann::json HostProject::toJson() const {
    nlohmann::json j = unknownKeys_;
    j["fmrHostProject"] = 1;
    j["width"] = width;
    j["height"] = height;
    j["frameRate"] = {{"scale", timeScale}, {"step", timeStep}};
    j["durationFrames"] = durationFrames;
    j["bitDepth"] = bitDepth;
    nlohmann::json ls = nlohmann::json::array();
    for (const ProjectLayer& l : layers) {
        nlohmann::json lj = l.unknownKeys;
        lj["id"] = l.id;
        lj["name"] = l.name;
        nlohmann::json source = l.sourceAsRead;
        if (l.source) source.update(l.source->toJson());
        lj["source"] = l.source ? source : nlohmann::json();
        ls.push_back(std::move(lj));
    }
    j["layers"] = ls;
    nlohmann::json es = nlohmann::json::array();
    for (const EffectSettings& e : effects) {
        nlohmann::json ej = e.unknownKeys;
        ej["layer"] = e.layer;
        nlohmann::json ps = nlohmann::json::object();
        for (const auto& [id, s] : e.params) ps[std::to_string(id)] = settingToJson(s);
        ej["params"] = ps;
        if (e.sequenceData) ej["sequenceData"] = base64Encode(*e.sequenceData);
        es.push_back(ej);
    }
    j["effects"] = es;
    return j;
}

void HostProject::save(const std::string& file) {
    // The staged name is this save's own: saves of one project by several processes
    // (or threads) at once each rename a whole file, and the last one wins.
    const std::string target = fileBehindLinks(file);
    try {
        StagedFile staged(target);
        const std::string text = toJson().dump(2) + '\n';
        staged.writeAt(0, text.data(), text.size());
        struct stat old {};
        if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) staged.setMode(old.st_mode);
        staged.commit();
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("cannot write project " + file + ": " + e.what());
    }
    path = file;
}

const ProjectLayer* HostProject::layer(int32_t id) const {
    for (const ProjectLayer& l : layers)
        if (l.id == id) return &l;
    return nullptr;
}

std::string HostProject::directory() const {
    if (path.empty()) return {};
    return std::filesystem::absolute(std::filesystem::path(path)).parent_path().string();
}

}  // namespace fmrhost
