#include "runtime/POSIXDirectoryImpl.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace fmr {

POSIXDirectoryImpl::POSIXDirectoryImpl() : pathText(ByteBuffer::fromText("")) {}

bool POSIXDirectoryImpl::open(const char* newPath) {
    // No path: look at the recorded one again. opendir must never see a null.
    if (newPath) pathText = ByteBuffer::fromText(newPath);
    if (pathText.isEmptyText()) {
        exists = false;
        return false;
    }
    DIR* directory = ::opendir(pathText.text());
    exists = directory != nullptr;
    if (directory) ::closedir(directory);
    return exists;
}

void POSIXDirectoryImpl::close() {
    exists = false;
    pathText.release();
}

bool POSIXDirectoryImpl::createDirectory(const char* newPath) {
    if (!newPath || ::mkdir(newPath, 0755) != 0) return false;
    return open(newPath);
}

bool POSIXDirectoryImpl::isOpen() const { return exists; }

bool POSIXDirectoryImpl::isValid() const { return true; }

void POSIXDirectoryImpl::list(std::vector<ByteBuffer>& names) {
    if (!exists) return;
    DIR* directory = ::opendir(pathText.text());
    if (!directory) return;
    while (const dirent* entry = ::readdir(directory)) {
        if (names.size() == names.capacity()) names.reserve(2 * names.capacity() + 1);
        names.push_back(ByteBuffer::fromText(entry->d_name));
    }
    ::closedir(directory);
}

const char* POSIXDirectoryImpl::path() const { return pathText.text(); }

}  // namespace fmr
