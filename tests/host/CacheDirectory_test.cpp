// The owner of an instance's cache directory on an in-memory disk: every command of
// the user's through its outcomes (success, cancel, read-only, a file in the way,
// permission denied, a missing directory, one held by another process, a disk that
// fills half-way through a move, another file system), with the dialogs the effect
// shows for them, and where the frames are afterwards: never in neither directory.

#include "host/CacheDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Host.h"
#include "HostTestSupport.h"
#include "effect/CacheDialogs.h"
#include "host/TemporaryFolders.h"
#include "sim/RunIdentity.h"
#include "support/MemoryFileSystem.h"
#include "ui/HostDialogSuite.h"

namespace {

hosttest::TestHome testHome;

using Kind = CacheOutcome::Kind;
using Stream = fmr::BufferedFieldStream<float>;
using Disk = fmrtest::MemoryFileSystem;

constexpr const char* kKept = "/projects/kept";      // the project's directory
constexpr const char* kTarget = "/projects/target";  // the folder a command is given

std::string frameName(int frame) {
    char name[48];
    std::snprintf(name, sizeof name, "fmr_sim_cache_%010d.bcf", frame);
    return name;
}

// One instance's cache on a disk of its own.
struct Scene {
    fmrtest::MemoryFileSystem disk;
    TemporaryFolders folders{disk};
    Stream cache{disk};
    CacheDirectory owner{cache, folders};

    void plantFrames(const std::string& directory, int first, int count) {
        for (int f = first; f < first + count; ++f) disk.addFile(directory + "/" + frameName(f));
    }
    // The frame numbers in `directory`.
    std::vector<int> frames(const std::string& directory) const {
        std::vector<int> found;
        for (const std::string& name : disk.namesIn(directory)) {
            int frame = -1;
            if (std::sscanf(name.c_str(), "fmr_sim_cache_%d.bcf", &frame) == 1)
                found.push_back(frame);
        }
        return found;
    }
};

// How the instance stands before the command.
enum class Start {
    Kept,       // in kKept, frames 0-4 there
    Temporary,  // in a temporary directory, frames 0-4 there
    None,       // a new instance: kKept, when it exists, holds frames 0-4
};

// What is wrong (or right) with the folder the command is given.
enum class Target {
    Empty,          // an empty directory
    WithFrames,     // a directory with frames 10-12 of another cache
    Missing,        // no such directory (its parent exists)
    MissingParent,  // neither it nor its parent
    ReadOnly,       // a directory with frames 10-12 on a read-only disk
    WriteDenied,    // a directory with frames 10-12 this user may read and not write
    FileInTheWay,   // a regular file of that name
    Denied,         // a directory this user may not open
    HeldElsewhere,  // a directory another process's cache holds
    FullMidMove,    // a directory with room for three more entries
    OtherDisk,      // an empty directory on another file system (a share, a removable disk)
    OtherDiskFull,  // the same with room for three more entries
};

// The command, the way the user gives it.
enum class Command {
    Open,     // "Open...", the chooser answered with the target (or cancelled)
    SaveAs,   // "Save As...", the chooser answered with the target (or cancelled)
    New,      // "New"
    Reopen,   // the project read back, naming the target (the chooser as scripted)
    RunOnIt,  // the project read back, then a run that writes frames
};

// A directory by its role in the row.
enum class Where { Start, Target, Temporary, Nowhere };

struct Row {
    const char* name;
    Start start;
    Command command;
    Target target;
    std::vector<std::string> folders;  // chooser answers; then cancel
    Kind kind;                         // the outcome
    Where inUse;                       // the directory in use afterwards
    Where project;                     // the directory the project names afterwards
    Where frames;                      // where frames 0-4 are afterwards
    const char* alert;                 // a text one alert shows; "" for no alert
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class CacheDirectoryTable : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override { host.dialogs().setEcho(false); }

    std::vector<std::string> alerts() {
        std::vector<std::string> texts;
        for (const auto& r : host.dialogs().records(fmrhost::DialogService::Kind::Message))
            texts.push_back(r.title + ": " + r.text);
        return texts;
    }

