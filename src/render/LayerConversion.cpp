/*
 * Maps the host's bit-depth codes to LayerDepth and sends each layer conversion through
 * withLayerPixel to the typed functions of PixelConversion.h, chosen by overloading on the pixel
 * type. The public functions pick the pixel type once. The overloads in the anonymous namespace
 * fix the remaining arguments: whole-layer copies at offset 0, white and round-half-up for integer
 * output, and a unit scale for mask alpha.
 */
#include "render/LayerConversion.h"

#include "render/PixelConversion.h"

namespace {

// Each depth with the numbers the host gives it.
struct DepthNames {
    LayerDepth depth;
    AEGP_ProjBitDepth project;
    int bitsPerChannel;
};
// Both depth lookups scan this table in order, and each depth has one row, so a code found in no
// row gives nullopt.
constexpr DepthNames kDepthNames[] = {
    {LayerDepth::Bits8, AEGP_ProjBitDepth_8, PF_BitDepth_8},
    {LayerDepth::Bits16, AEGP_ProjBitDepth_16, PF_BitDepth_16},
    {LayerDepth::Float, AEGP_ProjBitDepth_32, PF_BitDepth_FLOAT},
};

// The typed conversions of render/PixelConversion.h by pixel type.
void copyIn(PF_Pixel8, ImageBuffer& out, const ImageBuffer& in, float scale) {
    // Zero offsets and the layer's own size convert the whole layer, and the 0 after the scale is
    // the zero bias that turns a -0 product into +0.
    renderCopyIn8(out, in, 0, 0, scale, 0.0f, in.width, in.height);
}
void copyIn(PF_Pixel16, ImageBuffer& out, const ImageBuffer& in, float scale) {
    renderCopyIn16(out, in, 0, 0, scale, 0.0f, in.width, in.height);
}
void copyIn(PF_PixelFloat, ImageBuffer& out, const ImageBuffer& in, float scale) {
    renderCopyInFloat(out, in, 0, 0, scale, 0.0f, in.width, in.height);
}

// 1/255, 1/32768 or 1: a channel at white becomes 1.
template <typename Pixel>
constexpr float kUnitScale = 1.0f / kLayerWhite<Pixel>;

template <typename Pixel>
void toFloatRGBA(Pixel pixel, const ImageBuffer& layer, ImageBuffer& out, float scale) {
    // Sixteen bytes a pixel for four f32, sized to the layer before the copy writes into it.
    out.resize(layer.width, layer.height, 16);
    copyIn(pixel, out, layer, scale);
}

// Added before truncation, so 0.5 · 255 = 127.5 becomes 128.
constexpr float kRoundHalfUp = 0.5f;

void copyOut(PF_Pixel8, ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset,
             std::int64_t rowOffset, std::int64_t columns, std::int64_t rows) {
    renderCopyOut8(out, image, columnOffset, rowOffset, kLayerWhite<PF_Pixel8>, kRoundHalfUp,
                   columns, rows);
}
void copyOut(PF_Pixel16, ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset,
             std::int64_t rowOffset, std::int64_t columns, std::int64_t rows) {
    renderCopyOut16(out, image, columnOffset, rowOffset, kLayerWhite<PF_Pixel16>, kRoundHalfUp,
                    columns, rows);
}
void copyOut(PF_PixelFloat, ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset,
             std::int64_t rowOffset, std::int64_t columns, std::int64_t rows) {
    // A float layer takes the values unchanged, so it needs neither a white nor rounding.
    renderCopyOutFloat(out, image, columnOffset, rowOffset, columns, rows);
}

void multiplyAlpha(PF_Pixel8, ImageBuffer& out, const ImageBuffer& mask) {
    // The layer's own size bounds the pass, and the unit scale turns the mask's alpha into a
    // fraction of white.
    renderMultiplyAlpha8(out, mask, kLayerWhite<PF_Pixel8>, out.width, out.height,
                         kUnitScale<PF_Pixel8>);
}
void multiplyAlpha(PF_Pixel16, ImageBuffer& out, const ImageBuffer& mask) {
    renderMultiplyAlpha16(out, mask, kLayerWhite<PF_Pixel16>, out.width, out.height,
                          kUnitScale<PF_Pixel16>);
}
void multiplyAlpha(PF_PixelFloat, ImageBuffer& out, const ImageBuffer& mask) {
    renderMultiplyAlphaFloat(out, mask, kLayerWhite<PF_PixelFloat>, out.width, out.height,
                             kUnitScale<PF_PixelFloat>);
}

}  // namespace

std::optional<LayerDepth> layerDepthOfProject(AEGP_ProjBitDepth depth) {
    for (const DepthNames& names : kDepthNames)
        if (names.project == depth) return names.depth;
    return std::nullopt;
}

std::optional<LayerDepth> layerDepthOfBits(int bitsPerChannel) {
    for (const DepthNames& names : kDepthNames)
        if (names.bitsPerChannel == bitsPerChannel) return names.depth;
    return std::nullopt;
}

// A non-positive size or rowbytes would wrap in the uint32 casts below, so such a world becomes an
// empty image.
ImageBuffer layerView(const PF_LayerDef& world) {
    if (world.width <= 0 || world.height <= 0 || !world.data || world.rowbytes <= 0)
        return ImageBuffer();
    return ImageBuffer::wrap(world.data, std::uint32_t(world.width), std::uint32_t(world.height),
                             std::uint32_t(world.rowbytes));
}

void layerToFloatRGBA(LayerDepth depth, const ImageBuffer& layer, ImageBuffer& out) {
    // The scale 1/white puts channels at or below white into 0..1.
    withLayerPixel(
        depth, [&](auto pixel) { toFloatRGBA(pixel, layer, out, kUnitScale<decltype(pixel)>); });
}

void layerToFloatRGBA(LayerDepth depth, const ImageBuffer& layer, ImageBuffer& out, float scale) {
    withLayerPixel(depth, [&](auto pixel) { toFloatRGBA(pixel, layer, out, scale); });
}

void floatRGBAToLayer(LayerDepth depth, ImageBuffer& layer, const ImageBuffer& image,
                      std::int64_t columnOffset, std::int64_t rowOffset, std::int64_t columns,
                      std::int64_t rows) {
    withLayerPixel(depth, [&](auto pixel) {
        copyOut(pixel, layer, image, columnOffset, rowOffset, columns, rows);
    });
}

void multiplyLayerAlpha(LayerDepth depth, ImageBuffer& layer, const ImageBuffer& mask) {
    withLayerPixel(depth, [&](auto pixel) { multiplyAlpha(pixel, layer, mask); });
}
