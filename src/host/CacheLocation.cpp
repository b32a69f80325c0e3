/*
 * Finds the folder of the host's first project and tells whether a folder already holds cache
 * files. getProjectDirectory asks the project suites for project 0's path, passes it through
 * hfsUrlToPosixPath and cuts it at the last separator with projectDirectoryOf; holdsCacheFiles
 * lists a directory and tests each name with isCacheFileName.
 */
#include "host/CacheLocation.h"

#include <cstring>
#include <string>
#include <vector>

#include "runtime/Directory.h"
#include "runtime/Log.h"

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
    // A file in the root folder has its separator at 0, so "/b.aep" gives the empty text and
    // "/a/b.aep" gives "/a".
    return ByteBuffer::fromText(std::string_view(path).substr(0, separator));
}

ByteBuffer getProjectDirectory(const AEGP_ProjSuite7* projects, const AEGP_ProjSuite5* paths) {
    // Zeroed so that a missing suite or a failed call leaves the empty path, which becomes the
    // empty folder.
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
    // The five-character minimum keeps one character before the extension: "a.bcf" passes, ".bcf"
    // does not.
    return length >= 5 && std::strcmp(name + length - 4, ".bcf") == 0;
}

bool holdsCacheFiles(const char* path) {
    fmr::DirectoryImpl* directory = fmr::DirectoryImpl::create();
    std::vector<ByteBuffer> names;
    try {
        if (path && *path && directory->open(path)) directory->list(names);
    } catch (...) {
        // The directory object is destroyed on every way out; whatever listing threw is rethrown.
        fmr::DirectoryImpl::destroy(directory);
        throw;
    }
    fmr::DirectoryImpl::destroy(directory);
    for (const ByteBuffer& name : names) {
        if (isCacheFileName(name.text())) return true;
    }
    return false;
}
