#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hostapi/EffectApi.h"

// Per-command access to the host's suites: a suite is acquired the first time it is
// asked for, kept for the rest of the command and released when the handler goes out
// of scope (also while an exception passes). A suite the host cannot supply throws
// the host error code PF_Err_BAD_CALLBACK_PARAM (516). One handler per command, on
// the host's main thread; never copied or shared.
class HostSuiteHandler {
public:
    struct CatalogueEntry {
        const char* name;
        int32_t version;
    };
    // Every (name, version) pair the handler can hold, each with its own slot. The last
    // entry is the host's own dialog suite.
    static constexpr size_t kCatalogueSize = 96;
    static const CatalogueEntry kCatalogue[kCatalogueSize];

    explicit HostSuiteHandler(SPBasicSuite* basic) noexcept;
    ~HostSuiteHandler();
    HostSuiteHandler(const HostSuiteHandler&) = delete;
    HostSuiteHandler& operator=(const HostSuiteHandler&) = delete;

    const PF_HandleSuite1* handleSuite();
    const PF_ANSICallbacksSuite1* ansiSuite();
    const PF_AdvAppSuite2* advAppSuite();
    const PF_ParamUtilsSuite1* paramUtilsSuite();
    const PF_ParamUtilsSuite3* paramUtilsSuite3();
    const AEGP_RenderQueueSuite1* renderQueueSuite();
    const AEGP_ProjSuite5* projSuite5();
    const AEGP_ProjSuite7* projSuite7();
    const AEGP_LayerSuite10* layerSuite10();
    const AEGP_LayerSuite11* layerSuite11();
    const AEGP_PFInterfaceSuite1* pfInterfaceSuite();

    // Any catalogued suite by name and version (throws 516 for one not in the
    // catalogue, as for one the host refuses).
    const void* acquire(const char* name, int32_t version);

    [[noreturn]] static void missingSuiteError();
    void releaseAllSuites() noexcept;

private:
    template <typename Suite>
    const Suite* suite(const char* name, int32_t version);
    const void* acquireSlot(size_t slot);
    static size_t slotOf(const char* name, int32_t version);

    SPBasicSuite* basic_;
    const void* slots_[kCatalogueSize];
};
