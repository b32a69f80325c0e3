#pragma once
// A file that appears whole or not at all: it is written under a name of its own in the
// target's folder (".NAME.part-PID-N", created new: O_CREAT|O_EXCL|O_NOFOLLOW, so
// nothing that already stands there, a link among them, is written through) and
// renamed onto the target only when commit() finds every write done. Whoever looks
// for the target meanwhile finds the old file or none; a process killed while writing
// leaves only the staged name behind, never a partial target.
//
// One owner, one thread. Every failure throws std::runtime_error naming the path and
// the system's reason; a file not committed is removed by the destructor.

#include <cstdint>
#include <cstdio>
#include <string>

namespace fmrhost {

class StagedFile {
public:
    explicit StagedFile(std::string target);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const std::string& target() const { return target_; }
    const std::string& stagedPath() const { return staged_; }

    // The bytes at `offset`, all of them (short writes are continued).
    void writeAt(uint64_t offset, const void* data, size_t size);
    // A stdio stream over the file for libraries that write through one; the file
    // owns it (commit closes it).
    FILE* stream();

    // Closes the file and renames it onto the target.
    void commit();

private:
    [[noreturn]] void fail(const std::string& what, int error) const;

    std::string target_;
    std::string staged_;
    int fd_ = -1;
    FILE* stream_ = nullptr;
    bool committed_ = false;
};

}  // namespace fmrhost
