// The log is process-wide and truncates its file at the first line, so every case
// writes from a forked child with its own HOME and reads the file afterwards.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Mutex.h"
#include "runtime/Thread.h"
#include "support/TempHome.h"

namespace {

using fmrtest::readLines;
using fmrtest::runInChild;
using fmrtest::TempFolder;

// An empty string fails, so a missing number never passes as digits.
bool allDigits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Splits "[" digits "." three digits "] " text; false for any other form.
bool splitLine(const std::string& line, std::string& stamp, std::string& text) {
    // Only the first "] " counts, so the text after it may contain more brackets.
    const std::size_t close = line.find("] ");
    if (line.empty() || line[0] != '[' || close == std::string::npos) return false;
    stamp = line.substr(1, close - 1);
    const std::size_t point = stamp.find('.');
    // The stamp must be digits, a point, then exactly three digits. For "12.345" the size is 6 and
    // the point is at 2, and 6 - 2 = 4.
    if (point == std::string::npos || !allDigits(stamp.substr(0, point)) ||
        stamp.size() - point != 4 || !allDigits(stamp.substr(point + 1))) {
        return false;
    }
    // Adding 2 skips both the bracket and the blank.
    text = line.substr(close + 2);
    return true;
}

// The text after the time stamp, or "<malformed>" when the line has another form.
std::string textOf(const std::string& line) {
    std::string stamp, text;
    return splitLine(line, stamp, text) ? text : "<malformed>";
}

// Splits text at single blanks.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Adjacent blanks yield empty words, and text without a blank yields one word. On the last
    // piece npos - start is huge, and substr clamps it to the end.
    for (;;) {
        const std::size_t blank = text.find(' ', start);
        out.push_back(text.substr(start, blank - start));
        if (blank == std::string::npos) return out;
        start = blank + 1;
    }
}

TEST(Log, LinesHaveStampAndTextWhateverThePieces) {
    TempFolder home;
    // The child gets this folder as its HOME, and its result must be 0.
    ASSERT_EQ(0, runInChild(home.path().c_str(), [] {
                  const fmr::LogLevel* levels[] = {&fmr::logDebug, &fmr::logInfo, &fmr::logWarning,
                                                   &fmr::logError};
                  for (const fmr::LogLevel* level : levels) {
                      fmr::LogMessage message;
                      message << "IOW starting";
                      fmr::log(*level, message);
                  }
                  {
                      fmr::LogMessage empty;
                      fmr::log(fmr::logInfo, empty);
                  }
                  {
                      fmr::LogMessage message;
                      // The null char pointer adds nothing, so "a" and "b" join. 1/24 appears with
                      // six significant digits as 0.0416667.
                      message << "a" << static_cast<const char*>(nullptr) << "b " << 1.0 / 24.0;
                      fmr::log(fmr::logInfo, message);
                  }
                  {
                      // Every integer type reaches the file whole, none is ambiguous.
                      fmr::LogMessage message;
                      // The 64-bit signed and unsigned extremes, a size_t above 32 bits, a long, a
                      // float, a std::string, a char and a bool go in together. The bool is
                      // expected as 1.
                      message << -5 << " " << 7u << " " << std::numeric_limits<std::int64_t>::min()
                              << " " << std::numeric_limits<std::uint64_t>::max() << " "
                              << std::size_t{5000000000} << " " << -3L << " " << 2.5f << " "
                              << std::string("str") << ' ' << 'c' << " " << true;
                      fmr::log(fmr::logError, message);
                  }
                  {
                      // A LogMessage can wrap a separately created impl. Streaming through the
                      // wrapper and logging the impl directly must give one ordinary line.
                      fmr::LogMessage message(fmr::LogMessageImpl::create());
                      *message << "impl " << 42;
                      fmr::log(fmr::logDebug, *message.impl);
                  }
                  // logLine joins its arguments without adding blanks.
                  fmr::logLine(fmr::logWarning, "one-off ", 3, " ", 0.5);
                  return 0;
              }));

    const std::vector<std::string> expected = {
        "IOW starting",
        "IOW starting",
        "IOW starting",
        "IOW starting",
        "",
        "ab 0.0416667",
        "-5 7 -9223372036854775808 18446744073709551615 5000000000 -3 2.5 str c 1",
        "impl 42",
        "one-off 3 0.5",
    };
    // The log file sits directly in the child's HOME, and every line must have a valid stamp.
    const auto lines = readLines(home / ".fumora2d.log");
    ASSERT_EQ(expected.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(expected[i], textOf(lines[i])) << lines[i];
    // The stamp counts seconds from load, not from the epoch.
    std::string stamp, text;
    ASSERT_TRUE(splitLine(lines.front(), stamp, text));
    // Sixty seconds is a generous bound for a child that has just started.
    EXPECT_LT(std::stod(stamp), 60.0) << lines.front();
}

TEST(Log, FirstLineOfAProcessTruncatesLaterLinesAppend) {
    TempFolder home;
    {
        // Three lines left from an earlier run, which the child's first line must discard.
        std::ofstream old(home / ".fumora2d.log");
        old << "old line 1\nold line 2\nold line 3\n";
    }
    // Each of the two runs is a new process, so each truncates again and leaves only its own two
    // lines.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(0, runInChild(home.path().c_str(), [] {
                      fmr::logLine(fmr::logInfo, "first");
                      fmr::logLine(fmr::logInfo, "second");
                      return 0;
                  }));
        const auto lines = readLines(home / ".fumora2d.log");
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ("first", textOf(lines[0]));
        EXPECT_EQ("second", textOf(lines[1]));
    }
}

