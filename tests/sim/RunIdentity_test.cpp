// The mark of what made a cache directory's frames: its form, the files that carry it
// (one mark at a time beside the frame files, never taken for one, read only from
// trusted files and made under a name of its own), a frame cache that marks its
// directory with the run's fingerprint when its run starts over (and as made by unknown
// settings when a run goes on there with other settings), carries the mark along when
// it moves, and takes it away with its folder.

#include "sim/RunIdentity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sim/BufferedFieldStream.h"
#include "support/MemoryFileSystem.h"
#include "support/TempHome.h"

namespace {

using Stream = fmr::BufferedFieldStream<float>;
using Disk = fmrtest::MemoryFileSystem;
namespace RunIdentity = fmr::RunIdentity;

const fmrtest::TempHome testHome("/tmp/fmr_runid_home_XXXXXX");

constexpr const char* kFolder = "/projects/frames";
constexpr const char* kFrame = "/projects/frames/fmr_sim_cache_0000000000.bcf";

RunIdentity::Mark madeBy(const std::string& fingerprint) {
    RunIdentity::Mark mark;
    mark.madeBy = fingerprint;
    return mark;
}

RunIdentity::Mark legacy(const std::string& identity) {
    RunIdentity::Mark mark;
    mark.legacy = identity;
    return mark;
}

// The names in `directory` that look like marks.
std::vector<std::string> markFiles(Disk& disk, const char* directory) {
    std::vector<std::string> found;
    for (const std::string& name : disk.namesIn(directory))
        if (name.rfind(".fmr_made_", 0) == 0 || name.rfind(".fmr_run_", 0) == 0)
            found.push_back(name);
    return found;
}

TEST(RunIdentity, IsThirtyTwoLowercaseHexDigits) {
    std::set<std::string> made;
    for (int i = 0; i < 16; ++i) {
        const std::string identity = RunIdentity::make();
        EXPECT_TRUE(RunIdentity::isIdentity(identity)) << identity;
        made.insert(identity);
    }
    EXPECT_EQ(made.size(), 16u);
    const std::string one = RunIdentity::make();
    for (const std::string& text :
         {std::string(), one.substr(1), one + "0", "G" + one.substr(1), "A" + one.substr(1)})
        EXPECT_FALSE(RunIdentity::isIdentity(text)) << text;
}

TEST(RunIdentity, ADirectoryCarriesOneMarkAtATimeBesideItsFrames) {
    Disk disk;
    disk.addFile(kFrame);
    EXPECT_TRUE(RunIdentity::readFrom(disk, kFolder).none());
    const std::string first = RunIdentity::make(), second = RunIdentity::make();
    ASSERT_EQ(RunIdentity::writeTo(disk, kFolder, legacy(first)), 0);
    EXPECT_EQ(RunIdentity::readFrom(disk, kFolder).legacy, first);
    // A fingerprint replaces the identity of an older build.
    ASSERT_EQ(RunIdentity::writeTo(disk, kFolder, madeBy(second)), 0);
    const RunIdentity::Mark read = RunIdentity::readFrom(disk, kFolder);
    EXPECT_EQ(read.madeBy, second);
    EXPECT_EQ(read.legacy, "");
    EXPECT_EQ(markFiles(disk, kFolder).size(), 1u);
    ASSERT_EQ(RunIdentity::writeTo(disk, kFolder, madeBy(first)), 0);
    EXPECT_EQ(RunIdentity::readFrom(disk, kFolder).madeBy, first);
    EXPECT_EQ(markFiles(disk, kFolder).size(), 1u);
    ASSERT_EQ(RunIdentity::removeFrom(disk, kFolder), 0);
    EXPECT_TRUE(markFiles(disk, kFolder).empty());
    EXPECT_TRUE(disk.exists(kFrame));
    // A folder it cannot be written to says why.
    disk.makeReadOnly(kFolder);
    EXPECT_EQ(RunIdentity::writeTo(disk, kFolder, madeBy(first)), EROFS);
}

// Names a stranger planted, or marks that disagree: never read as the folder's mark,
// and never "no mark" either (the folder's frames cannot be vouched for). A new mark
// takes every such entry away that it can (never through a link), and says which one
// stays.
TEST(RunIdentity, OnlyTrustedFilesCountAndAnythingElseUnderAMarksNameIsDoubt) {
    const std::string planted = RunIdentity::make(), ours = RunIdentity::make();
    struct Case {
        const char* what;
        std::string name;
        Disk::Kind kind;
        std::uint32_t owner;
        bool sticky;  // a team folder that keeps strangers' files
        int stays;    // the errno that keeps it there; 0 when it goes
    } cases[] = {
        {"a folder at an identity's name", ".fmr_run_" + planted, Disk::Kind::Directory,
         Disk::kUser, false, 0},
        {"a folder with something in it", ".fmr_made_" + planted + ".77", Disk::Kind::Directory,
         Disk::kUser, false, ENOTEMPTY},
        {"another user's identity file", ".fmr_run_" + planted, Disk::Kind::File, Disk::kOtherUser,
         false, 0},
        {"another user's fingerprint file", ".fmr_made_" + planted + ".0123", Disk::Kind::File,
         Disk::kOtherUser, false, 0},
        {"another user's fingerprint in a team folder", ".fmr_made_" + planted + ".0123",
         Disk::Kind::File, Disk::kOtherUser, true, EPERM},
        {"a link at a fingerprint's name", ".fmr_made_" + planted + ".ab", Disk::Kind::Link,
         Disk::kUser, false, 0},
        {"a FIFO at a fingerprint's name", ".fmr_made_" + planted + ".cd", Disk::Kind::Fifo,
         Disk::kUser, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk;
        disk.addFile(kFrame);
        const std::string path = std::string(kFolder) + "/" + c.name;
        disk.plant(path, c.kind, c.owner, kFrame);
        if (c.stays == ENOTEMPTY) disk.addFile(path + "/inside");
        if (c.sticky) disk.keepStrangersFiles(kFolder);
        const RunIdentity::Mark doubt = RunIdentity::readFrom(disk, kFolder);
        EXPECT_FALSE(doubt.none());
        EXPECT_FALSE(doubt.believable());
        EXPECT_EQ(doubt.madeBy, "");
        RunIdentity::MarkFailure failure;
        EXPECT_EQ(RunIdentity::writeTo(disk, kFolder, madeBy(ours), &failure), c.stays);
        EXPECT_EQ(failure.removal, c.stays != 0);
        EXPECT_EQ(failure.name, c.stays != 0 ? c.name : "");
        EXPECT_EQ(disk.isKind(path, c.kind), c.stays != 0);
        const RunIdentity::Mark after = RunIdentity::readFrom(disk, kFolder);
        EXPECT_EQ(after.believable(), c.stays == 0);
        EXPECT_EQ(after.madeBy, ours);
        EXPECT_TRUE(disk.isKind(kFrame, Disk::Kind::File));  // never through the link
    }
    // Marks of this user that disagree: two fingerprints (one that could not be
    // removed, say), or a fingerprint beside an older build's identity (that build
    // ran there after it, knowing nothing of fingerprints).
    const struct {
        const char* what;
        std::string first, second;
    } disagreeing[] = {
        {"two fingerprints", ".fmr_made_" + planted + ".1", ".fmr_made_" + ours + ".2"},
        {"a fingerprint and an older build's identity", ".fmr_made_" + ours + ".1",
         ".fmr_run_" + planted},
        {"two identities of older builds", ".fmr_run_" + ours, ".fmr_run_" + planted},
    };
    for (const auto& c : disagreeing) {
        SCOPED_TRACE(c.what);
        Disk disk;
        disk.addFile(std::string(kFolder) + "/" + c.first);
        disk.addFile(std::string(kFolder) + "/" + c.second);
        const RunIdentity::Mark both = RunIdentity::readFrom(disk, kFolder);
        EXPECT_TRUE(both.conflicting);
        EXPECT_FALSE(both.believable());
        EXPECT_FALSE(both.none());
        EXPECT_EQ(both.madeBy, "");
        EXPECT_EQ(both.legacy, "");
    }
}

TEST(RunIdentity, TheFrameCacheMarksItsFolderWhenItsRunStartsOverAndCarriesTheMarkAlong) {
    Disk disk;
    disk.addFile(kFrame);
    const std::string before = RunIdentity::make(), settings = RunIdentity::make();
    ASSERT_EQ(RunIdentity::writeTo(disk, kFolder, madeBy(before)), 0);
    Stream cache(disk);
    cache.threaded = false;
    ASSERT_TRUE(cache.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Kept));
    EXPECT_EQ(cache.directoryMark().madeBy, before);
    // Not a frame file: the frames are what they were.
    EXPECT_EQ(cache.frameFilesIn(kFolder), std::vector<int>{0});

    cache.setRunFingerprint(settings);
    cache.startOver();
    EXPECT_EQ(cache.directoryMark().madeBy, settings);
    EXPECT_EQ(RunIdentity::readFrom(disk, kFolder).madeBy, settings);
    EXPECT_FALSE(disk.exists(kFrame));
    EXPECT_EQ(cache.takeMarkFailure(), "");

    // A move takes it along, over the mark of an older cache in the target.
    disk.addFile("/projects/target/fmr_sim_cache_0000000003.bcf");
    ASSERT_EQ(RunIdentity::writeTo(disk, "/projects/target", legacy(before)), 0);
    ByteBuffer why;
    ASSERT_TRUE(cache.moveCache("/projects/target", why, nullptr)) << why.text();
    EXPECT_EQ(cache.directoryMark().madeBy, settings);
    EXPECT_EQ(RunIdentity::readFrom(disk, "/projects/target").madeBy, settings);
    EXPECT_EQ(markFiles(disk, "/projects/target").size(), 1u);
    EXPECT_FALSE(disk.exists(kFolder));  // the folder the frames left went, mark and all

    // The folder goes with its mark.
    EXPECT_TRUE(cache.deleteFramesAndFolder("/projects/target"));
    EXPECT_FALSE(disk.exists("/projects/target"));
}

// A run that goes on from the frames stored (the panel's "update") with other settings
// than the folder's mark names leaves frames of two settings: the folder is marked as
// made by unknown settings before it stores a frame, whatever the project changes back
// later. A mark of the run's own settings (or the one the build before gave them)
// stays, and so does a folder that names no settings (its re-simulate flag is its
// witness). Where no new file can be made, the user's old mark is renamed.
TEST(RunIdentity, ARunContinuedWithOtherSettingsMarksItsFolderAsNobodys) {
    const std::string run = RunIdentity::make(), earlier = RunIdentity::make(),
                      other = RunIdentity::make(), identity = RunIdentity::make();
    const std::string unknown(RunIdentity::kUnknownSettings);
    enum NewFile { Room, NoRoom, Refused };  // a new file in the folder: made, no room, refused
    const struct {
        const char* what;
        RunIdentity::Mark before;  // the folder's mark
        std::string run;           // the continued run's fingerprint
        NewFile disk;
        RunIdentity::Mark after;
        const char* said;  // in the run's alert ("" for nothing)
    } cases[] = {
        {"its own settings", madeBy(run), run, Room, madeBy(run), ""},
        {"its own as the build before told them", madeBy(earlier), run, Room, madeBy(earlier),
         ""},
        {"other settings", madeBy(other), run, Room, madeBy(unknown), ""},
        {"other settings, no room for a file", madeBy(other), run, NoRoom, madeBy(unknown), ""},
        {"other settings, the folder refuses", madeBy(other), run, Refused, madeBy(other),
         "cannot mark the cache directory"},
        {"settings it cannot tell", madeBy(other), "", Room, madeBy(unknown), ""},
        {"unknown settings already", madeBy(unknown), run, Room, madeBy(unknown), ""},
        {"no mark", RunIdentity::Mark{}, run, Room, RunIdentity::Mark{}, ""},
        {"an identity of the older form", legacy(identity), run, Room, legacy(identity), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk;
        disk.addFile(kFrame, "frame 0");
        ASSERT_EQ(RunIdentity::writeTo(disk, kFolder, c.before), 0);
        Stream cache(disk);
        cache.threaded = false;
        ASSERT_TRUE(cache.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Kept));
        if (c.disk == NoRoom) disk.fillAfter(kFolder, -1);
        if (c.disk == Refused) disk.refuseWrites(kFolder);
        cache.setRunSettings({c.run, earlier, ""});
        cache.continueRun();
        const RunIdentity::Mark mark = RunIdentity::readFrom(disk, kFolder);
        EXPECT_EQ(mark.madeBy, c.after.madeBy);
        EXPECT_EQ(mark.legacy, c.after.legacy);
        EXPECT_TRUE(mark.believable());
        EXPECT_EQ(markFiles(disk, kFolder).size(), c.after.none() ? 0u : 1u);
        EXPECT_EQ(cache.directoryMark().madeBy, c.after.madeBy);
        const std::string why = cache.takeMarkFailure();
        if (*c.said == '\0')
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.said), std::string::npos) << why;
        EXPECT_EQ(disk.bytesOf(kFrame), "frame 0");
    }
}