    fmrhost::Host host;
    fmr::DialogServiceScope scope{host.basicSuite()};
};

// The folder the row names for the command.
std::string targetOf(const Row& row) {
    if (row.target == Target::MissingParent) return "/projects/gone/target";
    if (row.command != Command::Reopen && row.command != Command::RunOnIt) return kTarget;
    // A project's read-only folder is told of once a process: a folder of the row's own.
    if (row.target == Target::ReadOnly || row.target == Target::WriteDenied)
        return std::string("/projects/") + row.name;
    return kKept;
}

void plantTarget(Scene& s, const Row& row, const std::string& target) {
    switch (row.target) {
        case Target::Empty:
            s.disk.addDirectory(target);
            break;
        case Target::WithFrames:
            s.plantFrames(target, 10, 3);
            break;
        case Target::Missing:
            s.disk.addDirectory("/projects");
            break;
        case Target::MissingParent:
            break;
        case Target::ReadOnly:
            s.plantFrames(target, 10, 3);
            s.disk.makeReadOnly(target);
            break;
        case Target::WriteDenied:
            s.plantFrames(target, 10, 3);
            s.disk.refuseWrites(target);
            break;
        case Target::FileInTheWay:
            s.disk.addFile(target);
            break;
        case Target::Denied:
            s.disk.addDirectory(target);
            s.disk.denyAccess(target);
            break;
        case Target::HeldElsewhere:
            s.disk.addDirectory(target);
            s.disk.holdByAnotherProcess(target);
            break;
        case Target::FullMidMove:
            s.disk.addDirectory(target);
            s.disk.fillAfter(target, 3);
            break;
        case Target::OtherDisk:
            s.disk.mountAt(target);
            break;
        case Target::OtherDiskFull:
            s.disk.mountAt(target);
            s.disk.fillAfter(target, 3);
            break;
    }
}

TEST_P(CacheDirectoryTable, FramesAreNeverInNeitherDirectory) {
    const Row& row = GetParam();
    Scene s;
    const std::string target = targetOf(row);
    std::string start;
    switch (row.start) {
        case Start::Kept:
            s.plantFrames(kKept, 0, 5);
            ASSERT_EQ(s.owner.useDirectory(kKept).kind, Kind::Done);
            start = kKept;
            break;
        case Start::Temporary:
            ASSERT_EQ(s.owner.startTemporary().kind, Kind::Done);
            start = s.owner.directoryInUse();
            s.plantFrames(start, 0, 5);
            break;
        case Start::None:
            start = target;
            break;
    }
    plantTarget(s, row, target);
    // A new instance's project directory holds the frames 0-4 where it is a directory.
    if (row.start == Start::None && s.disk.isDirectory(target)) {
        if (row.target == Target::ReadOnly) {
            s.disk.remove(target);
            s.plantFrames(target, 0, 5);
            s.disk.makeReadOnly(target);
        } else {
            s.plantFrames(target, 0, 5);
        }
    }
    for (const std::string& folder : row.folders) host.dialogs().answerFolder(folder);
    host.dialogs().answerConfirm(true);

    CacheOutcome outcome;
    switch (row.command) {
        case Command::Open:
            outcome = openChosenCache(s.owner);
            break;
        case Command::SaveAs:
            outcome = saveCacheAs(s.owner, ByteBuffer::fromText("/projects"));
            break;
        case Command::New:
            outcome = s.owner.startTemporary();
            break;
        case Command::Reopen:
            outcome = reopenProjectCache(s.owner, target, false);
            break;
        case Command::RunOnIt:
            reopenProjectCache(s.owner, target, false);
            host.dialogs().clearRecords();  // the read-only notice of the reading
            EXPECT_TRUE(prepareCacheForRun(s.owner));
            outcome.kind = s.owner.standingInFor().empty() ? Kind::Done : Kind::FellBack;
            break;
    }
    EXPECT_EQ(outcome.kind, row.kind) << outcome.reason;

    auto path = [&](Where where) {
        switch (where) {
            case Where::Start:
                return start;
            case Where::Target:
                return target;
            case Where::Temporary:
                return std::string("/tmp/fmr_");
            case Where::Nowhere:
                break;
        }
        return std::string();
    };
    auto expectAt = [&](const std::string& actual, Where where, const char* what) {
        if (where == Where::Temporary) {
            EXPECT_EQ(actual.rfind("/tmp/fmr_", 0), 0u) << what << ": " << actual;
            EXPECT_TRUE(s.owner.isTemporary()) << what;
        } else {
            EXPECT_EQ(actual, path(where)) << what;
        }
    };
    expectAt(s.owner.directoryInUse(), row.inUse, "in use");
    expectAt(s.owner.projectDirectory(), row.project, "project");

    // Frames 0-4 are whole in exactly one directory: the one the row expects.
    auto framesAt = [&](const std::string& directory) {
        std::vector<int> found = s.frames(directory);
        std::erase_if(found, [](int f) { return f >= 10; });
        return found;
    };
    if (row.frames == Where::Nowhere) {
        EXPECT_TRUE(framesAt(start).empty());
        EXPECT_TRUE(framesAt(target).empty());
    } else {
        const std::string there = path(row.frames);
        const std::string other = there == start ? target : start;
        EXPECT_EQ(framesAt(there), (std::vector<int>{0, 1, 2, 3, 4})) << there;
        if (other != there) {
            EXPECT_TRUE(framesAt(other).empty()) << other;
        }
    }
    // Frames of another cache in the target stay where they are.
    if (start != target && (row.target == Target::WithFrames || row.target == Target::ReadOnly ||
                            row.target == Target::WriteDenied)) {
        EXPECT_EQ(s.frames(target), (std::vector<int>{10, 11, 12}));
    }

    const std::vector<std::string> shown = alerts();
    if (*row.alert) {
        bool found = false;
        for (const std::string& text : shown)
            found = found || text.find(row.alert) != std::string::npos;
        EXPECT_TRUE(found) << "no alert says \"" << row.alert << "\"; "
                           << (shown.empty() ? std::string("none shown") : shown.front());
    } else {
        EXPECT_TRUE(shown.empty()) << shown.front();
    }
}

const std::string kTargetPath = kTarget;

// One row a line: name, start, command, target, chooser answers, outcome, in use,
// the project's directory, where frames 0-4 are, what an alert says.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Commands, CacheDirectoryTable,
    ::testing::Values(
        // "Open...": the chosen folder's frames are used; the kept ones stay put.
        Row{"OpenSucceeds", Start::Kept, Command::Open, Target::WithFrames, {kTargetPath}, Kind::Done, Where::Target, Where::Target, Where::Start, ""},
        Row{"OpenCancelled", Start::Kept, Command::Open, Target::WithFrames, {}, Kind::Cancelled, Where::Start, Where::Start, Where::Start, ""},
        Row{"OpenReadOnly", Start::Kept, Command::Open, Target::ReadOnly, {kTargetPath}, Kind::ReadOnly, Where::Target, Where::Target, Where::Start, "Read-only file system"},
        Row{"OpenWriteDenied", Start::Kept, Command::Open, Target::WriteDenied, {kTargetPath}, Kind::ReadOnly, Where::Target, Where::Target, Where::Start, "Permission denied"},
        Row{"OpenFileInTheWay", Start::Kept, Command::Open, Target::FileInTheWay, {kTargetPath}, Kind::Cancelled, Where::Start, Where::Start, Where::Start, "Not a directory"},
        Row{"OpenDenied", Start::Kept, Command::Open, Target::Denied, {kTargetPath}, Kind::Cancelled, Where::Start, Where::Start, Where::Start, "Permission denied"},
        Row{"OpenMissing", Start::Kept, Command::Open, Target::Missing, {kTargetPath}, Kind::Cancelled, Where::Start, Where::Start, Where::Start, "No such file or directory"},
        Row{"OpenHeldElsewhere", Start::Kept, Command::Open, Target::HeldElsewhere, {kTargetPath}, Kind::Cancelled, Where::Start, Where::Start, Where::Start, "in use by another process"},
        // "Save As...": the frames move whole, or stay whole where they were.
        Row{"SaveAsSucceeds", Start::Temporary, Command::SaveAs, Target::Missing, {kTargetPath}, Kind::Done, Where::Target, Where::Target, Where::Target, ""},
        Row{"SaveAsCancelled", Start::Temporary, Command::SaveAs, Target::Empty, {}, Kind::Cancelled, Where::Start, Where::Start, Where::Start, ""},
        Row{"SaveAsReadOnly", Start::Temporary, Command::SaveAs, Target::ReadOnly, {kTargetPath}, Kind::Cancelled, Where::Start, Where::Start, Where::Start, "Read-only file system"},
        Row{"SaveAsFileInTheWay", Start::Temporary, Command::SaveAs, Target::FileInTheWay, {kTargetPath}, Kind::Cancelled, Where::Start, Where::Start, Where::Start, "Not a directory"},
        Row{"SaveAsDenied", Start::Kept, Command::SaveAs, Target::Denied, {kTargetPath}, Kind::Cancelled, Where::Start, Where::Start, Where::Start, "Permission denied"},
        Row{"SaveAsHeldElsewhere", Start::Temporary, Command::SaveAs, Target::HeldElsewhere, {kTargetPath}, Kind::Cancelled, Where::Start, Where::Start, Where::Start, "in use by another process"},
        Row{"SaveAsFullDiskMidMove", Start::Temporary, Command::SaveAs, Target::FullMidMove, {kTargetPath}, Kind::Cancelled, Where::Start, Where::Start, Where::Start, "No space left on device"},
        Row{"SaveAsOntoAnotherFileSystem", Start::Temporary, Command::SaveAs, Target::OtherDisk, {kTargetPath}, Kind::Done, Where::Target, Where::Target, Where::Target, ""},
        Row{"SaveAsOntoAnotherFileSystemFullMidMove", Start::Temporary, Command::SaveAs, Target::OtherDiskFull, {kTargetPath}, Kind::Cancelled, Where::Start, Where::Start, Where::Start, "No space left on device; every frame is still in /tmp/fmr_"},
        Row{"SaveAsMissingParent", Start::Kept, Command::SaveAs, Target::MissingParent, {"/projects/gone/target"}, Kind::Cancelled, Where::Start, Where::Start, Where::Start, "No such file or directory"},
        // "New": a fresh temporary directory; the project's frames stay.
        Row{"NewFromKept", Start::Kept, Command::New, Target::Empty, {}, Kind::Done, Where::Temporary, Where::Temporary, Where::Start, ""},
        // A project read back.
        Row{"ReopenSucceeds", Start::None, Command::Reopen, Target::Empty, {}, Kind::Done, Where::Target, Where::Target, Where::Target, ""},
        Row{"ReopenMissingIsMadeAgain", Start::None, Command::Reopen, Target::Missing, {}, Kind::Done, Where::Target, Where::Target, Where::Nowhere, ""},
        Row{"ReopenMissingParentCancelled", Start::None, Command::Reopen, Target::MissingParent, {}, Kind::FellBack, Where::Temporary, Where::Target, Where::Nowhere, "No such file or directory"},
        Row{"ReopenReadOnly", Start::None, Command::Reopen, Target::ReadOnly, {}, Kind::ReadOnly, Where::Target, Where::Target, Where::Target, "Read-only file system"},
        Row{"ReopenWriteDenied", Start::None, Command::Reopen, Target::WriteDenied, {}, Kind::ReadOnly, Where::Target, Where::Target, Where::Target, "Permission denied"},
        Row{"ReopenFileInTheWay", Start::None, Command::Reopen, Target::FileInTheWay, {}, Kind::FellBack, Where::Temporary, Where::Target, Where::Nowhere, "Not a directory"},
        Row{"ReopenDenied", Start::None, Command::Reopen, Target::Denied, {}, Kind::FellBack, Where::Temporary, Where::Target, Where::Target, "Permission denied"},
        Row{"ReopenHeldElsewhere", Start::None, Command::Reopen, Target::HeldElsewhere, {}, Kind::FellBack, Where::Temporary, Where::Target, Where::Target, "in use by another process"},
        // A run on a read-only directory writes to a temporary one; the project keeps
        // the read-only one and its frames.
        Row{"RunOnReadOnly", Start::None, Command::RunOnIt, Target::ReadOnly, {}, Kind::FellBack, Where::Temporary, Where::Target, Where::Target, "cannot be used: Read-only file system"},
        Row{"RunOnWriteDenied", Start::None, Command::RunOnIt, Target::WriteDenied, {}, Kind::FellBack, Where::Temporary, Where::Target, Where::Target, "cannot be used: Permission denied"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
// clang-format on

// ---- The owner's state beyond one command ------------------------------------------------

class CacheDirectoryTest : public ::testing::Test {
protected:
    fmrtest::MemoryFileSystem disk;
    TemporaryFolders folders{disk};
};

TEST_F(CacheDirectoryTest, AStandInOutlivesASaveAndIsTakenUpAgainWithItsFrames) {
    disk.addDirectory(kKept);
    disk.holdByAnotherProcess(kKept);
    std::string standIn;
    {
        Stream cache(disk);
        CacheDirectory owner(cache, folders);
        const CacheOutcome first = owner.reopenKept(kKept, false);
        ASSERT_EQ(first.kind, Kind::FellBack);
        EXPECT_FALSE(first.repeated);  // news to the user
        standIn = owner.directoryInUse();
        disk.addFile(standIn + "/" + frameName(0));
        owner.runFinished(true);  // its frames are the present ones
        owner.keepWithProject();  // saved: the project names kKept, flag 0
        EXPECT_EQ(owner.projectDirectory(), kKept);
        EXPECT_FALSE(owner.projectNeedsResimulation());
    }
    EXPECT_TRUE(disk.exists(standIn + "/" + frameName(0)));
    {
        // The project read back in this process: the same stand-in, frames and flag.
        Stream cache(disk);
        CacheDirectory owner(cache, folders);
        const CacheOutcome outcome = owner.reopenKept(kKept, false);
        EXPECT_EQ(outcome.kind, Kind::FellBack);
        EXPECT_TRUE(outcome.repeated);  // told before
        EXPECT_EQ(outcome.inUse, standIn);
        EXPECT_EQ(owner.directoryInUse(), standIn);
        EXPECT_FALSE(owner.needsResimulation());
        EXPECT_TRUE(owner.isTemporary());
    }
    // It goes at global set-down, lock file and all.
    folders.purge();
    EXPECT_FALSE(disk.exists(standIn));
    EXPECT_FALSE(disk.exists(standIn + ".lock"));
}

TEST_F(CacheDirectoryTest, ATemporaryDirectoryGoesWithItsInstanceUnlessTheProjectKeepsIt) {
    std::string kept, dropped;
    for (const bool keep : {true, false}) {
        Stream cache(disk);
        CacheDirectory owner(cache, folders);
        ASSERT_EQ(owner.startTemporary().kind, Kind::Done);
        disk.addFile(owner.directoryInUse() + "/" + frameName(0));
        if (keep) owner.keepWithProject();
        (keep ? kept : dropped) = owner.directoryInUse();
    }
    EXPECT_TRUE(disk.exists(kept + "/" + frameName(0)));
    EXPECT_TRUE(folders.holds(kept));
    EXPECT_FALSE(disk.exists(dropped));
    EXPECT_FALSE(disk.exists(dropped + ".lock"));
    EXPECT_EQ(folders.paths(), std::vector<std::string>{kept});
}

TEST_F(CacheDirectoryTest, TheFlagsFollowRunsAndChangesAndReadOnlyFramesStay) {
    disk.addFile(std::string(kKept) + "/" + frameName(0));
    disk.makeReadOnly(kKept);
    Stream cache(disk);
    CacheDirectory owner(cache, folders);
    ASSERT_EQ(owner.reopenKept(kKept, false).kind, Kind::ReadOnly);
    EXPECT_FALSE(owner.needsResimulation());
    owner.runFinished(false);  // a run that continued changes nothing
    EXPECT_FALSE(owner.needsResimulation());
    // A resolution change: the frames are stale, and those of a read-only directory
    // stay where they are.
    owner.deleteFramesAndMarkStale();
    EXPECT_TRUE(owner.needsResimulation());
    EXPECT_TRUE(owner.projectNeedsResimulation());
    EXPECT_TRUE(disk.exists(std::string(kKept) + "/" + frameName(0)));

    // A run from frame 0 in the stand-in makes its frames current, not the project's.
    ASSERT_EQ(owner.prepareForRun().kind, Kind::FellBack);
    owner.runFinished(true);
    EXPECT_FALSE(owner.needsResimulation());
    EXPECT_TRUE(owner.projectNeedsResimulation());
    EXPECT_EQ(owner.projectDirectory(), kKept);
}

// The project's folder where no frame fits is found when it opens, before any run, and
// told as full (the notice and the panel's "disk full") whether its file system has no
// free inode or no room for a byte; a folder that is read-only is never called full.
TEST_F(CacheDirectoryTest, AFolderWhereNoFrameFitsIsFullAndAReadOnlyOneIsNot) {
    const struct {
        const char* what;
        void (Disk::*fault)(const std::string&);
        int error;
        bool full;
    } cases[] = {
        {"no free inode", nullptr, ENOSPC, true},
        {"full of data, inodes left", &Disk::fillWithData, ENOSPC, true},
        {"a read-only mount", &Disk::makeReadOnly, EROFS, false},
        {"a colleague's folder", &Disk::refuseWrites, EACCES, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string kept = std::string(kKept) + "/" + std::to_string(&c - cases);
        disk.addFile(kept + "/" + frameName(0), "frame");
        if (c.fault)
            (disk.*c.fault)(kept);
        else
            disk.fillAfter(kept, 0);
        Stream cache(disk);
        CacheDirectory owner(cache, folders);
        const CacheOutcome outcome = owner.reopenKept(kept, false);
        EXPECT_EQ(outcome.kind, Kind::ReadOnly);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_TRUE(owner.isReadOnly());
        EXPECT_EQ(owner.isFull(), c.full);
        EXPECT_EQ(owner.directoryInUse(), kept);
        EXPECT_EQ(disk.namesIn(kept), std::vector<std::string>{frameName(0)}) << "left behind";
    }
}

TEST_F(CacheDirectoryTest, AnotherProcesssTemporaryDirectoryIsNeverTaken) {
    const std::string theirs = "/tmp/fmr_7";
    disk.addFile(theirs + "/" + frameName(0));
    Stream cache(disk);
    CacheDirectory owner(cache, folders);
    // A project naming it gets a temporary directory of its own, without a word.
    const CacheOutcome reopened = owner.reopenKept(theirs, false);
    EXPECT_EQ(reopened.kind, Kind::Done);
    EXPECT_NE(owner.directoryInUse(), theirs);
    EXPECT_TRUE(owner.needsResimulation());
    // Chosen by hand, it is refused; its frames stay.
    EXPECT_EQ(owner.useDirectory(theirs).kind, Kind::Refused);
    EXPECT_EQ(owner.moveTo(theirs).kind, Kind::Refused);
    EXPECT_TRUE(disk.exists(theirs + "/" + frameName(0)));
}

// A temporary folder made for the instance that then refuses the cache (no room for
// its write probe) serves nobody: it goes, with its lock file, and leaves the list,
// instead of staying listed and held until global set-down.
TEST_F(CacheDirectoryTest, ATemporaryFolderThatCannotBeUsedGoesWithItsLockFile) {
    disk.fillAfter("/tmp/fmr_0", 0);
    Stream cache(disk);
    CacheDirectory owner(cache, folders);
    const CacheOutcome outcome = owner.startTemporary();
    EXPECT_EQ(outcome.kind, Kind::Refused);
    EXPECT_EQ(outcome.error, ENOSPC);
    EXPECT_FALSE(disk.exists("/tmp/fmr_0"));
    EXPECT_FALSE(disk.exists("/tmp/fmr_0.lock"));
    EXPECT_TRUE(folders.paths().empty());
    EXPECT_FALSE(folders.holds("/tmp/fmr_0"));
}

// A folder another process reads (a render node) is shared: the project renders from it;
// what would change its files (a run, a deletion, a move into it) needs it alone, and
// while the reader is there the frames stay and a run goes to a temporary directory.
TEST_F(CacheDirectoryTest, AFolderOtherProcessesReadIsSharedUntilSomethingWritesThere) {
    for (int frame = 0; frame < 3; ++frame)
        disk.addFile(std::string(kKept) + "/" + frameName(frame));
    disk.shareWithAnotherProcess(kKept);
    Stream cache(disk);
    CacheDirectory owner(cache, folders);
    ASSERT_EQ(owner.reopenKept(kKept, false).kind, Kind::Done);
    EXPECT_EQ(owner.directoryInUse(), kKept);
    EXPECT_FALSE(owner.needsResimulation());

    const CacheOutcome kept = owner.moveTo(kKept);
    EXPECT_EQ(kept.kind, Kind::Refused);
    EXPECT_EQ(kept.reason, "in use by another process");
    owner.deleteFramesAndMarkStale();
    EXPECT_TRUE(owner.needsResimulation());
    EXPECT_TRUE(disk.exists(std::string(kKept) + "/" + frameName(2)));

    const CacheOutcome run = owner.prepareForRun();
    EXPECT_EQ(run.kind, Kind::FellBack);
    EXPECT_EQ(run.reason, "in use by another process");
    EXPECT_TRUE(owner.isTemporary());
    EXPECT_EQ(owner.projectDirectory(), kKept);
    EXPECT_TRUE(disk.exists(std::string(kKept) + "/" + frameName(2)));
}

// "Save As" takes the folder the frames leave alone first: while another process reads
// it, the move is refused with the reason, and the frames and the folder stay.
TEST_F(CacheDirectoryTest, AMoveOutOfAFolderAnotherProcessReadsIsRefused) {
    for (int frame = 0; frame < 3; ++frame)
        disk.addFile(std::string(kKept) + "/" + frameName(frame));
    Stream cache(disk);
    CacheDirectory owner(cache, folders);
    ASSERT_EQ(owner.reopenKept(kKept, false).kind, Kind::Done);
    disk.shareWithAnotherProcess(kKept);
    const CacheOutcome moved = owner.moveTo(kTarget);
    EXPECT_EQ(moved.kind, Kind::Refused);
    EXPECT_NE(moved.reason.find("in use by another process"), std::string::npos) << moved.reason;
    EXPECT_EQ(owner.directoryInUse(), kKept);
    EXPECT_EQ(owner.projectDirectory(), kKept);
    for (int frame = 0; frame < 3; ++frame)
        EXPECT_TRUE(disk.exists(std::string(kKept) + "/" + frameName(frame))) << frame;
    EXPECT_FALSE(disk.exists(kTarget));
}

TEST_F(CacheDirectoryTest, ARunTakesAFolderNobodyElseReadsAlone) {
    disk.addFile(std::string(kKept) + "/" + frameName(0));
    Stream cache(disk);
    CacheDirectory owner(cache, folders);
    ASSERT_EQ(owner.reopenKept(kKept, false).kind, Kind::Done);
    // Read only so far: another process may read it too.
    fmr::FileSystem::LockHandle reader;
    ASSERT_EQ(disk.lockDirectory(kKept, false, &reader), 0);
    reader.reset();
    ASSERT_EQ(owner.prepareForRun().kind, Kind::Done);
    EXPECT_EQ(owner.directoryInUse(), kKept);
    EXPECT_EQ(disk.lockDirectory(kKept, false, &reader), EWOULDBLOCK);
}

// The instance told again of the project's folder while its stand-in is in use keeps
// the stand-in and its frames.
TEST_F(CacheDirectoryTest, AStandInInUseStaysWhenItsInstanceIsToldTheKeptFolderAgain) {
    disk.addDirectory(kKept);
    disk.holdByAnotherProcess(kKept);
    Stream cache(disk);
    CacheDirectory owner(cache, folders);
    ASSERT_EQ(owner.reopenKept(kKept, false).kind, Kind::FellBack);
    const std::string standIn = owner.directoryInUse();
    disk.addFile(standIn + "/" + frameName(0));
    const CacheOutcome again = owner.reopenKept(kKept, false);
    EXPECT_EQ(again.kind, Kind::FellBack);
    EXPECT_TRUE(again.repeated);
    EXPECT_EQ(owner.directoryInUse(), standIn);
    EXPECT_TRUE(disk.exists(standIn + "/" + frameName(0)));
    EXPECT_TRUE(folders.holds(standIn));
}

// A stand-in taken up again has the state of its own frames, whatever the project's
// flag says about the project's folder.
TEST_F(CacheDirectoryTest, AStandInKeepsTheStateOfItsOwnFrames) {
    struct Case {
        bool projectStale;
        bool standInRan;  // a run from frame 0 made the stand-in's frames current
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.projectStale);
        const std::string kept = std::string(kKept) + (c.projectStale ? "1" : "2");
        disk.addDirectory(kept);
        disk.holdByAnotherProcess(kept);
        {
            Stream cache(disk);
            CacheDirectory owner(cache, folders);
            ASSERT_EQ(owner.reopenKept(kept, c.projectStale).kind, Kind::FellBack);
            if (c.standInRan) owner.runFinished(true);
            owner.keepWithProject();
        }
        Stream cache(disk);
        CacheDirectory owner(cache, folders);
        ASSERT_EQ(owner.reopenKept(kept, c.projectStale).kind, Kind::FellBack);
        EXPECT_EQ(owner.needsResimulation(), !c.standInRan);
        EXPECT_EQ(owner.projectNeedsResimulation(), c.projectStale);
    }
}

// Whose frames the project's folder holds, judged once the project's settings are
// known: the fingerprint the folder's mark carries against the project's, or for a
// folder of an older build the identity the project recorded against the folder's ("":
// none, and the folder is used as it is; none at all: made before marks). Marks that
// cannot be believed (they disagree, or something under a mark's name is no mark of
// this user's or the folder owner's) make the frames nobody's, as do settings the
// project cannot tell. Frames of other settings are never read, the project's frames
// are stale, and the next run from frame 0 takes the folder over. Frames of the
// project's own fingerprint are its own whatever re-simulate flag the record kept (a
// run stopped part-way, a process that ran elsewhere saved last); an older build's
// record keeps its flag. The folder is the project's in every row: reopened as it is,
// whatever another process recorded or saved last.
TEST_F(CacheDirectoryTest, AProjectTakesTheFramesOfItsOwnSettingsOnly) {
    const std::string settings = fmr::RunIdentity::make(), other = fmr::RunIdentity::make();
    const std::string ours = fmr::RunIdentity::make(), theirs = fmr::RunIdentity::make();
    const std::string unknown(fmr::RunIdentity::kUnknownSettings);
    struct Case {
        const char* name;
        std::string recorded;  // the identity of an older build the record holds
        std::string madeBy;    // the folder's fingerprint
        std::string legacy;    // the folder's identity of an older build
        bool taken;
        std::string also = std::string();  // another entry under a mark's name
        std::uint32_t alsoOwner = Disk::kUser;
        std::string projectSettings = std::string();  // the project's ("" : `settings`)
        bool cannotTell = false;                      // the project's settings cannot be told
    } cases[] = {
        {"its own settings", "", settings, "", true},
        {"its own settings, another identity recorded", theirs, settings, "", true},
        {"other settings", "", other, "", false},
        {"other settings, its identity recorded", ours, other, "", false},
        {"a folder from before marks", "", "", "", true},
        {"a record from before marks", ours, "", "", true},
        {"an older build's run the record names", ours, "", ours, true},
        {"an older build's other run", ours, "", theirs, false},
        {"an older build's run, a record naming none", "", "", theirs, true},
        {"two fingerprints", "", settings, "", false, ".fmr_made_" + other + ".5"},
        {"an older build's run after a fingerprint", ours, settings, "", false, ".fmr_run_" + ours},
        {"another user's mark", "", "", "", false, ".fmr_made_" + other + ".6", Disk::kOtherUser},
        {"another user's mark beside its own", "", settings, "", false,
         ".fmr_made_" + settings + ".7", Disk::kOtherUser},
        {"a run that could not tell its settings", "", unknown, "", false},
        {"settings the project cannot tell", "", settings, "", false, "", Disk::kUser, "", true},
        {"settings the project cannot tell, no mark", "", "", "", true, "", Disk::kUser, "", true},
    };
    for (const bool recordStale : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (recordStale ? ", flag set" : ""));
            const std::string kept =
                std::string(kKept) + "/" + std::to_string(&c - cases) + (recordStale ? "s" : "");
            disk.addFile(kept + "/" + frameName(0));
            fmr::RunIdentity::Mark mark;
            mark.madeBy = c.madeBy;
            mark.legacy = c.legacy;
            ASSERT_EQ(fmr::RunIdentity::writeTo(disk, kept, mark), 0);
            if (!c.also.empty()) disk.plant(kept + "/" + c.also, Disk::Kind::File, c.alsoOwner);
            Stream cache(disk);
            cache.threaded = false;
            CacheDirectory owner(cache, folders);
            const CacheOutcome outcome = owner.reopenKept(kept, recordStale, c.recorded);
            ASSERT_EQ(outcome.kind, Kind::Done);
            EXPECT_EQ(owner.directoryInUse(), kept);
            EXPECT_TRUE(owner.framesToBeJudged());
            const std::string project = c.cannotTell ? "" : settings;
            EXPECT_EQ(owner.checkFramesMadeBy(project), c.taken);
            EXPECT_FALSE(owner.framesToBeJudged());  // once a directory
            EXPECT_EQ(owner.checkFramesMadeBy(project), c.taken);
            const bool stale = !c.taken || (recordStale && c.madeBy.empty());
            EXPECT_EQ(owner.needsResimulation(), stale);
            EXPECT_EQ(owner.projectNeedsResimulation(), stale);
            EXPECT_EQ(cache.diskFramesForeign(), !c.taken);
            // Frames judged another project's are refused on every read.
            if (!c.taken) {
                const fmr::CacheFrameGuard guard(cache, 0);
                EXPECT_FALSE(guard);
                EXPECT_EQ(guard.unavailable(), Stream::Unavailable::Missing);
            }
            // The record keeps an older build's identity while the folder carries it.
            EXPECT_EQ(owner.projectRunIdentity(),
                      !c.legacy.empty() && c.legacy == c.recorded ? c.recorded : "");
            // The next run from frame 0 makes the project's frames there, in its place.
            EXPECT_EQ(owner.prepareForRun().kind, Kind::Done);
            cache.setRunFingerprint(settings);
            cache.startOver();
            EXPECT_EQ(cache.takeMarkFailure(), "");
            EXPECT_FALSE(disk.exists(kept + "/" + frameName(0)));
            const fmr::RunIdentity::Mark after = fmr::RunIdentity::readFrom(disk, kept);
            EXPECT_EQ(after.madeBy, settings);
            EXPECT_TRUE(after.believable());
            EXPECT_FALSE(cache.diskFramesForeign());
            owner.runFinished(true);
            EXPECT_FALSE(owner.projectNeedsResimulation());
        }
    }
}

// A folder whose files of other settings a run cannot remove (another user's, in a team
// folder that keeps strangers' files) is not the run's to write: a temporary folder
// stands in and says why, naming the entry, and the project keeps naming its folder.
// One whose files can go is cleared for the run. Rows: another user's mark; another
// user's frame file beside this user's mark of other settings (nothing vouches for a
// stranger's frame, whatever the marks say); each with the frames judged first and
// with the panel's run before any judgement; and a stranger's frame file in a folder
// whose own mark is the project's settings.
TEST_F(CacheDirectoryTest, FilesOfOtherSettingsARunCannotRemoveSendItToATemporaryFolder) {
    const std::string project = fmr::RunIdentity::make();
    const std::string other = fmr::RunIdentity::make();
    const std::string strangersMark = ".fmr_made_" + other + ".3";
    const std::string strangersFrame = frameName(1);
    struct Case {
        const char* name;
        std::string stranger;       // the other user's entry in the folder
        std::string ownMarkMadeBy;  // this user's mark ("": none)
        bool judged;
    };
    const Case cases[] = {
        {"another user's mark, judged", strangersMark, "", true},
        {"another user's mark, the panel's run before any judgement", strangersMark, "", false},
        {"another user's frame file, judged", strangersFrame, other, true},
        {"another user's frame file, the panel's run before any judgement", strangersFrame, other,
         false},
        {"another user's frame file beside the project's mark, judged", strangersFrame, project,
         true},
    };
    int row = 0;
    for (const Case& c : cases) {
        for (const bool sticky : {false, true}) {
            SCOPED_TRACE(std::string(c.name) +
                         (sticky ? ", a team folder" : ", a folder everyone may change"));
            // A folder of the row's own (a team folder stays one).
            const std::string kept = std::string(kKept) + std::to_string(row++);
            const std::string stranger = kept + "/" + c.stranger;
            disk.addFile(kept + "/" + frameName(0));
            disk.plant(stranger, Disk::Kind::File, Disk::kOtherUser);
            if (!c.ownMarkMadeBy.empty()) {
                fmr::RunIdentity::Mark mark;
                mark.madeBy = c.ownMarkMadeBy;
                ASSERT_EQ(fmr::RunIdentity::writeTo(disk, kept, mark), 0);
            }
            if (sticky) disk.keepStrangersFiles(kept);
            TemporaryFolders process(disk);  // a process of its own: no stand-in yet
            Stream cache(disk);
            cache.threaded = false;
            CacheDirectory owner(cache, process);
            ASSERT_EQ(owner.reopenKept(kept, false).kind, Kind::Done);
            if (c.judged) owner.checkFramesMadeBy(project);
            const CacheOutcome outcome = owner.prepareForRun();
            if (!sticky) {
                EXPECT_EQ(outcome.kind, Kind::Done);
                EXPECT_FALSE(disk.exists(stranger));
                EXPECT_FALSE(disk.exists(kept + "/" + frameName(0)));
                EXPECT_EQ(owner.directoryInUse(), kept);
                continue;
            }
            EXPECT_EQ(outcome.kind, Kind::FellBack);
            EXPECT_NE(outcome.reason.find("cannot remove"), std::string::npos) << outcome.reason;
            EXPECT_NE(outcome.reason.find(c.stranger), std::string::npos) << outcome.reason;
            EXPECT_TRUE(disk.exists(stranger));
            EXPECT_EQ(owner.projectDirectory(), kept);
            EXPECT_NE(owner.directoryInUse(), kept);
            // Judged, the frames are nobody's; before any judgement the record's flag stays.
            EXPECT_EQ(owner.projectNeedsResimulation(), c.judged);
        }
    }
}

// A run into the project's folder that finds no room for its mark (no free inode)
// never leaves the folder naming the settings it had before: the project of those
// settings simulates its own again, and the project of the run's settings takes the
// run's frames as they are (no run). Rows: an old mark of the run's user (kept while
// the folder is cleared for the run, then renamed to the new one), the folder owner's
// mark (no mark of the user's to rename; a frame the run stored carries the mark), no
// mark before at all.
TEST_F(CacheDirectoryTest, AFolderWhoseRunFoundNoRoomForItsMarkIsNeverTheOldSettings) {
    const std::string before = fmr::RunIdentity::make(), settings = fmr::RunIdentity::make();
    enum class Old { OwnMark, OwnersMark, None };
    const struct {
        const char* what;
        Old old;
    } cases[] = {
        {"an old mark of its own", Old::OwnMark},
        {"the folder owner's mark", Old::OwnersMark},
        {"no mark before", Old::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string kept = std::string(kKept) + "/" + std::to_string(&c - cases);
        if (c.old == Old::OwnersMark) disk.plant(kept, Disk::Kind::Directory, Disk::kOtherUser);
        for (int f = 0; f < 3; ++f) disk.addFile(kept + "/" + frameName(f), "old settings");
        const std::string oldMark = kept + "/.fmr_made_" + before + ".1";
        if (c.old != Old::None)
            disk.plant(oldMark, Disk::Kind::File,
                       c.old == Old::OwnMark ? Disk::kUser : Disk::kOtherUser);
        {
            // The run of the new settings: no room for a new file even once the old
            // frames went; room for its frames comes while it runs, and goes again.
            Stream cache(disk);
            cache.threaded = false;
            CacheDirectory owner(cache, folders);
            ASSERT_EQ(owner.reopenKept(kept, false).kind, Kind::Done);
            EXPECT_EQ(owner.checkFramesMadeBy(settings), c.old == Old::None);
            ASSERT_EQ(owner.prepareForRun().kind, Kind::Done);
            disk.fillAfter(kept, -10);
            cache.setRunFingerprint(settings);
            cache.startOver();
            // The old mark of its own is renamed at once; the others wait for a frame.
            EXPECT_EQ(fmr::RunIdentity::readFrom(disk, kept).madeBy,
                      c.old == Old::OwnMark ? settings : "");
            for (int f = 0; f < 3; ++f) disk.addFile(kept + "/" + frameName(f), "new settings");
            EXPECT_EQ(cache.takeMarkFailure(), "");
            owner.runFinished(true);
        }
        disk.fillAfter(kept, 100);  // files were deleted elsewhere since
        EXPECT_EQ(fmr::RunIdentity::readFrom(disk, kept).madeBy, settings);
        EXPECT_EQ(disk.bytesOf(kept + "/" + frameName(2)), "new settings");
        for (const bool ours : {false, true}) {
            SCOPED_TRACE(ours ? "the run's settings" : "the settings before");
            Stream cache(disk);
            cache.threaded = false;
            CacheDirectory owner(cache, folders);
            ASSERT_EQ(owner.reopenKept(kept, true).kind, Kind::Done);
            EXPECT_EQ(owner.checkFramesMadeBy(ours ? settings : before), ours);
            EXPECT_EQ(owner.needsResimulation(), !ours);
            EXPECT_EQ(cache.diskFramesForeign(), !ours);
        }
    }
}

// The judgement goes with the directory's opening: a folder opened again after a
// temporary folder stood in (the user chose it) is judged again, never taken unjudged.
TEST_F(CacheDirectoryTest, AFolderOpenedAgainIsJudgedAgain) {
    const std::string settings = fmr::RunIdentity::make();
    disk.addFile(std::string(kKept) + "/" + frameName(0));
    fmr::RunIdentity::Mark mark;
    mark.madeBy = fmr::RunIdentity::make();
    ASSERT_EQ(fmr::RunIdentity::writeTo(disk, kKept, mark), 0);
    Stream cache(disk);
    cache.threaded = false;
    CacheDirectory owner(cache, folders);
    ASSERT_EQ(owner.reopenKept(kKept, false).kind, Kind::Done);
    EXPECT_FALSE(owner.checkFramesMadeBy(settings));
    ASSERT_EQ(owner.startTemporary().kind, Kind::Done);
    EXPECT_FALSE(owner.framesToBeJudged());  // this process's own
    ASSERT_EQ(owner.useDirectory(kKept).kind, Kind::Done);
    EXPECT_TRUE(owner.framesToBeJudged());
    EXPECT_FALSE(owner.checkFramesMadeBy(settings));
    EXPECT_TRUE(cache.diskFramesForeign());
}

// The reason a process is told is the true one: a folder another process writes in is
// in use, whatever its frames are.
TEST_F(CacheDirectoryTest, AFolderAnotherProcessHoldsIsInUseWhateverItsMark) {
    disk.addFile(std::string(kKept) + "/" + frameName(0));
    fmr::RunIdentity::Mark mark;
    mark.legacy = fmr::RunIdentity::make();
    ASSERT_EQ(fmr::RunIdentity::writeTo(disk, kKept, mark), 0);
    disk.holdByAnotherProcess(kKept);
    Stream cache(disk);
    CacheDirectory owner(cache, folders);
    const CacheOutcome outcome = owner.reopenKept(kKept, false, fmr::RunIdentity::make());
    EXPECT_EQ(outcome.kind, Kind::FellBack);
    EXPECT_EQ(outcome.reason, "in use by another process");
    EXPECT_EQ(owner.projectDirectory(), kKept);
    // A temporary folder of this process stands in: nothing to judge.
    EXPECT_FALSE(owner.framesToBeJudged());
}

// A temporary folder recorded by a process with another temporary root is never made
// again, nor taken up, as a folder of the user's; a folder of the user's that merely
// has such a name (no lock file beside it) is.
TEST_F(CacheDirectoryTest, ATemporaryFolderUnderAnotherRootIsNeverTakenAsTheProjects) {
    disk.addDirectory("/var/tmp");
    disk.addFile("/var/tmp/fmr_4/" + frameName(0));
    disk.addFile("/var/tmp/fmr_4.lock");
    disk.addFile("/projects/fmr_5/" + frameName(0));
    struct Case {
        const char* path;
        bool taken;
    } cases[] = {{"/var/tmp/fmr_0", false}, {"/var/tmp/fmr_4", false}, {"/projects/fmr_5", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const bool existed = disk.exists(c.path);
        Stream cache(disk);
        CacheDirectory owner(cache, folders);
        EXPECT_EQ(owner.reopenKept(c.path, false).kind, Kind::Done);
        EXPECT_EQ(owner.directoryInUse() == c.path, c.taken);
        EXPECT_EQ(owner.isTemporary(), !c.taken);
        EXPECT_EQ(owner.needsResimulation(), !c.taken);
        EXPECT_EQ(disk.exists(c.path), existed);  // neither made nor removed
        if (existed) {
            EXPECT_TRUE(disk.exists(std::string(c.path) + "/" + frameName(0)));
        }
    }
}

}  // namespace
