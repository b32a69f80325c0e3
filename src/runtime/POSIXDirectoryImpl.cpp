/*
 * Directory handle that keeps a path, an existence flag and a last error, and asks the injected
 * FileSystem for each check. open records a path and probes it, createDirectory makes a directory
 * then opens it, and list reads entries only while the last open succeeded. Each open rewrites
 * exists and lastError, so error() gives the result of the latest open.
 */
#include "runtime/POSIXDirectoryImpl.h"

#include <cerrno>
#include <string>

namespace fmr {

POSIXDirectoryImpl::POSIXDirectoryImpl(FileSystem& fileSystem)
    : pathText(ByteBuffer::fromText("")), fileSystem_(fileSystem) {}

bool POSIXDirectoryImpl::open(const char* newPath) {
    // No path: look at the recorded one again. opendir must never see a null.
    if (newPath) pathText = ByteBuffer::fromText(newPath);
    // An empty path fails as ENOENT without reaching the file system.
    if (pathText.isEmptyText()) {
        exists = false;
        lastError = ENOENT;
        return false;
    }
    lastError = fileSystem_.openDirectory(pathText.text());
    exists = lastError == 0;
    return exists;
}

void POSIXDirectoryImpl::close() {
    exists = false;
    pathText.release();
}

bool POSIXDirectoryImpl::createDirectory(const char* newPath) {
    if (!newPath) {
        lastError = EINVAL;
        return false;
    }
    lastError = fileSystem_.makeDirectory(newPath);
    if (lastError != 0) return false;
    return open(newPath);
}

bool POSIXDirectoryImpl::isOpen() const { return exists; }

bool POSIXDirectoryImpl::isValid() const { return true; }

void POSIXDirectoryImpl::list(std::vector<ByteBuffer>& names) {
    if (!exists) return;
    std::vector<std::string> entries;
    // A failed listing leaves names untouched and does not change lastError.
    if (fileSystem_.list(pathText.text(), entries) != 0) return;
    // As readdir gives them: "." and ".." too.
    entries.insert(entries.begin(), {".", ".."});
    for (const std::string& entry : entries) {
        // Grows capacity to 2c+1 before a full push: 0, 1, 3, 7.
        if (names.size() == names.capacity()) names.reserve(2 * names.capacity() + 1);
        names.push_back(ByteBuffer::fromText(entry));
    }
}

const char* POSIXDirectoryImpl::path() const { return pathText.text(); }

int POSIXDirectoryImpl::error() const { return lastError; }

}  // namespace fmr