// A move marks its target before the first frame arrives (settings nobody knows) and
// renames that mark to the frames' own once the last is in place, so that wherever it
// stops (the disk is watched after every change: each state a killed process would
// leave) the target never holds a frame without a mark, nor under the mark of the
// project whose frames it held before, nor the frames' mark beside that project's
// frames. A target that cannot be marked so takes no frame; one whose last mark is
// refused keeps them as no project's, and the move says so. Rows: a new folder or
// another project's, on this file system or another (copies), with room for the
// frames only, with new mark files refused (renamed old marks or a frame's second
// name stand in), and with the frames' own mark refused.
TEST(RunIdentity, AMoveNeverLeavesItsFramesWithoutAMarkThatSaysWhose) {
    const std::string settings = RunIdentity::make(), theirs = RunIdentity::make();
    const std::string unknown(RunIdentity::kUnknownSettings);
    constexpr int kOurs = 4, kTheirs = 6;
    enum class Ends { Moved, Unmarked, Refused };
    const struct Row {
        const char* what;
        bool otherDisk;
        bool theirFrames;  // the target holds another project's frames and mark
        std::function<void(Disk&, const std::string& target)> plant;
        Ends ends;
        const char* said;  // in the refusal, or in what the move says of its mark
    } rows[] = {
        {"a new folder", false, false, nullptr, Ends::Moved, ""},
        {"a new folder on another disk", true, false, nullptr, Ends::Moved, ""},
        {"another project's folder", false, true, nullptr, Ends::Moved, ""},
        {"another project's folder on another disk", true, true, nullptr, Ends::Moved, ""},
        {"another disk with room for the frames only", true, false,
         [](Disk& d, const std::string& target) { d.fillAfter(target, kOurs); }, Ends::Refused,
         "No space left on device; every frame is still in /projects/frames"},
        {"another disk with room for the frames only, under a quota", true, false,
         [](Disk& d, const std::string& target) { d.fillAfter(target, kOurs, EDQUOT); },
         Ends::Refused, "every frame is still in /projects/frames"},
        {"new mark files refused in another project's folder: its mark is renamed", true, true,
         [](Disk& d, const std::string&) { d.refuseNames(".fmr_made_", EROFS, true); }, Ends::Moved,
         ""},
        {"new mark files refused in a folder without one: a frame lends its file", false, false,
         [](Disk& d, const std::string&) { d.refuseNames(".fmr_made_", EACCES, true); },
         Ends::Moved, ""},
        {"new mark files refused on another disk, nothing to rename or lend", true, false,
         [](Disk& d, const std::string&) { d.refuseNames(".fmr_made_", EACCES, true); },
         Ends::Refused,
         "Cannot mark the directory for the frames that would move there: Permission denied"},
        {"a stranger's entry under a mark's name in a team folder", false, false,
         [&](Disk& d, const std::string& target) {
             d.plant(target + "/.fmr_made_" + theirs + ".7", Disk::Kind::File, Disk::kOtherUser);
             d.keepStrangersFiles(target);
         },
         Ends::Refused, "Cannot remove the old mark .fmr_made_"},
        {"the frames' own mark refused", false, true,
         [&](Disk& d, const std::string&) {
             d.refuseNames(".fmr_made_" + settings, EACCES, false);
         },
         Ends::Unmarked,
         "Permission denied, so the directory now says its frames are no project's"},
    };
    auto frameName = [](int f) {
        char name[64];
        std::snprintf(name, sizeof name, "fmr_sim_cache_%010d.bcf", f);
        return std::string(name);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Disk disk;
        const std::string target = row.otherDisk ? "/share/target" : "/projects/target";
        if (row.otherDisk) disk.mountAt("/share");
        disk.addDirectory(target);
        for (int f = 0; f < kOurs; ++f)
            disk.addFile(std::string(kFolder) + "/" + frameName(f), "ours " + std::to_string(f));
        ASSERT_EQ(RunIdentity::writeTo(disk, kFolder, madeBy(settings)), 0);
        if (row.theirFrames) {
            for (int f = 0; f < kTheirs; ++f)
                disk.addFile(target + "/" + frameName(f), "theirs " + std::to_string(f));
            ASSERT_EQ(RunIdentity::writeTo(disk, target, madeBy(theirs)), 0);
        }
        Stream cache(disk);
        cache.threaded = false;
        ASSERT_TRUE(cache.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Kept));
        if (row.plant) row.plant(disk, target);
        // Every state of the target while the move goes on.
        std::vector<std::string> wrong;
        disk.watch(target, [&](const Disk::Contents& contents) {
            std::set<std::string> marks;
            bool ourFrames = false, theirFrames = false;
            std::string state;
            for (const auto& [name, bytes] : contents) {
                state += name + " ";
                if (name.rfind(".fmr_made_", 0) == 0) marks.insert(name.substr(10, 32));
                if (name.rfind("fmr_sim_cache_", 0) != 0 || name.size() != frameName(0).size())
                    continue;
                ourFrames = ourFrames || bytes.rfind("ours", 0) == 0;
                theirFrames = theirFrames || bytes.rfind("theirs", 0) == 0;
            }
            if (ourFrames && marks.empty()) wrong.push_back("frames without a mark: " + state);
            if (ourFrames && marks.count(theirs)) wrong.push_back("under their mark: " + state);
            if (theirFrames && marks == std::set<std::string>{settings})
                wrong.push_back("their frames under our mark: " + state);
        });
        ByteBuffer why;
        std::string unmarked;
        const bool moved = cache.moveCache(target.c_str(), why, nullptr, &unmarked);
        disk.watch(target, nullptr);
        EXPECT_TRUE(wrong.empty()) << wrong.front();
        EXPECT_EQ(moved, row.ends != Ends::Refused) << why.text();
        const std::string& told = row.ends == Ends::Refused ? why.string() : unmarked;
        if (row.ends == Ends::Moved)
            EXPECT_EQ(told, "");
        else
            EXPECT_NE(told.find(row.said), std::string::npos) << told;
        const RunIdentity::Mark mark = RunIdentity::readFrom(disk, target);
        if (row.ends == Ends::Refused) {
            // Every frame where it was, under its mark; nothing of the move in the target.
            EXPECT_EQ(cache.frameFilesIn(kFolder).size(), std::size_t(kOurs));
            EXPECT_EQ(RunIdentity::readFrom(disk, kFolder).madeBy, settings);
            for (const std::string& name : disk.namesIn(target))
                EXPECT_EQ(name.rfind(".fmr_made_" + theirs, 0), 0u) << name;
            continue;
        }
        // A project of other settings (theirs among them) never takes the frames.
        EXPECT_TRUE(mark.believable());
        EXPECT_EQ(mark.madeBy, row.ends == Ends::Moved ? settings : unknown);
        EXPECT_EQ(markFiles(disk, target.c_str()).size(), 1u);
        EXPECT_EQ(cache.frameFilesIn(target.c_str()).size(), std::size_t(kOurs));
        for (int f = 0; f < kOurs; ++f)
            EXPECT_EQ(disk.bytesOf(target + "/" + frameName(f)), "ours " + std::to_string(f));
        EXPECT_FALSE(disk.exists(kFolder));
    }
}

