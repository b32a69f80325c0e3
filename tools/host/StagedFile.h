#pragma once
// A file that appears whole or not at all: it is written under a name of its own in the
// target's folder (".NAME.part-PID-N", created new: O_CREAT|O_EXCL|O_NOFOLLOW|O_NONBLOCK,
// so nothing that already stands there, a link, a FIFO or anyone's file, is opened,
// written through or waited on; the next N is tried instead) and renamed onto the
// target only when commit() finds every write done, the close included (a full disk
// may refuse the last buffered bytes only then). Whoever looks for the target
// meanwhile finds the old file or none; a process killed while writing leaves only the
// staged name behind, never a partial target.
//
// One owner, one thread. Every failure throws std::runtime_error naming the path and
// the system's reason; a file not committed is removed by the destructor. writeAt is
// virtual so that a test can make one write fail as a disk would.

#include <cstdint>
#include <cstdio>
#include <string>

namespace fmrhost {

class StagedFile {
public:
    explicit StagedFile(std::string target);
    virtual ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const std::string& target() const { return target_; }
    const std::string& stagedPath() const { return staged_; }

    // The bytes at `offset`, all of them (short writes are continued).
    virtual void writeAt(uint64_t offset, const void* data, size_t size);
    // A stdio stream over the file for libraries that write through one; the file
    // owns it (commit closes it).
    FILE* stream();

    // The permission bits the file is put in place with, set on the open file (a
    // replaced file's own, say); else those of a new file (0666 less the umask).
    void setMode(unsigned mode);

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
