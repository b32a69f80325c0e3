#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ExrIO.h"
#include "PngIO.h"
#include "StagedFile.h"
#include "support/TempHome.h"

using fmrhost::RgbaImage;

namespace {

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ImageWriter {
    const char* name;
    const char* file;
    std::function<void(const std::string&, const RgbaImage&)> write;
    std::function<RgbaImage(const std::string&)> read;
};

const ImageWriter kWriters[] = {
    {"PNG 8", "frame.png", [](auto& p, auto& i) { fmrhost::writePng(p, i, 8); }, fmrhost::readPng},
    {"PNG 16", "frame.png", [](auto& p, auto& i) { fmrhost::writePng(p, i, 16); },
     fmrhost::readPng},
    {"EXR", "frame.exr", fmrhost::writeExr, fmrhost::readExr},
};

RgbaImage grey(int32_t width, int32_t height, float value) {
    RgbaImage image(width, height);
    std::fill(image.pixels.begin(), image.pixels.end(), value);
    return image;
}

}  // namespace

// An image file takes the place of what stood at its name only once it is whole: an
// older frame is replaced, a link there is replaced rather than written through, and
// a frame that cannot be put in place leaves nothing of itself in the folder.
TEST(StagedFile, ImageFilesAppearWholeOrNotAtAll) {
    for (const ImageWriter& w : kWriters) {
        SCOPED_TRACE(w.name);
        fmrtest::TempFolder dir;
        const std::string target = dir / w.file;

        w.write(target, grey(3, 2, 0.25f));
        w.write(target, grey(5, 4, 1.0f));
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{w.file});
        const RgbaImage back = w.read(target);
        EXPECT_EQ(back.width, 5);
        EXPECT_EQ(back.pixels, grey(5, 4, 1.0f).pixels);

        // Someone else's file, linked at the frame's name.
        const std::string theirs = dir / "theirs.txt";
        std::ofstream(theirs) << "keep me";
        std::filesystem::remove(target);
        std::filesystem::create_symlink(theirs, target);
        w.write(target, grey(2, 2, 0.5f));
        EXPECT_FALSE(std::filesystem::is_symlink(target));
        EXPECT_EQ(contentOf(theirs), "keep me");
        EXPECT_EQ(w.read(target).width, 2);

        // A folder in the frame's way.
        std::filesystem::remove(target);
        std::filesystem::create_directory(target);
        try {
            w.write(target, grey(2, 2, 0.5f));
            ADD_FAILURE() << "written onto a folder";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::strerror(EISDIR)), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(std::filesystem::is_directory(target));
        EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{w.file, "theirs.txt"}));
    }
}

// The staged file lies beside its target under another name, takes writes at any
// offset, and goes unless it is committed.
TEST(StagedFile, StagesBesideTheTargetAndCleansUp) {
    fmrtest::TempFolder dir;
    const std::string target = dir / "out.bin";
    {
        fmrhost::StagedFile file(target);
        EXPECT_EQ(std::filesystem::path(file.stagedPath()).parent_path(), dir.path());
        EXPECT_NE(file.stagedPath(), target);
        file.writeAt(0, "abcdef", 6);
        file.writeAt(2, "XY", 2);
        EXPECT_FALSE(std::filesystem::exists(target));
        file.commit();
    }
    EXPECT_EQ(contentOf(target), "abXYef");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.bin"});

    std::string staged;
    {
        fmrhost::StagedFile file(target);
        staged = file.stagedPath();
        std::fputs("half", file.stream());
    }
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_EQ(contentOf(target), "abXYef");

    EXPECT_THROW(fmrhost::StagedFile(dir / "no/such/folder/out.bin"), std::runtime_error);
}