// Folders of earlier builds keep saying what they said when their frames move: the
// identity of the build before fingerprints, or no mark at all (frames of the builds
// before marks, which their project takes as they are).
TEST(RunIdentity, AMoveCarriesTheMarksOfEarlierBuildsAlong) {
    const std::string identity = RunIdentity::make();
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "an identity of the build before fingerprints" : "no mark");
        Disk disk;
        disk.addFile(kFrame, "frame");
        if (marked) {
            ASSERT_EQ(RunIdentity::writeTo(disk, kFolder, legacy(identity)), 0);
        }
        disk.addFile("/projects/target/fmr_sim_cache_0000000004.bcf", "another's");
        ASSERT_EQ(RunIdentity::writeTo(disk, "/projects/target", madeBy(RunIdentity::make())), 0);
        Stream cache(disk);
        cache.threaded = false;
        ASSERT_TRUE(cache.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Kept));
        ByteBuffer why;
        std::string unmarked;
        ASSERT_TRUE(cache.moveCache("/projects/target", why, nullptr, &unmarked)) << why.text();
        EXPECT_EQ(unmarked, "");
        const RunIdentity::Mark moved = RunIdentity::readFrom(disk, "/projects/target");
        EXPECT_EQ(moved.legacy, marked ? identity : "");
        EXPECT_EQ(moved.none(), !marked);
        EXPECT_EQ(markFiles(disk, "/projects/target").size(), marked ? 1u : 0u);
        EXPECT_EQ(cache.frameFilesIn("/projects/target"), std::vector<int>{0});
    }
}

