#pragma once
// The lines a test's process logged after a point, without their time stamps: made
// on a log file (a TempHome's), it remembers the file's size and reads what was
// added after it. Single-threaded use, in one test.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fmrtest {

class LogTail {
public:
    explicit LogTail(std::string logFile) : file_(std::move(logFile)), start_(size()) {}

    std::vector<std::string> lines() const {
        std::ifstream in(file_);
        in.seekg(std::streamoff(start_));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            const auto cut = line.find("] ");
            out.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
        }
        return out;
    }
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& line : lines()) n += line == text;
        return n;
    }
    int countStartingWith(const std::string& prefix) const {
        int n = 0;
        for (const std::string& line : lines()) n += line.rfind(prefix, 0) == 0;
        return n;
    }

private:
    std::uintmax_t size() const {
        std::error_code error;
        const auto n = std::filesystem::file_size(file_, error);
        return error ? 0 : n;
    }
    std::string file_;
    std::uintmax_t start_;
};

}  // namespace fmrtest
