#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Base64.h"
#include "HostProject.h"

using fmrhost::HostProject;
using fmrhost::ParamSetting;

namespace {

std::filesystem::path scratchDir(const char* name) {
    auto dir = std::filesystem::temp_directory_path() /
               ("fmr_host_test_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

TEST(Base64, EncodesAndRejectsMalformedText) {
    const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {std::string("\0\xff\x10", 3), "AP8Q"}};
    for (const auto& [plain, text] : cases) {
        const std::vector<uint8_t> bytes(plain.begin(), plain.end());
        EXPECT_EQ(fmrhost::base64Encode(bytes), text);
        EXPECT_EQ(fmrhost::base64Decode(text), bytes);
    }
    for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*", "=Zm9"})
        EXPECT_FALSE(fmrhost::base64Decode(bad)) << bad;
}

TEST(HostProject, RoundTripsThroughTheFile) {
    const auto dir = scratchDir("roundtrip");
    HostProject p = HostProject::builtInScene();
    p.width = 200;
    p.height = 100;
    p.timeScale = 30000;
    p.timeStep = 1001;
    p.durationFrames = 12;
    p.bitDepth = 32;
    fmrhost::EffectSettings& e = p.effects.at(0);
    e.params[3] = ParamSetting::constant(0.009999999776482582);
    ParamSetting keys;
    keys.kind = ParamSetting::Kind::Keys;
    keys.keys = {{0.0, 1.0}, {0.5, 2.5}};
    e.params[41] = keys;
    e.params[44] = ParamSetting::flatData({1, 0, 0, 0, 0, 0, 128, 63});
    e.sequenceData = std::vector<uint8_t>{0, 0, 0, 0, 3, 0, 0, 0, '/', 't', 'm', 1};
    const std::string file = (dir / "scene.json").string();
    p.save(file);
    EXPECT_EQ(p.path, file);

    const HostProject q = HostProject::load(file);
    EXPECT_EQ(q.width, 200);
    EXPECT_EQ(q.timeScale, 30000);
    EXPECT_EQ(q.timeStep, 1001);
    EXPECT_EQ(q.durationFrames, 12);
    EXPECT_EQ(q.bitDepth, 32);
    ASSERT_EQ(q.layers.size(), p.layers.size());
    EXPECT_EQ(q.layers[1].name, "Emitter");
    EXPECT_EQ(q.layers[1].source->toJson(), p.layers[1].source->toJson());
    ASSERT_EQ(q.effects.size(), 1u);
    EXPECT_EQ(q.effects[0].params, e.params);  // doubles keep every bit
    EXPECT_EQ(q.effects[0].sequenceData, e.sequenceData);
    EXPECT_EQ(q.toJson(), p.toJson());
    std::filesystem::remove_all(dir);
}

TEST(HostProject, KeepsKeysItDoesNotKnow) {
    nlohmann::json j = HostProject::builtInScene().toJson();
    j["render"] = {{"output", "out_%04d.png"}};
    const HostProject p = HostProject::fromJson(j, "");
    EXPECT_EQ(p.toJson().at("render").at("output"), "out_%04d.png");
}

TEST(HostProject, RejectsMalformedProjects) {
    const nlohmann::json good = HostProject::builtInScene().toJson();
    struct Case {
        const char* what;
        nlohmann::json patch;  // merged into the good project
    };
    const Case cases[] = {
        {"depth", {{"bitDepth", 12}}},
        {"size", {{"width", 0}}},
        {"rate", {{"frameRate", {{"scale", 0}, {"step", 1}}}}},
        {"duration", {{"durationFrames", 0}}},
        {"version", {{"fmrHostProject", 2}}},
        {"not a project", {{"fmrHostProject", nullptr}}},
        {"layer type", {{"layers", {{{"id", 1}, {"source", {{"type", "movie"}}}}}}}},
        {"duplicate layer",
         {{"layers",
           {{{"id", 1}, {"source", {{"type", "solid"}}}},
            {{"id", 1}, {"source", {{"type", "solid"}}}}}}}},
        {"effect layer", {{"effects", {{{"layer", 9}}}}}},
        {"param key", {{"effects", {{{"layer", 1}, {"params", {{"x3", 1}}}}}}}},
        {"param value", {{"effects", {{{"layer", 1}, {"params", {{"3", "high"}}}}}}}},
        {"key order",
         {{"effects",
           {{{"layer", 1}, {"params", {{"3", {{"keys", {{1.0, 1.0}, {0.5, 2.0}}}}}}}}}}}},
        {"flat data", {{"effects", {{{"layer", 1}, {"params", {{"44", {{"flat", "@@@@"}}}}}}}}}},
        {"sequence data", {{"effects", {{{"layer", 1}, {"sequenceData", "abc"}}}}}},
    };
    for (const Case& c : cases) {
        nlohmann::json j = good;
        j.merge_patch(c.patch);
        EXPECT_ANY_THROW(HostProject::fromJson(j, "")) << c.what;
    }
    EXPECT_NO_THROW(HostProject::fromJson(good, ""));
}

// Whatever stands where a project was expected, the error names the file and the
// reason; a FIFO nobody writes to does not hold the load up.
TEST(HostProject, ReportsUnreadableFiles) {
    const auto dir = scratchDir("bad");
    const std::string broken = (dir / "broken.json").string();
    std::ofstream(broken) << "{ \"width\": ";
    const std::string folder = (dir / "folder.json").string();
    std::filesystem::create_directory(folder);
    const std::string fifo = (dir / "fifo.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {broken, "project " + broken + " is not valid JSON"},
        {(dir / "missing.json").string(),
         "cannot read project " + (dir / "missing.json").string() + ": No such file or directory"},
        {folder, "cannot read project " + folder + ": it is a folder, not a project file"},
        {fifo, "cannot read project " + fifo + ": it is not a regular file"},
    };
    for (const auto& [file, message] : cases) {
        try {
            HostProject::load(file);
            ADD_FAILURE() << file << " loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }
    std::filesystem::remove_all(dir);
}

// A file nested far deeper than any project is refused with a clear error instead of
// overflowing the stack; saving keeps the file's permissions and, when the final
// rename fails, leaves no temporary file behind.
TEST(HostProject, DeepNestingIsRefusedAndSavingKeepsModeAndLeavesNoTemporary) {
    const auto dir = scratchDir("nesting");
    const std::string deep = (dir / "deep.json").string();
    {
        std::ofstream out(deep);
        out << "{\"fmrHostProject\": 1, \"extra\": " << std::string(200000, '[')
            << std::string(200000, ']') << "}";
    }
    try {
        HostProject::load(deep);
        ADD_FAILURE() << "a deeply nested file loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("nests deeper"), std::string::npos) << e.what();
    }

    const std::string file = (dir / "project.json").string();
    HostProject p = HostProject::builtInScene();
    p.save(file);
    std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    p.save(file);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);

    const std::string blocked = (dir / "blocked.json").string();
    std::filesystem::create_directories(blocked + "/occupied");
    EXPECT_THROW(p.save(blocked), std::runtime_error);
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    std::filesystem::remove_all(dir);
}

// Several saves of one project at once (three `fmr-host open` of one file, say) each
// write a temporary file of their own: every one succeeds, the file is whole, and no
// temporary file stays.
TEST(HostProject, SavesOfOneProjectAtOnceAllSucceed) {
    const auto dir = scratchDir("concurrent");
    const std::string file = (dir / "project.json").string();
    std::atomic<int> failures{0};
    std::vector<std::thread> savers;
    for (int t = 0; t < 4; ++t) {
        savers.emplace_back([&] {
            HostProject p = HostProject::builtInScene();
            for (int i = 0; i < 50; ++i) {
                try {
                    p.save(file);
                } catch (const std::runtime_error&) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& saver : savers) saver.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(HostProject::load(file).toJson(), HostProject::builtInScene().toJson());
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename(), "project.json");
    std::filesystem::remove_all(dir);
}
