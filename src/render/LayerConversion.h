#pragma once

// Host layers of any depth and float RGBA images, both ways: the one place where a
// layer's depth becomes code for its pixel type (`withLayerPixel`), and the
// conversions that the smart render, the run's texture and the layer import share.
//
// A host layer holds alpha, red, green, blue per pixel: u8 0..255 (Bits8), u16
// 0..32768 (Bits16) or f32 (Float); the channel's white (`kLayerWhite`: 255, 32768, 1)
// stands for 1.
//   layerToFloatRGBA   layer -> float RGBA image of the layer's size, each channel
//                      times `scale` (1 / white unless given, so 0..1)
//   floatRGBAToLayer   float RGBA image -> layer: trunc(white · value + 0.5),
//                      saturated; a float layer takes the values unchanged
//   multiplyLayerAlpha layer alpha times a mask layer's alpha, both as fractions of
//                      white
//   holdsLayerPixels   whether a layer's array holds its pixels (what the
//                      conversions convert); render/LayerPixelLanes.h reads a layer's
//                      pixels as the float channels layerToFloatRGBA makes of them
// Arithmetic, geometry (offsets, overlap, zeroed pixels outside it) and what counts as
// an empty image are those of render/PixelConversion.h, whose typed functions do the
// work; the results are theirs bit for bit.
//
// Layers are borrowed views (`layerView`); only the float image of layerToFloatRGBA
// is resized (it keeps its memory while its size stays, so a steady caller allocates
// nothing). Threads: called from one thread; each conversion shares its rows out on
// the row team and gives the same bits for any thread count.

#include <cstdint>
#include <optional>

#include "platform/hostapi/EffectWorld.h"
#include "platform/hostapi/HostSuites.h"
#include "render/ImageGeometry.h"
#include "runtime/ImageBuffer.h"

// Pixel layout of the host layers of a project or a render.
enum class LayerDepth { Bits8, Bits16, Float };

// The depth of a project bit depth (AEGP_ProjBitDepth_8, _16, _32) or of a world's bits
// per channel (PF_BitDepth_8, _16, _FLOAT); nothing for a value that names no depth.
std::optional<LayerDepth> layerDepthOfProject(AEGP_ProjBitDepth depth);
std::optional<LayerDepth> layerDepthOfBits(int bitsPerChannel);

// A channel's full intensity in a layer of this pixel type.
template <typename Pixel>
inline constexpr float kLayerWhite = 1.0f;
template <>
inline constexpr float kLayerWhite<PF_Pixel8> = float(PF_MAX_CHAN8);
template <>
inline constexpr float kLayerWhite<PF_Pixel16> = float(PF_MAX_CHAN16);

// Calls `typed(Pixel{})` with the pixel type of `depth` (PF_Pixel8, PF_Pixel16,
// PF_PixelFloat). Code for a depth is written once, as a template on the pixel type,
// and reached through here.
template <typename Typed>
void withLayerPixel(LayerDepth depth, Typed&& typed) {
    switch (depth) {
        case LayerDepth::Bits8:
            typed(PF_Pixel8{});
            return;
        case LayerDepth::Bits16:
            typed(PF_Pixel16{});
            return;
        case LayerDepth::Float:
            typed(PF_PixelFloat{});
            return;
    }
}

// Whether `layer`'s array holds its width × height pixels of this type at its rowBytes:
// the layers layerToFloatRGBA converts (any other it takes as absent).
template <typename Pixel>
inline bool holdsLayerPixels(const ImageBuffer& layer) {
    return imagegeometry::holds(layer, sizeof(Pixel), sizeof(Pixel::alpha));
}

// A borrowed view of a host world's pixels; an empty image for a world without any
// (no data, no width, height or row bytes).
ImageBuffer layerView(const PF_LayerDef& world);

// `layer` as float RGBA into `out`, resized to the layer's size (0 × 0 for an empty
// layer): channel / white, or channel · scale.
void layerToFloatRGBA(LayerDepth depth, const ImageBuffer& layer, ImageBuffer& out);
void layerToFloatRGBA(LayerDepth depth, const ImageBuffer& layer, ImageBuffer& out, float scale);

// `image` into the whole of `layer`: layer pixel (c, r) takes image pixel
// (c + columnOffset, r + rowOffset) for 0 ≤ c < columns, 0 ≤ r < rows; every other
// layer pixel becomes 0.
void floatRGBAToLayer(LayerDepth depth, ImageBuffer& layer, const ImageBuffer& image,
                      std::int64_t columnOffset, std::int64_t rowOffset, std::int64_t columns,
                      std::int64_t rows);

// Every alpha of `layer` times the alpha of the same pixel of `mask` (0 where the mask
// has no pixel); colour channels untouched.
void multiplyLayerAlpha(LayerDepth depth, ImageBuffer& layer, const ImageBuffer& mask);
