#pragma once

// Where a cache may live, as the user sees it: the project's folder as a starting
// point for the folder chooser, and whether a folder holds cache files already.
// Main thread only.

#include "platform/hostapi/HostSuites.h"
#include "runtime/ByteBuffer.h"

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
