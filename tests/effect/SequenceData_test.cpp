// Sequence data as the host sees it: set-up, flatten, resetup and set-down of effect
// instances, their cache directories, and flat records that are not what they claim.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "PluginHostFixture.h"
#include "ProjectSession.h"
#include "effect/SequenceData.h"
#include "model/ParamIndex.h"
#include "runtime/FileSystem.h"
#include "sim/RunIdentity.h"
#include "support/TempHome.h"

namespace {

using fmrhost::EffectInstance;

// The plug-in logs to HOME/.fumora2d.log: a home of this binary's own.
const fmrtest::TempHome testHome("/tmp/fmr_seqdata_home_XXXXXX");

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names like /tmp/fmr_N are reused as soon as they are free, also by test processes
// running beside this one: a directory is recognised by a frame file with content
// of this process's own.
std::string plantFrame(const std::string& directory) {
    static int counter = 0;
    const std::string token =
        "planted by " + std::to_string(::getpid()) + "#" + std::to_string(++counter);
    std::ofstream(directory + "/fmr_sim_cache_0000000000.bcf") << token;
    return token;
}

bool hasPlant(const std::string& directory, const std::string& token) {
    std::ifstream in(directory + "/fmr_sim_cache_0000000000.bcf");
    std::string content;
    std::getline(in, content);
    return in.is_open() && content == token;
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// A flat record: tag, length, path, and the flag byte when given.
std::vector<uint8_t> record(const std::string& path, std::optional<uint8_t> flag,
                            uint32_t tag = 0) {
    std::vector<uint8_t> out;
    putU32(out, tag);
    putU32(out, uint32_t(path.size()));
    out.insert(out.end(), path.begin(), path.end());
    if (flag) out.push_back(*flag);
    return out;
}

// A folder of the test's own, removed with its contents.
struct UserDir : fmrtest::TempFolder {
    UserDir() : fmrtest::TempFolder("/tmp/fmr_seq_user_XXXXXX") {}
};

class SequenceDataTest : public PluginHostTest {
protected:
    void SetUp() override {
        PluginHostTest::SetUp();
        setUpEffect();
    }

    // Flattens the instance; the instance is flat afterwards.
    std::vector<uint8_t> flatten(EffectInstance& fx) {
        std::vector<uint8_t> flat;
        EXPECT_EQ(host->sequenceFlatten(fx, &flat), PF_Err_NONE);
        return flat;
    }
    // The cache directory of a live instance and its re-simulate flag, read through a
    // flatten and a resetup (which reopens the same directory).
    std::pair<std::string, uint8_t> cacheOf(EffectInstance& fx) {
        const std::vector<uint8_t> flat = flatten(fx);
        EXPECT_EQ(host->sequenceResetup(fx, flat), PF_Err_NONE);
        const std::string path = fmrhost::flatSequenceCachePath(flat).value_or("<not a record>");
        return {path, flat.empty() ? uint8_t(0xFF) : flat.back()};
    }
    EffectInstance& reopen(const std::vector<uint8_t>& flat, PF_Err* err = nullptr) {
        EffectInstance& fx = host->addInstance(1);
        const PF_Err e = host->sequenceResetup(fx, flat);
        if (err) *err = e;
        return fx;
    }
    void expectNoDialogs() {
        EXPECT_TRUE(host->dialogs().records().empty())
            << host->dialogs().records().size() << " dialogs";
    }
};

bool isTemporaryPath(const std::string& path) {
    return path.rfind(fmr::temporaryRootFromEnvironment() + "/fmr_", 0) == 0;
}

TEST_F(SequenceDataTest, SetUpMakesATemporaryDirectoryAndFlattenWritesItsRecord) {
    EffectInstance& fx = host->createInstance();
    const std::vector<uint8_t> flat = flatten(fx);
    const std::string path = fmrhost::flatSequenceCachePath(flat).value_or("");
    ASSERT_TRUE(isTemporaryPath(path)) << path;
    EXPECT_TRUE(isDirectory(path));  // flattening keeps it
    // Tag 0, the length little-endian, the path without a NUL, the flag (a new cache
    // has nothing simulated yet).
    EXPECT_EQ(flat, record(path, 1));

    // Resetup reads it back: the same directory, the same flag.
    ASSERT_EQ(host->sequenceResetup(fx, flat), PF_Err_NONE);
    EXPECT_EQ(flatten(fx), flat);
    expectNoDialogs();
}

TEST_F(SequenceDataTest, TheRecordKeepsTheFlagAndARecordWithoutOneLeavesItSet) {
    UserDir user;
    EffectInstance& clean = reopen(record(user.path(), 0));
    EXPECT_EQ(cacheOf(clean), std::make_pair(user.path(), uint8_t(0)));
    host->destroyInstance(clean);

    EffectInstance& noFlag = reopen(record(user.path(), std::nullopt));
    EXPECT_EQ(cacheOf(noFlag), std::make_pair(user.path(), uint8_t(1)));
}

TEST_F(SequenceDataTest, AMissingDirectoryWhoseParentExistsIsMadeAgainSilently) {
    UserDir user;
    const std::string kept = user.path() + "/cache";
    PF_Err err = -1;
    EffectInstance& fx = reopen(record(kept, 0), &err);
    EXPECT_EQ(err, PF_Err_NONE);
    expectNoDialogs();
    EXPECT_TRUE(isDirectory(kept));
    // The project names it still; its frames are gone, so they are simulated again.
    EXPECT_EQ(flatten(fx), record(kept, 1));
}

TEST_F(SequenceDataTest, AMissingDirectoryIsReportedTheChooserFollowsAndCancelKeepsItsName) {
    UserDir user;
    const std::string kept = user.path() + "/gone/cache";
    PF_Err err = -1;
    EffectInstance& fx = reopen(record(kept, 0), &err);
    EXPECT_EQ(err, PF_Err_NONE);
    // One alert, naming the directory and why it did not open; then the chooser,
    // whose Cancel means a temporary directory.
    const std::vector<std::string> alerts = alertTexts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find(kept), std::string::npos) << alerts[0];
    EXPECT_NE(alerts[0].find("No such file or directory"), std::string::npos) << alerts[0];
    const auto folders = host->dialogs().records(fmrhost::DialogService::Kind::Folder);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].answer, "cancel");
    EXPECT_FALSE(isDirectory(kept));

    // Saved again, the project still names the original directory and its flag.
    const std::vector<uint8_t> saved = flatten(fx);
    EXPECT_EQ(saved, record(kept, 0));

    // Once the directory is back, reopening finds its frames there.
    std::filesystem::create_directories(kept);
    const std::string plant = plantFrame(kept);
    EffectInstance& back = reopen(saved);
    EXPECT_EQ(alertTexts().size(), 1u);
    const std::vector<uint8_t> again = flatten(back);
    EXPECT_EQ(again, record(kept, 0));
    EXPECT_TRUE(hasPlant(kept, plant));
}

