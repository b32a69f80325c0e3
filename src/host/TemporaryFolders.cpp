#include "host/TemporaryFolders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "runtime/File.h"
#include "runtime/Log.h"

namespace {

struct TemporaryFolder {
    ByteBuffer path;
    dev_t device = 0;
    ino_t inode = 0;
    bool identified = false;
};

struct TemporaryFolderList {
    std::mutex mutex;
    std::vector<TemporaryFolder> entries;
};

// Made on first use and kept to the end of the process.
TemporaryFolderList& temporaryFolders() {
    static TemporaryFolderList list;
    return list;
}

// True when the directory is the one listed and no live cache holds its lock.
bool safeToRemove(const TemporaryFolder& folder) {
    const char* path = folder.path.text();
    struct stat now {};
    if (::lstat(path, &now) != 0) return false;  // gone already
    if (!S_ISDIR(now.st_mode)) return false;
    if (folder.identified && (now.st_dev != folder.device || now.st_ino != folder.inode)) {
        fmr::logLine(fmr::logWarning, "purgeTempFolders: ", path,
                     " is no longer the directory this process made; left alone");
        return false;
    }
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (!free) {
        fmr::logLine(fmr::logWarning, "purgeTempFolders: ", path,
                     " is in use by a cache; left alone");
    }
    return free;
}

}  // namespace

bool isTemporaryCacheDirectoryName(const char* path) {
    if (!path) return false;
    fmr::FileImpl* files = fmr::FileImpl::create();
    const std::string root = files->tempDirectory().string() + "/fmr_";
    fmr::FileImpl::destroy(files);
    const std::string text = path;
    if (text.size() <= root.size() || text.compare(0, root.size(), root) != 0) return false;
    for (std::size_t i = root.size(); i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

ByteBuffer makeTemporaryCacheDirectory() {
    fmr::FileImpl* files = fmr::FileImpl::create();
    ByteBuffer path;
    try {
        path = files->createTempDirectory(ByteBuffer::fromText("fmr"), nullptr);
    } catch (...) {
        fmr::FileImpl::destroy(files);
        throw;
    }
    fmr::FileImpl::destroy(files);
    return path;
}

void appendTemporaryFolder(const char* path) {
    TemporaryFolder folder;
    folder.path = ByteBuffer::fromText(path);
    struct stat st {};
    if (path && ::stat(path, &st) == 0) {
        folder.device = st.st_dev;
        folder.inode = st.st_ino;
        folder.identified = true;
    }
    TemporaryFolderList& list = temporaryFolders();
    std::lock_guard<std::mutex> guard(list.mutex);
    list.entries.push_back(std::move(folder));
}

DirectoryRemovalCheck::DirectoryRemovalCheck(const char* path) noexcept {
    if (path && *path) fd_ = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

DirectoryRemovalCheck::~DirectoryRemovalCheck() {
    if (fd_ >= 0) ::close(fd_);
}

bool DirectoryRemovalCheck::removed() const noexcept {
    struct stat st {};
    // A removed directory still open here has no links left.
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

void forgetTemporaryFolder(const char* path) {
    if (!path || !*path) return;
    TemporaryFolderList& list = temporaryFolders();
    std::lock_guard<std::mutex> guard(list.mutex);
    std::erase_if(list.entries,
                  [&](const TemporaryFolder& folder) { return folder.path.string() == path; });
}

std::vector<std::string> temporaryFolderPaths() {
    TemporaryFolderList& list = temporaryFolders();
    std::lock_guard<std::mutex> guard(list.mutex);
    std::vector<std::string> paths;
    for (const TemporaryFolder& folder : list.entries) paths.push_back(folder.path.string());
    return paths;
}

void purgeTempFolders() {
    TemporaryFolderList& list = temporaryFolders();
    std::vector<TemporaryFolder> entries;
    {
        std::lock_guard<std::mutex> guard(list.mutex);
        entries.swap(list.entries);
    }
    for (const TemporaryFolder& folder : entries) {
        if (folder.path.isEmptyText() || !safeToRemove(folder)) continue;
        std::error_code error;
        std::filesystem::remove_all(folder.path.string(), error);
        if (error) {
            fmr::logLine(fmr::logError, "purgeTempFolders: errno ", error.value(),
                         " while removing ", folder.path.text());
        }
    }
}
