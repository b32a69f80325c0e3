#include "runtime/Log.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "runtime/File.h"
#include "runtime/FileSystem.h"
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

// The account's home folder from the password database; empty when it has none.
std::string accountHome() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
        return std::string();
    return found->pw_dir;
}

std::string logFilePath() {
    std::unique_ptr<FileImpl, void (*)(FileImpl*)> file(FileImpl::create(), FileImpl::destroy);
    const ByteBuffer home = file->homeDirectory();
    const std::string account = home.isEmptyText() ? accountHome() : std::string();
    return logFolder(home.text(), account.c_str(), temporaryRootFromEnvironment()) +
           "/.fumora2d.log";
}

}  // namespace

std::string logFolder(const char* home, const char* accountHome, const std::string& temporaryRoot) {
    if (home && *home) return home;
    struct stat st {};
    if (accountHome && *accountHome && std::string(accountHome) != "/" &&
        ::stat(accountHome, &st) == 0 && S_ISDIR(st.st_mode))
        return accountHome;
    return temporaryRoot;
}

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
        const std::string path = logFilePath();
        log.stream.clear();
        log.stream.open(path, std::ios::out | std::ios::trunc);
        if (!log.stream.is_open()) return;  // dropped; the next line tries again
    }
    log.stream.clear();  // a failed write (disk full) must not silence the log for good
    log.stream << out;
    log.stream.flush();
}

}  // namespace fmr
