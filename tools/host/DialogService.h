#pragma once
// The host's dialog service behind "FMR Dialog Suite": alerts are printed to standard
// error and recorded; confirmations, the folder chooser and the colour picker take
// the next scripted answer and cancel when none is left. Nothing ever waits for a
// person.

#include <chrono>
#include <cstddef>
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
    enum class Kind { Message, Confirm, Folder, Color };
    struct Record {
        Kind kind;
        std::string title;   // headline, or the chooser's or picker's prompt
        std::string text;    // message text; the chooser's starting path; the picker's
                             // starting colour as "R G B" (16-bit components)
        std::string answer;  // "ok", "cancel", the chosen folder or the picked "R G B"
    };
    // A picked colour: 16-bit components.
    struct Color {
        uint16_t red = 0, green = 0, blue = 0;
    };

    // Queue answers, used in order: confirmations and chooser answers have separate
    // queues. A folder answer of std::nullopt cancels.
    void answerConfirm(bool ok);
    void answerFolder(std::optional<std::string> folder);
    // A colour answer of std::nullopt cancels.
    void answerColor(std::optional<Color> color);
    // Script lines: "confirm ok", "confirm cancel", "folder PATH", "folder cancel",
    // "color R G B" (each 0 to 65535), "color cancel";
    // blank lines and lines starting with '#' are skipped. Throws std::runtime_error
    // naming the line for anything else.
    void addScriptLine(const std::string& line);
    void loadScript(std::istream& in);
    // The lines of the file at `path`: a regular file, or a pipe or FIFO read to its end
    // (a here-document, `<(...)`). Throws std::runtime_error naming the file and why for
    // one that cannot be opened, a folder, one that gives more than kAnswersBytes, and a
    // pipe or FIFO that has not ended kAnswersWait after the open (a writer that never
    // writes nor closes, or none at all); a bad line as addScriptLine. Never waits longer.
    static constexpr size_t kAnswersBytes = 1024 * 1024;
    static constexpr std::chrono::seconds kAnswersWait{3};
    void loadScriptFile(const std::string& path);

    // Print alerts to standard error (default on).
    void setEcho(bool echo) { echo_ = echo; }

    // What the effect showed, in order.
    std::vector<Record> records() const;
    std::vector<Record> records(Kind kind) const;
    void clearRecords();
    size_t pendingConfirms() const;
    size_t pendingFolders() const;
    size_t pendingColors() const;

    // The service itself (the suite's functions call these).
    void messageAlert(const char* title, const char* text);
    uint32_t confirmAlert(const char* title, const char* text);  // 4 OK, 2 Cancel
    int32_t chooseFolder(const char* prompt, char* path, uint32_t pathSize, uint8_t* cancelled);
    // True with *picked set when a colour answer was queued; false (cancel) otherwise.
    bool pickColor(const char* prompt, const Color& initial, Color* picked);

private:
    void echo(const char* what, const std::string& title, const std::string& text,
              const std::string& answer) const;

    mutable std::mutex mutex_;
    std::deque<bool> confirms_;
    std::deque<std::optional<std::string>> folders_;
    std::deque<std::optional<Color>> colors_;
    std::vector<Record> records_;
    bool echo_ = true;
};

}  // namespace fmrhost
