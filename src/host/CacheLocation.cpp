#include "host/CacheLocation.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/PluginContext.h"
#include "host/TemporaryFolders.h"
#include "runtime/Directory.h"
#include "runtime/Log.h"
#include "ui/AlertDialogs.h"
#include "ui/FolderChooser.h"

namespace {

// Chooser rounds after failed moves before changeCacheDirectory gives up.
constexpr int kMoveAttempts = 4;

bool sameDirectory(const char* a, const char* b) {
    struct stat sa {
    }, sb{};
    if (!a || !b || ::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

ByteBuffer hfsUrlToPosixPath(const char* hfsPath) {
    if (!hfsPath || !*hfsPath) {
        fmr::logLine(fmr::logError, "Failed to convert HFS URL to FSRef");
        return ByteBuffer::fromText("");
    }
    return ByteBuffer::fromText(hfsPath);
}

ByteBuffer projectDirectoryOf(const char* projectPath) {
    const std::string path = projectPath ? projectPath : "";
    if (path.empty()) return ByteBuffer::fromText("");
    std::string::size_type separator = path.rfind('/');
    if (separator == std::string::npos) separator = path.rfind('\\');
    if (separator == std::string::npos) return ByteBuffer::fromText(path);
    return ByteBuffer::fromText(std::string_view(path).substr(0, separator));
}

ByteBuffer getProjectDirectory(const AEGP_ProjSuite7* projects, const AEGP_ProjSuite5* paths) {
    char buffer[AEGP_MAX_PATH_SIZE] = {};
    AEGP_ProjectH project = nullptr;
    if (projects && projects->AEGP_GetProjectByIndex &&
        projects->AEGP_GetProjectByIndex(0, &project) == 0 && project && paths &&
        paths->AEGP_GetProjectPath) {
        paths->AEGP_GetProjectPath(project, buffer);
        buffer[sizeof buffer - 1] = '\0';
    }
    const ByteBuffer posix = hfsUrlToPosixPath(buffer);
    return projectDirectoryOf(posix.text());
}

bool isCacheFileName(const char* name) {
    if (!name) return false;
    const size_t length = std::strlen(name);
    return length >= 5 && std::strcmp(name + length - 4, ".bcf") == 0;
}

bool holdsCacheFiles(const char* path) {
    fmr::DirectoryImpl* directory = fmr::DirectoryImpl::create();
    std::vector<ByteBuffer> names;
    try {
        if (path && *path && directory->open(path)) directory->list(names);
    } catch (...) {
        fmr::DirectoryImpl::destroy(directory);
        throw;
    }
    fmr::DirectoryImpl::destroy(directory);
    for (const ByteBuffer& name : names) {
        if (isCacheFileName(name.text())) return true;
    }
    return false;
}

void chooseCacheDirectory(ByteBuffer& path, bool allowTemporary, bool* cancelled,
                          const CacheDialogTexts& texts) {
    chooseFolder(path, allowTemporary ? texts.chooseOrTemporary : texts.chooseLocation, cancelled);
}

void changeCacheDirectory(PluginContext& context, ByteBuffer& path, bool* cancelled,
                          const CacheDialogTexts& texts) {
    bool localCancelled = false;
    bool* flag = cancelled ? cancelled : &localCancelled;
    fmr::BufferedFieldStream<float>& cache = context.frameCache();

    chooseCacheDirectory(path, false, flag, texts);
    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
        // Cancel means nothing changes, and nothing more is asked.
        if (*flag) return;
        const char* current =
            cache.cacheDirectory->isOpen() ? cache.cacheDirectory->path() : nullptr;
        if (sameDirectory(path.text(), current)) return;  // already there
        if (holdsCacheFiles(path.text()) &&
            showConfirmAlert(texts.noticeTitle, texts.overwrite) != kAlertOK) {
            *flag = true;
            return;
        }
        ByteBuffer errorText = ByteBuffer::fromText("");
        const std::string previous = current ? current : "";
        const DirectoryRemovalCheck check(previous.c_str());
        if (cache.moveCache(path.text(), errorText, nullptr)) {
            cache.temporaryCache = false;
            context.keptCacheDirectory.clear();  // the user chose another directory
            if (check.removed()) forgetTemporaryFolder(previous.c_str());
            return;
        }
        std::string text = texts.saveFailed;
        text += "\n\n";
        text += path.string();
        text += "\n\n";
        text += errorText.string();
        showMessageAlert(texts.exceptionTitle, text.c_str());
        chooseCacheDirectory(path, false, flag, texts);
    }
    if (!*flag) {
        fmr::logLine(fmr::logError, "Cache not moved after ", kMoveAttempts, " attempts");
        *flag = true;
    }
}
