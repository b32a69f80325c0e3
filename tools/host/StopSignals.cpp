#include "StopSignals.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace fmrhost {

namespace {

std::atomic<int> noted{0};
std::atomic<int64_t> notedAt{-1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "the handler may only touch lock-free atomics");

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// clock_gettime is async-signal-safe.
int64_t monotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Only async-signal-safe work: the first signal is noted, the same request again is
// let go; anything else puts the default action back and raises the signal again,
// which ends the process once the handler returns (the signal is blocked while its
// handler runs). Two threads may run this at once (one signal each): the one whose
// note is not yet timed finds notedAt negative, which counts as the same moment.
void onStopSignal(int signal) {
    const int savedErrno = errno;
    const int64_t now = monotonicNanos();
    int already = 0;
    if (noted.compare_exchange_strong(already, signal)) {
        notedAt.store(now);
    } else if (!sameStopRequest(already, notedAt.load(), signal, now)) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    errno = savedErrno;
}

[[noreturn]] void refused(const std::string& what, int signal) {
    const int error = errno;
    throw std::runtime_error(what + stopSignalName(signal) + ": " + std::strerror(error));
}

}  // namespace

void installStopSignals() {
    sigset_t stopping;
    sigemptyset(&stopping);
    for (const int signal : kStopSignals) sigaddset(&stopping, signal);
    for (const int signal : kStopSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0)
            refused("cannot read the action of ", signal);
        if (current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        action.sa_mask = stopping;
        // Interrupted system calls go on: the stop is seen at the next frame, not as an
        // error of whatever read or wait the signal happened to meet.
        action.sa_flags = SA_RESTART;
        if (sigaction(signal, &action, nullptr) != 0) refused("cannot catch ", signal);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0) refused("cannot ignore ", SIGPIPE);
}

int stopSignal() { return noted.load(); }

void setStopSignal(int signal) {
    notedAt.store(signal != 0 ? monotonicNanos() : -1);
    noted.store(signal);
}

bool sameStopRequest(int noted, int64_t notedAtNanos, int signal, int64_t nowNanos) {
    if (signal != noted) return false;
    return notedAtNanos < 0 || double(nowNanos - notedAtNanos) < kSameRequestSeconds * 1e9;
}

std::string stopSignalName(int signal) {
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    if (signal == SIGHUP) return "SIGHUP";
    if (signal == SIGPIPE) return "SIGPIPE";
    return "signal " + std::to_string(signal);
}

int stoppedExitStatus(int signal) { return 128 + signal; }

}  // namespace fmrhost
