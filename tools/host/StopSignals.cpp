#include "StopSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace fmrhost {

namespace {

std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "the handler may only touch a lock-free atomic");

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// Only async-signal-safe work: the first signal is noted; a later one puts the default
// action back and raises itself again, which ends the process once the handler
// returns (the signal is blocked while its handler runs).
void onStopSignal(int signal) {
    int none = 0;
    if (noted.compare_exchange_strong(none, signal)) return;
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void installStopSignals() {
    for (const int signal : kStopSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0)
            throw std::runtime_error("cannot read the action of " + stopSignalName(signal) + ": " +
                                     std::strerror(errno));
        if (current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        // Interrupted system calls go on: the stop is seen at the next frame, not as an
        // error of whatever read or wait the signal happened to meet.
        action.sa_flags = SA_RESTART;
        if (sigaction(signal, &action, nullptr) != 0)
            throw std::runtime_error("cannot catch " + stopSignalName(signal) + ": " +
                                     std::strerror(errno));
    }
}

int stopSignal() { return noted.load(); }

void setStopSignal(int signal) { noted.store(signal); }

std::string stopSignalName(int signal) {
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    return "signal " + std::to_string(signal);
}

int stoppedExitStatus(int signal) { return 128 + signal; }

}  // namespace fmrhost
