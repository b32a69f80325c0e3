// Preloaded into fmr-host by a script test: no new file can be made under a mark's
// name (".fmr_made_…"), as on a file system whose last inode went just before a run
// marked its folder, while frames, renames and links work as usual.

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

bool refused(const char* path, int flags) {
    if (!path || !(flags & O_CREAT)) return false;
    const char* slash = std::strrchr(path, '/');
    return std::strncmp(slash ? slash + 1 : path, ".fmr_made_", 10) == 0;
}

int modeOf(int flags, std::va_list& args) { return (flags & O_CREAT) ? va_arg(args, int) : 0; }

using Open = int (*)(const char*, int, ...);
using OpenAt = int (*)(int, const char*, int, ...);

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    std::va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    if (refused(path, flags)) {
        errno = ENOSPC;
        return -1;
    }
    return reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"))(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    std::va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    if (refused(path, flags)) {
        errno = ENOSPC;
        return -1;
    }
    return reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open64"))(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
    std::va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    if (refused(path, flags)) {
        errno = ENOSPC;
        return -1;
    }
    return reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, "openat"))(directory, path, flags, mode);
}

}  // extern "C"
