// Saving and reopening a project in the stand-in host, as `fmr-host open` does it:
// the instance's cache directory travels in the project's sequence data.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Host.h"
#include "ProjectSession.h"
#include "runtime/FileSystem.h"
#include "support/TempHome.h"

namespace {

struct Folder : fmrtest::TempFolder {
    Folder() : fmrtest::TempFolder("/tmp/fmr_seq_project_XXXXXX") {}
};

// Temporary cache folders of this binary's own, so that no test running beside it
// takes a name these tests reserve or look at.
const fmrtest::TempRoot testRoot("/tmp/fmr_seq_project_root_XXXXXX");

// One `fmr-host open`: open, save, shut down. Returns the saved flat records.
std::vector<std::vector<uint8_t>> openAndSave(const std::string& project) {
    fmrhost::Host host;
    host.dialogs().setEcho(false);
    host.loadPlugin(FMR_PLUGIN_PATH);
    const std::vector<fmrhost::EffectInstance*> instances =
        fmrhost::openProject(host, project, fmrhost::MissingProject::StartNew);
    std::vector<std::vector<uint8_t>> flats = fmrhost::saveProject(host, instances);
    host.shutdown();
    EXPECT_EQ(host.leakReport(), std::vector<std::string>{});
    EXPECT_EQ(host.problems(), std::vector<std::string>{});
    EXPECT_TRUE(host.dialogs().records().empty());
    return flats;
}

// The lock file of a temporary folder, made and held as its live owner holds it; let
// go and removed at scope end.
class HeldLock {
public:
    explicit HeldLock(std::string path)
        : path_(std::move(path)),
          fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HeldLock() {
        if (fd_ < 0) return;
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    std::string path_;
    int fd_;
};

std::string savedCachePath(const std::string& project) {
    const fmrhost::HostProject p = fmrhost::HostProject::load(project);
    if (p.effects.empty() || !p.effects[0].sequenceData) return "<none>";
    return fmrhost::flatSequenceCachePath(*p.effects[0].sequenceData).value_or("<not a record>");
}

TEST(SequenceProject, ANewProjectIsSavedWithItsTemporaryCacheWhichEndsWithTheProcess) {
    Folder folder;
    const std::string project = folder.path() + "/new.json";
    const auto flats = openAndSave(project);
    ASSERT_EQ(flats.size(), 1u);
    const std::string cache = fmrhost::flatSequenceCachePath(flats[0]).value_or("");
    EXPECT_EQ(cache.rfind(fmr::temporaryRootFromEnvironment() + "/fmr_", 0), 0u) << cache;
    EXPECT_EQ(savedCachePath(project), cache);
    // Global set-down removed it (the name may be someone else's by now); reopening
    // falls back to a new temporary directory.
    const auto again = openAndSave(project);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].back(), 1);  // needs simulating again
}

TEST(SequenceProject, ANewProjectMayNameAFolderThatDoesNotExistYet) {
    Folder folder;
    const std::string project = folder.path() + "/new/folder/project.json";
    const auto flats = openAndSave(project);
    ASSERT_EQ(flats.size(), 1u);
    EXPECT_EQ(savedCachePath(project), fmrhost::flatSequenceCachePath(flats[0]).value_or(""));
    EXPECT_EQ(openAndSave(project).size(), 1u);
}

TEST(SequenceProject, AProjectReopensItsChosenCacheDirectory) {
    Folder folder, user;
    const std::string project = folder.path() + "/p.json";
    openAndSave(project);

    // Point the saved instance at a folder of the user's, with a valid cache.
    fmrhost::HostProject p = fmrhost::HostProject::load(project);
    std::vector<uint8_t> flat{0, 0, 0, 0, uint8_t(user.path().size()), 0, 0, 0};
    flat.insert(flat.end(), user.path().begin(), user.path().end());
    flat.push_back(0);
    p.effects[0].sequenceData = flat;
    p.save(project);
    std::ofstream(user.path() + "/fmr_sim_cache_0000000000.bcf") << "frame";

    for (int run = 0; run < 2; ++run) {
        const auto flats = openAndSave(project);
        ASSERT_EQ(flats.size(), 1u);
        EXPECT_EQ(flats[0], flat);
        EXPECT_EQ(savedCachePath(project), user.path());
        EXPECT_TRUE(std::filesystem::exists(user.path() + "/fmr_sim_cache_0000000000.bcf"));
    }
}

// A project saved by one command, whose temporary folder went with that command: the
// file, the folder it names, and its text as saved.
struct SavedOnce {
    Folder folder;
    std::string project = folder.path() + "/p.json";
    std::string recorded;
    std::string text;
    SavedOnce() {
        openAndSave(project);
        recorded = savedCachePath(project);
        text = fmrtest::readFile(project);
    }
};

// The next command of that project, run while the lock file of its recorded folder is
// held as a live process holds it; the flat records it saved.
std::vector<std::vector<uint8_t>> openAndSaveWhileHeld(const SavedOnce& saved) {
    const HeldLock lock(saved.recorded + ".lock");
    EXPECT_TRUE(lock.held());
    return openAndSave(saved.project);
}

