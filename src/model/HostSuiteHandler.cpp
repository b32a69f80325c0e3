/*
 * Acquires host callback suites through the basic suite on first request and caches each in
 * slots_, whose entries run parallel to the fixed catalogue of (name, version) pairs. acquire
 * looks a pair up by name and version on every call; the typed accessors go through suite, which
 * finds its slot once per Suite type. Any failure, whether an unknown pair, a missing basic suite
 * or a refused acquire, throws PF_Err_BAD_CALLBACK_PARAM as an int. releaseAllSuites, also run by
 * the destructor, gives back every acquired slot under the name and version it was acquired with.
 */
#include "model/HostSuiteHandler.h"

#include <cstring>

// A pair's index here is its slot index; one name with several versions takes several slots,
// acquired and released separately.
const HostSuiteHandler::CatalogueEntry HostSuiteHandler::kCatalogue[kCatalogueSize] = {
    {"AE Plugin Helper Suite2", 2},
    {"AEGP Artisan Util Suite", 1},
    {"AEGP Camera Suite", 2},
    {"AEGP Canvas Suite", 10},
    {"AEGP Canvas Suite", 11},
    {"AEGP Collection Suite", 1},
    {"AEGP Collection Suite", 2},
    {"AEGP Command Suite", 1},
    {"AEGP Comp Suite", 4},
    {"AEGP Comp Suite", 9},
    {"AEGP Comp Suite", 11},
    {"AEGP Comp Suite", 14},
    {"AEGP Composite Suite", 2},
    {"AEGP Dynamic Stream Suite", 2},
    {"AEGP Dynamic Stream Suite", 3},
    {"AEGP Effect Suite", 1},
    {"AEGP Effect Suite", 2},
    {"AEGP Effect Suite", 3},
    {"AEGP File Import Manager Suite", 2},
    {"AEGP Footage Suite", 7},
    {"AEGP Footage Suite", 10},
    {"AEGP IO In Suite", 1},
    {"AEGP IO Out Suite", 1},
    {"AEGP IO Out Suite", 6},
    {"AEGP Item Suite", 3},
    {"AEGP Item Suite", 7},
    {"AEGP Item Suite", 10},
    {"AEGP Item Suite", 11},
    {"AEGP Keyframe Suite", 1},
    {"AEGP Keyframe Suite", 3},
    {"AEGP Keyframe Suite", 4},
    {"AEGP Layer Mask Suite", 2},
    {"AEGP Layer Mask Suite", 5},
    {"AEGP Layer Suite", 5},
    {"AEGP Layer Suite", 8},
    {"AEGP Layer Suite", 10},
    {"AEGP Layer Suite", 11},
    {"AEGP Light Suite", 1},
    {"AEGP Light Suite", 2},
    {"AEGP Marker Suite", 1},
    {"AEGP Mask Outline Suite", 2},
    {"AEGP Mask Outline Suite", 3},
    {"AEGP Memory Suite", 1},
    {"AEGP Output Module Suite", 1},
    {"AEGP Output Module Suite", 2},
    {"AEGP PF Interface Suite", 1},
    {"AEGP Proj Suite", 2},
    {"AEGP Proj Suite", 5},
    {"AEGP Proj Suite", 7},
    {"AEGP QueryXform Suite", 4},
    {"AEGP Register Suite", 1},
    {"AEGP Register Suite", 2},
    {"AEGP Render Options Suite", 1},
    {"AEGP Render Options Suite", 2},
    {"AEGP Render Queue Item Suite", 3},
    {"AEGP Render Queue Item Suite", 4},
    {"AEGP Render Queue Suite", 1},
    {"AEGP Render Suite", 1},
    {"AEGP Render Suite", 2},
    {"AEGP Sound Data Suite", 1},
    {"AEGP Stream Suite", 4},
    {"AEGP Stream Suite", 7},
    {"AEGP Stream Suite", 8},
    {"AEGP Text Document Suite", 1},
    {"AEGP Text Layer Suite", 1},
    {"AEGP Tracker Suite", 1},
    {"AEGP Tracker Utility Suite", 1},
    {"AEGP Utility Suite", 3},
    {"AEGP Utility Suite", 7},
    {"AEGP Utility Suite", 10},
    {"AEGP Utility Suite", 11},
    {"AEGP World Suite", 2},
    {"PF AE Adv App Suite", 1},
    {"PF AE Adv App Suite", 2},
    {"PF AE Adv Item Suite", 1},
    {"PF AE App Suite", 2},
    {"PF AE App Suite", 5},
    {"PF ANSI Suite", 1},
    {"PF Color Settings Suite", 1},
    {"PF Color Settings Suite", 3},
    {"PF ColorParamSuite", 1},
    {"PF Fill Matte Suite", 1},
    {"PF Handle Suite", 1},
    {"PF Iterate8 Suite", 1},
    {"PF iterate16 Suite", 1},
    {"PF iterateFloat Suite", 1},
    {"PF Param Utils Suite", 1},
    {"PF Param Utils Suite", 3},
    {"PF Path Data Suite", 1},
    {"PF Path Query Suite", 1},
    {"PF Sampling8 Suite", 1},
    {"PF Sampling16 Suite", 1},
    {"PF SamplingFloat Suite", 1},
    {"PF World Suite", 1},
    {"PF World Transform Suite", 1},
    {kFMRDialogSuite, kFMRDialogSuiteVersion1},
};

