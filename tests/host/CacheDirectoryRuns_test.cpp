// Whose frames a cache folder holds, through the stand-in host with the effect linked
// in: a project draws only frames of its own settings, and its folder stays its own
// whichever process ran there or saved the project last. Each row sets up a folder
// another run may have used (a copy of the project run into the same folder, changed
// or not, fully or stopped half-way; the project file as it was before its last run;
// folders and records of older builds; a duplicated instance; a temporary folder
// another process recorded), then opens the original project and renders every frame
// in the render queue twice, each time in a new session: the first from the folder or
// after one run that makes the project's own frames there, the second from the folder
// without a run. Every frame drawn is the original's.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EffectHarness.h"
#include "HostTestSupport.h"
#include "PanelSession.h"
#include "ProjectSession.h"
#include "effect/RunFingerprint.h"
#include "effect/SequenceData.h"
#include "host/SimulationRun.h"
#include "model/ParamIndex.h"
#include "runtime/FileSystem.h"
#include "sim/RunIdentity.h"

namespace {

hosttest::TestHome testHome;

using effecttest::EffectHost;
using hosttest::feedFromTheEmitter;
using hosttest::Frames;
using hosttest::ProjectSession;
namespace fs = std::filesystem;

constexpr int kFrames = 6;
constexpr int32_t kOtherLayer = 3;

// A 40 × 24 layer with an emitter disc of density, temperature and fuel; the effect's
// settings, when given, are those of a saved project.
fmrhost::HostProject scene(std::optional<fmrhost::EffectSettings> effect = std::nullopt) {
    const float input[4] = {0.2f, 0.3f, 0.4f, 0.5f};
    fmrhost::DiscSource::Shape disc;
    disc.radius = 0.3f;
    fmrhost::HostProject project = effecttest::emitterScene(40, 24, kFrames, input, disc);
    // Another layer of the same size that could feed a source instead of the emitter.
    fmrhost::DiscSource::Shape other = disc;
    other.radius = 0.12f;
    other.centerX = 0.3f;
    project.layers.push_back(fmrhost::ProjectLayer{
        kOtherLayer, "Other", std::make_shared<fmrhost::DiscSource>(40, 24, other)});
    project.effects.clear();
    if (effect) project.effects.push_back(*effect);
    return project;
}

// Every frame of `fx` (the session's instance when not given), rendered as the render
// queue renders them; each one renders.
Frames renderAll(ProjectSession& session, fmrhost::EffectInstance& fx) {
    const Frames frames = session.renderAll(fx, kFrames);
    for (size_t frame = 0; frame < frames.size(); ++frame)
        EXPECT_FALSE(frames[frame].empty()) << "frame " << frame << " did not render";
    return frames;
}
Frames renderAll(ProjectSession& session) { return renderAll(session, session.fx()); }

// A parameter change that makes the frames stale.
void changeBuoyancy(ProjectSession& session, fmrhost::EffectInstance& fx) {
    fx.setValue(ParamBuoyancy, 3.0);
    ASSERT_EQ(session.changed(fx, ParamBuoyancy), PF_Err_NONE);
}
void changeBuoyancy(ProjectSession& session) { changeBuoyancy(session, session.fx()); }

// The fuel taken from another layer of the same size, as the user chooses it.
void fuelFromAnotherLayer(ProjectSession& session) {
    session.fx().setLayer(ParamFuelLayer, kOtherLayer);
    ASSERT_EQ(session.changed(ParamFuelLayer), PF_Err_NONE);
}

// A run from frame 0 whose settings cannot be told, as the host answers in `unreadable`
// (a parameter the fingerprint reads cannot be checked out, or the host does not tell
// which layer a source's parameter names); the folder is marked so, and the notice
// says why.
void runWithoutFingerprint(ProjectSession& session,
                           const std::function<PF_InData(const PF_InData*)>& unreadable,
                           const char* why) {
    session.inside([&](PF_InData* in) {
        PluginContext* context = EffectHost::contextOf(in);
        const PF_InData host = unreadable(in);
        ProjectSettings settings(&host);
        EXPECT_EQ(settings.fingerprint(), "");
        EXPECT_EQ(settings.fingerprints().earlier, "");
        EXPECT_EQ(settings.fingerprints().unknownWhy, why);
        noteRunSettings(settings, *context);
        context->simulation->started = false;
        return runSimulation(in, context);
    });
    const std::vector<std::string> said = session.notices();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said.front().find("unknown settings"), std::string::npos) << said.front();
    EXPECT_NE(said.front().find(std::string("(") + why + "; see the log)"), std::string::npos)
        << said.front();
}

