#pragma once
// Ctrl-C (SIGINT), SIGTERM and SIGHUP (a closed terminal, a dropped SSH session) stop a
// command the way the person's Escape stops a run. The first signal is only noted: its
// handler stores the signal's number and the moment it came in lock-free atomics and
// does nothing else. The host's windows turn the note into Escape for the run that
// goes on (WindowService), and the commands stop before their next frame and save what
// they have, as after Escape, then exit with 128 + the signal's number.
//
// One stop request may arrive more than once: coreutils' `timeout` sends SIGTERM to the
// process and then to its process group, microseconds apart, and a terminal's Ctrl-C
// reaches every process of the group a script runs in. The same signal again within
// kSameRequestSeconds of the first is that request again and changes nothing. Any
// other stop signal, or the same one later (a person who insists), ends the process at
// once (the default action).
//
// SIGPIPE is ignored: a reader that went away (`fmr-host render | head -1`) makes the
// writes to that stream fail, and the command goes on to its end (main says so).
//
// A stop signal that was ignored when the process started (a background job of a
// shell without job control, nohup) stays ignored. Installed once, by main, before the
// command runs; stopSignal() may be read from any thread.

#include <cstdint>
#include <string>

namespace fmrhost {

// How long after a stop signal the same signal counts as the same request.
constexpr double kSameRequestSeconds = 1.0;

// Handlers for SIGINT, SIGTERM and SIGHUP as above, SIGPIPE ignored; throws
// std::runtime_error when the system refuses them.
void installStopSignals();

// The signal that asked the command to stop; 0 while none did.
int stopSignal();

// As if `signal` had arrived now (0: none did); for tests, which run no handler.
void setStopSignal(int signal);

// Whether `signal`, arriving at `nowNanos` while `noted` (arrived at `notedAtNanos`, a
// negative value while its note is still being made) already asked for the stop, is
// that request again rather than a second one. Times are of one monotonic clock.
bool sameStopRequest(int noted, int64_t notedAtNanos, int signal, int64_t nowNanos);

// "SIGINT", "SIGTERM", "SIGHUP", else "signal N".
std::string stopSignalName(int signal);

// What a command that was stopped exits with, as a shell reports a process the signal
// ended: 128 + the signal's number.
int stoppedExitStatus(int signal);

}  // namespace fmrhost
