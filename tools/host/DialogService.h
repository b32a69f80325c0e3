#pragma once
// The host's dialog service behind "FMR Dialog Suite": alerts are printed to standard
// error and recorded; confirmations and the folder chooser take the next scripted
// answer and cancel when none is left. Nothing ever waits for a person.

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fmrhost {

class DialogService {
 public:
  enum class Kind { Message, Confirm, Folder };
  struct Record {
    Kind kind;
    std::string title;   // headline, or the chooser's prompt
    std::string text;    // message text; for the chooser the starting path
    std::string answer;  // "ok", "cancel", or the chosen folder
  };

  // Queue answers, used in order: confirmations and chooser answers have separate
  // queues. A folder answer of std::nullopt cancels.
  void answerConfirm(bool ok);
  void answerFolder(std::optional<std::string> folder);
  // Script lines: "confirm ok", "confirm cancel", "folder PATH", "folder cancel";
  // blank lines and lines starting with '#' are skipped. Throws std::runtime_error
  // naming the line for anything else.
  void addScriptLine(const std::string& line);
  void loadScript(std::istream& in);
  void loadScriptFile(const std::string& path);

  // Print alerts to standard error (default on).
  void setEcho(bool echo) { echo_ = echo; }

  // What the effect showed, in order.
  std::vector<Record> records() const;
  std::vector<Record> records(Kind kind) const;
  void clearRecords();
  size_t pendingConfirms() const;
  size_t pendingFolders() const;

  // The service itself (the suite's functions call these).
  void messageAlert(const char* title, const char* text);
  uint32_t confirmAlert(const char* title, const char* text);  // 4 OK, 2 Cancel
  int32_t chooseFolder(const char* prompt, char* path, uint32_t pathSize, uint8_t* cancelled);

 private:
  void echo(const char* what, const std::string& title, const std::string& text,
            const std::string& answer) const;

  mutable std::mutex mutex_;
  std::deque<bool> confirms_;
  std::deque<std::optional<std::string>> folders_;
  std::vector<Record> records_;
  bool echo_ = true;
};

}  // namespace fmrhost