TEST_F(SequenceDataTest, AUserDirectorySurvivesSetDownAndGlobalSetDown) {
    UserDir user;
    std::ofstream(user.path() + "/fmr_sim_cache_0000000000.bcf") << "frame";
    EffectInstance& fx = reopen(record(user.path(), 0));
    EXPECT_EQ(cacheOf(fx).first, user.path());
    host->destroyInstance(fx);
    host->shutdown();
    EXPECT_TRUE(std::filesystem::exists(user.path() + "/fmr_sim_cache_0000000000.bcf"));
}

TEST_F(SequenceDataTest, GlobalSetDownRemovesEveryTemporaryFolderOfTheProcess) {
    EffectInstance& a = host->createInstance();
    EffectInstance& b = host->createInstance();
    host->createInstance();  // stays live until the shutdown sets it down
    const std::string pathA = fmrhost::flatSequenceCachePath(flatten(a)).value_or("");
    const std::string pathB = cacheOf(b).first;  // reopened, no longer temporary
    ASSERT_TRUE(isDirectory(pathA));
    ASSERT_TRUE(isDirectory(pathB));
    const std::string plantA = plantFrame(pathA);
    const std::string plantB = plantFrame(pathB);
    host->destroyInstance(a);
    host->destroyInstance(b);
    EXPECT_TRUE(hasPlant(pathA, plantA));  // flat data does not own its directory
    EXPECT_TRUE(hasPlant(pathB, plantB));
    host->shutdown();
    EXPECT_FALSE(hasPlant(pathA, plantA));
    EXPECT_FALSE(hasPlant(pathB, plantB));
}

