#pragma once

// Source-layer import: the seven source layers of a frame become the simulation's
// source grids and enables. A layer of the grid's size is converted straight from its
// pixels into its grids; a layer of another size is converted at its own size (a
// luminance times alpha field, an alpha field, or float RGBA), resampled to the grid,
// and then packed. Both routes do the same float operations on the same values, so a
// grid-size layer gives the bits it would give through a float image. Into the grids,
// with their scales:
//   density, fuel, divergence  luminance field × scale
//   temperature                luminance × scale, and its alpha as the mask
//   colour                     float RGBA, unscaled, into the four colour grids
//   velocity                   float RGBA at the velocity constant: u, v from red and
//                              green around one half, masked where alpha > 1/2
//   obstacle                   solid where alpha > 1/2; with velocity like the above
// The same pipeline serves 8-bit, 16-bit and float layers; they differ only in the
// pixel type and two constants (value scale s, velocity scale v):
//   8 bits   s = 1/255    v = 1/254 (so 127 is exactly one half: zero velocity)
//   16 bits  s = 1/32768  v = 1/32768
//   float    s = 1        v = 1
// No value is clamped; float layers pass values outside [0, 1] through.
//
// Two halves, so that the host calls and the pixel work can run on different
// threads: addInputs (main thread) checks the layers out, hands importInputs the
// borrowed views through a PixelWork runner and checks them in again; importInputs
// (any one thread at a time) does only arithmetic, in row loops on the row team.
//
// A grid a layer fills is written in every cell (its ghost ring zero); a grid no
// layer fills is left at its rest value (0, the two front grids +infinity), cleared
// only when the simulation does not know it to be there already
// (Simulation2D::clearSourceGrid), so a steady run clears nothing per frame.
//
// The work images, for layers of another size only, live in the context
// (ImportImages) and are reallocated only when such a layer or the grid changes size,
// so a steady run allocates nothing per frame.
// Failures: host errors are returned; an allocation failure propagates as
// std::bad_alloc.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/hostapi/EffectApi.h"
#include "render/LayerConversion.h"
#include "runtime/ImageBuffer.h"
#include "runtime/Rational.h"

class PluginContext;

// The import's work images for layers of another size than the grid, owned by the
// context, kept from frame to frame: at layer size the converted layers, at grid size
// the resampled ones.
struct ImportImages {
    ImageBuffer densityLayerField;
    ImageBuffer temperatureLayerField;
    ImageBuffer temperatureLayerAlpha;
    ImageBuffer fuelLayerField;
    ImageBuffer divergenceLayerField;
    ImageBuffer colorLayerImage;
    // Obstacle, then velocity layer as float RGBA at layer size.
    ImageBuffer layerScratchImage;
    ImageBuffer densityGridField;
    ImageBuffer temperatureGridField;
    ImageBuffer temperatureGridAlpha;
    ImageBuffer fuelGridField;
    ImageBuffer divergenceGridField;
    ImageBuffer colorGridImage;
    ImageBuffer obstacleGridImage;
    ImageBuffer velocityGridImage;
};

// The scales of one frame (narrowed to single precision) and the two switches.
struct ImportSettings {
    float densityScale = 1.0f;
    float temperatureScale = 1.0f;
    float fuelScale = 1.0f;
    float velocityScale = 1.0f;
    float obstacleVelocityScale = 1.0f;
    float divergenceScale = 1.0f;
    bool useTexture = false;
    bool obstacleHasVelocity = false;
};

// Borrowed views of the layers of one frame; a view with no pixels is an absent layer.
struct SourceLayerViews {
    ImageBuffer density;
    ImageBuffer color;
    ImageBuffer temperature;
    ImageBuffer fuel;
    ImageBuffer velocity;
    ImageBuffer divergence;
    ImageBuffer obstacle;
};

// With `layers`, sets the enables and imports the layers at `depth` into their grids,
// every other source grid at rest (sources 0, the two front grids +infinity); without
// layers (a failed check-out) every source grid is brought to rest and the enables
// stay as they were.
void importInputs(PluginContext& context, const SourceLayerViews* layers, LayerDepth depth,
                  const ImportSettings& settings);

// Runs a piece of pixel work to completion before returning, on whatever thread the
// runner chooses; the default runs it on the calling thread.
using PixelWork = std::function<void(const std::function<void()>&)>;

class CheckedOutParam;

// The seven source layers checked out at one host time, in their fixed order and
// stopping at the first failure, and "Use Texture" read (and checked in at once) when
// every layer came out. What is out is checked in, in reverse order, when the object
// goes. Main thread only.
class SourceLayerCheckout {
public:
    SourceLayerCheckout(const PF_InData* inData, A_long time);
    ~SourceLayerCheckout();
    SourceLayerCheckout(const SourceLayerCheckout&) = delete;
    SourceLayerCheckout& operator=(const SourceLayerCheckout&) = delete;

    A_long time() const noexcept { return time_; }
    // The first check-out error, or 0.
    PF_Err error() const noexcept { return error_; }
    // Every layer came out and "Use Texture" was asked for (whatever its answer).
    bool reachedTexture() const noexcept { return reachedTexture_; }
    bool useTexture() const noexcept { return useTexture_; }
    // Borrowed views of the layers' worlds (all absent after an error).
    SourceLayerViews views() const;

    static constexpr std::size_t kLayers = 7;

private:
    std::unique_ptr<CheckedOutParam> layers_[kLayers];
    A_long time_;
    PF_Err error_ = PF_Err_NONE;
    bool reachedTexture_ = false;
    bool useTexture_ = false;
};

// The rest of addInputs for layers already checked out, in two halves: the host's
// (the project's depth; main thread) and the pixel work, which the caller runs later
// on any one thread while `layers` and `context` stay as they are (none when the
// layers did not reach "Use Texture": there is nothing to import or clear). `error`
// is the first error of the check-outs or the project queries.
struct PendingImport {
    std::function<void()> work;
    PF_Err error = PF_Err_NONE;
};
PendingImport pendingImport(const SourceLayerCheckout& layers, const PF_InData* inData,
                            PluginContext& context, const ImportSettings& settings);

// The host half: checks out the seven layers and "Use Texture" at the frame of
// `clock` (in frames of `frameDuration`), asks the project's depth, runs the pixel
// half through `run`, and checks the layers in again in reverse order. Returns the
// first error of the check-outs and the project queries, else 0. The source grids
// are cleared whenever "Use Texture" was reached, also when its check-out failed.
PF_Err addInputs(const Rational& clock, const Rational& frameDuration, const PF_InData* inData,
                 PluginContext& context, const ImportSettings& settings, const PixelWork& run);

// The frame index of a time: floor(time / frameDuration), 0 for times before zero
// and for a duration that is not positive.
std::int64_t frameIndexOf(const Rational& time, const Rational& frameDuration) noexcept;
