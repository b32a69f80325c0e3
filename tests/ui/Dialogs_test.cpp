/*
 * Checks that message alerts, confirmations and the folder chooser reach the test host's dialog
 * service only while a DialogServiceScope over the host's basic suite is alive. The service
 * records each dialog by kind and answers questions from answers queued with answerConfirm and
 * answerFolder, taking them in order. When the queue is empty, when no scope exists, or when the
 * host refuses the dialog suite, a question counts as cancelled. The fixture requires every suite
 * taken from the host to be given back by the end of each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Host.h"
#include "runtime/Exception.h"
#include "ui/AlertDialogs.h"
#include "ui/FolderChooser.h"
#include "ui/HostDialogSuite.h"

namespace {

using Kind = fmrhost::DialogService::Kind;

class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override { host.dialogs().setEcho(false); }
    // Any dialog path that acquires a host suite and fails to release it leaves this count above
    // zero, so the leak fails the test that caused it.
    void TearDown() override { EXPECT_EQ(host.suitesHeld(), 0); }
    fmrhost::Host host;
};

TEST_F(DialogsTest, AlertsReachTheHostsDialogService) {
    fmr::DialogServiceScope scope(host.basicSuite());
    // 600 characters is more than a one-byte length could count (at most 255), so the equality
    // below proves the whole text arrives.
    const std::string longText(600, 'x');  // not cut to a length-prefixed string
    showMessageAlert("FUMORA.2D Exception", longText.c_str());
    const auto records = host.dialogs().records(Kind::Message);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].title, "FUMORA.2D Exception");
    EXPECT_EQ(records[0].text, longText);
}

TEST_F(DialogsTest, ConfirmationsTakeTheScriptedAnswerAndCancelWithoutOne) {
    fmr::DialogServiceScope scope(host.basicSuite());
    // Queued answers are taken first in, first out: true gives kAlertOK, false gives kAlertCancel,
    // and the third call finds the queue empty.
    host.dialogs().answerConfirm(true);
    host.dialogs().answerConfirm(false);
    EXPECT_EQ(showConfirmAlert("Fumora.2D Notice", "Overwrite?"), kAlertOK);
    EXPECT_EQ(showConfirmAlert("Fumora.2D Notice", "Overwrite?"), kAlertCancel);
    EXPECT_EQ(showConfirmAlert("Fumora.2D Notice", "Overwrite?"), kAlertCancel);  // nobody answers
    // Every call is recorded, including the one nobody answered.
    EXPECT_EQ(host.dialogs().records(Kind::Confirm).size(), 3u);
}

TEST_F(DialogsTest, FolderChooser) {
    fmr::DialogServiceScope scope(host.basicSuite());
    ByteBuffer path = ByteBuffer::fromText("/old/path");
    bool cancelled = false;

    // A string value scripts a chosen folder; std::nullopt scripts the user cancelling.
    host.dialogs().answerFolder(std::string("/tmp/chosen"));
    chooseFolder(path, "Choose location for simulation cache", &cancelled);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(path.string(), "/tmp/chosen");
    // "/tmp/chosen" has 11 characters, so a size of 12 shows the buffer counts a terminating byte.
    EXPECT_EQ(path.size, 12u);

    // A cancel sets the flag and leaves the buffer holding the previous choice.
    host.dialogs().answerFolder(std::nullopt);
    chooseFolder(path, "Choose location for simulation cache", &cancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(path.string(), "/tmp/chosen");

    // No answer left: cancelled, path untouched.
    cancelled = false;
    chooseFolder(path, "prompt", &cancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(path.string(), "/tmp/chosen");

    // A path beyond the chooser's buffer is a failure of the chooser.
    host.dialogs().answerFolder(std::string(5000, 'a'));
    try {
        chooseFolder(path, "prompt", &cancelled);
        ADD_FAILURE() << "no exception";
    } catch (const fmr::Exception& e) {
        // The message text is compared exactly, and the location comes back empty.
        EXPECT_STREQ(e.message, "Failed to get folder info 5");
        EXPECT_STREQ(e.location, "");
    }
    // Even on the exception path, the flag reads cancelled and the old path survives.
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(path.string(), "/tmp/chosen");
}

TEST_F(DialogsTest, WithoutACommandNobodyAnswers) {
    // No scope: the alert is only logged, questions count as cancelled.
    showMessageAlert("title", "text");
    EXPECT_EQ(showConfirmAlert("title", "text"), kAlertCancel);
    ByteBuffer path = ByteBuffer::fromText("/keep");
    bool cancelled = false;
    chooseFolder(path, "prompt", &cancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(path.string(), "/keep");
    // records() with no kind covers all kinds, so none of the three calls reached the service.
    EXPECT_TRUE(host.dialogs().records().empty());
}

TEST_F(DialogsTest, RefusedDialogSuiteCountsAsNoService) {
    // The host refuses the dialog suite, so the scope below gets no service even though it is
    // built.
    host.refuseSuite("FMR Dialog Suite", 1);
    fmr::DialogServiceScope scope(host.basicSuite());
    EXPECT_EQ(showConfirmAlert("title", "text"), kAlertCancel);
    EXPECT_TRUE(host.dialogs().records().empty());
}

}  // namespace