TEST_F(SequenceDataTest, ADuplicatedInstanceGetsADirectoryOfItsOwn) {
    UserDir user;
    const std::vector<uint8_t> saved = record(user.path(), 0);
    EffectInstance& original = reopen(saved);
    EffectInstance& duplicate = reopen(saved);
    const auto [originalPath, originalFlag] = cacheOf(original);
    const auto [duplicatePath, duplicateFlag] = cacheOf(duplicate);
    EXPECT_EQ(originalPath, user.path());
    EXPECT_EQ(originalFlag, 0);
    EXPECT_TRUE(isTemporaryPath(duplicatePath)) << duplicatePath;
    EXPECT_EQ(duplicateFlag, 1);

    // The same with a temporary directory, as a duplicated effect in one project.
    EffectInstance& fx = host->createInstance();
    const fmrhost::EffectSettings settings = host->saveInstance(fx);
    ASSERT_TRUE(settings.sequenceData);
    ASSERT_EQ(host->sequenceResetup(fx, *settings.sequenceData), PF_Err_NONE);
    EffectInstance& copy = host->openInstance(settings);
    const std::string first = cacheOf(fx).first;
    const std::string second = cacheOf(copy).first;
    EXPECT_EQ(first, fmrhost::flatSequenceCachePath(*settings.sequenceData).value_or(""));
    EXPECT_NE(first, second);
    // Each duplicate is told that its frames are simulated again in a folder of its own.
    const auto notices = host->dialogs().records(fmrhost::DialogService::Kind::Message);
    ASSERT_EQ(notices.size(), 2u);
    for (const auto& notice : notices) {
        EXPECT_EQ(notice.title, "Fumora.2D Notice");
        EXPECT_NE(notice.text.find("in use by another effect instance"), std::string::npos)
            << notice.text;
    }
}

// The identity of an older build's run follows the flag while the folder carries the
// same: the record reopens the folder and is written back the same. A folder whose
// identity is another's is reopened as well (whose frames are there is judged once the
// project's settings are known), and the record no longer names an identity the
// folder does not carry.
TEST_F(SequenceDataTest, TheRecordKeepsAnOlderBuildsIdentityWhileItsFolderCarriesIt) {
    UserDir user;
    const std::string ours = fmr::RunIdentity::make();
    fmr::RunIdentity::Mark mark;
    mark.legacy = ours;
    ASSERT_EQ(fmr::RunIdentity::writeTo(fmr::FileSystem::posix(), user.path(), mark), 0);
    std::vector<uint8_t> saved = record(user.path(), 0);
    saved.insert(saved.end(), ours.begin(), ours.end());
    ASSERT_EQ(saved.size(), FlatSequenceRecord::sizeFor(user.path().size(), ours.size()));

    EffectInstance& same = reopen(saved);
    EXPECT_EQ(flatten(same), saved);
    host->destroyInstance(same);

    mark.legacy = fmr::RunIdentity::make();
    ASSERT_EQ(fmr::RunIdentity::writeTo(fmr::FileSystem::posix(), user.path(), mark), 0);
    EffectInstance& other = reopen(saved);
    EXPECT_EQ(cacheOf(other), std::make_pair(user.path(), uint8_t(0)));
    EXPECT_EQ(flatten(other), record(user.path(), 0));
    host->destroyInstance(other);
    EXPECT_EQ(fmr::RunIdentity::readFrom(fmr::FileSystem::posix(), user.path()).legacy,
              mark.legacy);
    expectNoDialogs();
}