// slots_{} sets every slot to null, meaning not yet acquired.
HostSuiteHandler::HostSuiteHandler(SPBasicSuite* basic) noexcept : basic_(basic), slots_{} {}

HostSuiteHandler::~HostSuiteHandler() { releaseAllSuites(); }

// Throwing means every accessor either yields a non-null suite or leaves by exception.
void HostSuiteHandler::missingSuiteError() { throw static_cast<int>(PF_Err_BAD_CALLBACK_PARAM); }

// A slot is acquired at most once, so this is one release per acquire; nulling the slot keeps a
// second call from releasing it again, and the slot is cleared even when ReleaseSuite is absent.
void HostSuiteHandler::releaseAllSuites() noexcept {
    for (size_t i = 0; i < kCatalogueSize; ++i) {
        if (slots_[i]) {
            if (basic_ && basic_->ReleaseSuite) {
                basic_->ReleaseSuite(kCatalogue[i].name, kCatalogue[i].version);
            }
            slots_[i] = nullptr;
        }
    }
}

// kCatalogueSize serves as the not-found index.
size_t HostSuiteHandler::slotOf(const char* name, int32_t version) {
    for (size_t i = 0; i < kCatalogueSize; ++i) {
        if (kCatalogue[i].version == version && std::strcmp(kCatalogue[i].name, name) == 0) {
            return i;
        }
    }
    return kCatalogueSize;
}

const void* HostSuiteHandler::acquireSlot(size_t slot) {
    if (!slots_[slot]) {
        if (!basic_ || !basic_->AcquireSuite) {
            missingSuiteError();
        }
        const void* suite = nullptr;
        const SPErr err =
            basic_->AcquireSuite(kCatalogue[slot].name, kCatalogue[slot].version, &suite);
        // Both a host error and a null suite count as failure, so a null is never cached.
        if (err != kSPNoError || !suite) {
            missingSuiteError();
        }
        slots_[slot] = suite;
    }
    return slots_[slot];
}

// A null name is treated as an unknown pair.
const void* HostSuiteHandler::acquire(const char* name, int32_t version) {
    const size_t slot = name ? slotOf(name, version) : kCatalogueSize;
    if (slot == kCatalogueSize) {
        missingSuiteError();
    }
    return acquireSlot(slot);
}

// Each suite type the effect uses has one (name, version): its slot is looked up
// once, on first use.
template <typename Suite>
const Suite* HostSuiteHandler::suite(const char* name, int32_t version) {
    // One static per template instantiation, shared by every HostSuiteHandler, since the index
    // depends only on the catalogue; C++ runs the initialisation once even with concurrent first
    // calls.
    static const size_t slot = slotOf(name, version);
    return static_cast<const Suite*>(acquireSlot(slot));
}

const PF_HandleSuite1* HostSuiteHandler::handleSuite() {
    return suite<PF_HandleSuite1>(kPFHandleSuite, kPFHandleSuiteVersion1);
}

const PF_ANSICallbacksSuite1* HostSuiteHandler::ansiSuite() {
    return suite<PF_ANSICallbacksSuite1>(kPFANSISuite, kPFANSISuiteVersion1);
}

const PF_AdvAppSuite2* HostSuiteHandler::advAppSuite() {
    return suite<PF_AdvAppSuite2>(kPFAdvAppSuite, kPFAdvAppSuiteVersion2);
}

const PF_ParamUtilsSuite1* HostSuiteHandler::paramUtilsSuite() {
    return suite<PF_ParamUtilsSuite1>(kPFParamUtilsSuite, kPFParamUtilsSuiteVersion1);
}

// A different Suite type from paramUtilsSuite's, so it gets its own static and its own catalogue
// slot under the same name.
const PF_ParamUtilsSuite3* HostSuiteHandler::paramUtilsSuite3() {
    return suite<PF_ParamUtilsSuite3>(kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
}

const AEGP_RenderQueueSuite1* HostSuiteHandler::renderQueueSuite() {
    return suite<AEGP_RenderQueueSuite1>(kAEGPRenderQueueSuite, kAEGPRenderQueueSuiteVersion1);
}

const AEGP_ProjSuite5* HostSuiteHandler::projSuite5() {
    return suite<AEGP_ProjSuite5>(kAEGPProjSuite, kAEGPProjSuiteVersion5);
}

const AEGP_ProjSuite7* HostSuiteHandler::projSuite7() {
    return suite<AEGP_ProjSuite7>(kAEGPProjSuite, kAEGPProjSuiteVersion7);
}

const AEGP_LayerSuite10* HostSuiteHandler::layerSuite10() {
    return suite<AEGP_LayerSuite10>(kAEGPLayerSuite, kAEGPLayerSuiteVersion10);
}

const AEGP_LayerSuite11* HostSuiteHandler::layerSuite11() {
    return suite<AEGP_LayerSuite11>(kAEGPLayerSuite, kAEGPLayerSuiteVersion11);
}

const AEGP_PFInterfaceSuite1* HostSuiteHandler::pfInterfaceSuite() {
    return suite<AEGP_PFInterfaceSuite1>(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
}
