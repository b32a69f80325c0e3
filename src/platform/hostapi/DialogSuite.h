#pragma once
// "FMR Dialog Suite" 1: the host's dialog service. The effect's alerts, confirmations
// and folder chooser go through it instead of a window toolkit. The stand-in host
// never waits for a person: alerts are printed and recorded, confirmations and the
// chooser are answered from the command line or a script, and cancel when nothing
// answers. Acquired and released through SPBasicSuite like every other suite.

#include "platform/hostapi/EffectTypes.h"
#include "platform/hostapi/QuickDrawPort.h"

#define kFMRDialogSuite "FMR Dialog Suite"
#define kFMRDialogSuiteVersion1 1
#define kFMRDialogSuiteVersion2 2

// Answers of confirmAlert.
enum : A_u_long {
    FMR_Confirm_CANCEL = 2,
    FMR_Confirm_OK = 4,
};

// Results of chooseFolder. A failure names the step that failed so the caller can
// report it; the stand-in host only fails with FMR_DialogErr_PATH_TOO_LONG.
enum : A_long {
    FMR_DialogErr_NONE = 0,
    FMR_DialogErr_CREATE_FAILED = 1,  // the chooser could not be made or run
    FMR_DialogErr_NO_SELECTION = 2,   // the answer was not exactly one folder
    FMR_DialogErr_PATH_TOO_LONG = 5,  // the chosen path does not fit the caller's buffer
};

enum : A_long {
    FMR_DIALOG_MAX_PATH = 4096,  // chooser paths, with the NUL
};

struct FMR_DialogSuite1 {
    // A modal message with one OK button: `title` is the headline, `text` the message.
    void (*messageAlert)(const char* title, const char* text);
    // OK and Cancel: FMR_Confirm_OK or FMR_Confirm_CANCEL.
    A_u_long (*confirmAlert)(const char* title, const char* text);
    // Folder chooser showing `prompt`, starting at `pathZ` (may be empty). Sets
    // *cancelledP first. When a folder is chosen its POSIX path (NUL-terminated, at most
    // path_size bytes with the NUL) replaces `pathZ` and *cancelledP becomes 0; on cancel
    // `pathZ` is untouched. Returns FMR_DialogErr_NONE or a failure code.
    A_long (*chooseFolder)(const char* prompt, char* pathZ, A_u_long path_size,
                           PF_Boolean* cancelledP);
};

// Version 2: version 1's dialogs, then the colour picker. Hosts offer both versions;
// a version-1 table never grows.
struct FMR_DialogSuite2 {
    void (*messageAlert)(const char* title, const char* text);
    A_u_long (*confirmAlert)(const char* title, const char* text);
    A_long (*chooseFolder)(const char* prompt, char* pathZ, A_u_long path_size,
                           PF_Boolean* cancelledP);
    // The system colour picker showing `prompt` at screen point (h, v), starting from
    // `initial`. Sets *chosenP to 0 first; when a colour is picked it is written to
    // *colourP and *chosenP becomes 1; on cancel *colourP is untouched. Returns
    // FMR_DialogErr_NONE or FMR_DialogErr_CREATE_FAILED.
    A_long (*pickColor)(const char* prompt, const FMR_RGBColor* initial, A_long h, A_long v,
                        FMR_RGBColor* colourP, PF_Boolean* chosenP);
};