// Whatever follows the flag and is not an identity is ignored, and said in the log:
// the path and the flag are read as a reader of the plain record reads them.
TEST_F(SequenceDataTest, BytesAfterTheFlagThatAreNoIdentityKeepThePathAndTheFlag) {
    UserDir user;
    const std::string identity = fmr::RunIdentity::make();
    const std::string ignored = "Sequence data: the ";
    struct Case {
        const char* what;
        std::string after;
    } cases[] = {
        {"one byte", std::string(1, '\0')},
        {"an identity one digit short", identity.substr(1)},
        {"an identity with an upper-case digit", "A" + identity.substr(1)},
        {"an identity and a byte more", identity + "0"},
        {"binary bytes of an identity's length", std::string(32, '\xff')},
        {"a kilobyte", std::string(1024, 'x')},
    };
    for (const uint8_t flag : {uint8_t(0), uint8_t(1)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", flag " << int(flag));
            std::vector<uint8_t> bytes = record(user.path(), flag);
            bytes.insert(bytes.end(), c.after.begin(), c.after.end());
            FlatSequenceData parsed;
            ASSERT_TRUE(FlatSequenceRecord::parse(bytes.data(), bytes.size(), &parsed));
            EXPECT_EQ(parsed.path, user.path());
            EXPECT_EQ(parsed.resimulate, flag != 0);
            EXPECT_EQ(parsed.runIdentity, "");
            EXPECT_EQ(parsed.ignoredBytes, c.after.size());

            const size_t before = fmrtest::readLines(testHome.logFile()).size();
            EffectInstance& fx = reopen(bytes);
            EXPECT_EQ(cacheOf(fx), std::make_pair(user.path(), flag));
            const std::vector<std::string> lines = fmrtest::readLines(testHome.logFile());
            EXPECT_TRUE(std::any_of(lines.begin() + long(before), lines.end(),
                                    [&](const std::string& line) {
                                        return line.find(ignored) != std::string::npos;
                                    }));
            // Saved again as the plain record: nothing it did not understand is kept.
            EXPECT_EQ(flatten(fx), record(user.path(), flag));
            host->destroyInstance(fx);
        }
    }
    expectNoDialogs();
}

TEST_F(SequenceDataTest, MalformedFlatRecordsAreRejectedSafely) {
    UserDir user;
    std::vector<uint8_t> live(16, 0);  // a magic word and a pointer nobody made
    const uint64_t magic = 0x564C443252464D46ull;
    const uint64_t bogus = 0x12345678;
    std::memcpy(live.data(), &magic, 8);
    std::memcpy(live.data() + 8, &bogus, 8);
    std::vector<uint8_t> nulInPath = record(user.path() + std::string(1, '\0') + "x", 0);
    std::vector<uint8_t> huge = record("", 0);
    huge[4] = huge[5] = huge[6] = huge[7] = 0xFF;
    std::vector<uint8_t> oneTooLong = record(user.path(), std::nullopt);
    oneTooLong[4] += 1;  // the length runs one byte past the record

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"short", {0, 0, 0, 0}},
        {"seven bytes", {0, 0, 0, 0, 0, 0, 0}},
        {"wrong tag", record(user.path(), 0, 1)},
        {"huge length", huge},
        {"length past the end", oneTooLong},
        {"NUL inside the path", nulInPath},
        {"looks live", live},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PF_Err err = -1;
        EffectInstance& fx = reopen(c.bytes, &err);
        EXPECT_EQ(err, PF_Err_NONE);
        const auto [path, flag] = cacheOf(fx);
        EXPECT_TRUE(isTemporaryPath(path)) << path;
        EXPECT_EQ(flag, 1);
        host->destroyInstance(fx);
    }
    expectNoDialogs();
}