// Another process starting the file afresh (truncating it) while this one writes: the
// next line goes at the new end, and the file stays text.
TEST(Log, LinesAfterAnotherProcessEmptiedTheFileStayText) {
    TempFolder home;
    const std::string file = home / ".fumora2d.log";
    ASSERT_EQ(0, runInChild(home.path().c_str(), [&] {
                  fmr::logLine(fmr::logInfo, "a line long enough to leave a hole behind it");
                  // The file is emptied behind the logger. Writing at the old offset would leave a
                  // run of zero bytes before "after", which the '\0' check catches.
                  if (::truncate(file.c_str(), 0) != 0) return 1;
                  fmr::logLine(fmr::logInfo, "after");
                  return 0;
              }));
    const std::string text = fmrtest::readFile(file);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    const auto lines = readLines(file);
    ASSERT_EQ(1u, lines.size()) << text;
    EXPECT_EQ("after", textOf(lines[0]));
}

// A link or a FIFO under the log's name: nothing is written through it, and logging
// does not wait for a reader.
TEST(Log, OnlyARegularFileIsWritten) {
    TempFolder home;
    const std::string file = home / ".fumora2d.log";
    const std::string target = home / "target";
    std::ofstream(target) << "keep\n";
    // The log's name is a symbolic link to target, and target's contents must stay as they were.
    ASSERT_EQ(0, ::symlink(target.c_str(), file.c_str()));
    EXPECT_EQ(0, runInChild(home.path().c_str(), [] {
                  fmr::logLine(fmr::logError, "lost");
                  return 0;
              }));
    EXPECT_EQ(fmrtest::readFile(target), "keep\n");

    ASSERT_EQ(0, ::unlink(file.c_str()));
    // Opening a FIFO with no reader for writing in blocking mode would wait forever, so the child
    // returning at all shows the log did not block.
    ASSERT_EQ(0, ::mkfifo(file.c_str(), 0600));
    EXPECT_EQ(0, runInChild(home.path().c_str(), [] {
                  fmr::logLine(fmr::logError, "lost");
                  fmr::logLine(fmr::logError, "lost again");
                  return 0;
              }));
}

