#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "ExrIO.h"
#include "support/TempHome.h"

using fmrhost::RgbaImage;

// Float renders keep every bit, including values outside 0..1, negative zero and
// subnormals; what is not an EXR file is refused with the path in the message.
TEST(ExrIO, FloatPixelsRoundTripBitForBit) {
    fmrtest::TempFolder dir;
    RgbaImage image(5, 3);
    const float specials[] = {0.0f, -0.0f, 1.0f, 1.5f, -0.25f, 1e-40f, 12345.678f, 0.1f};
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = specials[i % 8] + float(i / 8);
    const std::string path = dir / "frame.exr";
    fmrhost::writeExr(path, image);
    const RgbaImage back = fmrhost::readExr(path);
    ASSERT_EQ(back.width, 5);
    ASSERT_EQ(back.height, 3);
    EXPECT_EQ(
        std::memcmp(back.pixels.data(), image.pixels.data(), image.pixels.size() * sizeof(float)),
        0);

    std::ofstream(dir / "text.exr") << "not a picture";
    try {
        fmrhost::readExr(dir / "text.exr");
        ADD_FAILURE() << "a text file read as EXR";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("text.exr"), std::string::npos) << e.what();
    }
    EXPECT_THROW(fmrhost::writeExr(dir / "no/such/folder.exr", image), std::runtime_error);
    EXPECT_THROW(fmrhost::writeExr(dir / "empty.exr", RgbaImage()), std::runtime_error);
}
