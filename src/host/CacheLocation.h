#pragma once

// Where a cache lives, as the user sees it: the project's folder as a starting point,
// the folder chooser, and moving a cache into a chosen folder. Main thread only.

#include "platform/hostapi/HostSuites.h"
#include "runtime/ByteBuffer.h"

class PluginContext;

// The texts these dialogs show. The effect fills them from its string table.
struct CacheDialogTexts {
    const char* exceptionTitle;     // title of failure alerts
    const char* saveFailed;         // the cache could not be moved into a folder
    const char* chooseLocation;     // chooser prompt
    const char* chooseOrTemporary;  // chooser prompt when Cancel means "a temporary folder"
    const char* noticeTitle;        // title of the overwrite question
    const char* overwrite;          // the overwrite question
};

// The POSIX form of a host path. The host's paths are POSIX already, so this is a
// copy; an empty path (an unsaved project) has no file behind it and is logged.
ByteBuffer hfsUrlToPosixPath(const char* hfsPath);

// The folder part of a file path: the text before the last '/' (or, when there is
// none, the last '\'); the whole path when it has neither; empty for a file in the
// root folder.
ByteBuffer projectDirectoryOf(const char* projectPath);

// The folder that holds project 0's file, asked through the two project suites (the
// project by index, then its path); the empty text for an unsaved project.
ByteBuffer getProjectDirectory(const AEGP_ProjSuite7* projects, const AEGP_ProjSuite5* paths);

// True for a file name of at least five characters ending in ".bcf".
bool isCacheFileName(const char* name);

// True when the directory at `path` holds an entry isCacheFileName accepts.
bool holdsCacheFiles(const char* path);

// Folder chooser for the cache. The prompt says that Cancel means a temporary folder
// when allowTemporary is set. A chosen folder replaces `path` and clears *cancelled;
// Cancel leaves `path` and sets it. Chooser failures are fmr::Exceptions.
void chooseCacheDirectory(ByteBuffer& path, bool allowTemporary, bool* cancelled,
                          const CacheDialogTexts& texts);

// Lets the user pick a folder, starting at `path`, and moves the context's cache into
// it. Every chosen folder that already holds cache files asks first whether to
// overwrite them (Cancel ends it, *cancelled set). A folder that is the cache's own
// directory is a no-op. A failed move is shown and the chooser comes back, a few
// times at most; after that *cancelled is set. The caller clears *cancelled first.
// On success the cache is no longer temporary and `path` is its new directory.
void changeCacheDirectory(PluginContext& context, ByteBuffer& path, bool* cancelled,
                          const CacheDialogTexts& texts);