// Frames whose marks cannot be believed move as frames of settings nobody knows, never
// as frames without a mark (which any project would take as they are).
TEST(RunIdentity, DoubtfulMarksMoveAsUnknownSettings) {
    Disk disk;
    disk.addFile(kFrame);
    disk.addFile(std::string(kFolder) + "/.fmr_made_" + RunIdentity::make() + ".1");
    disk.addFile(std::string(kFolder) + "/.fmr_made_" + RunIdentity::make() + ".2");
    Stream cache(disk);
    cache.threaded = false;
    ASSERT_TRUE(cache.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Kept));
    ByteBuffer why;
    ASSERT_TRUE(cache.moveCache("/projects/target", why, nullptr)) << why.text();
    const RunIdentity::Mark moved = RunIdentity::readFrom(disk, "/projects/target");
    EXPECT_EQ(moved.madeBy, RunIdentity::kUnknownSettings);
    EXPECT_TRUE(moved.believable());
    EXPECT_EQ(markFiles(disk, "/projects/target").size(), 1u);
}

// A run that cannot mark its folder, cannot take an old mark away, or cannot tell its
// settings says why, once: its frames would otherwise be taken for another project's,
// or simulated again, without a word. The folder never reads as "no mark" afterwards.
TEST(RunIdentity, ARunThatCannotMarkItsFolderSaysWhy) {
    const std::string before = RunIdentity::make(), settings = RunIdentity::make();
    const std::string stranger = std::string(kFolder) + "/.fmr_made_" + before + ".99";
    enum class Fault { NoRoom, OldMarkStays, NoSettings };
    const struct {
        const char* what;
        Fault fault;
        const char* said;
        std::string madeBy;  // the folder's mark afterwards
    } cases[] = {
        {"no room for the mark, nor one of its own to rename", Fault::NoRoom,
         "No space left on device", std::string(RunIdentity::kUnknownSettings)},
        {"an old mark that stays", Fault::OldMarkStays, "cannot remove the old mark", settings},
        {"settings it cannot tell", Fault::NoSettings, "unknown settings",
         std::string(RunIdentity::kUnknownSettings)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk;
        disk.addFile(kFrame);
        if (c.fault == Fault::OldMarkStays) {
            disk.plant(stranger, Disk::Kind::File, Disk::kOtherUser);
            disk.keepStrangersFiles(kFolder);
        } else if (c.fault == Fault::NoRoom) {
            // The folder's owner ran there: a mark that counts, but not this user's.
            disk.plant(kFolder, Disk::Kind::Directory, Disk::kOtherUser);
            disk.plant(stranger, Disk::Kind::File, Disk::kOtherUser);
        } else {
            ASSERT_EQ(RunIdentity::writeTo(disk, kFolder, madeBy(before)), 0);
        }
        Stream cache(disk);
        cache.threaded = false;
        ASSERT_TRUE(cache.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Kept));
        if (c.fault == Fault::NoRoom) disk.fillAfter(kFolder, -1);  // even once the frame went
        cache.setRunFingerprint(c.fault == Fault::NoSettings ? "" : settings);
        cache.startOver();
        const std::string why = cache.takeMarkFailure();
        EXPECT_NE(why.find(kFolder), std::string::npos) << why;
        EXPECT_NE(why.find(c.said), std::string::npos) << why;
        EXPECT_EQ(cache.takeMarkFailure(), "");
        const RunIdentity::Mark mark = RunIdentity::readFrom(disk, kFolder);
        EXPECT_FALSE(mark.none());
        EXPECT_EQ(mark.believable(), c.fault != Fault::OldMarkStays);
        EXPECT_EQ(mark.madeBy, c.madeBy);
        EXPECT_EQ(cache.directoryMark().madeBy, c.madeBy);
    }
}

