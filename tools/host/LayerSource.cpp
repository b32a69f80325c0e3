/*
 * Turns a layer's "source" JSON into one of three frame generators (a solid colour, a soft disc, a
 * numbered PNG sequence), each of which builds an RGBA float image for a frame number and writes
 * itself back as JSON. fromJson picks the class by "type", fills a missing width or height from
 * the project's size, and hands PNG patterns the project folder for relative names. Each toJson
 * writes the keys fromJson reads for that type, so a saved source loads back with the same
 * settings. Every frame call builds a new image: a disc moves by its drift each frame, and a PNG
 * sequence reads one file per frame.
 */
#include "LayerSource.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "PngIO.h"

namespace fmrhost {

namespace {

// A missing key leaves `rgba` as the caller filled it. Three values mean opaque, so alpha is set
// to 1. An element that is not a number makes get<float> throw.
void readColor(const nlohmann::json& j, const char* key, float rgba[4]) {
    if (!j.contains(key)) return;
    const auto& c = j.at(key);
    if (!c.is_array() || (c.size() != 3 && c.size() != 4))
        throw std::runtime_error(std::string("layer ") + key +
                                 " must be [r, g, b] or [r, g, b, a]");
    for (size_t i = 0; i < c.size(); ++i) rgba[i] = c[i].get<float>();
    if (c.size() == 3) rgba[3] = 1.0f;
}

nlohmann::json colorJson(const float rgba[4]) { return {rgba[0], rgba[1], rgba[2], rgba[3]}; }

// A value must lie in 1..65536, the same bound the project applies to its own size. A key that is
// present but not an integer makes json::value throw rather than fall back.
int32_t readSize(const nlohmann::json& j, const char* key, int32_t fallback) {
    const int32_t v = j.value(key, fallback);
    if (v <= 0 || v > 65536)
        throw std::runtime_error(std::string("layer ") + key + " out of range");
    return v;
}

}  // namespace

std::unique_ptr<LayerSource> LayerSource::fromJson(const nlohmann::json& j,
                                                   const std::string& baseDir, int32_t defaultWidth,
                                                   int32_t defaultHeight) {
    // "type" must also be a string, or get<std::string> throws.
    if (!j.is_object() || !j.contains("type"))
        throw std::runtime_error("layer source without a type");
    const std::string type = j.at("type").get<std::string>();
    if (type == "solid") {
        float rgba[4] = {0, 0, 0, 1};
        readColor(j, "color", rgba);
        return std::make_unique<SolidSource>(readSize(j, "width", defaultWidth),
                                             readSize(j, "height", defaultHeight), rgba);
    }
    if (type == "disc") {
        DiscSource::Shape s;
        // Centre and drift are fractions of the frame; DiscSource::frame scales them. at(0) and
        // at(1) throw when the array has fewer than two entries.
        if (j.contains("center")) {
            s.centerX = j.at("center").at(0).get<float>();
            s.centerY = j.at("center").at(1).get<float>();
        }
        if (j.contains("drift")) {
            s.driftX = j.at("drift").at(0).get<float>();
            s.driftY = j.at("drift").at(1).get<float>();
        }
        s.radius = j.value("radius", s.radius);
        s.softness = j.value("softness", s.softness);
        readColor(j, "color", s.rgba);
        return std::make_unique<DiscSource>(readSize(j, "width", defaultWidth),
                                            readSize(j, "height", defaultHeight), s);
    }
    // A PNG source ignores width and height because its size comes from its first file. That file
    // is read right here, so a missing first frame makes the whole load fail.
    if (type == "png") {
        return std::make_unique<PngSequenceSource>(j.at("path").get<std::string>(), baseDir,
                                                   j.value("first", int64_t(0)));
    }
    throw std::runtime_error("unknown layer source type \"" + type + "\"");
}

SolidSource::SolidSource(int32_t width, int32_t height, const float rgba[4])
    : width_(width), height_(height) {
    for (int i = 0; i < 4; ++i) rgba_[i] = rgba[i];
}

RgbaImage SolidSource::frame(int64_t) const {
    RgbaImage image(width_, height_);
    // Each pixel is four floats, and every pixel gets the same colour whatever the frame number.
    for (size_t i = 0; i < image.pixels.size(); i += 4)
        for (int c = 0; c < 4; ++c) image.pixels[i + size_t(c)] = rgba_[c];
    return image;
}

nlohmann::json SolidSource::toJson() const {
    return {{"type", "solid"}, {"width", width_}, {"height", height_}, {"color", colorJson(rgba_)}};
}

DiscSource::DiscSource(int32_t width, int32_t height, const Shape& shape)
    : width_(width), height_(height), shape_(shape) {}

RgbaImage DiscSource::frame(int64_t frame) const {
    RgbaImage image(width_, height_);
    // The centre in pixels is (center + drift × frame) × frame size, e.g. centerX 0.35 with no
    // drift at width 960 gives cx 336. Radius and softness scale by height alone, so the disc
    // stays round on a frame that is not square.
    const double cx = (shape_.centerX + shape_.driftX * double(frame)) * width_;
    const double cy = (shape_.centerY + shape_.driftY * double(frame)) * height_;
    const double r = double(shape_.radius) * height_;
    // The 1e-6 floor keeps the division in `w` finite when softness is 0, which gives a hard edge.
    const double soft = std::max(double(shape_.softness) * height_, 1e-6);
    // Beyond `reach` along either axis the distance is too: nothing is drawn there, and
    // the rows and columns outside it (most of a frame) need no distance.
    const double reach = r + soft * 0.5;
    for (int32_t y = 0; y < height_; ++y) {
        // Written as !(… < reach), so a NaN centre skips every row instead of drawing.
        if (!(std::fabs(y + 0.5 - cy) < reach)) continue;
        for (int32_t x = 0; x < width_; ++x) {
            if (!(std::fabs(x + 0.5 - cx) < reach)) continue;
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            // 1 inside r - soft/2, 0 outside r + soft/2, linear between
            double w = (r + soft * 0.5 - d) / soft;
            w = w < 0.0 ? 0.0 : (w > 1.0 ? 1.0 : w);
            if (w <= 0.0) continue;
            float* p = image.at(x, y);
            for (int c = 0; c < 3; ++c) p[c] = shape_.rgba[c];
            // Colour is copied unchanged and only alpha is scaled by the coverage `w`.
            p[3] = float(shape_.rgba[3] * w);
        }
    }
    return image;
}

nlohmann::json DiscSource::toJson() const {
    return {{"type", "disc"},
            {"width", width_},
            {"height", height_},
            {"center", {shape_.centerX, shape_.centerY}},
            {"radius", shape_.radius},
            {"softness", shape_.softness},
            {"drift", {shape_.driftX, shape_.driftY}},
            {"color", colorJson(shape_.rgba)}};
}

PngSequenceSource::PngSequenceSource(std::string pattern, std::string baseDir, int64_t first)
    : pattern_(std::move(pattern)), baseDir_(std::move(baseDir)), first_(first) {
    // Validate the pattern and learn the size from the first frame.
    const RgbaImage firstImage = readPng(fileName(0));
    width_ = firstImage.width;
    height_ = firstImage.height;
}

std::string PngSequenceSource::fileName(int64_t frame) const {
    std::string name;
    // Only the first '%' starts the number. A pattern without one names the same file for every
    // frame.
    const size_t pos = pattern_.find('%');
    if (pos == std::string::npos) {
        name = pattern_;
    } else {
        // Only "%d" and "%0Nd" are understood; the number is formatted here, never by
        // handing the user's pattern to printf.
        size_t i = pos + 1;
        int widthDigits = 0;
        bool zeroPad = false;
        if (i < pattern_.size() && pattern_[i] == '0') {
            zeroPad = true;
            ++i;
        }
        // Reading stops once the width reaches 100, so a longer run of digits leaves a digit where
        // 'd' is expected and the pattern is refused below.
        while (i < pattern_.size() && pattern_[i] >= '0' && pattern_[i] <= '9' && widthDigits < 100)
            widthDigits = widthDigits * 10 + (pattern_[i++] - '0');
        if (i >= pattern_.size() || pattern_[i] != 'd' ||
            pattern_.find('%', i) != std::string::npos)
            throw std::runtime_error("image sequence pattern must hold one %d or %0Nd: " +
                                     pattern_);
        // The file number is first_ + frame, e.g. "img_%04d.png" with first 1 at frame 9 gives
        // "img_0010.png".
        std::string number = std::to_string(first_ + frame);
        const bool negative = !number.empty() && number[0] == '-';
        if (negative) number.erase(0, 1);
        // The minus sign counts toward the width: frame number -5 with %04d gives "-005". Spaces
        // used as padding go between the sign and the digits.
        if (int(number.size()) < widthDigits - (negative ? 1 : 0))
            number.insert(0, size_t(widthDigits - (negative ? 1 : 0)) - number.size(),
                          zeroPad ? '0' : ' ');
        if (negative) number.insert(0, "-");
        name = pattern_.substr(0, pos) + number + pattern_.substr(i + 1);
    }
    std::filesystem::path p(name);
    // A relative name is taken from the project folder, while an absolute name is kept as written.
    if (p.is_relative() && !baseDir_.empty()) p = std::filesystem::path(baseDir_) / p;
    return p.string();
}

RgbaImage PngSequenceSource::frame(int64_t frame) const {
    const std::string file = fileName(frame);
    std::error_code ec;
    // A missing frame, or one whose existence cannot be checked, gives a blank image of the
    // sequence's size, not an error.
    if (!std::filesystem::exists(file, ec)) return RgbaImage(width_, height_);
    RgbaImage image = readPng(file);
    if (image.width == width_ && image.height == height_) return image;
    // A frame of another size is placed at the top-left of the sequence's size.
    RgbaImage fitted(width_, height_);
    for (int32_t y = 0; y < std::min(height_, image.height); ++y)
        for (int32_t x = 0; x < std::min(width_, image.width); ++x)
            for (int c = 0; c < 4; ++c) fitted.at(x, y)[c] = image.at(x, y)[c];
    return fitted;
}

nlohmann::json PngSequenceSource::toJson() const {
    // The pattern is written as given, still relative, so it is resolved against the folder again
    // on the next load.
    return {{"type", "png"}, {"path", pattern_}, {"first", first_}};
}

}  // namespace fmrhost
