#include "sim/RunIdentity.h"

#include <cstdint>
#include <random>
#include <vector>

namespace fmr::RunIdentity {

namespace {

constexpr std::string_view kFilePrefix = ".fmr_run_";

}  // namespace

std::string make() {
    std::random_device source;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string identity;
    identity.reserve(kLength);
    for (std::size_t word = 0; word < kLength / 8; ++word) {
        const std::uint32_t bits = source();
        for (int shift = 28; shift >= 0; shift -= 4) identity.push_back(kHex[(bits >> shift) & 15]);
    }
    return identity;
}

bool isIdentity(std::string_view text) {
    if (text.size() != kLength) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

namespace {

// The identities named by the files of `directory`.
std::vector<std::string> identitiesIn(FileSystem& fileSystem, const std::string& directory) {
    std::vector<std::string> names, found;
    if (directory.empty() || fileSystem.list(directory.c_str(), names) != 0) return found;
    for (const std::string& name : names) {
        const std::string_view view(name);
        if (view.substr(0, kFilePrefix.size()) == kFilePrefix &&
            isIdentity(view.substr(kFilePrefix.size())))
            found.emplace_back(view.substr(kFilePrefix.size()));
    }
    return found;
}

std::string fileOf(const std::string& directory, const std::string& identity) {
    return directory + "/" + std::string(kFilePrefix) + identity;
}

}  // namespace

std::string readFrom(FileSystem& fileSystem, const std::string& directory) {
    const std::vector<std::string> found = identitiesIn(fileSystem, directory);
    return found.empty() ? std::string() : found.front();
}

int writeTo(FileSystem& fileSystem, const std::string& directory, const std::string& identity) {
    int failure = 0;
    bool present = false;
    for (const std::string& other : identitiesIn(fileSystem, directory)) {
        if (other == identity) {
            present = true;
            continue;
        }
        const int error = fileSystem.unlink(fileOf(directory, other).c_str());
        if (error != 0 && failure == 0) failure = error;
    }
    if (failure != 0 || identity.empty() || present) return failure;
    return fileSystem.createFile(fileOf(directory, identity).c_str());
}

}  // namespace fmr::RunIdentity
