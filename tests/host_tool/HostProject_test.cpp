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
#include "StagedFile.h"
#include "support/PlantedNames.h"
#include "support/TempHome.h"

using fmrhost::HostProject;
using fmrhost::ParamSetting;

namespace {

std::filesystem::path scratchDir(const char* name) {
    auto dir = std::filesystem::temp_directory_path() /
               ("fmr_host_test_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::create_directories(dir);
    return dir;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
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

// Keys the host does not know, at the top, in layer entries and their sources and in
// effect entries (another tool's notes, a newer version's settings), are saved again as
// they were.
TEST(HostProject, KeepsKeysItDoesNotKnow) {
    nlohmann::json j = HostProject::builtInScene().toJson();
    j["render"] = {{"output", "out_%04d.png"}};
    j["layers"][1]["label"] = "red";
    j["layers"][1]["locked"] = true;
    j["layers"][2]["source"]["scannedFrom"] = {{"reel", 4}, {"take", "b"}};
    j["effects"][0]["enabled"] = false;
    j["effects"][0]["comment"] = {{"by", "lighting"}, {"notes", {1, 2}}};
    const nlohmann::json saved = HostProject::fromJson(j, "").toJson();
    EXPECT_EQ(saved.at("render").at("output"), "out_%04d.png");
    EXPECT_EQ(saved.at("layers").at(1).at("label"), "red");
    EXPECT_EQ(saved.at("layers").at(1).at("locked"), true);
    EXPECT_FALSE(saved.at("layers").at(0).contains("label"));
    EXPECT_EQ(saved.at("layers").at(2).at("source").at("scannedFrom"),
              j["layers"][2]["source"]["scannedFrom"]);
    EXPECT_EQ(saved.at("effects").at(0).at("enabled"), false);
    EXPECT_EQ(saved.at("effects").at(0).at("comment"), j["effects"][0]["comment"]);
    EXPECT_EQ(saved, j);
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
    const std::string binary = (dir / "binary.json").string();
    const char elf[] = {'\x7f', 'E', 'L', 'F', '\x02', '\x01', '\xff', '\xfe', '\x80'};
    std::ofstream(binary, std::ios::binary) << std::string(elf, sizeof elf);
    const std::string binaryKey = (dir / "binary_key.json").string();
    std::ofstream(binaryKey, std::ios::binary) << "{\"fmrHostProject\": 1, \"\xc3\xa9\": \xff}";
    const std::pair<std::string, std::string> cases[] = {
        {broken, "project " + broken + " is not valid JSON"},
        {binary, "project " + binary + " is not valid JSON"},
        {binaryKey, "project " + binaryKey + " is not valid JSON"},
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
            // No raw byte of the file reaches the terminal; a whole character may.
            const std::string what = e.what();
            for (size_t i = 0; i < what.size(); ++i) {
                const unsigned char c = static_cast<unsigned char>(what[i]);
                if (c >= 0x20 && c < 0x7f) continue;
                EXPECT_TRUE(c == 0xc3 && i + 1 < what.size() && what[++i] == '\xa9')
                    << "byte " << int(c) << " in: " << what;
            }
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

// What a stranger may leave at the names a save stages the project under (a link to a
// file of the user's, a FIFO, a directory; the folder may be shared) is never opened,
// written through or waited on: the project is saved as a regular file of its own, and
// the linked file keeps its content and mode.
TEST(HostProject, TheSaveGoesAroundWhatStandsAtItsStagedNames) {
    const fmrtest::TempFolder dir;
    const std::string file = dir / "P.json";
    HostProject p = HostProject::builtInScene();
    p.save(file);
    ::chmod(file.c_str(), 0640);
    const fmrtest::Bait bait(dir / "notes.txt");
    std::string probe;
    {
        const fmrhost::StagedFile first(file);
        probe = first.stagedPath();
    }
    const fmrtest::Plant plants[] = {fmrtest::Plant::Link, fmrtest::Plant::Fifo,
                                     fmrtest::Plant::Directory};
    for (unsigned i = 0; i < std::size(plants); ++i)
        ASSERT_TRUE(fmrtest::plantAt(fmrtest::nameAhead(probe, i + 1), plants[i], bait));
    p.width = 123;
    {
        const fmrtest::HangGuard guard;
        p.save(file);
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_EQ(HostProject::load(file).width, 123);
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_TRUE(bait.untouched());
    EXPECT_EQ(modeOf(bait.path()), 0600u);
    for (unsigned i = 0; i < std::size(plants); ++i)
        EXPECT_TRUE(fmrtest::stillPlanted(fmrtest::nameAhead(probe, i + 1), plants[i]))
            << fmrtest::nameOf(plants[i]);
}

// A project given through a symbolic link (a chain of them, relative or absolute) is
// saved into the file the link names, staged beside that file; every link stays as
// it was, and so does the saved file's mode.
TEST(HostProject, AProjectGivenThroughALinkIsSavedWhereTheLinkPoints) {
    const fmrtest::TempFolder dir;
    std::filesystem::create_directories(dir / "store");
    const std::string real = dir / "store/real.json";
    HostProject p = HostProject::builtInScene();
    p.save(real);
    ::chmod(real.c_str(), 0600);
    std::filesystem::create_symlink("store/real.json", dir / "link.json");
    std::filesystem::create_symlink(dir / "link.json", dir / "again.json");
    for (const char* name : {"link.json", "again.json"}) {
        SCOPED_TRACE(name);
        const std::string file = dir / name;
        HostProject q = HostProject::load(file);
        q.width += 1;
        q.save(file);
        EXPECT_TRUE(std::filesystem::is_symlink(file));
        EXPECT_EQ(q.path, file);
        EXPECT_EQ(HostProject::load(real).width, q.width);
        EXPECT_EQ(modeOf(real), 0600u);
    }
    EXPECT_EQ(std::filesystem::read_symlink(dir / "link.json"), "store/real.json");
    std::vector<std::string> stored;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "store"))
        stored.push_back(entry.path().filename().string());
    EXPECT_EQ(stored, std::vector<std::string>{"real.json"});
}