// A project without a folder of its own gets another temporary folder each command;
// its file stays as it was. Here the name the project keeps is reserved, as a live
// process's lock would, so that the next command's folder is surely another.
TEST(SequenceProject, ATemporaryFolderInPlaceOfOneThatWentLeavesTheFileAsItWas) {
    const SavedOnce saved;
    ASSERT_FALSE(std::filesystem::exists(saved.recorded));
    const auto flats = openAndSaveWhileHeld(saved);
    ASSERT_EQ(flats.size(), 1u);
    EXPECT_NE(fmrhost::flatSequenceCachePath(flats[0]).value_or(""), saved.recorded);
    EXPECT_EQ(fmrtest::readFile(saved.project), saved.text);
}

// The same when another live process has made its own temporary folder under the
// name the project keeps since (an `open` of the project while a long command holds
// that name): the effect leaves that folder to its owner and starts one of its own,
// and the file stays as it was.
TEST(SequenceProject, AnotherProcesssTemporaryFolderAtTheRecordedNameLeavesTheFileAsItWas) {
    const SavedOnce saved;
    ASSERT_FALSE(std::filesystem::exists(saved.recorded));
    // The other process's folder with its frame (its lock file held below).
    ASSERT_TRUE(std::filesystem::create_directory(saved.recorded));
    const std::string frame = saved.recorded + "/fmr_sim_cache_0000000000.bcf";
    std::ofstream(frame) << "their frame";
    const auto flats = openAndSaveWhileHeld(saved);
    const std::string theirs = fmrtest::readFile(frame);
    std::filesystem::remove_all(saved.recorded);
    ASSERT_EQ(flats.size(), 1u);
    EXPECT_NE(fmrhost::flatSequenceCachePath(flats[0]).value_or(""), saved.recorded);
    EXPECT_EQ(fmrtest::readFile(saved.project), saved.text);
    EXPECT_EQ(theirs, "their frame");
}

// Which flat record a save writes: the project's own when a temporary folder only took
// the place of the one it names (gone, or its name handed out again), the instance's
// otherwise.
TEST(SequenceProject, TheRecordedCacheLineStaysOnlyWhenATemporaryFolderStandsInForIt) {
    const auto flat = [](const std::string& path) {
        std::vector<uint8_t> bytes{0, 0, 0, 0, uint8_t(path.size()), 0, 0, 0};
        bytes.insert(bytes.end(), path.begin(), path.end());
        bytes.push_back(1);
        return bytes;
    };
    const fmrhost::DiskCachePanel temporary{"/tmp/fmr_7", true, false};
    const fmrhost::DiskCachePanel own{"/projects/frames", false, false};
    struct Case {
        const char* what;
        std::string recorded;
        bool gone;
        std::vector<uint8_t> flat;
        fmrhost::DiskCachePanel panel;
        bool keeps;
    } cases[] = {
        {"an earlier command's temporary folder", "/tmp/fmr_3", true, flat("/tmp/fmr_7"), temporary,
         true},
        {"its name handed out again", "/tmp/fmr_7", false, flat("/tmp/fmr_7"), temporary, true},
        {"New over a folder of the user's", "/projects/frames", false, flat("/tmp/fmr_7"),
         temporary, false},
        {"Save As into a folder of the user's", "/tmp/fmr_3", true, flat("/projects/frames"), own,
         false},
        {"the project keeps its folder while one stands in", "/projects/gone", true,
         flat("/projects/gone"), temporary, false},
        {"no folder recorded", "", true, flat("/tmp/fmr_7"), temporary, false},
        {"no record flattened", "/tmp/fmr_3", true, {}, temporary, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fmrhost::keepsRecordedCacheLine(c.recorded, c.gone, c.flat, c.panel), c.keeps)
            << c.what;
}

// Values of parameters the effect does not have (a project of a newer version) are
// reported, and saved again as they were; so are keys of the effect's and the layers'
// entries that the host does not know.
TEST(SequenceProject, ParametersTheEffectDoesNotHaveAreKept) {
    Folder folder;
    const std::string project = folder.path() + "/newer.json";
    openAndSave(project);
    fmrhost::HostProject p = fmrhost::HostProject::load(project);
    p.effects[0].params[9001] = fmrhost::ParamSetting::constant(2.5);
    p.effects[0].params[9002] = fmrhost::ParamSetting::layerRef(1);
    p.effects[0].unknownKeys["enabled"] = false;
    p.layers[0].unknownKeys["label"] = "red";
    p.save(project);

    fmrhost::Host host;
    host.dialogs().setEcho(false);
    host.loadPlugin(FMR_PLUGIN_PATH);
    fmrhost::saveProject(host, fmrhost::openProject(host, project));
    host.shutdown();
    EXPECT_EQ(host.problems().size(), 2u);
    const fmrhost::HostProject saved = fmrhost::HostProject::load(project);
    EXPECT_EQ(saved.effects[0].params.at(9001), fmrhost::ParamSetting::constant(2.5));
    EXPECT_EQ(saved.effects[0].params.at(9002), fmrhost::ParamSetting::layerRef(1));
    EXPECT_EQ(saved.effects[0].params.size(), p.effects[0].params.size());
    EXPECT_EQ(saved.effects[0].unknownKeys, p.effects[0].unknownKeys);
    EXPECT_EQ(saved.layers[0].unknownKeys, p.layers[0].unknownKeys);
}

}  // namespace
