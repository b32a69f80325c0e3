/*
 * Tests the plugin's command entry point through the host fixture: the version and flags from
 * global set-up, the about text, a command ending on a refused suite, suite use per command,
 * commands outside the table and parameter changes without sequence data. Exceptions that escape a
 * handler are checked by calling `dispatchCommand` directly with a callback that throws. The tests
 * also check that no suite is left held.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "effect/CommandDispatch.h"
#include "effect/PluginHostFixture.h"
#include "runtime/Exception.h"

namespace {

using EntryPointTest = PluginHostTest;

TEST_F(EntryPointTest, GlobalSetupDeclaresVersionAndFlags) {
    ASSERT_EQ(host->globalSetup(), PF_Err_NONE);
    // The packed version must decode, through the SDK's macros, to 1.2.3.
    EXPECT_EQ(host->pluginVersion(), 0x91E01u);
    EXPECT_EQ(PF_VERSION_MAJOR(host->pluginVersion()), 1u);
    EXPECT_EQ(PF_VERSION_MINOR(host->pluginVersion()), 2u);
    EXPECT_EQ(PF_VERSION_BUGFIX(host->pluginVersion()), 3u);
    // The flag words are compared whole, so any flag added or dropped fails this test.
    EXPECT_EQ(host->outFlags(), 0x06008016);
    EXPECT_EQ(host->outFlags2(), 0x1400);
    // Global set-up needs no suite.
    EXPECT_EQ(host->suiteLog(), std::vector<std::string>{});
}

TEST_F(EntryPointTest, AboutText) {
    std::string text;
    ASSERT_EQ(host->about(&text), PF_Err_NONE);
    EXPECT_EQ(text, "FUMORA.2D v1.2.3\r\r2D Fluid Simulation");
    EXPECT_EQ(host->suitesHeld(), 0);
}

// A refused suite turns into PF_Err_BAD_CALLBACK_PARAM (516) and one alert naming the command
// number: 0 for the about command, 14 for updating the parameter UI.
TEST_F(EntryPointTest, RefusedSuiteEndsTheCommandWith516AndAnAlert) {
    host->refuseSuite("PF ANSI Suite", 1);
    std::string text;
    EXPECT_EQ(host->about(&text), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(alertTexts(), std::vector<std::string>{
                                "FUMORA.2D Exception / PF_Err 516 thrown when handling PF_cmd 0"});
    EXPECT_EQ(host->suitesHeld(), 0);

    // The records are cleared and all suites allowed again, so the first refusal cannot affect the
    // second case.
    host->dialogs().clearRecords();
    host->allowAllSuites();
    host->refuseSuite("PF Param Utils Suite", 1);
    setUpEffect();
    fmrhost::EffectInstance& fx = host->createInstance();
    EXPECT_EQ(host->updateParamsUI(fx), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(alertTexts(), std::vector<std::string>{
                                "FUMORA.2D Exception / PF_Err 516 thrown when handling PF_cmd 14"});
    EXPECT_EQ(host->suitesHeld(), 0);
}

TEST_F(EntryPointTest, SuitesAreAcquiredOncePerCommandAndReleased) {
    ASSERT_EQ(host->globalSetup(), PF_Err_NONE);
    // The log is cleared after global set-up, so only the suites used by parameter set-up are
    // compared.
    host->clearSuiteLog();
    ASSERT_EQ(host->paramsSetup(), PF_Err_NONE);
    // Three gradient defaults use the Handle suite: one acquire, one release.
    EXPECT_EQ(host->suiteLog(),
              (std::vector<std::string>{"acquire PF Handle Suite 1", "release PF Handle Suite 1"}));
}

TEST_F(EntryPointTest, CommandsOutsideTheTableDoNothing) {
    setUpEffect();
    fmrhost::EffectInstance& fx = host->createInstance();
    host->clearSuiteLog();
    // Command numbers past the table and a negative one all return no error, touch no suite and
    // show no dialog.
    for (PF_Cmd cmd : {25, 26, 1000, -1}) {
        EXPECT_EQ(host->send(fx, cmd), PF_Err_NONE) << cmd;
    }
    EXPECT_EQ(host->suiteLog(), std::vector<std::string>{});
    EXPECT_TRUE(host->dialogs().records().empty());
}

TEST_F(EntryPointTest, ParameterChangeWithoutContextDoesNothing) {
    setUpEffect();
    // An instance added without sequence data: changing these parameter indices must do nothing.
    fmrhost::EffectInstance& fx = host->addInstance(1);  // no sequence data
    host->clearSuiteLog();
    for (int32_t index : {3, 4, 8, 54, 57}) {
        EXPECT_EQ(host->changeParam(fx, index), PF_Err_NONE) << index;
    }
    EXPECT_EQ(host->suiteLog(), std::vector<std::string>{});
    EXPECT_TRUE(host->dialogs().records().empty());
}

// Exceptions escaping a handler: a host callback that throws stands in for a failing
// handler. The entry point runs in this process here, with the stand-in host's suites
// (and so its dialog service) behind in_data.
struct ThrowingHost {
    // The mode is static because a C callback carries no state, and the test sets it before each
    // dispatch.
    static inline int mode = 0;
    static PF_Err addParam(PF_ProgPtr, PF_ParamIndex, PF_ParamDefPtr) {
        switch (mode) {
            case 0:
                throw 517;
            case 1:
                throw fmr::Exception("Grid allocation failed", "ParamsSetup");
            case 2:
                throw std::bad_alloc();
            case 3:
                throw std::runtime_error("something else");
            default:
                throw 0;
        }
    }
};

// A thrown int is returned as the error code, except 0, which still fails. fmr::Exception reports
// where and what it failed. std::bad_alloc becomes out of memory, and any other exception an
// unknown one.
TEST_F(EntryPointTest, ExceptionsBecomeAlertsAndErrorCodes) {
    struct Case {
        int mode;
        PF_Err result;
        const char* alert;
    };
    const Case cases[] = {
        {0, 517, "FUMORA.2D Exception / PF_Err 517 thrown when handling PF_cmd 4"},
        {1, PF_Err_INTERNAL_STRUCT_DAMAGED,
         "FUMORA.2D Exception / Fumora2D Exception when handling PF_cmd 4\nin ParamsSetup:\n"
         "Grid allocation failed"},
        {2, PF_Err_OUT_OF_MEMORY, "FUMORA.2D Exception / Unknown Exception when handling PF_cmd 4"},
        {3, PF_Err_INTERNAL_STRUCT_DAMAGED,
         "FUMORA.2D Exception / Unknown Exception when handling PF_cmd 4"},
        // A thrown code of 0 still reports a failure.
        {4, PF_Err_INTERNAL_STRUCT_DAMAGED,
         "FUMORA.2D Exception / PF_Err 0 thrown when handling PF_cmd 4"},
    };
    for (const Case& c : cases) {
        host->dialogs().clearRecords();
        ThrowingHost::mode = c.mode;
        // Fresh in and out data for each case. The throwing add_param makes parameter set-up
        // (command 4) throw, and the basic suite lets the alert reach the host's dialog records.
        PF_InData in{};
        PF_OutData out{};
        in.inter.add_param = &ThrowingHost::addParam;
        in.pica_basicP = host->basicSuite();
        EXPECT_EQ(dispatchCommand(PF_Cmd_PARAMS_SETUP, &in, &out, nullptr, nullptr, nullptr),
                  c.result)
            << c.mode;
        EXPECT_EQ(alertTexts(), std::vector<std::string>{c.alert}) << c.mode;
        EXPECT_EQ(host->suitesHeld(), 0);
    }
}

}  // namespace
