/*
 * Drives the test host's suite table and global commands through HostFixture. Each test creates an
 * effect instance and runs a lambda inside it with inside(). Afterwards it inspects what the host
 * recorded: the suite log, the count of held suites, the problems, the leak report and the project
 * state. Suites are taken and given back through in->pica_basicP, the same acquire and release
 * path a plug-in uses. Tests that check leaks call host.shutdown() before reading leakReport().
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HostFixture.h"

namespace {

// One probe: a suite name and version, and whether the host is expected to grant that pair.
struct SuiteCase {
    const char* name;
    int32_t version;
    bool offered;
};

// Offering is decided per name and version pair: FMR Dialog Suite 1 and 2 are granted but 3 is
// refused. Name matching is case-sensitive, so "pf handle suite" is refused while "PF Handle
// Suite" 1 is granted.
const SuiteCase kSuites[] = {
    {"PF Handle Suite", 1, true},         {"PF ANSI Suite", 1, true},
    {"PF AE Adv App Suite", 2, true},     {"PF Param Utils Suite", 1, true},
    {"AEGP Render Queue Suite", 1, true}, {"AEGP Proj Suite", 5, true},
    {"AEGP Proj Suite", 7, true},         {"AEGP Layer Suite", 10, true},
    {"AEGP Layer Suite", 11, true},       {"AEGP PF Interface Suite", 1, true},
    {"FMR Dialog Suite", 1, true},        {"FMR Dialog Suite", 2, true},
    {"FMR Dialog Suite", 3, false},       {"PF Handle Suite", 2, false},
    {"PF AE Adv App Suite", 1, false},    {"AEGP Proj Suite", 2, false},
    {"AEGP Layer Suite", 8, false},       {"PF World Suite", 1, false},
    {"PF iterate16 Suite", 1, false},     {"pf handle suite", 1, false},
};

}  // namespace

TEST_F(HostFixture, OffersExactlyTheSuitesTheEffectUses) {
    fmrhost::EffectInstance& fx = host.createInstance();
    for (const SuiteCase& c : kSuites) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.version));
        // Clearing the log before each case makes log.front() this case's first suite call, not
        // one left over from an earlier case.
        host.clearSuiteLog();
        ASSERT_EQ(inside(fx,
                         [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
                             // The output starts as a non-null value, so a refusal must actively
                             // write nullptr for the check below to pass.
                             const void* suite = reinterpret_cast<const void*>(1);
                             const SPErr e =
                                 in->pica_basicP->AcquireSuite(c.name, c.version, &suite);
                             EXPECT_EQ(e == kSPNoError, c.offered);
                             EXPECT_EQ(suite != nullptr, c.offered);
                             // Only a granted suite is released, because releasing a refused one
                             // would be logged as an unbalanced release and fail the problems
                             // check at the end.
                             if (e == kSPNoError) in->pica_basicP->ReleaseSuite(c.name, c.version);
                             return PF_Err_NONE;
                         }),
                  PF_Err_NONE);
        const std::string key = std::string(c.name) + " " + std::to_string(c.version);
        const auto log = host.suiteLog();
        ASSERT_FALSE(log.empty());
        // Entries read "acquire " or "refuse " followed by the name, a space and the version, for
        // example "refuse FMR Dialog Suite 3".
        EXPECT_EQ(log.front(), (c.offered ? "acquire " : "refuse ") + key);
    }
    // Every granted suite was released inside the loop, so none is held at the end.
    EXPECT_EQ(host.suitesHeld(), 0);
    EXPECT_TRUE(host.problems().empty());
}

TEST_F(HostFixture, RefusedSuitesAndUnbalancedReleasesAreReported) {
    fmrhost::EffectInstance& fx = host.createInstance();
    // PF Param Utils Suite 1 is otherwise offered (see kSuites), so the refusal here comes from
    // this call alone.
    host.refuseSuite(kPFParamUtilsSuite, 1);
    inside(fx, [](PF_InData* in, PF_OutData*, PF_ParamDef**) {
        EXPECT_EQ(acquire<PF_ParamUtilsSuite1>(in, kPFParamUtilsSuite, 1), nullptr);
        in->pica_basicP->ReleaseSuite(kPFANSISuite, 1);                            // never acquired
        // This suite is acquired and deliberately not released, so shutdown lists it as the single
        // leak.
        EXPECT_NE(acquire<PF_ANSICallbacksSuite1>(in, kPFANSISuite, 1), nullptr);  // kept
        return PF_Err_NONE;
    });
    host.allowAllSuites();
    host.shutdown();
    // The refused acquire is not counted as a problem; only the release of a suite that was never
    // acquired is.
    ASSERT_EQ(host.problems().size(), 1u);
    EXPECT_NE(host.problems()[0].find("PF ANSI Suite 1, which is not acquired"), std::string::npos);
    ASSERT_EQ(host.leakReport().size(), 1u);
    EXPECT_NE(host.leakReport()[0].find("PF ANSI Suite 1"), std::string::npos);
}

TEST_F(HostFixture, ProjectLayerAndQueueQueriesAnswerFromTheProject) {
    // The space in the path must come back unchanged from AEGP_GetProjectPath.
    host.project().path = "/tmp/some folder/scene.json";
    host.project().bitDepth = 16;
    // 50 frames at a time scale of 25 make 2 seconds, the layer duration expected further down.
    host.project().durationFrames = 50;
    host.project().timeScale = 25;
    const float white[4] = {1, 1, 1, 1};
    host.project().layers = {
        {1, "Input", std::make_shared<fmrhost::SolidSource>(64, 32, white)},
        {4, "Smoke Emitter", std::make_shared<fmrhost::SolidSource>(8, 8, white)},
    };
    host.setRenderQueueState(AEGP_RenderQueueState_RENDERING);
    // The instance sits on the layer whose first field is 4, the 8 by 8 "Smoke Emitter", so
    // in->width and in->height are 8.
    fmrhost::EffectInstance& fx = host.createInstance(4);
    inside(fx, [](PF_InData* in, PF_OutData*, PF_ParamDef**) {
        EXPECT_EQ(in->width, 8);
        EXPECT_EQ(in->height, 8);
        const auto* proj7 = acquire<AEGP_ProjSuite7>(in, kAEGPProjSuite, 7);
        const auto* proj5 = acquire<AEGP_ProjSuite5>(in, kAEGPProjSuite, 5);
        AEGP_ProjectH project = nullptr;
        // Only one project exists, so index 1 is out of range and index 0 yields the handle used
        // below.
        EXPECT_EQ(proj7->AEGP_GetProjectByIndex(1, &project), PF_Err_INVALID_INDEX);
        EXPECT_EQ(proj7->AEGP_GetProjectByIndex(0, &project), 0);
        // Depth starts at a value other than the expected one, so the call has to overwrite it.
        AEGP_ProjBitDepth depth = 9;
        EXPECT_EQ(proj7->AEGP_GetProjectBitDepth(project, &depth), 0);
        EXPECT_EQ(depth, AEGP_ProjBitDepth_16);
        char path[AEGP_MAX_PATH_SIZE];
        EXPECT_EQ(proj5->AEGP_GetProjectPath(project, path), 0);
        EXPECT_STREQ(path, "/tmp/some folder/scene.json");

        const auto* pfi = acquire<AEGP_PFInterfaceSuite1>(in, kAEGPPFInterfaceSuite, 1);
        AEGP_LayerH layer = nullptr;
        EXPECT_EQ(pfi->AEGP_GetEffectLayer(in->effect_ref, &layer), 0);
        const auto* layers11 = acquire<AEGP_LayerSuite11>(in, kAEGPLayerSuite, 11);
        const auto* layers10 = acquire<AEGP_LayerSuite10>(in, kAEGPLayerSuite, 10);
        char name[AEGP_MAX_LAYER_NAME_SIZE], source[AEGP_MAX_LAYER_NAME_SIZE];
        EXPECT_EQ(layers11->AEGP_GetLayerName(layer, name, source), 0);
        EXPECT_STREQ(name, "Smoke Emitter");
        A_long index = -1;
        EXPECT_EQ(layers11->AEGP_GetLayerIndex(layer, &index), 0);
        // The index is the layer's zero-based position in project().layers, the second entry, not
        // the 4 passed to createInstance.
        EXPECT_EQ(index, 1);
        A_Time duration{};
        EXPECT_EQ(layers10->AEGP_GetLayerDuration(layer, AEGP_LTimeMode_LayerTime, &duration), 0);
        EXPECT_EQ(double(duration.value) / duration.scale, 2.0);

        const auto* queue = acquire<AEGP_RenderQueueSuite1>(in, kAEGPRenderQueueSuite, 1);
        AEGP_RenderQueueState state = -1;
        EXPECT_EQ(queue->AEGP_GetRenderQueueState(&state), 0);
        EXPECT_EQ(state, AEGP_RenderQueueState_RENDERING);
        const auto* adv = acquire<PF_AdvAppSuite2>(in, kPFAdvAppSuite, 2);
        EXPECT_EQ(adv->PF_SetProjectDirty(), PF_Err_NONE);
        const auto* ansi = acquire<PF_ANSICallbacksSuite1>(in, kPFANSISuite, 1);
        char title[132];
        // index + 1 gives "2.", and the source-name output from AEGP_GetLayerName also holds
        // "Smoke Emitter".
        ansi->sprintf(title, "%d. %s", int(index + 1), source);
        EXPECT_STREQ(title, "2. Smoke Emitter");
        // Each suite acquired above is released once here, so shutdown finds no leaks and no
        // problems.
        in->pica_basicP->ReleaseSuite(kAEGPProjSuite, 7);
        in->pica_basicP->ReleaseSuite(kAEGPProjSuite, 5);
        in->pica_basicP->ReleaseSuite(kAEGPPFInterfaceSuite, 1);
        in->pica_basicP->ReleaseSuite(kAEGPLayerSuite, 11);
        in->pica_basicP->ReleaseSuite(kAEGPLayerSuite, 10);
        in->pica_basicP->ReleaseSuite(kAEGPRenderQueueSuite, 1);
        in->pica_basicP->ReleaseSuite(kPFAdvAppSuite, 2);
        in->pica_basicP->ReleaseSuite(kPFANSISuite, 1);
        return PF_Err_NONE;
    });
    EXPECT_EQ(host.projectDirtyCount(), 1);
    host.shutdown();
    EXPECT_TRUE(host.problems().empty());
    EXPECT_TRUE(host.leakReport().empty());
}

TEST_F(HostFixture, GlobalCommandsReportVersionFlagsAndAbout) {
    // These are the values the fake effect reports for the global commands.
    EXPECT_EQ(host.pluginVersion(), PF_VERSION(2, 1, 0, PF_Stage_BETA, 7));
    EXPECT_EQ(host.outFlags(), PF_OutFlag_CUSTOM_UI);
    EXPECT_EQ(host.outFlags2(), PF_OutFlag2_SUPPORTS_SMART_RENDER);
    std::string about;
    EXPECT_EQ(host.about(&about), PF_Err_NONE);
    // The line break inside the about text is kept as "\r".
    EXPECT_EQ(about, "Fake\rEffect");
    EXPECT_EQ(host.paramCount(), fake::kCount);
    EXPECT_EQ(host.declaredParamCount(), fake::kCount);
    EXPECT_TRUE(host.customUIRegistered());
    EXPECT_EQ(host.customUI().events, PF_CustomEFlag_EFFECT);
}

// A long render acquires and releases suites on every frame; the log keeps the recent
// calls and does not grow with the render's length.
TEST_F(HostFixture, TheSuiteLogKeepsTheRecentCallsOfALongRender) {
    fmrhost::EffectInstance& fx = host.createInstance();
    host.clearSuiteLog();
    // Each loop pass logs two calls, so calls / 2 passes log 5 * kSuiteLogKept entries in all.
    // With a kept length of 100, that is 250 passes and 500 entries.
    const std::size_t calls = 5 * fmrhost::Host::kSuiteLogKept;
    inside(fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
        for (std::size_t i = 0; i < calls / 2; ++i) {
            EXPECT_NE(acquire<PF_ANSICallbacksSuite1>(in, kPFANSISuite, 1), nullptr);
            in->pica_basicP->ReleaseSuite(kPFANSISuite, 1);
        }
        return PF_Err_NONE;
    });
    const auto log = host.suiteLog();
    // The log may trim in batches, so it must hold at least the kept length and at most twice it,
    // never all 500-style totals.
    EXPECT_GE(log.size(), fmrhost::Host::kSuiteLogKept);
    EXPECT_LE(log.size(), 2 * fmrhost::Host::kSuiteLogKept);
    // Trimming keeps the newest entry, and the last call was a release.
    EXPECT_EQ(log.back(), "release PF ANSI Suite 1");
}
