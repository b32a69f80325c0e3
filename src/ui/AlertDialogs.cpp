/*
 * Shows alerts through the host's dialog suite when it offers the needed entry, and otherwise
 * writes them to the log as warnings. Null titles and texts become empty strings before either
 * path.
 */
#include "ui/AlertDialogs.h"

#include "runtime/Log.h"
#include "ui/HostDialogSuite.h"

void showMessageAlert(const char* title, const char* text) {
    title = title ? title : "";
    text = text ? text : "";
    fmr::DialogSuiteRef dialogs;
    if (dialogs.suite && dialogs.suite->messageAlert) {
        dialogs.suite->messageAlert(title, text);
        return;
    }
    // Nobody to show it to: keep it in the log rather than lose it.
    fmr::logLine(fmr::logWarning, "Alert without dialog service: ", title, ": ", text);
}

uint32_t showConfirmAlert(const char* title, const char* text) {
    title = title ? title : "";
    text = text ? text : "";
    fmr::DialogSuiteRef dialogs;
    if (dialogs.suite && dialogs.suite->confirmAlert) {
        // Any answer other than FMR_Confirm_OK, including one the suite does not define, maps to
        // kAlertCancel.
        return dialogs.suite->confirmAlert(title, text) == FMR_Confirm_OK ? kAlertOK : kAlertCancel;
    }
    fmr::logLine(fmr::logWarning, "Confirmation without dialog service, cancelled: ", title, ": ",
                 text);
    // With no dialog service the caller gets the same answer as a user who cancelled.
    return kAlertCancel;
}
