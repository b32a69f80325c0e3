// The preview's 8-bit values: the scalar rule at its edges, the SSE lanes against it
// over floats of every kind (NaN, infinities, subnormals, both zeros, each level's
// rounding boundary) and every tail length, and the conversion of a float image with
// padded rows into packed preview rows.

#include "render/PreviewPixels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/SameBits.h"

namespace {

using fmrtest::bitsOf;
using fmrtest::fromBits;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(PreviewPixels, ValuesAtOrBelowZeroAndNaNGiveZeroAndOneAndAboveGive255) {
    struct Case {
        float value;
        int byte;
    };
    const Case cases[] = {{-1.0f, 0},  {-0.0f, 0},  {0.0f, 0},       {kNaN, 0},    {-kNaN, 0},
                          {-kInf, 0},  {1e-40f, 0}, {1.0f, 255},     {2.0f, 255},  {kInf, 255},
                          {0.5f, 128}, {0.25f, 64}, {1.0f / 255, 1}, {0.0019f, 0}, {0.002f, 1}};
    for (const Case& c : cases) EXPECT_EQ(int(previewByte(c.value)), c.byte) << c.value;
}

TEST(PreviewPixels, LanesGiveTheScalarRuleForEveryKindOfFloatAndEveryTail) {
    std::vector<float> values;
    // Every 4099th bit pattern: both signs, NaNs, infinities, subnormals, all scales.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 4099)
        values.push_back(fromBits(std::uint32_t(bits)));
    for (float v : {0.0f, -0.0f, kNaN, -kNaN, kInf, -kInf, 1.0f, 1e-45f, -1e-45f})
        values.push_back(v);
    // The floats around each level's rounding boundary (k − 0.5) / 255.
    for (int k = 0; k <= 256; ++k) {
        float v = (float(k) - 0.5f) / 255.0f;
        for (int step = 0; step < 3; ++step) v = std::nextafter(v, -kInf);
        for (int step = 0; step < 7; ++step, v = std::nextafter(v, kInf)) values.push_back(v);
    }
    std::vector<std::uint8_t> bytes(values.size() + 1, 0xAB);
    previewBytes(values.data(), bytes.data(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(int(bytes[i]), int(previewByte(values[i]))) << "value " << values[i] << " (bits "
                                                              << std::hex <<
            [&] {
                std::uint32_t b;
                std::memcpy(&b, &values[i], 4);
                return b;
            }() << ")";
    EXPECT_EQ(bytes[values.size()], 0xAB) << "written past the end";

    // Each tail length after the sixteen-value blocks, at each offset.
    for (std::size_t count = 0; count <= 40; ++count) {
        std::vector<std::uint8_t> some(count + 1, 0xCD);
        previewBytes(values.data() + 3 * count, some.data(), count);
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(int(some[i]), int(previewByte(values[3 * count + i]))) << count << ", " << i;
        EXPECT_EQ(some[count], 0xCD) << count;
    }
}

TEST(PreviewPixels, AFloatImageWithPaddedRowsBecomesPackedPreviewRows) {
    constexpr std::uint32_t w = 5, h = 3, padFloats = 3;
    std::vector<float> floats((w * 4 + padFloats) * h, kNaN);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t i = 0; i < w * 4; ++i)
            floats[y * (w * 4 + padFloats) + i] = float(y * 20 + i) / 60.0f - 0.1f;
    const ImageBuffer image =
        ImageBuffer::wrap(floats.data(), w, h, (w * 4 + padFloats) * sizeof(float));
    ImageBuffer preview;
    preview.resize(2, 2, 4);
    convertToPreview8(image, preview);
    ASSERT_EQ(preview.width, w);
    ASSERT_EQ(preview.height, h);
    ASSERT_EQ(preview.rowBytes, w * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t i = 0; i < w * 4; ++i)
            EXPECT_EQ(int(preview.byteRow(y)[i]),
                      int(previewByte(float(y * 20 + i) / 60.0f - 0.1f)))
                << y << ", " << i;
}

}  // namespace