PF_InData buoyancyUnread(const PF_InData* in) {
    return effecttest::FailingCheckout::failing(in, ParamBuoyancy, PF_Err_OUT_OF_MEMORY);
}

// A host that does not tell layer state, in each of its ways.
std::function<PF_InData(const PF_InData*)> layerStateUntold(
    effecttest::UntoldLayerState::How how) {
    return [how](const PF_InData* in) { return effecttest::UntoldLayerState::untold(in, how); };
}

// Names and sizes of the files in `directory`: what "left as it is" compares.
std::map<std::string, uintmax_t> listing(const std::string& directory) {
    std::map<std::string, uintmax_t> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error))
        files[entry.path().filename().string()] = entry.is_regular_file() ? entry.file_size() : 0;
    return files;
}

// The record of `path` with the flag and an identity (none: a record saved before
// runs had identities).
std::vector<uint8_t> record(const std::string& path, bool stale, const std::string& identity) {
    std::vector<uint8_t> flat(FlatSequenceRecord::sizeFor(path.size(), identity.size()));
    FlatSequenceRecord::write(flat.data(), path, stale, identity);
    return flat;
}

FlatSequenceData parsed(const fmrhost::EffectSettings& settings) {
    FlatSequenceData data;
    EXPECT_TRUE(settings.sequenceData);
    if (settings.sequenceData) {
        EXPECT_TRUE(FlatSequenceRecord::parse(settings.sequenceData->data(),
                                              settings.sequenceData->size(), &data));
    }
    return data;
}

// What happened before the original project is opened again.
enum class Before {
    Nothing,          // the project used alone
    NoMarks,          // saved by a build before marks: neither record nor folder has one
    OlderBuild,       // ...by the build whose runs had identities: record and folder agree
    OlderBuildStale,  // ...and another process of it saved an older identity last
    CopyRestarted,    // a copy, its parameter changed, ran from frame 0 into the same folder
    CopyStopped,      // ...and was stopped after two frames
    CopyUnchanged,    // a copy as it was ran from frame 0 into the same folder
    NotSavedAfter,    // the project file as it was before its run (closed without saving)
    Duplicate,        // a duplicate of the live instance opened beside it, changed and run
    OtherTemporary,   // the project names a temporary folder of another process (another
                      // TMPDIR), which holds another run's frames
    CopyOtherLayer,   // a copy, its fuel fed from another layer of the same size, ran from
                      // frame 0 into the same folder
    OwnLayerChanged,  // the project's own fuel is fed from another layer of the same size
                      // (its file changed): the reference is its render without a cache
    EarlierBuildAfterFingerprint,  // the build whose runs had identities ran other
                                   // settings there after a fingerprint: its frames, its
                                   // identity, and the fingerprint it left
    NoFingerprint,                 // a run there whose settings could not be told
    // ...because its host does not tell which layer a parameter names: it lacks the
    // suite, the suite's function, or the function refuses
    NoLayerStateSuite,
    NoLayerStateFunction,
    LayerStateRefused,
    BuildBefore,                   // marked by the build before which layer fed a source was told
};

