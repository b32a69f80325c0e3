// Saving and reopening a project in the stand-in host, as `fmr-host open` does it:
// the instance's cache directory travels in the project's sequence data.

#include <gtest/gtest.h>

#include <stdlib.h>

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

// One `fmr-host open`: open, save, shut down. Returns the saved flat records.
std::vector<std::vector<uint8_t>> openAndSave(const std::string& project) {
    fmrhost::Host host;
    host.dialogs().setEcho(false);
    host.loadPlugin(FMR_PLUGIN_PATH);
    const std::vector<fmrhost::EffectInstance*> instances = fmrhost::openProject(host, project);
    std::vector<std::vector<uint8_t>> flats = fmrhost::saveProject(host, instances);
    host.shutdown();
    EXPECT_EQ(host.leakReport(), std::vector<std::string>{});
    EXPECT_EQ(host.problems(), std::vector<std::string>{});
    EXPECT_TRUE(host.dialogs().records().empty());
    return flats;
}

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

}  // namespace
