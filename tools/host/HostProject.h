#pragma once
// A host project as the project file (JSON) describes it: the composition's size,
// frame rate, duration and bit depth, its source layers, and the effects applied to
// layers with their parameter values, arbitrary (gradient) data and the effect's saved
// sequence data. The host opens such a file, runs the effect on it, and writes it
// back with whatever the effect saved.
//
// File form (keys not listed, at the top, in each layer and its source and in each
// effect entry, are kept as they are):
//   { "fmrHostProject": 1,
//     "width": 320, "height": 240,
//     "frameRate": { "scale": 25, "step": 1 },     // frames per second = scale / step
//     "durationFrames": 50, "bitDepth": 8,         // 8, 16 or 32 (float)
//     "layers": [ { "id": 1, "name": "Input", "source": { "type": "solid", ... } }, ... ],
//     "effects": [ { "layer": 1,                   // the layer the effect is applied to
//                    "params": { "<stable id>": VALUE, ... },
//                    "sequenceData": "<base64>" } ] }
// A VALUE is a number (slider, check box, popup from 1), {"keys": [[seconds, value],
// ...]} for a value that varies over time, {"layer": id} (0: none) for a layer
// parameter, or {"flat": "<base64>"} for arbitrary data in the effect's flat form.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "LayerSource.h"

namespace fmrhost {

struct ParamSetting {
    enum class Kind { Number, Keys, Layer, Flat };
    Kind kind = Kind::Number;
    double number = 0.0;
    std::vector<std::pair<double, double>> keys;  // (seconds, value), ascending time
    int32_t layer = 0;
    std::vector<uint8_t> flat;

    static ParamSetting constant(double v) {
        ParamSetting s;
        s.number = v;
        return s;
    }
    static ParamSetting layerRef(int32_t id) {
        ParamSetting s;
        s.kind = Kind::Layer;
        s.layer = id;
        return s;
    }
    static ParamSetting flatData(std::vector<uint8_t> bytes) {
        ParamSetting s;
        s.kind = Kind::Flat;
        s.flat = std::move(bytes);
        return s;
    }
    bool operator==(const ParamSetting&) const = default;
};

struct EffectSettings {
    int32_t layer = 1;
    std::map<int32_t, ParamSetting> params;  // by stable parameter id
    std::optional<std::vector<uint8_t>> sequenceData;
    nlohmann::json unknownKeys = nlohmann::json::object();  // the entry's other keys
};

struct ProjectLayer {
    int32_t id = 0;
    std::string name;
    std::shared_ptr<LayerSource> source;
    nlohmann::json unknownKeys = nlohmann::json::object();  // the entry's other keys
    // The "source" entry as read: keys the source does not write are saved again.
    nlohmann::json sourceAsRead = nlohmann::json::object();
};

class HostProject {
public:
    int32_t width = 320;
    int32_t height = 240;
    int32_t timeScale = 25;  // frames per second = timeScale / timeStep
    int32_t timeStep = 1;
    int64_t durationFrames = 50;
    int32_t bitDepth = 8;
    std::vector<ProjectLayer> layers;
    std::vector<EffectSettings> effects;
    std::string path;  // the file it came from or went to; empty for a new project

    // The built-in fire: an emitter disc feeding temperature and fuel to the effect on
    // an opaque black layer and a wind layer driving the smoke, 960 x 540, 4 s at
    // 25 fps, rendered opaque as "Fire + Smoke".
    static HostProject builtInScene();
    // Throws std::runtime_error naming the file and the problem.
    static HostProject load(const std::string& path);
    static HostProject fromJson(const nlohmann::json& j, const std::string& baseDir);
    nlohmann::json toJson() const;
    // Writes the project to `path` whole or not at all (StagedFile.h: staged beside it
    // under a name of its own, then renamed into place), with the permissions of the
    // file it replaces. A `path` that is a symbolic link stays one: the file it names
    // (through every link of the chain) is the one saved. Sets `path`; throws
    // std::runtime_error naming the file and the reason.
    void save(const std::string& path);

    const ProjectLayer* layer(int32_t id) const;
    std::string directory() const;  // folder of `path`, or empty

private:
    nlohmann::json unknownKeys_ = nlohmann::json::object();
};

}  // namespace fmrhost
