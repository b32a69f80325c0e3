/*
 * Runs the host's folder chooser, starting from a copy of the current path, and writes the chosen
 * path back into the buffer; a missing dialog service counts as cancel and host error codes become
 * exceptions.
 */
#include "ui/FolderChooser.h"

#include <cstring>

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "ui/HostDialogSuite.h"

void chooseFolder(ByteBuffer& path, const char* prompt, bool* cancelled) {
    bool localCancelled = true;
    // A null cancelled still gets a flag; the flag reads as cancelled until a path has been copied
    // back, so every early return and throw leaves it true.
    bool* flag = cancelled ? cancelled : &localCancelled;
    *flag = true;

    fmr::DialogSuiteRef dialogs;
    if (!dialogs.suite || !dialogs.suite->chooseFolder) {
        fmr::logLine(fmr::logWarning,
                     "Folder chooser without dialog service, cancelled: ", prompt ? prompt : "");
        return;
    }

    char buffer[FMR_DIALOG_MAX_PATH];
    const size_t start = path.data ? path.textLength() : 0;
    // A path that does not fit together with its NUL starts the chooser empty rather than
    // truncated.
    if (start >= sizeof buffer) {
        buffer[0] = 0;
    } else {
        if (start) std::memcpy(buffer, path.data, start);
        buffer[start] = 0;
    }

    PF_Boolean hostCancelled = 1;
    const A_long err =
        dialogs.suite->chooseFolder(prompt ? prompt : "", buffer, sizeof buffer, &hostCancelled);
    switch (err) {
        case FMR_DialogErr_NONE:
            break;
        case FMR_DialogErr_CREATE_FAILED:
            throw fmr::Exception("Failed to create folder dialog 2", "");
        case FMR_DialogErr_NO_SELECTION:
            throw fmr::Exception("Failed to get folder info 2", "");
        case FMR_DialogErr_PATH_TOO_LONG:
            throw fmr::Exception("Failed to get folder info 5", "");
        default:
            throw fmr::Exception("Failed to create folder dialog 3", "");
    }
    if (hostCancelled) {
        return;
    }
    // Forces termination so strlen stays inside the buffer whatever the host wrote.
    buffer[sizeof buffer - 1] = 0;
    const size_t length = std::strlen(buffer);
    path.resize(length + 1);
    std::memcpy(path.data, buffer, length + 1);
    *flag = false;
}