// A run whose new mark file is refused for another reason than room (read-only, no
// access: that one name) renames an old mark of its own to it, as for want of room;
// where none can be renamed, no old mark goes on naming other settings unless it can
// be neither renamed nor removed, and the alert says what the folder says: settings
// nobody knows, or no mark at all (any project takes the frames as they are), or the
// old mark that stays.
TEST(RunIdentity, ARunWhoseMarkIsRefusedSaysWhatTheFolderSaysOfItsFrames) {
    const std::string before = RunIdentity::make(), settings = RunIdentity::make();
    const std::string oldMark = std::string(kFolder) + "/.fmr_made_" + before + ".42";
    enum class Old { Own, None, OwnersInATeamFolder };
    const struct {
        const char* what;
        Old old;
        int error;
        bool namesToo;       // renames and links under a mark's name refused as well
        std::string madeBy;  // what the folder says afterwards
        const char* said;    // in the alert ("" for none)
    } rows[] = {
        {"an old mark of this user's is renamed", Old::Own, EACCES, false, settings, ""},
        {"read-only names, an old mark of this user's", Old::Own, EROFS, true, "",
         "Read-only file system, and the directory carries no mark: a project of any settings"},
        {"no mark before", Old::None, EACCES, true, "",
         "Permission denied, and the directory carries no mark: a project of any settings"},
        {"the folder owner's mark in a team folder stays", Old::OwnersInATeamFolder, EACCES, true,
         before, "nor take its old mark"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Disk disk;
        disk.addFile(kFrame);
        if (row.old == Old::Own) disk.addFile(oldMark);
        if (row.old == Old::OwnersInATeamFolder) {
            disk.plant(kFolder, Disk::Kind::Directory, Disk::kOtherUser);
            disk.plant(oldMark, Disk::Kind::File, Disk::kOtherUser);
            disk.keepStrangersFiles(kFolder);
        }
        Stream cache(disk);
        cache.threaded = false;
        ASSERT_TRUE(cache.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Kept));
        disk.refuseNames(".fmr_made_", row.error, !row.namesToo);
        cache.setRunFingerprint(settings);
        cache.startOver();
        const std::string why = cache.takeMarkFailure();
        if (*row.said == '\0')
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(row.said), std::string::npos) << why;
        EXPECT_EQ(why.find("any old mark stays"), std::string::npos) << why;
        const RunIdentity::Mark mark = RunIdentity::readFrom(disk, kFolder);
        EXPECT_EQ(mark.madeBy, row.madeBy);
        EXPECT_EQ(mark.none(), row.madeBy.empty());
    }
}

