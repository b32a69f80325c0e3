/*
 * Tests a dialog service that answers from a queue per kind (confirm, folder, colour) and records
 * every dialog shown. Answers come from a script or from answer calls, and each dialog takes the
 * next answer of its own kind. Once that queue is empty, the dialog cancels. Each record keeps the
 * title, the text and the answer, and can be filtered by kind. The fixture tests reach the same
 * service from inside an effect through the host's dialog suite, versions 1 and 2.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "DialogService.h"
#include "HostFixture.h"

using fmrhost::DialogService;

TEST(DialogService, ScriptedAnswersAreUsedInOrderThenEverythingCancels) {
    DialogService d;
    d.setEcho(false);
    // The comment line and the blank line add no answers, which is why each kind counts exactly
    // two pending below.
    std::istringstream script(
        "# answers\nconfirm ok\n\nfolder /tmp/cache one\nconfirm cancel\nfolder cancel\n");
    d.loadScript(script);
    EXPECT_EQ(d.pendingConfirms(), 2u);
    EXPECT_EQ(d.pendingFolders(), 2u);

    EXPECT_EQ(d.confirmAlert("Notice", "Overwrite?"), uint32_t(FMR_Confirm_OK));
    EXPECT_EQ(d.confirmAlert("Notice", "Again?"), uint32_t(FMR_Confirm_CANCEL));
    // Both confirm answers are used up, so this third confirm falls back to cancel.
    EXPECT_EQ(d.confirmAlert("Notice", "Nobody answers"), uint32_t(FMR_Confirm_CANCEL));

    char path[64] = "/start";
    // Starts at 7 so the test shows that chooseFolder writes 0 or 1 rather than leaving the value
    // as it was.
    uint8_t cancelled = 7;
    EXPECT_EQ(d.chooseFolder("Choose", path, sizeof path, &cancelled), FMR_DialogErr_NONE);
    EXPECT_EQ(cancelled, 0);
    EXPECT_STREQ(path, "/tmp/cache one");
    EXPECT_EQ(d.chooseFolder("Choose", path, sizeof path, &cancelled), FMR_DialogErr_NONE);
    EXPECT_EQ(cancelled, 1);
    EXPECT_STREQ(path, "/tmp/cache one");  // untouched on cancel
    EXPECT_EQ(d.chooseFolder("Choose", path, sizeof path, &cancelled), FMR_DialogErr_NONE);
    EXPECT_EQ(cancelled, 1);

    d.messageAlert("FUMORA.2D Exception", "text");
    const auto records = d.records();
    // Seven records: three confirms, three folder choices and one message, in call order. Index 3
    // is the first folder choice.
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[3].answer, "/tmp/cache one");
    // A folder record keeps the path the dialog started from as its text, here the buffer's
    // "/start".
    EXPECT_EQ(records[3].text, "/start");
    EXPECT_EQ(d.records(DialogService::Kind::Message).size(), 1u);
    EXPECT_EQ(records.back().title, "FUMORA.2D Exception");
}

TEST(DialogService, AnswerThatDoesNotFitFailsAndBadLinesAreRejected) {
    DialogService d;
    d.setEcho(false);
    d.answerFolder(std::string(40, 'x'));
    char path[16] = "keep";
    uint8_t cancelled = 0;
    // A 40-character answer cannot fit a 16-byte buffer with its terminator. The call reports the
    // error, counts as cancelled and leaves the buffer as it was.
    EXPECT_EQ(d.chooseFolder("Choose", path, sizeof path, &cancelled), FMR_DialogErr_PATH_TOO_LONG);
    EXPECT_EQ(cancelled, 1);
    EXPECT_STREQ(path, "keep");
    // These lines are rejected: unknown verbs, a verb with no argument, a confirm that is neither
    // ok nor cancel, a colour without exactly three parts, and parts outside 0..65535 or not
    // numbers.
    for (const char* bad : {"confirm maybe", "folder", "open /tmp", "confirm", "color", "color 1 2",
                            "color 1 2 3 4", "color 65536 0 0", "color -1 0 0", "color red"})
        EXPECT_THROW(d.addScriptLine(bad), std::runtime_error) << bad;
}

TEST_F(HostFixture, TheEffectReachesTheDialogsThroughItsSuite) {
    host.dialogs().answerConfirm(true);
    host.dialogs().answerFolder(std::string("/tmp/chosen"));
    fmrhost::EffectInstance& fx = host.createInstance();
    inside(fx, [](PF_InData* in, PF_OutData*, PF_ParamDef**) {
        const auto* dialogs = acquire<FMR_DialogSuite1>(in, kFMRDialogSuite, 1);
        dialogs->messageAlert("Fumora.2D Notice", "Output will be empty.");
        EXPECT_EQ(dialogs->confirmAlert("Fumora.2D Notice", "Continue?"), A_u_long(FMR_Confirm_OK));
        char path[FMR_DIALOG_MAX_PATH] = "";
        PF_Boolean cancelled = 0;
        EXPECT_EQ(dialogs->chooseFolder("Choose location", path, sizeof path, &cancelled),
                  FMR_DialogErr_NONE);
        EXPECT_EQ(cancelled, 0);
        EXPECT_STREQ(path, "/tmp/chosen");
        EXPECT_EQ(dialogs->confirmAlert("Fumora.2D Notice", "Again?"),
                  A_u_long(FMR_Confirm_CANCEL));
        // The suite acquired above is handed back before the command returns.
        in->pica_basicP->ReleaseSuite(kFMRDialogSuite, 1);
        return PF_Err_NONE;
    });
    const auto alerts = host.dialogs().records(DialogService::Kind::Message);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].text, "Output will be empty.");
    // Four records: the message, two confirms and the folder choice.
    EXPECT_EQ(host.dialogs().records().size(), 4u);
}

TEST(DialogService, ColourAnswersAreUsedInOrderThenThePickerCancels) {
    DialogService d;
    d.setEcho(false);
    std::istringstream script("color 65535 0 32768\ncolor cancel\n");
    d.loadScript(script);
    EXPECT_EQ(d.pendingColors(), 2u);
    DialogService::Color picked{1, 2, 3};
    EXPECT_TRUE(d.pickColor("Choose Color", DialogService::Color{10, 20, 30}, &picked));
    EXPECT_EQ(picked.red, 65535);
    EXPECT_EQ(picked.green, 0);
    EXPECT_EQ(picked.blue, 32768);
    picked = DialogService::Color{1, 2, 3};
    EXPECT_FALSE(d.pickColor("Choose Color", DialogService::Color{}, &picked));
    EXPECT_FALSE(d.pickColor("Choose Color", DialogService::Color{}, &picked));  // nothing left
    EXPECT_EQ(picked.red, 1);  // untouched on cancel
    const auto records = d.records(DialogService::Kind::Color);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].title, "Choose Color");
    // A colour record's text is the starting colour, written as three decimal parts.
    EXPECT_EQ(records[0].text, "10 20 30");
    EXPECT_EQ(records[0].answer, "65535 0 32768");
    EXPECT_EQ(records[1].answer, "cancel");
}

TEST_F(HostFixture, TheSecondDialogSuiteAddsThePickerToTheFirstOnesDialogs) {
    host.dialogs().answerColor(DialogService::Color{100, 200, 300});
    host.dialogs().answerConfirm(true);
    fmrhost::EffectInstance& fx = host.createInstance();
    inside(fx, [](PF_InData* in, PF_OutData*, PF_ParamDef**) {
        const auto* dialogs = acquire<FMR_DialogSuite2>(in, kFMRDialogSuite, 2);
        const FMR_RGBColor start{1, 2, 3};
        FMR_RGBColor colour{9, 9, 9};
        // Starts at 7 so the test shows that pickColor sets it to 1 or 0.
        PF_Boolean chosen = 7;
        EXPECT_EQ(dialogs->pickColor("Choose Color", &start, 100, 100, &colour, &chosen),
                  FMR_DialogErr_NONE);
        EXPECT_EQ(chosen, 1);
        EXPECT_EQ(colour.red, 100);
        EXPECT_EQ(colour.green, 200);
        // Blue 300 comes back unchanged; components are not limited to 8 bits.
        EXPECT_EQ(colour.blue, 300);
        // The colour queue is now empty, so this pick reports no error, sets chosen to 0 and
        // leaves colour as it was.
        EXPECT_EQ(dialogs->pickColor("Choose Color", &start, 100, 100, &colour, &chosen),
                  FMR_DialogErr_NONE);
        EXPECT_EQ(chosen, 0);
        EXPECT_EQ(colour.red, 100);
        EXPECT_EQ(dialogs->confirmAlert("Fumora.2D Notice", "Continue?"), A_u_long(FMR_Confirm_OK));
        in->pica_basicP->ReleaseSuite(kFMRDialogSuite, 2);
        return PF_Err_NONE;
    });
    EXPECT_EQ(host.dialogs().records(DialogService::Kind::Color).size(), 2u);
}
