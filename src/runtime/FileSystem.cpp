#include "runtime/FileSystem.h"

#include <cstdlib>
#include <cstring>

namespace fmr {

bool FileSystem::sameDirectory(const char* a, const char* b) {
    if (!a || !b || !*a || !*b) return false;
    FileId first, second;
    if (identify(a, &first) != 0 || identify(b, &second) != 0) return false;
    return first.directory && second.directory && first == second;
}

bool FileSystem::parentExists(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return false;
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    FileId id;
    return identify(parent.c_str(), &id) == 0 && id.directory;
}

std::string systemReason(int error) {
    char buffer[256];
    // The GNU strerror_r: the text may or may not be in the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("error ") + std::to_string(error);
}

std::string temporaryRootFromEnvironment() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string root = tmpdir ? tmpdir : "";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root.empty() ? std::string("/tmp") : root;
}

}  // namespace fmr
