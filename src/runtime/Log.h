#pragma once

// The process-wide log: HOME + "/.fumora2d.log", truncated by the first line a
// process writes, every line then appended at the file's end as it is at that moment
// (so a second process starting the file afresh leaves a text file), on disk when
// fmr::log returns. Only a regular file is written: a link, a FIFO or a folder under
// the name drops the lines, and so does a file that cannot be made or written; the
// first line lost says once on standard error where the log would have been and why.
// With HOME unset (or empty) the log goes into the account's home
// folder from the password database, and where that is no existing folder either
// (system accounts), into the temporary root (logFolder). A line reads
//     "[" seconds since load, fixed with 3 decimals, "] " text
// Usage:
//     fmr::LogMessage msg;                 // or msg(fmr::LogMessageImpl::create())
//     msg << "read " << bytes << " bytes in " << seconds;
//     fmr::log(fmr::logDebug, msg);        // the handle frees the message
// The level tag is passed along but selects nothing: every message is written.

#include <cstdint>
#include <string>
#include <utility>

namespace fmr {

// A message under construction. The four virtual appends are the only way text
// gets in; the non-virtual overloads below route every other integer type to the
// one that keeps its value whole, so `msg << int`, `msg << size_t` and friends are
// never ambiguous on LP64.
class LogMessageImpl {
public:
    virtual ~LogMessageImpl() = default;

    virtual LogMessageImpl& operator<<(const char* text) = 0;     // null adds nothing
    virtual LogMessageImpl& operator<<(long long value) = 0;      // signed decimal
    virtual LogMessageImpl& operator<<(unsigned long value) = 0;  // unsigned decimal (64-bit here)
    virtual LogMessageImpl& operator<<(double value) = 0;         // 6 significant digits

    LogMessageImpl& operator<<(int value) { return *this << static_cast<long long>(value); }
    LogMessageImpl& operator<<(long value) { return *this << static_cast<long long>(value); }
    LogMessageImpl& operator<<(unsigned int value) {
        return *this << static_cast<unsigned long>(value);
    }
    LogMessageImpl& operator<<(unsigned long long value) {
        return *this << static_cast<unsigned long>(value);
    }
    LogMessageImpl& operator<<(float value) { return *this << static_cast<double>(value); }
    // A character is text, as on standard streams (not its code).
    LogMessageImpl& operator<<(char c) {
        const char text[2] = {c, '\0'};
        return *this << static_cast<const char*>(text);
    }
    LogMessageImpl& operator<<(const std::string& text) { return *this << text.c_str(); }
    // An address, printed as an unsigned number.
    LogMessageImpl& operator<<(const void* address) {
        return *this << static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(address));
    }

    // The text appended so far.
    virtual std::string text() const = 0;

    // A new, empty message (an fmr::StdLogMessage) owned by the caller.
    static LogMessageImpl* create();
    // Deletes the message; null is ignored.
    static void destroy(LogMessageImpl* message);
};

// The caller-side handle: owns its message and destroys it in its destructor, so
// an exception between creation and fmr::log does not leak it.
class LogMessage {
public:
    LogMessage() : impl(LogMessageImpl::create()) {}
    explicit LogMessage(LogMessageImpl* message) noexcept : impl(message) {}
    ~LogMessage() { LogMessageImpl::destroy(impl); }

    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;
    LogMessage(LogMessage&& other) noexcept : impl(std::exchange(other.impl, nullptr)) {}
    LogMessage& operator=(LogMessage&& other) noexcept {
        std::swap(impl, other.impl);
        return *this;
    }

    template <typename T>
    LogMessage& operator<<(const T& piece) {
        if (impl) *impl << piece;
        return *this;
    }
    // Keeps string literals and char arrays on the text overload.
    LogMessage& operator<<(const char* text) {
        if (impl) *impl << text;
        return *this;
    }

    LogMessageImpl* operator->() const noexcept { return impl; }
    LogMessageImpl& operator*() const noexcept { return *impl; }
    std::string text() const { return impl ? impl->text() : std::string(); }

    LogMessageImpl* impl;
};

// One-byte level tags. They are passed by reference and carry nothing the writer
// reads.
struct LogLevel {
    unsigned char tag;
};

extern const LogLevel logDebug;
extern const LogLevel logInfo;
extern const LogLevel logWarning;
extern const LogLevel logError;

// Writes the message as one line; safe from any thread. An unwritable log file
// drops the line (standard error is told once a process); only allocation failures
// propagate. The message stays the caller's.
void log(const LogLevel& level, LogMessage& message);
void log(const LogLevel& level, const LogMessageImpl& message);

// The folder the log file goes into: `home` when it is set and not empty; else
// `accountHome` when it names an existing folder other than "/"; else
// `temporaryRoot`. Never "/" by default, so an unset HOME does not write "/.fumora2d.log".
std::string logFolder(const char* home, const char* accountHome, const std::string& temporaryRoot);

// Convenience for one-off lines: logLine(fmr::logError, "can't get frame ", n).
template <typename... Pieces>
void logLine(const LogLevel& level, const Pieces&... pieces) {
    LogMessage message;
    (message << ... << pieces);
    log(level, message);
}

// logLine for destructors, failure paths and other places that must not throw: a
// line that cannot be built (out of memory) is dropped rather than thrown.
template <typename... Pieces>
void logLineNoThrow(const LogLevel& level, const Pieces&... pieces) noexcept {
    try {
        logLine(level, pieces...);
    } catch (...) {
    }
}

}  // namespace fmr
