#pragma once
// fmr-host's standard output: std::cout writes straight to file descriptor 1 through a
// buffer of its own that keeps the first write error, so that the command can say what
// happened to its lines: a reader that went away (EPIPE: the command goes on to its end,
// SIGPIPE being ignored) is told apart from a write that failed for another reason (a
// full disk behind `> /dev/full`, an I/O error), and a standard output the caller closed
// (`>&-`) is written to by no line at all and reported by none.
//
// Each whole line is written as it is made, so that lines keep their order with those of
// standard error. Main thread only.

namespace fmrhost {

// Points std::cout at file descriptor 1. `closedByCaller`: the caller closed it (it has
// been given /dev/null meanwhile), so std::cout takes nothing from here on (it is set
// bad, and a stop's summary goes to standard error: stopSummaryStream).
void installStandardOutput(bool closedByCaller);

// Flushes std::cout and, when a write to it failed, says why on standard error ("went
// away" for a reader that closed its end, else the system's reason) and how the command
// ended (it went on to its end, or until a stop signal stopped it); when standard
// error went away and standard output did not, says so there. Nothing for an output
// the caller closed. True when standard output lost lines to a write that failed for
// another reason than a reader that went away: the command's output is not all there,
// and its exit status says so (1 in place of 0).
bool tellLostOutput();

}  // namespace fmrhost