struct Row {
    const char* name;
    Before before;
    size_t runs;         // simulation runs of the original's first render
    const char* notice;  // what the notice says; "" for none
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The folder's marks turned into those of the build whose runs had identities.
void markAsOlderBuild(const std::string& folder, const std::string& identity) {
    fmr::RunIdentity::Mark mark;
    mark.legacy = identity;
    ASSERT_EQ(fmr::RunIdentity::writeTo(fmr::FileSystem::posix(), folder, mark), 0);
}

class FramesOfOtherSettings : public ::testing::TestWithParam<Row> {};

TEST_P(FramesOfOtherSettings, AreNeverDrawnAndTheFolderStaysTheProjects) {
    const Row& row = GetParam();
    // The original: simulated, its frames saved with it into a folder of the user's.
    hosttest::FirstRun run;
    ASSERT_NO_FATAL_FAILURE(run.simulate(
        scene(), [](ProjectSession& first) { feedFromTheEmitter(first); }, kFrames));
    auto& [scratch, folder, reference, original] = run;
    EXPECT_TRUE(parsed(original).runIdentity.empty());
    EXPECT_FALSE(parsed(original).resimulate);

    std::string otherFolder = folder;  // where another process's files are
    switch (row.before) {
        case Before::Nothing:
        case Before::Duplicate:
            break;
        case Before::NoMarks:
            ASSERT_EQ(fmr::RunIdentity::removeFrom(fmr::FileSystem::posix(), folder), 0);
            original.sequenceData = record(folder, false, "");
            break;
        case Before::OlderBuild:
        case Before::OlderBuildStale: {
            const std::string identity = fmr::RunIdentity::make();
            markAsOlderBuild(folder, identity);
            original.sequenceData = record(
                folder, false,
                row.before == Before::OlderBuild ? identity : fmr::RunIdentity::make());
            break;
        }
        case Before::CopyRestarted:
        case Before::CopyStopped:
        case Before::CopyUnchanged: {
            ProjectSession copy(scene(original), ProjectSession::Saved{});
            if (row.before != Before::CopyUnchanged) changeBuoyancy(copy);
            if (row.before == Before::CopyStopped) {
                copy.renderStoppedAfter(kFrames - 1, 2);
            } else {
                if (row.before == Before::CopyUnchanged) renderAll(copy);  // its own frames
                // Restarted from frame 0.
                copy.cache().markStale();
                renderAll(copy);
            }
            ASSERT_EQ(copy.runs(), 1u);
            copy.save();
            break;
        }
        case Before::CopyOtherLayer: {
            ProjectSession copy(scene(original), ProjectSession::Saved{});
            fuelFromAnotherLayer(copy);
            renderAll(copy);
            ASSERT_EQ(copy.runs(), 1u);
            copy.save();
            break;
        }
        case Before::OwnLayerChanged: {
            ProjectSession fresh(scene());  // a temporary folder of its own
            feedFromTheEmitter(fresh);
            fresh.fx().setLayer(ParamFuelLayer, kOtherLayer);
            const Frames changed = renderAll(fresh);
            ASSERT_EQ(fresh.runs(), 1u);
            EXPECT_FALSE(changed == reference);
            reference = changed;
            break;
        }
        case Before::EarlierBuildAfterFingerprint: {
            ProjectSession other(scene());  // other settings, in a temporary folder of their own
            feedFromTheEmitter(other);
            changeBuoyancy(other);
            renderAll(other);
            for (const auto& entry : fs::directory_iterator(other.cache().directoryInUse()))
                if (entry.path().filename().string().rfind("fmr_sim_cache_", 0) == 0)
                    fs::copy_file(entry.path(), folder + "/" + entry.path().filename().string(),
                                  fs::copy_options::overwrite_existing);
            hosttest::touch(folder + "/.fmr_run_" + fmr::RunIdentity::make());
            break;
        }
        case Before::NoFingerprint:
        case Before::NoLayerStateSuite:
        case Before::NoLayerStateFunction:
        case Before::LayerStateRefused: {
            using How = effecttest::UntoldLayerState::How;
            ProjectSession unknown(scene(original), ProjectSession::Saved{});
            const How how = row.before == Before::NoLayerStateSuite      ? How::NoSuite
                            : row.before == Before::NoLayerStateFunction ? How::NoFunction
                                                                         : How::Refuses;
            if (row.before == Before::NoFingerprint)
                runWithoutFingerprint(unknown, buoyancyUnread, "a parameter cannot be read");
            else
                runWithoutFingerprint(unknown, layerStateUntold(how),
                                      "the host does not tell which layer feeds a source");
            EXPECT_EQ(fmr::RunIdentity::readFrom(fmr::FileSystem::posix(), folder).madeBy,
                      fmr::RunIdentity::kUnknownSettings);
            unknown.save();
            break;
        }
        case Before::BuildBefore: {
            ProjectSession before(scene(original), ProjectSession::Saved{});
            const RunFingerprints made = before.fingerprints();
            ASSERT_NE(made.earlier, made.current);
            fmr::RunIdentity::Mark mark;
            mark.madeBy = made.earlier;
            ASSERT_EQ(fmr::RunIdentity::writeTo(fmr::FileSystem::posix(), folder, mark), 0);
            break;
        }
        case Before::NotSavedAfter:
            // Saved once its frames were to move into the folder, before they were made.
            original.sequenceData = record(folder, true, "");
            break;
        case Before::OtherTemporary: {
            // Another process's temporary folder under its own root, with its lock file,
            // holding the frames of a run of changed parameters.
            const std::string root = scratch.path() + "/otherTmp";
            otherFolder = root + "/fmr_3";
            fs::create_directories(root);
            {
                ProjectSession other(scene(original), ProjectSession::Saved{});
                changeBuoyancy(other);
                renderAll(other);
                fs::copy(other.cache().directoryInUse(), otherFolder);
            }
            hosttest::touch(otherFolder + ".lock");
            original.sequenceData = record(otherFolder, false, "");
            break;
        }
    }
    const auto othersBefore = listing(otherFolder);

    fmrhost::EffectSettings savedAgain;
    {
        ProjectSession again(scene(original), ProjectSession::Saved{});
        if (row.before == Before::Duplicate) {
            // Opened beside the original in the same process, changed and run.
            fmrhost::EffectInstance& duplicate = again.host().openInstance(original);
            EXPECT_NE(again.cache(duplicate).directoryInUse(), folder);
            changeBuoyancy(again, duplicate);
            renderAll(again, duplicate);
            ASSERT_EQ(again.runs(), 1u);
        }
        if (row.before == Before::OwnLayerChanged) again.fx().setLayer(ParamFuelLayer, kOtherLayer);
        const size_t runsBefore = again.runs();
        const Frames drawn = renderAll(again);
        EXPECT_EQ(again.runs() - runsBefore, row.runs);
        for (int frame = 0; frame < kFrames; ++frame)
            EXPECT_TRUE(drawn[size_t(frame)] == reference[size_t(frame)]) << "frame " << frame;

        const std::vector<std::string> shown = again.notices();
        if (*row.notice) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown.front().rfind("Fumora.2D Notice: ", 0), 0u) << shown.front();
            EXPECT_NE(shown.front().find(row.notice), std::string::npos) << shown.front();
        } else {
            EXPECT_TRUE(shown.empty()) << shown.front();
        }
        EXPECT_TRUE(again.host().problems().empty()) << again.host().problems().front();
        savedAgain = again.save();
    }
    if (row.before == Before::OtherTemporary) {
        // Another process's temporary folder is left as it is; the project has no
        // folder of its own to render from later.
        EXPECT_EQ(listing(otherFolder), othersBefore);
        return;
    }
    EXPECT_EQ(parsed(savedAgain).path, folder);

    // The next session renders every frame from the folder.
    ProjectSession later(scene(savedAgain), ProjectSession::Saved{});
    const Frames drawn = renderAll(later);
    EXPECT_EQ(later.runs(), 0u);
    for (int frame = 0; frame < kFrames; ++frame)
        EXPECT_TRUE(drawn[size_t(frame)] == reference[size_t(frame)]) << "frame " << frame;
    EXPECT_TRUE(later.notices().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Projects, FramesOfOtherSettings,
    ::testing::Values(
        Row{"UsedAlone", Before::Nothing, 0, ""},
        Row{"SavedBeforeMarks", Before::NoMarks, 0, ""},
        Row{"SavedByTheBuildOfRunIdentities", Before::OlderBuild, 0, ""},
        Row{"AnOlderIdentitySavedLast", Before::OlderBuildStale, 1, ""},
        Row{"ACopyRestartedIntoItsFolder", Before::CopyRestarted, 1, ""},
        Row{"ACopyStoppedHalfWay", Before::CopyStopped, 1, ""},
        Row{"AnUnchangedCopyRestartedIntoItsFolder", Before::CopyUnchanged, 0, ""},
        Row{"NotSavedAfterItsRun", Before::NotSavedAfter, 0, ""},
        Row{"ADuplicatedInstance", Before::Duplicate, 0, "in use by another effect instance"},
        Row{"ATemporaryFolderOfAnotherProcess", Before::OtherTemporary, 1, ""},
        Row{"ACopyFedFromAnotherLayerOfTheSameSize", Before::CopyOtherLayer, 1, ""},
        Row{"ItsOwnSourceFedFromAnotherLayerOfTheSameSize", Before::OwnLayerChanged, 1, ""},
        Row{"AnEarlierBuildsRunAfterAFingerprint", Before::EarlierBuildAfterFingerprint, 1, ""},
        Row{"ARunWhoseSettingsCouldNotBeTold", Before::NoFingerprint, 1, ""},
        Row{"ARunOnAHostWithoutTheSuiteOfLayerState", Before::NoLayerStateSuite, 1, ""},
        Row{"ARunOnAHostWhoseSuiteLacksLayerState", Before::NoLayerStateFunction, 1, ""},
        Row{"ARunOnAHostThatRefusesLayerState", Before::LayerStateRefused, 1, ""},
        Row{"MarkedByTheBuildBeforeLayersWereTold", Before::BuildBefore, 0, ""}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
// clang-format on

// A run stopped part-way, a parameter changed, the panel's "update" (the run goes on
// from its last frame with the new value), the change undone, the project saved: the
// folder's frames are of two settings, the project's and another's, and its mark says
// that no project's settings made them. In the session the re-simulate flag stays set
// from the change on; the project opened again simulates once and draws its own
// frames, and the session after that draws them from the folder.
TEST(ARunContinuedAfterAChange, LeavesFramesThatAreNoProjects) {
    Frames reference;  // the project's frames, rendered without a cache of another's
    {
        ProjectSession fresh(scene());
        feedFromTheEmitter(fresh);
        reference = renderAll(fresh);
    }
    hosttest::ScratchDir scratch;
    const std::string folder = scratch.path() + "/frames";
    fmrhost::EffectSettings saved;
    {
        ProjectSession session(scene());
        feedFromTheEmitter(session);
        ASSERT_EQ(session.cache().moveTo(folder).kind, CacheOutcome::Kind::Done);
        session.renderStoppedAfter(kFrames - 1, 4);
        ASSERT_EQ(session.runs(), 1u);
        int stored = 0;  // frames the stopped run stored: some, not all
        session.inside([&](PF_InData* in) {
            stored = EffectHost::contextOf(in)->simulation->frameCounter;
            return PF_Err_NONE;
        });
        ASSERT_GT(stored, 0);
        ASSERT_LT(stored, kFrames);
        const std::string started =
            fmr::RunIdentity::readFrom(fmr::FileSystem::posix(), folder).madeBy;
        EXPECT_EQ(started, session.fingerprints().current);
        const double buoyancy = session.fx().valueAt(ParamBuoyancy, 0.0);

        changeBuoyancy(session);
        EXPECT_TRUE(session.cache().needsResimulation());
        fmrhost::clickPanel(session.host(), session.fx(), ParamSimulationControl, 10, 30,
                            std::nullopt);  // "update"
        ASSERT_EQ(session.runs(), 2u);
        EXPECT_EQ(fmr::RunIdentity::readFrom(fmr::FileSystem::posix(), folder).madeBy,
                  fmr::RunIdentity::kUnknownSettings);
        EXPECT_TRUE(session.cache().needsResimulation());
        EXPECT_TRUE(session.notices().empty()) << session.notices().front();

        session.fx().setValue(ParamBuoyancy, buoyancy);  // undone
        EXPECT_EQ(session.fingerprints().current, started);
        EXPECT_TRUE(session.cache().needsResimulation());
        EXPECT_TRUE(session.host().problems().empty()) << session.host().problems().front();
        saved = session.save();
    }
    {
        ProjectSession again(scene(saved), ProjectSession::Saved{});
        const Frames drawn = renderAll(again);
        EXPECT_EQ(again.runs(), 1u);
        for (int frame = 0; frame < kFrames; ++frame)
            EXPECT_TRUE(drawn[size_t(frame)] == reference[size_t(frame)]) << "frame " << frame;
        saved = again.save();
    }
    ProjectSession later(scene(saved), ProjectSession::Saved{});
    const Frames drawn = renderAll(later);
    EXPECT_EQ(later.runs(), 0u);
    for (int frame = 0; frame < kFrames; ++frame)
        EXPECT_TRUE(drawn[size_t(frame)] == reference[size_t(frame)]) << "frame " << frame;
}

}  // namespace
