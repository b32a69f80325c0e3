#pragma once
// The plug-in library, opened with dlopen; its one entry point is EntryPointFunc.

#include <string>

#include "platform/hostapi/EffectTypes.h"

namespace fmrhost {

class PluginLibrary {
public:
    // Throws std::runtime_error with dlerror's text when the library does not load or
    // has no EntryPointFunc.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    PF_EntryPointFunc entry() const { return entry_; }
    const std::string& path() const { return path_; }

    // The plug-in's file name, and where the host looks for it when not told: beside
    // the running program (the build puts fmr-host and the plug-in in one folder).
    static const char* fileName() { return "fumora2d.so"; }
    static std::string besideExecutable();

private:
    std::string path_;
    void* library_ = nullptr;
    PF_EntryPointFunc entry_ = nullptr;
};

}  // namespace fmrhost
