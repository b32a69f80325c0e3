#include "runtime/Log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    int fd = -1;  // the log file, open for appending; -1 until the first line
    bool closed = false;  // set at unload; later lines are dropped
    bool toldUnwritable = false;  // standard error heard why lines are lost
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
        if (log.fd >= 0) ::close(log.fd);
        log.fd = -1;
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

// Why `path` takes no log: what stands there when it is not a regular file (a link of
// the user's own too), else the system's reason `error`.
std::string unwritableReason(const std::string& path, int error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return "it is a symbolic link, and only a regular file is written";
        if (S_ISDIR(st.st_mode)) return "it is a folder";
        if (!S_ISREG(st.st_mode)) return "it is not a regular file (a FIFO, a device)";
    }
    return systemReason(error);
}

// The log file, emptied, open for appending; -1 with *error set when it cannot be.
// Every line goes at the file's end as it then is, so another process that starts the
// file afresh while this one writes leaves text behind, not a hole of NUL bytes up to
// this process's old offset. Only a regular file is written: the name may be
// anybody's, so no link is followed and the open never waits (a FIFO with no reader
// is refused at once).
int openLogFile(const std::string& path, int* error) {
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes all of `text`; a failure (a full disk) drops what is left of the line and
// gives its errno, else 0.
int writeWhole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n == 0 || errno != EINTR) {
            return n == 0 ? EIO : errno;
        }
    }
    return 0;
}

// Told once a process on standard error, the only place left to say it: the log's
// lines are lost, where they would have gone and why. Whoever reads standard error
// (the host's console, a render node's job log) then knows not to look for them.
void tellUnwritable(LogState& log, const std::string& what) {
    if (log.toldUnwritable) return;
    log.toldUnwritable = true;
    const std::string line = "fumora2d: " + what + '\n';
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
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
    if (log.fd < 0) {
        const std::string path = logFilePath();
        int error = 0;
        log.fd = openLogFile(path, &error);
        if (log.fd < 0) {  // dropped; the next line tries again
            tellUnwritable(
                log, "writes no log: cannot write " + path + ": " + unwritableReason(path, error));
            return;
        }
    }
    if (const int error = writeWhole(log.fd, out); error != 0)
        tellUnwritable(log,
                       "lines of the log " + logFilePath() + " are lost: " + systemReason(error));
}

}  // namespace fmr
