/*
 * Implements the scripted dialog service. Answers are queued per kind, directly or from script
 * lines. Each dialog call pops the front of its queue, or takes cancel when the queue is empty,
 * then appends a Record and echoes it to standard error. Every member that touches the queues or
 * records holds mutex_. loadScriptFile reads a file, pipe or FIFO under a time and size limit,
 * then passes the text through loadScript to addScriptLine.
 */
#include "DialogService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "platform/hostapi/DialogSuite.h"

namespace fmrhost {

namespace {
// A null C string becomes an empty string.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// The same "R G B" form that parseColor reads.
std::string colorText(const DialogService::Color& c) {
    return std::to_string(c.red) + " " + std::to_string(c.green) + " " + std::to_string(c.blue);
}

// "R G B" with three components of 0 to 65535 and nothing else; none otherwise.
std::optional<DialogService::Color> parseColor(const std::string& text) {
    std::istringstream in(text);
    long r = -1, g = -1, b = -1;
    std::string rest;
    // Extraction fails on fewer than three numbers or on a non-number, and a fourth token rejects
    // the line. Negative values parse into long and are then caught by the range check.
    if (!(in >> r >> g >> b) || (in >> rest)) return std::nullopt;
    for (long c : {r, g, b})
        if (c < 0 || c > 65535) return std::nullopt;
    return DialogService::Color{static_cast<uint16_t>(r), static_cast<uint16_t>(g),
                                static_cast<uint16_t>(b)};
}

// Also strips CR, so lines from CRLF files match the verbs.
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

void DialogService::answerConfirm(bool ok) {
    std::lock_guard<std::mutex> guard(mutex_);
    confirms_.push_back(ok);
}

void DialogService::answerFolder(std::optional<std::string> folder) {
    std::lock_guard<std::mutex> guard(mutex_);
    folders_.push_back(std::move(folder));
}

void DialogService::answerColor(std::optional<Color> color) {
    std::lock_guard<std::mutex> guard(mutex_);
    colors_.push_back(color);
}

void DialogService::addScriptLine(const std::string& raw) {
    const std::string line = trim(raw);
    // Runs after trimming, so an indented '#' line is skipped too.
    if (line.empty() || line[0] == '#') return;
    const size_t space = line.find_first_of(" \t");
    const std::string verb = line.substr(0, space);
    // The substring keeps the separator and trim removes it; spaces inside a path are kept.
    const std::string arg = space == std::string::npos ? std::string() : trim(line.substr(space));
    if (verb == "confirm" && (arg == "ok" || arg == "cancel")) {
        answerConfirm(arg == "ok");
    } else if (verb == "folder" && !arg.empty()) {
        // "cancel" is tested first, so a folder answer cannot be a path spelled exactly "cancel".
        if (arg == "cancel")
            answerFolder(std::nullopt);
        else
            answerFolder(arg);
    } else if (verb == "color" && arg == "cancel") {
        answerColor(std::nullopt);
    } else if (verb == "color" && parseColor(arg)) {
        // The first parseColor call is only a test; the value is parsed again here.
        answerColor(parseColor(arg));
    } else {
        throw std::runtime_error("bad dialog answer line: \"" + line + "\"");
    }
}

void DialogService::loadScript(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) addScriptLine(line);
}

void DialogService::loadScriptFile(const std::string& path) {
    // Opened without waiting for a writer (a FIFO nobody writes to yet), and never read
    // past kAnswersWait or kAnswersBytes: a pipe or FIFO that ends by then is read as a
    // file is; one that would hold the command (a writer that never writes nor closes,
    // none at all) or never ends (/dev/zero) is refused, as a folder is.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open dialog answers " + path);
    // Closes the descriptor on every exit, thrown refusals included.
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto refuse = [&](const std::string& why) {
        return std::runtime_error("cannot read dialog answers " + path + ": " + why);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw refuse(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw refuse("it is a folder, not an answers file");
    // A pipe or FIFO is asked whether it has bytes or its end before each read: a FIFO
    // opened before any writer reads as ended at once, while poll waits for the writer.
    const bool waits = !S_ISREG(st.st_mode);
    const auto deadline = std::chrono::steady_clock::now() + kAnswersWait;
    std::string text;
    char buffer[4096];
    for (;;) {
        if (waits) {
            // Rounds up, so 0.4 ms left becomes a 1 ms poll rather than an immediate timeout.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            // With no time left, poll is skipped and the read is treated as timed out.
            const int polled = left.count() > 0 ? ::poll(&ready, 1, int(left.count())) : 0;
            if (polled < 0 && errno != EINTR) throw refuse(std::strerror(errno));
            if (polled == 0)
                throw refuse("it did not end within " + std::to_string(kAnswersWait.count()) +
                             " s (a pipe or FIFO with no writer, or one that neither writes nor "
                             "closes it)");
            // Interrupted poll: try again with a new remaining time.
            if (polled < 0) continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        // EAGAIN on a FIFO whose writer has not written yet: poll again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) throw refuse(std::strerror(errno));
        // Checked before appending, so text never exceeds kAnswersBytes (1 MiB; >> 20 gives the 1
        // in the message).
        if (text.size() + size_t(n) > kAnswersBytes)
            throw refuse("it gives more than " + std::to_string(kAnswersBytes >> 20) +
                         " MiB, more than an answers file holds");
        text.append(buffer, size_t(n));
    }
    // Lines are parsed only after the whole read, so a refused source queues nothing.
    std::istringstream in(text);
    loadScript(in);
}

std::vector<DialogService::Record> DialogService::records() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
}

// Copies the records of one kind, keeping their order.
std::vector<DialogService::Record> DialogService::records(Kind kind) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Record> out;
    for (const Record& r : records_)
        if (r.kind == kind) out.push_back(r);
    return out;
}

void DialogService::clearRecords() {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.clear();
}

size_t DialogService::pendingConfirms() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return confirms_.size();
}

size_t DialogService::pendingFolders() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return folders_.size();
}

