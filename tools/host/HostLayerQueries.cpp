// Host: project and layer queries of the AEGP suites.

#include "Host.h"

#include <cstring>
#include <filesystem>

namespace fmrhost {

namespace {

// A layer handle for the AEGP suites is the layer's id (ids start at 1).
AEGP_LayerH layerHandle(int32_t id) {
    // layerOfHandle reverses this cast to get the id back.
    return reinterpret_cast<AEGP_LayerH>(static_cast<uintptr_t>(id));
}

}  // namespace

// ---- project and layer queries
// -------------------------------------------------------------------------

A_Err Host::cbGetProjectPath(char* path) {
    // The buffer is emptied first, so callers see an empty path on every return, including an
    // unsaved project and an over-long path.
    path[0] = '\0';
    if (project_.path.empty()) return 0;
    const std::string full = std::filesystem::absolute(project_.path).string();
    // The extra byte is the terminator.
    if (full.size() + 1 > size_t(AEGP_MAX_PATH_SIZE)) {
        problem("project path longer than the project suite's buffer: " + full);
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    std::memcpy(path, full.c_str(), full.size() + 1);
    return 0;
}

AEGP_ProjBitDepth Host::projectBitDepth() const {
    // Any depth other than 16 or 32 is reported as 8 bits.
    return project_.bitDepth == 16   ? AEGP_ProjBitDepth_16
           : project_.bitDepth == 32 ? AEGP_ProjBitDepth_32
                                     : AEGP_ProjBitDepth_8;
}

const ProjectLayer* Host::layerOfHandle(AEGP_LayerH layer) const {
    // A handle whose id matches no layer gives null, which each caller answers with
    // PF_Err_BAD_CALLBACK_PARAM.
    return project_.layer(int32_t(reinterpret_cast<uintptr_t>(layer)));
}

A_Err Host::cbGetEffectLayer(PF_ProgPtr ref, AEGP_LayerH* layer) {
    checkThread("AEGP_GetEffectLayer");
    EffectInstance* fx = instanceOf(ref, "AEGP_GetEffectLayer");
    if (!fx || !layer) return PF_Err_BAD_CALLBACK_PARAM;
    *layer = layerHandle(fx->layerId());
    return 0;
}

A_Err Host::cbLayerName(AEGP_LayerH layer, char* name, char* sourceName) {
    checkThread("AEGP_GetLayerName");
    const ProjectLayer* l = layerOfHandle(layer);
    if (!l) return PF_Err_BAD_CALLBACK_PARAM;
    // snprintf cuts names longer than the suite's buffer. The name and the source name both get
    // the layer name.
    if (name) std::snprintf(name, AEGP_MAX_LAYER_NAME_SIZE, "%s", l->name.c_str());
    if (sourceName) std::snprintf(sourceName, AEGP_MAX_LAYER_NAME_SIZE, "%s", l->name.c_str());
    return 0;
}

A_Err Host::cbLayerIndex(AEGP_LayerH layer, A_long* index) {
    checkThread("AEGP_GetLayerIndex");
    const ProjectLayer* l = layerOfHandle(layer);
    if (!l || !index) return PF_Err_BAD_CALLBACK_PARAM;
    *index = A_long(l - project_.layers.data());
    return 0;
}

A_Err Host::cbLayerDuration(AEGP_LayerH layer, A_Time* duration) {
    checkThread("AEGP_GetLayerDuration");
    if (!layerOfHandle(layer) || !duration) return PF_Err_BAD_CALLBACK_PARAM;
    // The duration is expressed in timeScale units. For example, 100 frames with step 1001 and
    // scale 30000 give value 100100 at scale 30000.
    duration->value = A_long(project_.durationFrames * project_.timeStep);
    duration->scale = A_u_long(project_.timeScale);
    return 0;
}

A_Err Host::cbLayerSize(AEGP_LayerH layer, A_long* width, A_long* height) {
    checkThread("AEGP_GetLayerSize");
    const ProjectLayer* l = layerOfHandle(layer);
    if (!l || !width || !height) return PF_Err_BAD_CALLBACK_PARAM;
    // The size comes from the same layerSize that render uses for its output.
    layerSize(l->id, width, height);
    return 0;
}

}  // namespace fmrhost
