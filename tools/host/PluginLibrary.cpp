#include "PluginLibrary.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>

namespace fmrhost {

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
    dlerror();
    // RTLD_NODELETE: the code stays mapped after dlclose, so static destructors run at
    // process exit and sanitizer reports can still name the plug-in's functions.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library_) {
        const char* why = dlerror();
        throw std::runtime_error("cannot load plug-in " + path + ": " +
                                 (why ? why : "unknown error"));
    }
    void* symbol = dlsym(library_, FMR_PLUGIN_ENTRY_POINT_NAME);
    if (!symbol) {
        dlclose(library_);
        library_ = nullptr;
        throw std::runtime_error("plug-in " + path +
                                 " does not export " FMR_PLUGIN_ENTRY_POINT_NAME);
    }
    entry_ = reinterpret_cast<PF_EntryPointFunc>(symbol);
}

PluginLibrary::~PluginLibrary() {
    if (library_) dlclose(library_);
}

std::string PluginLibrary::besideExecutable() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fileName();
    return (self.parent_path() / fileName()).string();
}

}  // namespace fmrhost
