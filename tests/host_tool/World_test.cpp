/*
 * These tests check World, a pixel buffer whose world flags, row bytes and pixel type follow its
 * bit depth (8, 16 or 32 float), and fill and toImage, which convert to and from a float
 * RgbaImage.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "World.h"

using fmrhost::RgbaImage;
using fmrhost::World;

TEST(World, LayoutFollowsTheDepth) {
    struct Case {
        int32_t depth;
        PF_WorldFlags flags;
        A_long pixelBytes;
    };
    // Bytes per pixel are 4, 8 and 16, and row bytes equal width times that, with no padding at
    // width 7.
    const Case cases[] = {{8, PF_WorldFlag_WRITEABLE, 4},
                          {16, PF_WorldFlag_WRITEABLE | PF_WorldFlag_DEEP, 8},
                          {32, PF_WorldFlag_WRITEABLE | PF_WorldFlag_FLOAT, 16}};
    for (const Case& c : cases) {
        World w(7, 3, c.depth);
        EXPECT_EQ(w.def()->world_flags, c.flags);
        EXPECT_EQ(w.def()->rowbytes, 7 * c.pixelBytes);
        EXPECT_EQ(PF_WorldBitDepth(w.def()->world_flags), c.depth);
        EXPECT_NE(w.def()->data, nullptr);
    }
    // A zero-sized world allocates nothing; an unsupported depth such as 12 throws
    // invalid_argument.
    World empty(0, 0, 8);
    EXPECT_EQ(empty.def()->data, nullptr);
    EXPECT_THROW(World(1, 1, 12), std::invalid_argument);
}

TEST(World, IntegerDepthsRoundAndClampFloatKeepsEverything) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // in: red value; out: what 8 and 16 bits store
    struct Case {
        float in;
        int eight;
        int sixteen;
    };
    // 8 bits store round(x*255), so 0.5 gives 128; 16 bits use 32768 as full scale, so 1/255 gives
    // round(128.5) = 129; out-of-range values clamp and NaN becomes 0.
    const Case cases[] = {{0.0f, 0, 0},        {1.0f, 255, 32768}, {0.5f, 128, 16384},
                          {1.5f, 255, 32768},  {-0.25f, 0, 0},     {nan, 0, 0},
                          {1.0f / 255, 1, 129}};
    for (const Case& c : cases) {
        RgbaImage image(1, 1);
        image.at(0, 0)[0] = c.in;
        World w8(1, 1, 8), w16(1, 1, 16), wf(1, 1, 32);
        w8.fill(image);
        w16.fill(image);
        wf.fill(image);
        EXPECT_EQ(static_cast<PF_Pixel8*>(w8.def()->data)->red, c.eight) << c.in;
        EXPECT_EQ(static_cast<PF_Pixel16*>(w16.def()->data)->red, c.sixteen) << c.in;
        // The float world keeps values unclamped, NaN included.
        const float back = wf.toImage().at(0, 0)[0];
        if (std::isnan(c.in))
            EXPECT_TRUE(std::isnan(back));
        else
            EXPECT_EQ(back, c.in);
    }
}

// The pixel at x = 1 is checked so that a wrong stride would also show.
TEST(World, ChannelsAreStoredAlphaFirst) {
    RgbaImage image(2, 1);
    const float rgba[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    for (int k = 0; k < 4; ++k) image.at(1, 0)[k] = rgba[k];
    World w(2, 1, 32);
    w.fill(image);
    const PF_PixelFloat& p = static_cast<PF_PixelFloat*>(w.def()->data)[1];
    EXPECT_EQ(p.alpha, 1.0f);
    EXPECT_EQ(p.red, 0.25f);
    EXPECT_EQ(p.green, 0.5f);
    EXPECT_EQ(p.blue, 0.75f);
    // A float round trip returns the image unchanged.
    EXPECT_EQ(w.toImage().pixels, image.pixels);
}
