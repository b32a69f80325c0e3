#pragma once
// Where a project layer's pixels come from: a PNG image sequence, or one of the
// built-in procedural layers ("solid", "disc"). Each source renders a frame at its own
// size as a float RGBA image; the host converts it to the project's depth.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "RgbaImage.h"

namespace fmrhost {

class LayerSource {
public:
    virtual ~LayerSource() = default;
    virtual int32_t width() const = 0;
    virtual int32_t height() const = 0;
    virtual RgbaImage frame(int64_t frame) const = 0;
    // The project-file form, with paths as the project file wrote them.
    virtual nlohmann::json toJson() const = 0;

    // Reads the project-file form. Relative PNG paths are taken from `baseDir`;
    // procedural layers default to defaultWidth × defaultHeight. Throws
    // std::runtime_error for an unknown type or a malformed entry.
    static std::unique_ptr<LayerSource> fromJson(const nlohmann::json& j,
                                                 const std::string& baseDir, int32_t defaultWidth,
                                                 int32_t defaultHeight);
};

// A constant colour.
class SolidSource : public LayerSource {
public:
    SolidSource(int32_t width, int32_t height, const float rgba[4]);
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    RgbaImage frame(int64_t frame) const override;
    nlohmann::json toJson() const override;

private:
    int32_t width_, height_;
    float rgba_[4];
};

// A disc of colour on transparent black, e.g. a smoke or fuel emitter. Centre and
// radius are fractions of the layer's width and height (radius: of the height); the
// edge fades over `softness` (same unit); the centre moves by `drift` per frame.
class DiscSource : public LayerSource {
public:
    struct Shape {
        float centerX = 0.5f, centerY = 0.85f;
        float radius = 0.08f;
        float softness = 0.02f;
        float driftX = 0.0f, driftY = 0.0f;
        float rgba[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    };
    DiscSource(int32_t width, int32_t height, const Shape& shape);
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    RgbaImage frame(int64_t frame) const override;
    nlohmann::json toJson() const override;

private:
    int32_t width_, height_;
    Shape shape_;
};

// A PNG image sequence: the pattern holds one "%d" or "%0Nd" for the frame number
// (first + frame index); a pattern without one is a still image. A missing frame
// renders transparent black at the sequence's size.
class PngSequenceSource : public LayerSource {
public:
    PngSequenceSource(std::string pattern, std::string baseDir, int64_t first);
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    RgbaImage frame(int64_t frame) const override;
    nlohmann::json toJson() const override;
    // The file of a frame index (resolved against the base directory).
    std::string fileName(int64_t frame) const;

private:
    std::string pattern_, baseDir_;
    int64_t first_;
    int32_t width_ = 0, height_ = 0;
};

}  // namespace fmrhost
