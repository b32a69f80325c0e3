#pragma once
// Whether a shared object is loaded into the test process: how a test shows that
// the plug-in's code, linked into it, brings no runtime library it must not need
// (every parallel loop runs on the row team, so no OpenMP runtime is loaded).
//
// Reads the dynamic loader's list of the objects in the process at the moment of
// the call; safe from any thread. Nothing fails: an object the loader does not
// list is not loaded.

#include <link.h>

#include <cstring>

namespace fmrtest {

// True when a loaded object's path contains `fragment` ("libgomp").
inline bool objectLoaded(const char* fragment) {
    struct Search {
        const char* fragment;
        bool found;
    } search{fragment, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            Search& s = *static_cast<Search*>(data);
            if (info->dlpi_name && std::strstr(info->dlpi_name, s.fragment)) s.found = true;
            return s.found ? 1 : 0;
        },
        &search);
    return search.found;
}

}  // namespace fmrtest
