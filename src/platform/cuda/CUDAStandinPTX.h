#pragma once

// Reading a PTX module's text for the stand-in driver: the entry points with the
// kinds of their parameters, and the texture references, which is all the stand-in
// needs to find the CPU build of the kernels and check the calls made on them. No
// code is read: the stand-in runs the CPU build, never the PTX. Pure functions.

#include <string>
#include <utility>
#include <vector>

namespace fmr::cudastandin {

struct ParsedModule {
    // Name, then its parameters' kinds: 'i' 32-bit integer, 'f' float, 'p' 64-bit.
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> textures;
};

// Reads the declarations the stand-in needs; false for text that is not a whole
// PTX module of a 64-bit process (or declares a parameter of another type).
bool parseModule(const char* image, ParsedModule* parsed);

}  // namespace fmr::cudastandin