// A run that finds no room for a new mark (no free inode, the quota of files used up)
// renames an old mark of its own to the new mark's name: a rename takes no new file.
// Where it has none, the folder says its frames are no project's (the owner's mark
// renamed to settings nobody knows, a stranger's entry left in place), and the alert
// says so; a mark that names other settings never stays the folder's only word unless
// it can be neither renamed nor removed, which the alert says too.
TEST(RunIdentity, ARunWithoutRoomForANewMarkRenamesAnOldOneOfItsOwn) {
    const std::string before = RunIdentity::make(), settings = RunIdentity::make();
    const std::string unknown(RunIdentity::kUnknownSettings);
    const std::string oldMark = ".fmr_made_" + before + ".42";
    struct Entry {
        std::string name;
        Disk::Kind kind;
        std::uint32_t owner;
    };
    const Entry ownMark{oldMark, Disk::Kind::File, Disk::kUser};
    const Entry ownersMark{oldMark, Disk::Kind::File, Disk::kOtherUser};
    const struct {
        const char* what;
        std::vector<Entry> planted;
        bool ownersFolder = false;  // the folder is another user's, who ran there
        bool sticky = false;        // a team folder that keeps strangers' files
        std::string madeBy = "";    // the folder's mark afterwards ("" for none)
        bool believable = true;
        const char* said = "";  // in the alert ("" for none)
    } cases[] = {
        {.what = "an old mark of its own", .planted = {ownMark}, .madeBy = settings},
        {.what = "two old marks of its own",
         .planted = {ownMark, {".fmr_made_" + unknown + ".7", Disk::Kind::File, Disk::kUser}},
         .madeBy = settings},
        {.what = "an older build's identity of its own",
         .planted = {{".fmr_run_" + before, Disk::Kind::File, Disk::kUser}},
         .madeBy = settings},
        {.what = "a stranger's mark beside its own",
         .planted = {ownMark, {".fmr_made_" + before + ".9", Disk::Kind::File, Disk::kOtherUser}},
         .madeBy = settings},
        {.what = "the folder owner's mark",
         .planted = {ownersMark},
         .ownersFolder = true,
         .madeBy = unknown,
         .said = "no project's"},
        {.what = "a stranger's mark",
         .planted = {ownersMark},
         .believable = false,
         .said = "no project's"},
        {.what = "a link at a mark's name",
         .planted = {{oldMark, Disk::Kind::Link, Disk::kUser}},
         .believable = false,
         .said = "no project's"},
        {.what = "the folder owner's mark in a team folder",
         .planted = {ownersMark},
         .ownersFolder = true,
         .sticky = true,
         .madeBy = before,
         .said = "nor take its old mark .fmr_made_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk;
        if (c.ownersFolder) disk.plant(kFolder, Disk::Kind::Directory, Disk::kOtherUser);
        disk.addFile(kFrame);
        const std::string elsewhere = "/projects/elsewhere";  // where a link leads
        disk.addFile(elsewhere);
        for (const Entry& e : c.planted)
            disk.plant(std::string(kFolder) + "/" + e.name, e.kind, e.owner, elsewhere);
        if (c.sticky) disk.keepStrangersFiles(kFolder);
        Stream cache(disk);
        cache.threaded = false;
        ASSERT_TRUE(cache.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Kept));
        disk.fillAfter(kFolder, -1);  // even once the frame went
        cache.setRunFingerprint(settings);
        cache.startOver();
        const std::string why = cache.takeMarkFailure();
        if (*c.said == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
            EXPECT_NE(why.find(c.said), std::string::npos) << why;
        }
        const RunIdentity::Mark mark = RunIdentity::readFrom(disk, kFolder);
        EXPECT_FALSE(mark.none()) << "a folder without a mark is every project's";
        EXPECT_EQ(mark.madeBy, c.madeBy);
        EXPECT_EQ(mark.believable(), c.believable);
        EXPECT_EQ(cache.directoryMark().madeBy, c.madeBy);
        if (c.madeBy == settings) {
            EXPECT_EQ(markFiles(disk, kFolder).size(), 1u);
        }
        EXPECT_TRUE(disk.isKind(elsewhere, Disk::Kind::File));  // never through a link
    }
}