// A log that cannot be written (a link, even the user's own, a FIFO or a folder under
// its name, a home that is not there) drops its lines, and standard error is told
// once, with where the log would have been and why, however many lines are lost.
TEST(Log, AnUnwritableLogSaysOnceWhyAndWhere) {
    struct Case {
        const char* what;
        // make sets up the obstacle and returns false if its setup call failed.
        std::function<bool(const std::string& home, const std::string& file)> make;
        const char* reason;
    } cases[] = {
        {"a link",
         [](auto& home, auto& file) {
             std::ofstream(home + "/mine") << "keep\n";
             return ::symlink((home + "/mine").c_str(), file.c_str()) == 0;
         },
         "it is a symbolic link, and only a regular file is written"},
        {"a FIFO", [](auto&, auto& file) { return ::mkfifo(file.c_str(), 0600) == 0; },
         "it is not a regular file (a FIFO, a device)"},
        {"a folder", [](auto&, auto& file) { return ::mkdir(file.c_str(), 0700) == 0; },
         "it is a folder"},
        {"no home", [](auto& home, auto&) { return ::rmdir(home.c_str()) == 0; },
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder scratch;
        const std::string home = scratch / "home";
        const std::string file = home + "/.fumora2d.log";
        // The child's standard error goes to this file, so the one-time message can be read back.
        const std::string told = scratch / "stderr";
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        ASSERT_TRUE(c.make(home, file));
        EXPECT_EQ(0, runInChild(home.c_str(), [&] {
                      const int err = ::open(told.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                      // Returning 1 reports that the redirection failed, before any logging is
                      // tried.
                      if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) return 1;
                      fmr::logLine(fmr::logError, "lost");
                      fmr::logLine(fmr::logError, "lost again");
                      return 0;
                  }));
        // Two lines are lost, but exactly one line reaches standard error, naming the full path
        // and the case's reason.
        EXPECT_EQ(readLines(told),
                  std::vector<std::string>{"fumora2d: writes no log: cannot write " + file + ": " +
                                           c.reason});
    }
}

TEST(Log, ConcurrentLinesStayWhole) {
    // Each thread's filler differs in letter and length, so text from two threads mixed inside one
    // line shows up as a wrong word.
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 250;
    TempFolder home;
    ASSERT_EQ(0, runInChild(home.path().c_str(), [] {
                  std::vector<std::thread> threads;
                  for (int t = 0; t < kThreads; ++t) {
                      threads.emplace_back([t] {
                          // Thread t repeats letter 'a' + t, 40 + 7 * t times: thread 0 writes 40
                          // 'a', and thread 7 writes 89 'h'.
                          const std::string filler(40 + 7 * t, static_cast<char>('a' + t));
                          for (int n = 0; n < kLinesPerThread; ++n) {
                              fmr::LogMessage message;
                              message << "thread " << t << " line " << n << " " << filler.c_str()
                                      << " end";
                              fmr::log(fmr::logDebug, message);
                          }
                      });
                  }
                  for (auto& thread : threads) thread.join();
                  return 0;
              }));

    const auto lines = readLines(home / ".fumora2d.log");
    // Every line from every thread must arrive: 8 * 250 = 2000.
    ASSERT_EQ(static_cast<std::size_t>(kThreads * kLinesPerThread), lines.size());
    std::set<std::pair<int, int>> seen;
    for (const auto& line : lines) {
        // "thread" T "line" N filler "end"
        const auto w = words(textOf(line));
        ASSERT_EQ(6u, w.size()) << line;
        ASSERT_TRUE(w[0] == "thread" && w[2] == "line" && w[5] == "end") << line;
        ASSERT_TRUE(allDigits(w[1]) && allDigits(w[3])) << line;
        const int t = std::stoi(w[1]);
        ASSERT_LT(t, kThreads) << line;
        EXPECT_EQ(std::string(40 + 7 * t, static_cast<char>('a' + t)), w[4]) << line;
        // Each (thread, line) pair may appear only once. With the count check above, that also
        // means none is missing.
        EXPECT_TRUE(seen.emplace(t, std::stoi(w[3])).second) << "duplicate " << line;
    }
}

// Only the mutex with debug set writes lines. Its two lock and unlock pairs, one through a
// successful tryLock, give four lines of "Mutex", a number and the state.
TEST(Log, MutexTracesOnlyWithDebugSet) {
    TempFolder home;
    ASSERT_EQ(0, runInChild(home.path().c_str(), [] {
                  fmr::Mutex quiet;
                  quiet.lock();
                  quiet.unlock();
                  fmr::Mutex traced;
                  traced.debug = true;
                  traced.lock();
                  traced.unlock();
                  if (!traced.tryLock()) return 1;
                  traced.unlock();
                  return 0;
              }));
    const auto lines = readLines(home / ".fumora2d.log");
    ASSERT_EQ(4u, lines.size());
    const char* states[] = {"locked", "unlocked", "locked", "unlocked"};
    std::string address;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto w = words(textOf(lines[i]));
        ASSERT_EQ(3u, w.size()) << lines[i];
        EXPECT_EQ("Mutex", w[0]);
        EXPECT_TRUE(allDigits(w[1])) << lines[i];
        // One mutex produced all four lines, so the number must be the same on each.
        if (address.empty()) address = w[1];
        EXPECT_EQ(address, w[1]);
        EXPECT_EQ(states[i], w[2]);
    }
}

// An exception escaping run() must end the thread, not the process, and be logged.
struct Thrower : fmr::Runnable {
    explicit Thrower(int kind) : kind(kind) {}
    // The four kinds throw the library's Exception, a standard exception, an int and a double. The
    // log is expected to name the double as unknown.
    void run() override {
        switch (kind) {
            case 0:
                throw fmr::Exception("solver blew up", "");
            case 1:
                throw std::runtime_error("standard failure");
            case 2:
                throw -1234;
            default:
                throw 2.5;
        }
    }
    int kind;
};

TEST(Log, ThreadLogsWhatEscapesRun) {
    TempFolder home;
    ASSERT_EQ(0, runInChild(home.path().c_str(), [] {
                  for (int kind = 0; kind < 4; ++kind) {
                      Thrower target(kind);
                      fmr::ThreadImpl* thread = fmr::ThreadImpl::create(&target);
                      thread->start(3);
                      // A thread whose run() threw must still count as ended: join is expected to
                      // return false, and the thread must no longer be running. Otherwise the
                      // child exits with 10 + kind, which names the failing kind.
                      const bool failed = thread->join();
                      const bool running = thread->isRunning();
                      fmr::ThreadImpl::destroy(thread);
                      if (failed || running) return 10 + kind;
                  }
                  return 0;
              }));
    const auto lines = readLines(home / ".fumora2d.log");
    // One line per kind, in order, and each line need only contain its fragment.
    const char* wanted[] = {"solver blew up", "standard failure", "-1234", "unknown"};
    ASSERT_EQ(4u, lines.size());
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(std::string::npos, textOf(lines[i]).find(wanted[i])) << lines[i];
    }
}

}  // namespace