// A path length that runs 1 to 8 bytes past the host's block, with and without the
// flag byte. The bytes after the block are readable path characters here, so a
// reader that trusts the length by a few bytes would take them for the path instead
// of failing: each record must be refused, and resetup must say so in the log.
TEST_F(SequenceDataTest, PathLengthsRunningPastTheBlockAreRefusedAndLogged) {
    const std::string path = "/tmp/fmr_seq_past_end";
    const std::string refused = "Sequence data is not a flat record; ignored";
    for (const bool withFlag : {false, true}) {
        for (uint32_t past = 1; past <= 8; ++past) {
            SCOPED_TRACE(::testing::Message()
                         << "flag " << withFlag << ", " << past << " bytes past the end");
            std::vector<uint8_t> bytes =
                record(path, withFlag ? std::optional<uint8_t>(0) : std::nullopt);
            const uint32_t claimed = uint32_t(path.size()) + past + (withFlag ? 1 : 0);
            std::memcpy(bytes.data() + 4, &claimed, 4);
            std::vector<uint8_t> padded = bytes;
            padded.resize(bytes.size() + 16, 'a');
            FlatSequenceData parsed;
            EXPECT_FALSE(FlatSequenceRecord::parse(padded.data(), bytes.size(), &parsed))
                << parsed.path;

            const size_t before = fmrtest::readLines(testHome.logFile()).size();
            EffectInstance& fx = reopen(bytes);
            const std::vector<std::string> lines = fmrtest::readLines(testHome.logFile());
            ASSERT_GT(lines.size(), before);
            EXPECT_NE(lines[before].find(refused), std::string::npos) << lines[before];
            EXPECT_TRUE(isTemporaryPath(cacheOf(fx).first));
            host->destroyInstance(fx);
        }
    }
    expectNoDialogs();
}

TEST_F(SequenceDataTest, ResetupOnLiveDataKeepsTheInstanceAsItIs) {
    UserDir user;
    EffectInstance& fx = reopen(record(user.path(), 0));
    PF_Handle live = fx.sequenceData();
    EXPECT_EQ(host->sequenceResetup(fx), PF_Err_NONE);
    EXPECT_EQ(fx.sequenceData(), live);
    EXPECT_EQ(cacheOf(fx), std::make_pair(user.path(), uint8_t(0)));
}

TEST_F(SequenceDataTest, SetDownWithoutSequenceDataAndFlattenWithoutAContextDoNothing) {
    EffectInstance& fx = host->addInstance(1);
    EXPECT_EQ(host->sequenceSetdown(fx), PF_Err_NONE);
    std::vector<uint8_t> flat{1, 2, 3};
    EXPECT_EQ(host->sequenceFlatten(fx, &flat), PF_Err_NONE);
    EXPECT_TRUE(flat.empty());
    EXPECT_EQ(fx.sequenceData(), nullptr);
}

TEST_F(SequenceDataTest, ParameterChangesReachTheFrameCache) {
    UserDir user;
    const std::string frame0 = user.path() + "/fmr_sim_cache_0000000000.bcf";
    std::ofstream(frame0) << "frame";
    EffectInstance& fx = reopen(record(user.path(), 0));

    // The texture layer and the RAM budget leave the cache valid.
    ASSERT_EQ(host->changeParam(fx, ParamTextureLayer), PF_Err_NONE);
    fx.setValue(ParamRAMCacheSize, 5000.0);
    ASSERT_EQ(host->changeParam(fx, ParamRAMCacheSize), PF_Err_NONE);
    EXPECT_EQ(cacheOf(fx).second, 0);
    EXPECT_TRUE(std::filesystem::exists(frame0));

    ASSERT_EQ(host->changeParam(fx, ParamMotionBlur), PF_Err_NONE);
    EXPECT_EQ(cacheOf(fx).second, 1);
    EXPECT_TRUE(std::filesystem::exists(frame0));

    // The resolution scale makes every frame file useless.
    host->destroyInstance(fx);
    EffectInstance& again = reopen(record(user.path(), 0));
    ASSERT_EQ(host->changeParam(again, ParamResolutionScale), PF_Err_NONE);
    EXPECT_FALSE(std::filesystem::exists(frame0));
    EXPECT_EQ(cacheOf(again).second, 1);
}

}  // namespace
