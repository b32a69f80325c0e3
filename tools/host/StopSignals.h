#pragma once
// Ctrl-C (SIGINT) and SIGTERM stop a command the way the person's Escape stops a run.
// The first signal is only noted: its handler stores the signal's number in an atomic
// and does nothing else. The host's windows turn the note into Escape for the run that
// goes on (WindowService), and the commands stop before their next frame and save what
// they have, as after Escape, then exit with 128 + the signal's number. A second
// signal, of either kind, ends the process at once (the default action).
//
// A signal that was ignored when the process started (a background job of a shell
// without job control, nohup) stays ignored. Installed once, by main, before the
// command runs; stopSignal() may be read from any thread.

#include <string>

namespace fmrhost {

// Handlers for SIGINT and SIGTERM as above; throws std::runtime_error when the system
// refuses them.
void installStopSignals();

// The signal that asked the command to stop; 0 while none did.
int stopSignal();

// As if `signal` had arrived (0: none did); for tests, which run no handler.
void setStopSignal(int signal);

// "SIGINT", "SIGTERM", else "signal N".
std::string stopSignalName(int signal);

// What a command that was stopped exits with, as a shell reports a process the signal
// ended: 128 + the signal's number.
int stoppedExitStatus(int signal);

}  // namespace fmrhost
