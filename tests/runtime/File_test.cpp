/*
 * Tests fmr::FileImpl on real files inside fmrtest::TempFolder folders, checking results on disk
 * with fmrtest::readFile and stat. Objects come from FileImpl::create and are released by destroy
 * through a unique_ptr deleter. The write-opening cases use the support helpers (plantAt, Bait,
 * HangGuard, stillPlanted) to plant a link, FIFO or directory under the name first. Tests that
 * change TMPDIR or HOME in this process restore them afterwards. The one that expects a log line
 * runs in a child whose HOME is a fresh folder, so the log it reads holds only that child's
 * output.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/File.h"
#include "runtime/PosixFileImpl.h"
#include "support/PlantedNames.h"
#include "support/TempHome.h"

namespace {

using fmrtest::TempFolder;

// Hands each FileImpl back through FileImpl::destroy, matching create.
struct FileDeleter {
    void operator()(fmr::FileImpl* f) const { fmr::FileImpl::destroy(f); }
};
using File = std::unique_ptr<fmr::FileImpl, FileDeleter>;

// Copies the string's bytes with no terminating byte, so size equals s.size(): "HELLO" gives a
// 5-byte buffer, which is why write returns 5.
ByteBuffer bytesOf(const std::string& s) {
    ByteBuffer buffer(s.size());
    std::memcpy(buffer.data, s.data(), s.size());
    return buffer;
}

// Every query on a never-opened file yields 0 or false rather than failing.
TEST(File, ClosedFileAnswersZeroOrFalse) {
    File file(fmr::FileImpl::create());
    ByteBuffer buffer(16);
    EXPECT_EQ(0, file->size());
    EXPECT_EQ(0, file->tell());
    EXPECT_EQ(0, file->read(buffer));
    EXPECT_EQ(0, file->write(buffer));
    EXPECT_EQ(0, file->modificationTime());
    EXPECT_FALSE(file->seek(0));
    EXPECT_FALSE(file->truncate());
}

// Uses PosixFileImpl directly to read its path and fd fields. A failed openRead still records the
// path, while fd stays -1.
TEST(File, OpenFailuresKeepThePathAndAnswerFalse) {
    TempFolder dir;
    auto* file = new fmr::PosixFileImpl;
    const std::string missing = dir / "missing/file";
    EXPECT_FALSE(file->openRead(missing.c_str()));
    EXPECT_EQ(missing, file->path);
    EXPECT_FALSE(file->openWrite(missing.c_str()));
    EXPECT_FALSE(file->openRead(nullptr));
    EXPECT_EQ(-1, file->fd);
    fmr::FileImpl::destroy(file);
}

TEST(File, WriteShorterThenTruncateLeavesExactlyTheNewContent) {
    TempFolder dir;
    const std::string path = dir / "data.bin";
    File file(fmr::FileImpl::create());
    ASSERT_TRUE(file->openWrite(path.c_str()));
    EXPECT_EQ(26, file->write(bytesOf("abcdefghijklmnopqrstuvwxyz")));
    file->close();

    // openWrite keeps the old 26 bytes. Writing "HELLO" overwrites the first 5 and leaves the
    // position at 5, and truncate cuts the file there, so exactly "HELLO" remains.
    ASSERT_TRUE(file->openWrite(path.c_str()));  // no truncation on open
    EXPECT_EQ(26, file->size());
    EXPECT_EQ(5, file->write(bytesOf("HELLO")));
    EXPECT_EQ(5, file->tell());
    EXPECT_TRUE(file->truncate());
    file->close();
    EXPECT_EQ("HELLO", fmrtest::readFile(path));
}

// The writing opens against what a stranger may leave under the name: nothing is
// written through a link, nothing waits on a FIFO, and createNew takes no name that
// exists; what was planted, and the file a link points to, stay as they were.
TEST(File, WritingOpensNeverGoThroughAPlantedName) {
    using fmrtest::Plant;
    // Member-function pointers let one loop run each write-opening against each kind of planted
    // name.
    struct Open {
        const char* name;
        bool (fmr::FileImpl::*open)(const char*);
        bool createsNew;  // refuses every name that exists, with EEXIST
    } opens[] = {{"openWrite", &fmr::FileImpl::openWrite, false},
                 {"openReadWrite", &fmr::FileImpl::openReadWrite, false},
                 {"createNew", &fmr::FileImpl::createNew, true}};
    for (const Open& o : opens) {
        for (const Plant plant : {Plant::Link, Plant::Fifo, Plant::Directory}) {
            SCOPED_TRACE(std::string(o.name) + " on " + fmrtest::nameOf(plant));
            TempFolder outside, dir;
            const fmrtest::Bait bait(outside / "notes.txt");
            const std::string name = dir / "frame.part";
            ASSERT_TRUE(fmrtest::plantAt(name, plant, bait));
            File file(fmr::FileImpl::create());
            // Cleared so the errno read below can only come from this open.
            errno = 0;
            {
                // The guard spans just the open, the call a planted FIFO could block.
                fmrtest::HangGuard guard;
                EXPECT_FALSE(((*file).*(o.open))(name.c_str()));
            }
            const int error = errno;
            // Only createNew has a fixed errno for every plant (EEXIST); for the others only the
            // link case is checked, expecting ELOOP.
            if (o.createsNew) {
                EXPECT_EQ(error, EEXIST);
            } else if (plant == Plant::Link) {
                EXPECT_EQ(error, ELOOP);
            }
            // After the refused open the object is still closed, so the write stores nothing and
            // returns 0.
            EXPECT_EQ(file->write(bytesOf("frame data")), 0);
            EXPECT_TRUE(fmrtest::stillPlanted(name, plant));
            EXPECT_TRUE(bait.untouched());
        }
    }
    // A free name: createNew makes the file, and only once.
    TempFolder dir;
    const std::string name = dir / "new.part";
    File file(fmr::FileImpl::create());
    ASSERT_TRUE(file->createNew(name.c_str()));
    EXPECT_EQ(file->write(bytesOf("abc")), 3);
    file->close();
    // The name now exists, so a second createNew fails with EEXIST and leaves "abc" as written.
    EXPECT_FALSE(file->createNew(name.c_str()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(fmrtest::readFile(name), "abc");
}

TEST(File, ReadWriteSeekRoundTrip) {
    TempFolder dir;
    const std::string path = dir / "round.bin";
    std::string content(100000, '\0');
    // Byte i is i*131+7 cut to a char, so a read from the wrong offset would not match by chance
    // in the memcmp below.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);

    File file(fmr::FileImpl::create());
    ASSERT_TRUE(file->openReadWrite(path.c_str()));
    EXPECT_EQ(static_cast<std::int64_t>(content.size()), file->write(bytesOf(content)));
    EXPECT_EQ(static_cast<std::int64_t>(content.size()), file->size());

    // Seeking to 1000 and reading 500 bytes leaves the position at 1500.
    ASSERT_TRUE(file->seek(1000));
    ByteBuffer part(500);
    EXPECT_EQ(500, file->read(part));
    EXPECT_EQ(0, std::memcmp(part.data, content.data() + 1000, 500));
    EXPECT_EQ(1500, file->tell());

    // A read past the end returns what is there.
    ASSERT_TRUE(file->seek(static_cast<std::int64_t>(content.size()) - 10));
    ByteBuffer tail(64);
    EXPECT_EQ(10, file->read(tail));
    EXPECT_EQ(0, file->read(tail));

    // A borrowed view reads into memory the caller owns.
    std::vector<std::uint8_t> mine(content.size());
    // The borrowed buffer wraps mine's memory, so read fills the vector directly.
    ByteBuffer view = ByteBuffer::borrow(mine.data(), mine.size());
    ASSERT_TRUE(file->seek(0));
    EXPECT_EQ(static_cast<std::int64_t>(mine.size()), file->read(view));
    EXPECT_EQ(0, std::memcmp(mine.data(), content.data(), mine.size()));
}

TEST(File, ModificationTimeInHundredNanoseconds) {
    TempFolder dir;
    const std::string path = dir / "stamp.bin";
    File file(fmr::FileImpl::create());
    ASSERT_TRUE(file->openWrite(path.c_str()));
    file->write(bytesOf("x"));
    struct stat info {};
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    // Seconds times 10^7 plus nanoseconds/100: tv_sec 2 and tv_nsec 345 give 20000003.
    const std::int64_t expected =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 10000000 + info.st_mtim.tv_nsec / 100;
    EXPECT_EQ(expected, file->modificationTime());
}

TEST(File, HomeAndTempDirectories) {
    File file(fmr::FileImpl::create());
    // The temporary root follows TMPDIR when it names an existing directory (the
    // roots it passes over, and their log lines: tests/runtime/FileSystem_test.cpp).
    TempFolder scratch;
    // TMPDIR is changed in this process, so its old value is kept to be put back after the loop.
    const char* savedTmpdir = std::getenv("TMPDIR");
    const std::string keepTmpdir = savedTmpdir ? savedTmpdir : "";
    struct Case {
        std::optional<std::string> tmpdir;  // none: unset
        std::string root;
    } cases[] = {{std::nullopt, "/tmp"},
                 {"", "/tmp"},
                 {scratch.path(), scratch.path()},
                 {scratch.path() + "//", scratch.path()},
                 {"/", "/"}};
    // Unset or empty falls back to /tmp, trailing slashes are dropped from an existing folder, and
    // "/" stays "/".
    for (const Case& c : cases) {
        if (c.tmpdir) {
            ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        EXPECT_EQ(c.root, file->tempDirectory().string()) << c.tmpdir.value_or("unset");
        // The buffer counts a terminating byte: "/tmp" has size 5.
        EXPECT_EQ(c.root.size() + 1, file->tempDirectory().size);
    }
    if (savedTmpdir) {
        ::setenv("TMPDIR", keepTmpdir.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }

    const char* saved = std::getenv("HOME");
    const std::string keep = saved ? saved : "";
    ::setenv("HOME", "/home/someone", 1);
    ByteBuffer home = file->homeDirectory();
    EXPECT_EQ("/home/someone", home.string());
    // "/home/someone" is 13 characters, plus the terminating byte.
    EXPECT_EQ(14u, home.size);
    ::unsetenv("HOME");
    // With HOME unset, the result is a null, zero-size buffer rather than an empty string.
    home = file->homeDirectory();
    EXPECT_EQ(nullptr, home.data);
    EXPECT_EQ(0u, home.size);
    if (saved) ::setenv("HOME", keep.c_str(), 1);
}

// With fmr_0, fmr_1 and fmr_3 present, each call takes the lowest free number: first 2, then it
// skips the taken 3 and goes on 4, 5, 6 and so on.
TEST(File, TempDirectoryTakesTheFirstFreeNumber) {
    TempFolder root;
    ::mkdir((root / "fmr_0").c_str(), 0755);
    ::mkdir((root / "fmr_1").c_str(), 0755);
    ::mkdir((root / "fmr_3").c_str(), 0755);
    File file(fmr::FileImpl::create());
    const ByteBuffer prefix = ByteBuffer::fromText("fmr");
    const ByteBuffer base = ByteBuffer::fromText(root.path());

    const std::vector<std::string> expected = {"fmr_2", "fmr_4", "fmr_5",  "fmr_6", "fmr_7",
                                               "fmr_8", "fmr_9", "fmr_10", "fmr_11"};
    for (const std::string& name : expected) {
        const ByteBuffer made = file->createTempDirectory(prefix, &base);
        EXPECT_EQ(root / name, made.string());
        EXPECT_EQ(made.textLength() + 1, made.size);
        struct stat info {};
        EXPECT_TRUE(::stat(made.text(), &info) == 0 && S_ISDIR(info.st_mode)) << name;
    }
}

TEST(File, TempDirectoryFallsBackToTmp) {
    TempFolder scratch;
    // A prefix of our own keeps this away from other users of /tmp.
    const std::string stem = "fmrtest" + std::to_string(::getpid());
    const ByteBuffer prefix = ByteBuffer::fromText(stem);
    const ByteBuffer missingRoot = ByteBuffer::fromText(scratch / "not-there");
    const ByteBuffer emptyRoot = ByteBuffer::fromText("");
    const ByteBuffer* roots[] = {nullptr, &missingRoot, &emptyRoot};

    File file(fmr::FileImpl::create());
    // A null, missing or empty root each fall back to tempDirectory(). The folder is removed each
    // time so the next root gets _0 again.
    for (const ByteBuffer* root : roots) {
        const ByteBuffer made = file->createTempDirectory(prefix, root);
        EXPECT_EQ(file->tempDirectory().string() + "/" + stem + "_0", made.string());
        ::rmdir(made.text());
    }
}

TEST(File, TempDirectoryFailureIsLoggedAndEmpty) {
    TempFolder home;
    TempFolder root;
    // The child's HOME is a fresh folder, so its log file holds only what this call writes.
    ASSERT_EQ(0, fmrtest::runInChild(home.path().c_str(), [&] {
                  File file(fmr::FileImpl::create());
                  // The slashes name folders that do not exist under base, so mkdir fails with
                  // ENOENT. The result is empty text and a single log line naming the first path
                  // tried, ending in _0.
                  const ByteBuffer prefix = ByteBuffer::fromText("no/such/dir");  // mkdir: ENOENT
                  const ByteBuffer base = ByteBuffer::fromText(root.path());
                  const ByteBuffer made = file->createTempDirectory(prefix, &base);
                  return made.isEmptyText() ? 0 : 1;
              }));
    const auto lines = fmrtest::readLines(home / ".fumora2d.log");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("] Failed to create temporary directory " +
                                               root.path() + "/no/such/dir_0"))
        << lines[0];
}

}  // namespace
