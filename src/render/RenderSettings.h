#pragma once

// The render parameters of one render: which render and alpha mode, the scalars of
// the velocity, refraction, falloff and blur, and owned copies of the three colour
// gradients. readRenderParams (RenderParams.h) fills a record from the host's
// parameters at a time; the renderer only reads it.
//
// Ownership: the record owns its three key lists (ColorGradient frees them), so it is
// movable in spirit but not copyable; each reader keeps its own (the plug-in context
// one for smart render, a simulation run its own).
//
// Threads: filled on the host's main thread, read by the render passes, which never
// write it.

#include <cstdint>

#include "model/ColorGradient.h"

// "Render Mode" popup value minus 1.
enum RenderMode : std::int32_t {
    RenderAllSources = 0,
    RenderFireAndSmoke = 1,
    RenderStylizedFire = 2,
    RenderColor = 3,
    RenderTexture = 4,
    RenderRefractedTexture = 5,
    RenderVelocity = 6,
};

// "Alpha Mode" popup value minus 1.
enum AlphaMode : std::int32_t {
    AlphaSource = 0,
    AlphaMaximum = 1,
    AlphaOpaque = 2,
};

struct RenderSettings {
    std::int32_t renderMode = RenderAllSources;
    std::int32_t alphaMode = AlphaSource;
    // "Max. Velocity" over "Resolution Scale": the speed that reaches 0 or 1 in the
    // velocity mode.
    float maxVelocity = 0.0f;
    float refractionScale = 0.0f;
    float refractionSmoothness = 0.0f;
    float alphaFalloff = 0.0f;
    // "Time Scale" × "Motion Blur" × the frame's length in seconds: speed times this is
    // the blur length in pixels of the field image.
    float motionBlur = 0.0f;
    ColorGradient densityColors;
    ColorGradient temperatureColors;
    ColorGradient fuelColors;

    RenderSettings() = default;
    RenderSettings(const RenderSettings&) = delete;
    RenderSettings& operator=(const RenderSettings&) = delete;
};
