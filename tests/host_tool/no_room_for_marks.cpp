// Preloaded into fmr-host by a script test: no new file can be made under a mark's
// name (".fmr_made_…"), as on a file system whose last inode went just before a run
// marked its folder, while frames, renames and links work as usual. The refusal is
// ENOSPC, or what FMR_MARK_REFUSAL names: EACCES or EROFS (the one file refused).

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool refused(const char* path, int flags) {
    if (!path || !(flags & O_CREAT)) return false;
    const char* slash = std::strrchr(path, '/');
    return std::strncmp(slash ? slash + 1 : path, ".fmr_made_", 10) == 0;
}

// The mode an open that creates passes after its flags (none otherwise).
#define MODE_AFTER(flags)         \
    int mode = 0;                 \
    if ((flags)&O_CREAT) {        \
        std::va_list args;        \
        va_start(args, flags);    \
        mode = va_arg(args, int); \
        va_end(args);             \
    }

int noRoom() {
    const char* named = std::getenv("FMR_MARK_REFUSAL");
    errno = !named                              ? ENOSPC
            : std::strcmp(named, "EACCES") == 0 ? EACCES
            : std::strcmp(named, "EROFS") == 0  ? EROFS
                                                : ENOSPC;
    return -1;
}

template <typename Call>
Call next(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

using Open = int (*)(const char*, int, ...);
using OpenAt = int (*)(int, const char*, int, ...);

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    MODE_AFTER(flags);
    return refused(path, flags) ? noRoom() : next<Open>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    MODE_AFTER(flags);
    return refused(path, flags) ? noRoom() : next<Open>("open64")(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
    MODE_AFTER(flags);
    return refused(path, flags) ? noRoom() : next<OpenAt>("openat")(directory, path, flags, mode);
}

}  // extern "C"
