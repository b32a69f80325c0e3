#pragma once
// "FMR Window Suite" 1: the host's screen. The effect's own windows (the simulation
// preview) live inside the plug-in; the host is told what they show and answers for
// the person in front of them. The stand-in host scripts that person (Escape or the
// close box after a number of frames) and can save the frames it is shown.
//
// Threads: every function is called on the host's main thread, inside a command, by
// the window's modal loop. Acquired when a window opens, released when it closes,
// through SPBasicSuite like every other suite. A host without this suite has nobody
// at the screen: windows still run, nothing presses a key.
//
// Windows are named by an id the effect chooses, unique in the process for as long as
// the window is open.

#include "platform/hostapi/EffectTypes.h"

#define kFMRWindowSuite "FMR Window Suite"
#define kFMRWindowSuiteVersion1 1

// What the person at the screen did since the last poll.
enum : A_long {
    FMR_WindowAction_NONE = 0,
    FMR_WindowAction_ESCAPE = 1,  // the Escape key
    FMR_WindowAction_CLOSE = 2,   // the close box
    FMR_WindowAction_RESIZE = 3,  // the window was resized to width × height
};

struct FMR_WindowAction {
    A_long what;   // FMR_WindowAction_*
    A_long width;  // the new content size for FMR_WindowAction_RESIZE
    A_long height;
};

struct FMR_WindowSuite1 {
    // A window came on screen: its title and content rectangle (left, top, size).
    void (*windowOpened)(A_long windowID, const char* title, A_long left, A_long top, A_long width,
                         A_long height);
    // The window's title changed (the preview writes its status line there).
    void (*windowRetitled)(A_long windowID, const char* title);
    // A frame of width × height content pixels is now on screen. Nonzero asks for its
    // picture: framePicture follows at once (unless the window has no pixels to give).
    PF_Boolean (*framePresented)(A_long windowID, A_long width, A_long height);
    // The picture of the frame just presented: 8-bit RGBA, straight alpha, row 0 at the
    // top, rows rowBytes apart. Valid during the call only.
    void (*framePicture)(A_long windowID, A_long width, A_long height, A_long rowBytes,
                         const A_u_char* rgba);
    // The window went away.
    void (*windowClosed)(A_long windowID);
    // Polled by the modal loop: fills *action (FMR_WindowAction_NONE when nothing).
    void (*nextAction)(A_long windowID, FMR_WindowAction* action);
};
