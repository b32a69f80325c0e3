#pragma once

#include "runtime/ByteBuffer.h"

// Folder chooser showing `prompt`. Sets *cancelled first; when a folder is chosen its
// POSIX path (at most 4096 bytes with the NUL) replaces `path` and *cancelled becomes
// false; on cancel `path` is untouched. Throws fmr::Exception when the chooser fails:
// "Failed to create folder dialog N" or "Failed to get folder info N".
void chooseFolder(ByteBuffer& path, const char* prompt, bool* cancelled);