// A run whose mark found no room when it started tries again once its frames are
// stored (the run's alert asks for it): room may have come since, and where none has,
// a stored frame carries the mark as a second name (a link takes no new file). The
// folder then says the run's settings, never "no mark" beside the run's frames.
TEST(RunIdentity, ARunWhoseMarkFoundNoRoomMarksItsFolderOnceItsFramesAreStored) {
    const std::string before = RunIdentity::make(), settings = RunIdentity::make();
    const std::string unknown(RunIdentity::kUnknownSettings);
    const std::string ownersMark = std::string(kFolder) + "/.fmr_made_" + before + ".5";
    const struct {
        const char* what;
        bool ownersMark;     // the folder is another user's, whose run left its mark
        bool frameStored;    // the run stored a frame (room came, and went again)
        bool roomCame;       // and room is left for a new file
        std::string run;     // the run's fingerprint ("" : it cannot tell its settings)
        std::string madeBy;  // the folder's mark afterwards ("" for none)
        const char* said;    // in the alert ("" for none)
    } cases[] = {
        {"no mark before, a frame stored", false, true, false, settings, settings, ""},
        {"no mark before, room left", false, true, true, settings, settings, ""},
        {"the folder owner's mark, a frame stored", true, true, false, settings, settings, ""},
        {"settings it cannot tell, a frame stored", false, true, false, "", unknown,
         "unknown settings"},
        {"no mark before, no frame stored", false, false, false, settings, "", "carries no mark"},
    };
    // No free inode, or the user's quota of files used up.
    for (const int full : {ENOSPC, EDQUOT})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + fmr::systemReason(full));
            Disk disk;
            if (c.ownersMark) {
                disk.plant(kFolder, Disk::Kind::Directory, Disk::kOtherUser);
                disk.plant(ownersMark, Disk::Kind::File, Disk::kOtherUser);
            }
            disk.addFile(kFrame);
            Stream cache(disk);
            cache.threaded = false;
            ASSERT_TRUE(cache.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Kept));
            disk.fillAfter(kFolder, -1, full);  // even once the frame went
            cache.setRunFingerprint(c.run);
            cache.startOver();
            if (c.frameStored) disk.addFile(kFrame, "the run's frame");
            if (c.roomCame) disk.fillAfter(kFolder, 1, full);
            const std::string why = cache.takeMarkFailure();
            if (*c.said == '\0')
                EXPECT_EQ(why, "");
            else
                EXPECT_NE(why.find(c.said), std::string::npos) << why;
            const RunIdentity::Mark mark = RunIdentity::readFrom(disk, kFolder);
            EXPECT_EQ(mark.madeBy, c.madeBy);
            EXPECT_TRUE(mark.believable());
            EXPECT_EQ(cache.directoryMark().madeBy, c.madeBy);
            EXPECT_EQ(markFiles(disk, kFolder).size(), c.madeBy.empty() ? 0u : 1u);
            EXPECT_EQ(disk.bytesOf(kFrame), c.frameStored ? "the run's frame" : "");
            EXPECT_EQ(cache.frameFilesIn(kFolder),
                      c.frameStored ? std::vector<int>{0} : std::vector<int>{});
        }
}

