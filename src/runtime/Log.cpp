#include "runtime/Log.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "runtime/File.h"
#include "runtime/Mutex.h"
#include "runtime/StdLogMessage.h"
#include "runtime/WallClock.h"

namespace fmr {

const LogLevel logDebug{0};
const LogLevel logInfo{1};
const LogLevel logWarning{2};
const LogLevel logError{3};

namespace {

struct LogState {
    Mutex mutex;  // debug stays off: its trace lines would come back here
    std::ofstream stream;
    bool closed = false;  // set at unload; later lines are dropped
};

// Deliberately never destroyed: static destructors elsewhere may still log at exit,
// and a destroyed (or re-created) state would reopen and truncate the file. The
// closer below releases the file at unload instead.
LogState& state() {
    static LogState* const instance = new LogState;
    return *instance;
}

double startTime() {
    static const double start = wallSeconds();
    return start;
}

struct LogCloser {
    LogCloser() {
        startTime();  // the clock starts at load
        state();
    }
    ~LogCloser() {
        LogState& log = state();
        std::lock_guard<Mutex> guard(log.mutex);
        log.stream.close();
        log.closed = true;
    }
};

const LogCloser closer;

}  // namespace

LogMessageImpl* LogMessageImpl::create() { return new StdLogMessage; }

void LogMessageImpl::destroy(LogMessageImpl* message) { delete message; }

void log(const LogLevel& level, LogMessage& message) {
    if (message.impl) {
        log(level, *message.impl);
    } else {
        StdLogMessage empty;
        log(level, empty);
    }
}

void log(const LogLevel& /*level*/, const LogMessageImpl& message) {
    const std::string text = message.text();

    const double seconds = wallSeconds() - startTime();

    std::ostringstream line;
    line.setf(std::ios::fixed, std::ios::floatfield);
    line.precision(3);
    line << '[' << seconds << "] " << text << '\n';
    const std::string out = line.str();

    LogState& log = state();
    std::lock_guard<Mutex> guard(log.mutex);
    if (log.closed) return;
    if (!log.stream.is_open()) {
        std::unique_ptr<FileImpl, void (*)(FileImpl*)> file(FileImpl::create(), FileImpl::destroy);
        const std::string path = file->homeDirectory().string() + "/.fumora2d.log";
        log.stream.clear();
        log.stream.open(path, std::ios::out | std::ios::trunc);
        if (!log.stream.is_open()) return;  // dropped; the next line tries again
    }
    log.stream.clear();  // a failed write (disk full) must not silence the log for good
    log.stream << out;
    log.stream.flush();
}

}  // namespace fmr
