#include "runtime/PosixFileImpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/Directory.h"
#include "runtime/FileSystem.h"
#include "runtime/Log.h"

namespace fmr {

namespace {

// One read()/write() moves at most about 2 GiB on Linux; ask for less and loop.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

}  // namespace

PosixFileImpl::~PosixFileImpl() { close(); }

bool PosixFileImpl::openWith(const char* newPath, int flags) {
    // Reopening must not leak the descriptor of the file opened before.
    if (fd >= 0) ::close(fd);
    path = newPath ? newPath : "";
    // Without blocking, and regular files only: a FIFO or a device under the name
    // must neither hang the caller in open() nor be read or written as a file.
    fd = newPath ? ::open(newPath, flags | O_CLOEXEC | O_NONBLOCK, 0644) : -1;
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        fd = -1;
        errno = EINVAL;
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

bool PosixFileImpl::openRead(const char* newPath) { return openWith(newPath, O_RDONLY); }

bool PosixFileImpl::openWrite(const char* newPath) {
    return openWith(newPath, O_WRONLY | O_CREAT | O_NOFOLLOW);
}

bool PosixFileImpl::openReadWrite(const char* newPath) {
    return openWith(newPath, O_RDWR | O_CREAT | O_NOFOLLOW);
}

bool PosixFileImpl::createNew(const char* newPath) {
    return openWith(newPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
}

void PosixFileImpl::close() {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    path.clear();
}

std::int64_t PosixFileImpl::size() const {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

std::int64_t PosixFileImpl::tell() const {
    if (fd < 0) return 0;
    return static_cast<std::int64_t>(::lseek(fd, 0, SEEK_CUR));
}

bool PosixFileImpl::seek(std::int64_t position) {
    if (fd < 0) return false;
    return ::lseek(fd, static_cast<off_t>(position), SEEK_SET) != -1;
}

namespace {

// Moves `size` bytes through `transfer` (read or write on `fd`) in pieces of at most
// kMaxTransfer, going on after an interrupted call: the bytes moved, stopping early at
// the end of a file or a transfer of nothing; -1 when the first call fails.
template <typename Bytes, typename Transfer>
std::int64_t transferAll(int fd, Bytes* data, std::size_t size, Transfer transfer) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t want = std::min(size - done, kMaxTransfer);
        const ssize_t moved = transfer(fd, data + done, want);
        if (moved < 0) {
            if (errno == EINTR) continue;
            return done ? static_cast<std::int64_t>(done) : -1;
        }
        if (moved == 0) break;  // end of file, or a device that takes nothing
        done += static_cast<std::size_t>(moved);
    }
    return static_cast<std::int64_t>(done);
}

}  // namespace

std::int64_t PosixFileImpl::read(ByteBuffer& buffer) {
    if (fd < 0) return 0;
    return transferAll(fd, buffer.data, buffer.size, ::read);
}

std::int64_t PosixFileImpl::write(const ByteBuffer& buffer) {
    if (fd < 0) return 0;
    return transferAll(fd, static_cast<const std::uint8_t*>(buffer.data), buffer.size, ::write);
}

bool PosixFileImpl::truncate() {
    if (fd < 0) return false;
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    return here != -1 && ::ftruncate(fd, here) == 0;
}

std::int64_t PosixFileImpl::modificationTime() const {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 10000000 +
           static_cast<std::int64_t>(info.st_mtim.tv_nsec) / 100;
}

ByteBuffer PosixFileImpl::homeDirectory() const {
    const char* home = std::getenv("HOME");
    return home ? ByteBuffer::fromText(home) : ByteBuffer();
}

ByteBuffer PosixFileImpl::tempDirectory() const {
    return ByteBuffer::fromText(temporaryRootNoted());
}

ByteBuffer PosixFileImpl::createTempDirectory(const ByteBuffer& prefix, const ByteBuffer* root) {
    std::string base;
    if (root && !root->isEmptyText()) {
        std::unique_ptr<DirectoryImpl, void (*)(DirectoryImpl*)> directory(DirectoryImpl::create(),
                                                                           DirectoryImpl::destroy);
        if (directory->open(root->string().c_str())) base = root->string();
    }
    if (base.empty()) base = tempDirectory().string();
    const std::string stem = base + "/" + prefix.string() + "_";

    for (unsigned long long n = 0;; ++n) {
        const std::string name = stem + std::to_string(n);
        if (::mkdir(name.c_str(), 0755) == 0) return ByteBuffer::fromText(name);
        if (errno != EEXIST) {
            LogMessage message;
            message << "Failed to create temporary directory " << name.c_str();
            log(logError, message);
            return ByteBuffer::fromText("");
        }
    }
}

}  // namespace fmr