size_t DialogService::pendingColors() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return colors_.size();
}

void DialogService::echo(const char* what, const std::string& title, const std::string& body,
                         const std::string& answer) const {
    // With echo off, nothing is formatted.
    if (!echo_) return;
    std::ostringstream s;
    s << "[" << what << "] " << title;
    if (!body.empty()) s << ": " << body;
    if (!answer.empty()) s << " -> " << answer;
    s << '\n';
    std::cerr << s.str() << std::flush;
}

void DialogService::messageAlert(const char* title, const char* body) {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.push_back(Record{Kind::Message, text(title), text(body), "ok"});
    echo("alert", text(title), text(body), "");
}

uint32_t DialogService::confirmAlert(const char* title, const char* body) {
    std::lock_guard<std::mutex> guard(mutex_);
    // An empty queue answers cancel.
    bool ok = false;  // nothing answers: cancel
    if (!confirms_.empty()) {
        ok = confirms_.front();
        confirms_.pop_front();
    }
    records_.push_back(Record{Kind::Confirm, text(title), text(body), ok ? "ok" : "cancel"});
    echo("confirm", text(title), text(body), ok ? "ok" : "cancel");
    return ok ? FMR_Confirm_OK : FMR_Confirm_CANCEL;
}

int32_t DialogService::chooseFolder(const char* prompt, char* path, uint32_t pathSize,
                                    uint8_t* cancelled) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Set to cancelled first and cleared only after the copy, so every other return reports
    // cancel.
    if (cancelled) *cancelled = 1;
    std::optional<std::string> answer;
    if (!folders_.empty()) {
        answer = folders_.front();
        folders_.pop_front();
    }
    // The buffer passed in holds the starting path, which is recorded, and it receives the answer.
    const std::string start = path ? text(path) : std::string();
    records_.push_back(Record{Kind::Folder, text(prompt), start, answer ? *answer : "cancel"});
    echo("folder", text(prompt), start, answer ? *answer : "cancel");
    if (!answer) return FMR_DialogErr_NONE;
    // +1 for the terminating NUL: "/tmp" needs pathSize of at least 5. A too-long answer is still
    // used up and recorded.
    if (!path || answer->size() + 1 > pathSize) return FMR_DialogErr_PATH_TOO_LONG;
    std::memcpy(path, answer->c_str(), answer->size() + 1);
    if (cancelled) *cancelled = 0;
    return FMR_DialogErr_NONE;
}

bool DialogService::pickColor(const char* prompt, const Color& initial, Color* picked) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::optional<Color> answer;
    if (!colors_.empty()) {
        answer = colors_.front();
        colors_.pop_front();
    }
    const std::string said = answer ? colorText(*answer) : std::string("cancel");
    records_.push_back(Record{Kind::Color, text(prompt), colorText(initial), said});
    echo("color", text(prompt), colorText(initial), said);
    if (!answer) return false;
    // picked may be null; the answer is still used up and true returned.
    if (picked) *picked = *answer;
    return true;
}

}  // namespace fmrhost