// A folder of the user's opened to be read is shared with the readers of other
// processes, never with another cache of this process, until the cache claims it.
TEST(RunIdentity, ASharedFolderIsHeldAloneOnlyOnceClaimed) {
    Disk disk;
    disk.addFile(kFrame);
    Stream reader(disk), other(disk);
    ASSERT_TRUE(reader.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Shared));
    fmr::FileSystem::LockHandle elsewhere;
    ASSERT_EQ(disk.lockDirectory(kFolder, false, &elsewhere), 0);  // another process reads
    EXPECT_FALSE(other.openCacheDirectory(kFolder, false, Stream::DirectoryUse::Shared));
    EXPECT_EQ(other.lastFailure().kind, Stream::DirectoryFailure::Kind::InUse);

    EXPECT_FALSE(reader.claimDirectory());
    EXPECT_EQ(reader.lastFailure().kind, Stream::DirectoryFailure::Kind::HeldByAnotherProcess);
    // Still shared: the other reader cannot take it alone either.
    fmr::FileSystem::LockHandle writer;
    elsewhere.reset();
    EXPECT_EQ(disk.lockDirectory(kFolder, true, &writer), EWOULDBLOCK);
    EXPECT_TRUE(reader.claimDirectory());
    EXPECT_EQ(disk.lockDirectory(kFolder, false, &elsewhere), EWOULDBLOCK);
}

}  // namespace
