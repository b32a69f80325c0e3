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

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "ExrIO.h"
#include "PngIO.h"
#include "StagedFile.h"
#include "support/PlantedNames.h"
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

// Writing a small image to `target` fails, and the error names the file and the
// system's reason for `error`.
void expectRefused(const ImageWriter& w, const std::string& target, int error) {
    try {
        w.write(target, grey(3, 2, 0.5f));
        ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(std::strerror(error)), std::string::npos) << e.what();
    }
}

// While this lives, files of this process may not grow past `bytes`, and a write that
// would fails with EFBIG (a full disk does the same with ENOSPC, but no test can fill
// one): a write held in a stream's buffer fails only when the stream is closed.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

// A staged file whose write back to an offset already passed (the last write of an
// EXR file, its scan-line table at the front) fails as a disk would.
class TableWriteFails : public fmrhost::StagedFile {
public:
    using StagedFile::StagedFile;
    void writeAt(uint64_t offset, const void* data, size_t size) override {
        if (offset < end_)
            throw std::runtime_error("cannot write " + target() + ": " + std::strerror(EIO));
        end_ = std::max<uint64_t>(end_, offset + size);
        StagedFile::writeAt(offset, data, size);
    }

private:
    uint64_t end_ = 0;
};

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
        expectRefused(w, target, EISDIR);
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

// Whatever stands at the names a frame is staged under (a link to a file of the user's,
// a FIFO, a longer file, a directory) is neither opened, written through nor waited
// on: the next name is taken, the frame put in place holds exactly its own bytes, and
// everything planted stays as it was.
TEST(StagedFile, NamesTakenAlreadyArePassedOver) {
    for (const ImageWriter& w : kWriters) {
        SCOPED_TRACE(w.name);
        fmrtest::TempFolder dir, reference;
        const RgbaImage image = grey(7, 5, 0.75f);
        w.write(reference / w.file, image);
        const fmrtest::Bait bait(reference / "notes.txt");
        const std::string target = dir / w.file;
        std::string probe;
        {
            const fmrhost::StagedFile first(target);
            probe = first.stagedPath();
        }
        const std::string longer = fmrtest::nameAhead(probe, 3);
        ASSERT_TRUE(fmrtest::plantAt(fmrtest::nameAhead(probe, 1), fmrtest::Plant::Link, bait));
        ASSERT_TRUE(fmrtest::plantAt(fmrtest::nameAhead(probe, 2), fmrtest::Plant::Fifo, bait));
        std::ofstream(longer) << std::string(1 << 16, 'x');
        ASSERT_TRUE(
            fmrtest::plantAt(fmrtest::nameAhead(probe, 4), fmrtest::Plant::Directory, bait));
        {
            const fmrtest::HangGuard guard;
            w.write(target, image);
        }
        EXPECT_EQ(contentOf(target), contentOf(reference / w.file));
        EXPECT_TRUE(bait.untouched());
        EXPECT_TRUE(fmrtest::stillPlanted(fmrtest::nameAhead(probe, 1), fmrtest::Plant::Link));
        EXPECT_TRUE(fmrtest::stillPlanted(fmrtest::nameAhead(probe, 2), fmrtest::Plant::Fifo));
        EXPECT_EQ(contentOf(longer), std::string(1 << 16, 'x'));
        EXPECT_TRUE(fmrtest::stillPlanted(fmrtest::nameAhead(probe, 4), fmrtest::Plant::Directory));
    }
}

// A frame whose last bytes the disk refuses, whether at a write or only when the file
// is closed (a small PNG lies whole in its stream's buffer until then), is not put in
// place: the error names the file and the system's reason, and nothing of it stays.
TEST(StagedFile, AFileTheDiskRefusesIsNotPutInPlace) {
    for (const ImageWriter& w : kWriters) {
        SCOPED_TRACE(w.name);
        fmrtest::TempFolder dir;
        const std::string target = dir / w.file;
        {
            const FileSizeLimit full(0);
            expectRefused(w, target, EFBIG);
        }
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
    }

    fmrtest::TempFolder dir;
    const std::string target = dir / "frame.exr";
    try {
        TableWriteFails staged(target);
        fmrhost::writeExrInto(staged, grey(16, 16, 0.5f));
        ADD_FAILURE() << "an EXR without its scan-line table was put in place";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(std::strerror(EIO)), std::string::npos) << e.what();
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
}

// The mode given is the file's once it is in place, set on the file itself: a link
// standing at the target is replaced, and the file it points to keeps its own mode.
TEST(StagedFile, TheModeGivenIsTheFilesOwn) {
    fmrtest::TempFolder dir;
    const fmrtest::Bait bait(dir / "notes.txt");
    const std::string target = dir / "out.txt";
    std::filesystem::create_symlink(bait.path(), target);
    {
        fmrhost::StagedFile file(target);
        file.writeAt(0, "text", 4);
        file.setMode(0640);
        file.commit();
    }
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat(bait.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(bait.untouched());
}
