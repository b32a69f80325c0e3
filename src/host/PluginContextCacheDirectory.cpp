// Which directory the frame cache of a context uses: a given one, or a new temporary
// one; and the removal of a temporary directory that has been replaced.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/PluginContext.h"
#include "host/TemporaryFolders.h"
#include "runtime/Log.h"

namespace {

bool sameDirectory(const char* a, const char* b) {
    struct stat sa {
    }, sb{};
    if (::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Deletes every frame file of a temporary directory the cache no longer uses, then
// the directory itself; anything else in it keeps the directory (logged).
void removeReplacedDirectory(fmr::BufferedFieldStream<float>& cache, const std::string& directory) {
    for (int frame : cache.frameFilesIn(directory.c_str())) {
        ByteBuffer file = ByteBuffer::fromText(directory);
        cache.frameFileName(file, frame);
        ::unlink(file.text());
    }
    if (::rmdir(directory.c_str()) != 0) {
        fmr::logLine(fmr::logError, "Failed to remove cache directory ", directory);
    } else {
        forgetTemporaryFolder(directory.c_str());
    }
}

// Tries for a fallback directory before the instance is left without one.
constexpr int kTemporaryDirectoryTries = 3;

}  // namespace

bool PluginContext::setCacheDirectory(const char* path, bool allowTemporary,
                                      fmr::BufferedFieldStream<float>::UnsavedFrames unsaved) {
    fmr::BufferedFieldStream<float>& cache = frameCache();
    const bool hadDirectory = cache.cacheDirectory->isOpen() && cache.cacheDirectory->path();
    const std::string current = hadDirectory ? cache.cacheDirectory->path() : std::string();
    const bool currentIsTemporary = hadDirectory && cache.temporaryCache;

    if (path && *path && hadDirectory && sameDirectory(path, current.c_str())) {
        // Already there: nothing to open, and nothing to delete.
        return true;
    }

    if (path && cache.openCacheDirectory(path, false, unsaved)) {
        cache.temporaryCache = false;
        keptCacheDirectory.clear();
        if (currentIsTemporary) removeReplacedDirectory(cache, current);
        return true;
    }
    if (!allowTemporary) return false;

    const ByteBuffer temporary = makeTemporaryCacheDirectory();
    if (!temporary.isEmptyText() && cache.openCacheDirectory(temporary.text(), true)) {
        cache.temporaryCache = true;
        appendTemporaryFolder(temporary.text());
        if (currentIsTemporary) removeReplacedDirectory(cache, current);
        return true;
    }
    fmr::logLine(fmr::logError, "Failed to create sim cache directory ",
                 temporary.isEmptyText() ? "" : temporary.text());
    // The empty directory just made serves nobody.
    if (!temporary.isEmptyText()) ::rmdir(temporary.text());
    return false;
}

bool PluginContext::fallBackToTemporaryDirectory() {
    fmr::BufferedFieldStream<float>& cache = frameCache();
    cache.needsResimulation = true;
    for (int i = 0; i < kTemporaryDirectoryTries; ++i) {
        if (setCacheDirectory(nullptr, true)) return true;
    }
    const bool open = cache.cacheDirectory->isOpen();
    if (!open) {
        fmr::logLine(fmr::logError, "No cache directory: simulated frames are kept in RAM only");
    }
    return open;
}

std::string PluginContext::projectCacheDirectory() {
    if (!keptCacheDirectory.empty()) return keptCacheDirectory;
    fmr::BufferedFieldStream<float>& cache = frameCache();
    return cache.cacheDirectory->isOpen() && cache.cacheDirectory->path()
               ? cache.cacheDirectory->path()
               : std::string();
}

bool PluginContext::projectNeedsResimulation() {
    return keptCacheDirectory.empty() ? frameCache().needsResimulation.load()
                                      : keptNeedsResimulation;
}
