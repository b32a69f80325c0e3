/*
 * Tests fmr::DirectoryImpl against real folders made by fmrtest::TempFolder. Each test gets an
 * object from DirectoryImpl::create, holds it in a unique_ptr that hands it back through destroy,
 * and drives open, createDirectory, close and list. It then checks path, openPath, isOpen and
 * error. The tests pin down three things: the recorded path outlives a failed open, close clears
 * it, and error keeps the system's code from the last attempt.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/Directory.h"
#include "support/TempHome.h"

namespace {

using fmrtest::TempFolder;

// Releases objects through DirectoryImpl::destroy, the counterpart of create, so the Directory
// alias never frees one with plain delete.
struct DirectoryDeleter {
    void operator()(fmr::DirectoryImpl* d) const { fmr::DirectoryImpl::destroy(d); }
};
using Directory = std::unique_ptr<fmr::DirectoryImpl, DirectoryDeleter>;

// path starts as an empty string rather than null, and open(nullptr) reopens whatever path was
// last recorded, so it fails until one is.
TEST(Directory, OpenWithoutPathUsesTheRecordedOne) {
    TempFolder dir;
    Directory directory(fmr::DirectoryImpl::create());
    ASSERT_NE(nullptr, directory->path());
    EXPECT_STREQ("", directory->path());
    EXPECT_FALSE(directory->isOpen());
    EXPECT_TRUE(directory->isValid());

    EXPECT_FALSE(directory->open(nullptr)) << "nothing recorded yet";
    EXPECT_TRUE(directory->open(dir.path().c_str()));
    EXPECT_STREQ(dir.path().c_str(), directory->path());
    EXPECT_TRUE(directory->open(nullptr));
    EXPECT_TRUE(directory->isOpen());

    directory->close();
    EXPECT_FALSE(directory->isOpen());
    // Once closed, path() is null, not "", which is why open(nullptr) then has nothing to reopen.
    EXPECT_EQ(nullptr, directory->path());
    EXPECT_FALSE(directory->open(nullptr)) << "closed: no path left";
}

// The path is recorded even when opening fails, so path() names the missing folder while isOpen
// stays false.
TEST(Directory, OpenRecordsAMissingPathButAnswersFalse) {
    TempFolder dir;
    Directory directory(fmr::DirectoryImpl::create());
    const std::string missing = dir / "missing";
    EXPECT_FALSE(directory->open(missing.c_str()));
    EXPECT_STREQ(missing.c_str(), directory->path());
    EXPECT_FALSE(directory->isOpen());
    // A file is not a directory.
    std::ofstream(dir / "file") << "x";
    EXPECT_FALSE(directory->open((dir / "file").c_str()));
}

// The path shown for "this directory, or none": a recorded path whose open failed is
// not the directory in use.
TEST(Directory, OpenPathIsThePathOnlyWhileOpen) {
    TempFolder dir;
    Directory directory(fmr::DirectoryImpl::create());
    EXPECT_STREQ("", directory->openPath());
    ASSERT_TRUE(directory->open(dir.path().c_str()));
    EXPECT_STREQ(dir.path().c_str(), directory->openPath());

    const std::string missing = dir / "missing";
    // This failed open replaces the recorded path, so openPath drops to "" although the earlier
    // directory opened fine.
    EXPECT_FALSE(directory->open(missing.c_str()));
    EXPECT_STREQ(missing.c_str(), directory->path());
    EXPECT_STREQ("", directory->openPath());

    ASSERT_TRUE(directory->open(dir.path().c_str()));
    directory->close();
    // Unlike path() at close, openPath never gives null: after close it is still a valid empty
    // string.
    ASSERT_NE(nullptr, directory->openPath());
    EXPECT_STREQ("", directory->openPath());
}

TEST(Directory, PathOrNullGivesNullForNone) {
    // Empty maps to null. Any other string comes back as its own c_str pointer; EXPECT_EQ compares
    // the pointers, so no copy is made.
    EXPECT_EQ(nullptr, fmr::pathOrNull(""));
    const std::string path = "/projects/cache";
    EXPECT_EQ(path.c_str(), fmr::pathOrNull(path));
}

TEST(Directory, CreateDirectory) {
    TempFolder dir;
    Directory directory(fmr::DirectoryImpl::create());
    const std::string fresh = dir / "fresh";
    // createDirectory both makes the folder and leaves the object open on it with that path
    // recorded.
    EXPECT_TRUE(directory->createDirectory(fresh.c_str()));
    EXPECT_TRUE(directory->isOpen());
    EXPECT_STREQ(fresh.c_str(), directory->path());

    // An existing directory fails and leaves the object as it was.
    Directory other(fmr::DirectoryImpl::create());
    EXPECT_TRUE(other->open(dir.path().c_str()));
    // fresh already exists, so creation fails and other stays open on dir with its old path.
    EXPECT_FALSE(other->createDirectory(fresh.c_str()));
    EXPECT_TRUE(other->isOpen());
    EXPECT_STREQ(dir.path().c_str(), other->path());
    EXPECT_FALSE(other->createDirectory(nullptr));
}

TEST(Directory, AFailedOpenOrCreateKeepsTheSystemsReason) {
    TempFolder dir;
    std::ofstream(dir / "file") << "x";
    ::mkdir((dir / "there").c_str(), 0755);
    // error() is expected to hold errno as the system gave it for the one call made, or 0 after
    // success.
    struct Case {
        const char* what;
        std::string path;
        bool create;
        int error;  // after the call; 0 for success
    } cases[] = {
        {"an existing directory", dir / "there", false, 0},
        {"a missing one", dir / "missing", false, ENOENT},
        {"a file in the way", dir / "file", false, ENOTDIR},
        {"a path through a file", dir / "file/below", false, ENOTDIR},
        {"made", dir / "made", true, 0},
        {"made where one exists", dir / "there", true, EEXIST},
        {"made under a missing parent", dir / "gone/made", true, ENOENT},
        {"made over a file", dir / "file", true, EEXIST},
    };
    for (const Case& c : cases) {
        Directory directory(fmr::DirectoryImpl::create());
        const bool ok =
            c.create ? directory->createDirectory(c.path.c_str()) : directory->open(c.path.c_str());
        EXPECT_EQ(ok, c.error == 0) << c.what;
        EXPECT_EQ(directory->error(), c.error) << c.what;
    }
    Directory directory(fmr::DirectoryImpl::create());
    // A fresh object reports 0, and open(nullptr) with no recorded path sets ENOENT.
    EXPECT_EQ(directory->error(), 0) << "nothing tried yet";
    EXPECT_FALSE(directory->open(nullptr));
    EXPECT_EQ(directory->error(), ENOENT) << "no path at all";
}

// list appends to the vector and includes "." and "..". So the "kept" entry pushed beforehand
// survives, and the expected set is 20 files, sub, the two dot entries and kept.
TEST(Directory, ListNamesEveryEntry) {
    TempFolder dir;
    for (int i = 0; i < 20; ++i) std::ofstream(dir / ("f" + std::to_string(i))) << i;
    ::mkdir((dir / "sub").c_str(), 0755);

    Directory directory(fmr::DirectoryImpl::create());
    std::vector<ByteBuffer> names;
    directory->list(names);
    EXPECT_TRUE(names.empty()) << "not open: nothing listed";

    ASSERT_TRUE(directory->open(dir.path().c_str()));
    names.push_back(ByteBuffer::fromText("kept"));
    directory->list(names);
    std::vector<std::string> listed;
    for (const ByteBuffer& name : names) {
        // Each name's size counts one terminating byte past its text: "f10" has textLength 3 and
        // size 4.
        EXPECT_EQ(name.textLength() + 1, name.size);
        listed.push_back(name.string());
    }
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = {".", "..", "kept", "sub"};
    for (int i = 0; i < 20; ++i) expected.push_back("f" + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, listed);
}

}  // namespace
