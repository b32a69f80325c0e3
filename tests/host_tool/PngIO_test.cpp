/*
 * Exercises the PNG reader and writer, PNG image sequences and a procedural disc layer against
 * files in a temporary folder for each process. PngTest creates the folder before each test and
 * removes it afterwards. ramp builds images in which every channel varies, so a round trip shows
 * channels that were swapped or lost. Bad input must throw std::runtime_error, and the FIFO read
 * runs while a fmrtest::HangGuard is alive.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "LayerSource.h"
#include "PngIO.h"
#include "support/PlantedNames.h"

using fmrhost::RgbaImage;

namespace {

class PngTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Naming the folder after the process id keeps test processes that run in parallel out of
        // each other's files.
        dir_ =
            std::filesystem::temp_directory_path() / ("fmr_png_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    // Red runs from 0 to 1 across x, green down y, and alpha along the diagonal, while blue stays
    // at 0.5. w and h must be at least 2, since w - 1 and h - 1 are divisors.
    static RgbaImage ramp(int32_t w, int32_t h) {
        RgbaImage image(w, h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                float* p = image.at(x, y);
                p[0] = float(x) / float(w - 1);
                p[1] = float(y) / float(h - 1);
                p[2] = 0.5f;
                p[3] = float(x + y) / float(w + h - 2);
            }
        return image;
    }

    std::filesystem::path dir_;
};

}  // namespace

TEST_F(PngTest, RoundTripsAtEightAndSixteenBits) {
    const RgbaImage image = ramp(13, 7);
    for (int bits : {8, 16}) {
        const std::string path = file("ramp" + std::to_string(bits) + ".png");
        fmrhost::writePng(path, image, bits);
        const RgbaImage back = fmrhost::readPng(path);
        ASSERT_EQ(back.width, 13);
        ASSERT_EQ(back.height, 7);
        // The tolerance is half a quantization step, so the writer must round to the nearest
        // level. At 8 bits that is 1/255 ≈ 0.0039, giving about 0.00196.
        const float step = bits == 8 ? 1.0f / 255 : 1.0f / 65535;
        for (size_t i = 0; i < image.pixels.size(); ++i)
            EXPECT_NEAR(back.pixels[i], image.pixels[i], step * 0.5f + 1e-7f) << bits << " " << i;
    }
}

TEST_F(PngTest, RejectsWhatIsNotAPng) {
    std::ofstream(file("text.png")) << "not a picture at all";
    EXPECT_THROW(fmrhost::readPng(file("text.png")), std::runtime_error);
    EXPECT_THROW(fmrhost::readPng(file("missing.png")), std::runtime_error);
    // A PNG signature followed by garbage fails inside libpng and still reports cleanly.
    std::ofstream(file("cut.png"), std::ios::binary) << "\x89PNG\r\n\x1a\n" << std::string(40, 'x');
    EXPECT_THROW(fmrhost::readPng(file("cut.png")), std::runtime_error);
    // An empty image is an argument error, not a file error.
    EXPECT_THROW(fmrhost::writePng(file("none.png"), RgbaImage(), 8), std::invalid_argument);
    // A FIFO or a folder where a frame was expected is refused without waiting.
    ASSERT_EQ(::mkfifo(file("fifo.png").c_str(), 0600), 0);
    std::filesystem::create_directory(file("folder.png"));
    const fmrtest::HangGuard guard;
    EXPECT_THROW(fmrhost::readPng(file("fifo.png")), std::runtime_error);
    EXPECT_THROW(fmrhost::readPng(file("folder.png")), std::runtime_error);
}

TEST_F(PngTest, ImageSequencesNameTheirFramesAndHoldTheirSize) {
    const RgbaImage image = ramp(4, 3);
    fmrhost::writePng(file("smoke_0010.png"), image, 8);
    fmrhost::writePng(file("smoke_0011.png"), ramp(2, 2), 8);  // smaller frame
    // Frame numbering starts at 10, so frame(0) reads smoke_0010.png and frame(1) reads
    // smoke_0011.png. The sequence's size is taken from the 4 by 3 first frame.
    fmrhost::PngSequenceSource seq("smoke_%04d.png", dir_.string(), 10);
    EXPECT_EQ(seq.width(), 4);
    EXPECT_EQ(seq.height(), 3);
    EXPECT_EQ(seq.fileName(1), file("smoke_0011.png"));
    // At x = 3 in a ramp 4 wide, red is 3 / 3 = 1.
    EXPECT_NEAR(seq.frame(0).at(3, 2)[0], 1.0f, 1e-6f);
    const RgbaImage small = seq.frame(1);
    EXPECT_EQ(small.width, 4);
    // The 2 by 2 frame is padded to the sequence's 4 by 3 size with transparent pixels.
    EXPECT_EQ(small.at(3, 2)[3], 0.0f);  // outside the smaller frame
    // smoke_0015.png does not exist, yet the frame still comes back at full size and transparent.
    const RgbaImage missing = seq.frame(5);
    EXPECT_EQ(missing.width, 4);
    EXPECT_EQ(missing.at(0, 0)[3], 0.0f);

    struct Case {
        const char* pattern;
        int64_t first;
        const char* name;  // frame 3
    };
    // Frame 3 from first 7 is number 10, giving "a_10.png". With %05d it is number 3, giving
    // "b_00003.png". A pattern with no conversion names the same file for every frame.
    const Case names[] = {{"a_%d.png", 7, "a_10.png"},
                          {"b_%05d.png", 0, "b_00003.png"},
                          {"smoke_0010.png", 0, "smoke_0010.png"}};
    for (const Case& c : names) {
        // This writes each pattern's first frame, "a_7.png" or "b_00000.png". The pattern with no
        // % reuses smoke_0010.png written above.
        if (std::string(c.pattern).find('%') != std::string::npos)
            fmrhost::writePng(
                file(std::string(c.pattern).substr(0, 2) + (c.first ? "7.png" : "00000.png")),
                image, 8);
        fmrhost::PngSequenceSource s(c.pattern, dir_.string(), c.first);
        EXPECT_EQ(s.fileName(3), file(c.name)) << c.pattern;
    }
    // Only a single integer conversion is accepted, so %s, two conversions, or a conversion
    // missing its letter are refused.
    for (const char* bad : {"x_%s.png", "x_%d_%d.png", "x_%.png"})
        EXPECT_THROW(fmrhost::PngSequenceSource(bad, dir_.string(), 0), std::runtime_error) << bad;
}

TEST_F(PngTest, ProceduralLayersDrawTheirShapes) {
    fmrhost::DiscSource::Shape s;
    s.centerX = 0.5f;
    s.centerY = 0.5f;
    s.radius = 0.25f;
    s.softness = 0.01f;
    fmrhost::DiscSource disc(40, 40, s);
    const RgbaImage img = disc.frame(0);
    // The radius is 0.25 of 40, about 10 pixels, so (20, 2), 18 pixels above the centre, lies
    // outside the disc.
    EXPECT_EQ(img.at(20, 20)[3], 1.0f);
    EXPECT_EQ(img.at(0, 0)[3], 0.0f);
    EXPECT_EQ(img.at(20, 2)[3], 0.0f);
    // Rebuilding the layer from its JSON must give identical pixels.
    auto again = fmrhost::LayerSource::fromJson(disc.toJson(), "", 1, 1);
    EXPECT_EQ(again->frame(0).pixels, img.pixels);
}
