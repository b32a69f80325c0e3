/*
 * Writes to a fresh hidden name beside the target, which commit renames into place. Data goes by
 * pwrite at offsets or through a stream made once over the same descriptor; commit closes
 * whichever owns it before renaming, and an uncommitted object's destructor unlinks the staged
 * file.
 */
#include "StagedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fmrhost {

namespace {

// Names tried before giving up when each one already stands in the folder.
constexpr int kNamesTried = 100;

// Shared by every object, so each attempt in this process gets its own serial.
std::atomic<unsigned> stagedSerial{0};

std::string stagedName(const std::string& target, unsigned serial) {
    const std::filesystem::path path(target);
    return (path.parent_path() / ("." + path.filename().string() + ".part-" +
                                  std::to_string(::getpid()) + "-" + std::to_string(serial)))
        .string();
}

}  // namespace

StagedFile::StagedFile(std::string target) : target_(std::move(target)) {
    int error = EEXIST;
    // Only a name that already exists (EEXIST) moves on to the next serial; any other error ends
    // the loop.
    for (int attempt = 0; attempt < kNamesTried && fd_ < 0 && error == EEXIST; ++attempt) {
        staged_ = stagedName(target_, stagedSerial++);
        fd_ = ::open(staged_.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        error = fd_ < 0 ? errno : 0;
    }
    if (fd_ < 0) fail("cannot create " + staged_ + " to write " + target_, error);
}

StagedFile::~StagedFile() {
    if (committed_) return;
    // fclose also closes fd_, so the descriptor is closed directly only when no stream owns it.
    if (stream_)
        std::fclose(stream_);
    else if (fd_ >= 0)
        ::close(fd_);
    ::unlink(staged_.c_str());
}

void StagedFile::writeAt(uint64_t offset, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = ::pwrite(fd_, bytes, size, off_t(offset));
        if (done < 0 && errno == EINTR) continue;
        // A write of zero bytes would loop forever, so it is reported as EIO.
        if (done <= 0) fail("cannot write " + target_, done < 0 ? errno : EIO);
        bytes += done;
        offset += uint64_t(done);
        size -= size_t(done);
    }
}

FILE* StagedFile::stream() {
    if (!stream_) {
        stream_ = ::fdopen(fd_, "wb");
        if (!stream_) fail("cannot write " + target_, errno);
    }
    return stream_;
}

void StagedFile::setMode(unsigned mode) {
    // Only permission and special bits pass: 0100644 becomes 0644.
    if (::fchmod(fd_, mode_t(mode) & 07777) != 0) fail("cannot set the mode of " + target_, errno);
}

void StagedFile::commit() {
    int closed = 0;
    if (stream_) {
        closed = std::fclose(stream_);
        stream_ = nullptr;
    } else {
        closed = ::close(fd_);
    }
    // Set before any failure so the destructor does not close it again; it still unlinks the
    // staged file.
    fd_ = -1;
    if (closed != 0) fail("cannot write " + target_, errno);
    if (::rename(staged_.c_str(), target_.c_str()) != 0)
        fail("cannot put " + staged_ + " in place of " + target_, errno);
    committed_ = true;
}

void StagedFile::fail(const std::string& what, int error) const {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace fmrhost
