/*
 * Builds the C function tables that the loaded effect calls and routes each call back to a Host.
 * Callbacks that carry an effect reference find their Host through hostOf, which checks the
 * reference's magic value. Suite functions without a reference use Host::active(), and most of
 * them call checkThread before working. suiteTable looks up an exact (name, version) pair in a
 * fixed list of static tables. A function that finds no Host returns an error code, null, zero or
 * a cancel result, or does nothing, so the effect still gets a defined answer.
 */
#include "HostCallbacks.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "EffectInstance.h"
#include "Host.h"

namespace fmrhost::callbacks {

// The opaque reference is read as an EffectRef. A null pointer or a wrong magic value means the
// host did not hand out this reference. It is reported through the active host if there is one,
// and callers turn the null result into PF_Err_BAD_CALLBACK_PARAM.
Host* hostOf(PF_ProgPtr ref) {
    const auto* r = reinterpret_cast<const EffectRef*>(ref);
    if (!r || r->magic != kEffectRefMagic) {
        if (Host* h = Host::active())
            h->problem("host callback with an effect reference the host never gave");
        return nullptr;
    }
    return r->host;
}

namespace {

// ---- interact callbacks

PF_Err checkoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long time, A_long step, A_u_long scale,
                     PF_ParamDef* param) {
    Host* h = hostOf(ref);
    return h ? h->cbCheckoutParam(ref, index, time, step, scale, param) : PF_Err_BAD_CALLBACK_PARAM;
}
PF_Err checkinParam(PF_ProgPtr ref, PF_ParamDef* param) {
    Host* h = hostOf(ref);
    return h ? h->cbCheckinParam(ref, param) : PF_Err_BAD_CALLBACK_PARAM;
}
PF_Err addParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
    Host* h = hostOf(ref);
    return h ? h->cbAddParam(ref, index, def) : PF_Err_BAD_CALLBACK_PARAM;
}
PF_Err abortCb(PF_ProgPtr ref) {
    Host* h = hostOf(ref);
    return h ? h->cbAbort(ref) : PF_Err_BAD_CALLBACK_PARAM;
}
// The two progress counts are ignored. A progress report is answered with the same abort check as
// abortCb.
PF_Err progressCb(PF_ProgPtr ref, A_long, A_long) {
    Host* h = hostOf(ref);
    return h ? h->cbAbort(ref) : PF_Err_BAD_CALLBACK_PARAM;
}
PF_Err registerUI(PF_ProgPtr ref, PF_CustomUIInfo* info) {
    Host* h = hostOf(ref);
    return h ? h->cbRegisterUI(ref, info) : PF_Err_BAD_CALLBACK_PARAM;
}

// ---- smart render callbacks

PF_Err checkoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long id, const PF_RenderRequest* req,
                     A_long time, A_long step, A_u_long scale, PF_CheckoutResult* result) {
    Host* h = hostOf(ref);
    return h ? h->cbCheckoutLayer(ref, index, id, req, time, step, scale, result)
             : PF_Err_BAD_CALLBACK_PARAM;
}
PF_Err checkoutLayerPixels(PF_ProgPtr ref, A_long id, PF_EffectWorld** pixels) {
    Host* h = hostOf(ref);
    return h ? h->cbCheckoutLayerPixels(ref, id, pixels) : PF_Err_BAD_CALLBACK_PARAM;
}
PF_Err checkinLayerPixels(PF_ProgPtr ref, A_long id) {
    Host* h = hostOf(ref);
    return h ? h->cbCheckinLayerPixels(ref, id) : PF_Err_BAD_CALLBACK_PARAM;
}
PF_Err checkoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
    Host* h = hostOf(ref);
    return h ? h->cbCheckoutOutput(ref, output) : PF_Err_BAD_CALLBACK_PARAM;
}

// ---- SPBasicSuite

SPErr acquireSuite(const char* name, int32_t version, const void** suite) {
    // With no active host, *suite is cleared, so the effect does not keep using whatever the
    // pointer held before.
    Host* h = Host::active();
    if (!h) {
        if (suite) *suite = nullptr;
        return kSPSuiteNotFoundError;
    }
    return h->cbAcquireSuite(name, version, suite);
}
SPErr releaseSuite(const char* name, int32_t version) {
    Host* h = Host::active();
    return h ? h->cbReleaseSuite(name, version) : kSPBadParameterError;
}
// A null on either side compares unequal (0) instead of being passed to strcmp. Equal strings give
// 1.
int32_t isEqual(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// ---- "PF Handle Suite" 1

Host* handleHost(const char* what) {
    Host* h = Host::active();
    if (h) h->checkThread(what);
    return h;
}
PF_Handle newHandle(A_HandleSize size) {
    Host* h = handleHost("host_new_handle");
    return h ? h->handles().create(size) : nullptr;
}
void* lockHandle(PF_Handle handle) {
    Host* h = handleHost("host_lock_handle");
    return h ? h->handles().lock(handle) : nullptr;
}
void unlockHandle(PF_Handle handle) {
    if (Host* h = handleHost("host_unlock_handle")) h->handles().unlock(handle);
}
void disposeHandle(PF_Handle handle) {
    if (Host* h = handleHost("host_dispose_handle")) h->handles().dispose(handle);
}
A_HandleSize handleSize(PF_Handle handle) {
    Host* h = handleHost("host_get_handle_size");
    return h ? h->handles().size(handle) : 0;
}
PF_Err resizeHandle(A_HandleSize size, PF_Handle* handle) {
    Host* h = handleHost("host_resize_handle");
    return h ? h->handles().resize(size, handle) : PF_Err_BAD_CALLBACK_PARAM;
}

// ---- "PF ANSI Suite" 1

int32_t ansiSprintf(char* buffer, const char* format, ...) {
    // Null buffer or format returns -1. Otherwise the result is vsprintf's count of characters
    // written.
    if (Host* h = Host::active()) h->checkThread("sprintf");
    if (!buffer || !format) return -1;
    va_list args;
    va_start(args, format);
    const int n = std::vsprintf(buffer, format, args);
    va_end(args);
    return n;
}
char* ansiStrcpy(char* dest, const char* src) {
    // With a null argument, dest comes back unchanged and nothing is copied.
    if (!dest || !src) return dest;
    return std::strcpy(dest, src);
}

// ---- "PF AE Adv App Suite" 2

PF_Err setProjectDirty() {
    Host* h = Host::active();
    if (!h) return PF_Err_BAD_CALLBACK_PARAM;
    h->checkThread("PF_SetProjectDirty");
    h->cbSetProjectDirty();
    return PF_Err_NONE;
}
// Saving and refreshing succeed without doing any work.
PF_Err saveProject() { return PF_Err_NONE; }
PF_Err refreshAllWindows() { return PF_Err_NONE; }

// ---- "PF Param Utils Suite" 1

PF_Err updateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) {
    Host* h = hostOf(ref);
    return h ? h->cbUpdateParamUI(ref, index, def) : PF_Err_BAD_CALLBACK_PARAM;
}

// ---- "PF Param Utils Suite" 3

PF_Err currentState(PF_ProgPtr ref, PF_ParamIndex index, const A_Time*, const A_Time*,
                    PF_State* state) {
    // Both time arguments are ignored, so the state is asked for without any time range.
    Host* h = hostOf(ref);
    return h ? h->cbCurrentState(ref, index, state) : PF_Err_BAD_CALLBACK_PARAM;
}

// ---- "AEGP Render Queue Suite" 1

A_Err setRenderQueueState(AEGP_RenderQueueState state) {
    Host* h = Host::active();
    if (!h) return PF_Err_BAD_CALLBACK_PARAM;
    h->checkThread("AEGP_SetRenderQueueState");
    h->setRenderQueueState(state);
    // Success is returned as 0, while failures use PF error codes.
    return 0;
}
A_Err getRenderQueueState(AEGP_RenderQueueState* state) {
    Host* h = Host::active();
    if (!h || !state) return PF_Err_BAD_CALLBACK_PARAM;
    h->checkThread("AEGP_GetRenderQueueState");
    *state = h->renderQueueState();
    return 0;
}

// ---- "AEGP Proj Suite" 5 and 7: one project, handle token 1

AEGP_ProjectH const kProject = reinterpret_cast<AEGP_ProjectH>(uintptr_t(1));

// Only one project exists, and its handle is the token kProject. The other project functions
// reject any other handle.
A_Err numProjects(A_long* n) {
    if (!n) return PF_Err_BAD_CALLBACK_PARAM;
    *n = 1;
    return 0;
}
A_Err projectByIndex(A_long index, AEGP_ProjectH* project) {
    if (!project) return PF_Err_BAD_CALLBACK_PARAM;
    *project = nullptr;
    // *project was cleared above, so a bad index leaves null behind. Only index 0 is valid.
    if (index != 0) return PF_Err_INVALID_INDEX;
    *project = kProject;
    return 0;
}
A_Err projectName(AEGP_ProjectH project, char* name) {
    Host* h = Host::active();
    if (!h || project != kProject || !name) return PF_Err_BAD_CALLBACK_PARAM;
    // Only the part after the last '/' is kept. For example, "/work/show.aep" becomes "show.aep",
    // and an empty path gives "Untitled Project". snprintf cuts the result at
    // AEGP_MAX_PROJ_NAME_SIZE including the terminator.
    std::string base =
        h->project().path.empty() ? std::string("Untitled Project") : h->project().path;
    const size_t slash = base.find_last_of('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    std::snprintf(name, AEGP_MAX_PROJ_NAME_SIZE, "%s", base.c_str());
    return 0;
}
A_Err projectPath(AEGP_ProjectH project, char* path) {
    Host* h = Host::active();
    if (!h || project != kProject || !path) return PF_Err_BAD_CALLBACK_PARAM;
    h->checkThread("AEGP_GetProjectPath");
    return h->cbGetProjectPath(path);
}
A_Err projectBitDepth(AEGP_ProjectH project, AEGP_ProjBitDepth* depth) {
    Host* h = Host::active();
    if (!h || project != kProject || !depth) return PF_Err_BAD_CALLBACK_PARAM;
    h->checkThread("AEGP_GetProjectBitDepth");
    *depth = h->projectBitDepth();
    return 0;
}

// ---- "AEGP Layer Suite" 10 and 11

A_Err layerName(AEGP_LayerH layer, char* name, char* sourceName) {
    Host* h = Host::active();
    return h ? h->cbLayerName(layer, name, sourceName) : PF_Err_BAD_CALLBACK_PARAM;
}
A_Err layerIndex(AEGP_LayerH layer, A_long* index) {
    Host* h = Host::active();
    return h ? h->cbLayerIndex(layer, index) : PF_Err_BAD_CALLBACK_PARAM;
}
// The time mode is dropped, and the host answers with a single duration.
A_Err layerDuration(AEGP_LayerH layer, AEGP_LTimeMode, A_Time* duration) {
    Host* h = Host::active();
    return h ? h->cbLayerDuration(layer, duration) : PF_Err_BAD_CALLBACK_PARAM;
}
A_Err layerSize(AEGP_LayerH layer, A_long* width, A_long* height) {
    Host* h = Host::active();
    return h ? h->cbLayerSize(layer, width, height) : PF_Err_BAD_CALLBACK_PARAM;
}

// ---- "AEGP PF Interface Suite" 1

A_Err effectLayer(PF_ProgPtr ref, AEGP_LayerH* layer) {
    Host* h = hostOf(ref);
    return h ? h->cbGetEffectLayer(ref, layer) : PF_Err_BAD_CALLBACK_PARAM;
}

// ---- "FMR Dialog Suite" 1

void messageAlert(const char* title, const char* text) {
    if (Host* h = Host::active()) {
        h->checkThread("messageAlert");
        h->dialogs().messageAlert(title, text);
    }
}
A_u_long confirmAlert(const char* title, const char* text) {
    Host* h = Host::active();
    // With no host, the confirmation reads as cancelled.
    if (!h) return FMR_Confirm_CANCEL;
    h->checkThread("confirmAlert");
    return h->dialogs().confirmAlert(title, text);
}
A_long chooseFolder(const char* prompt, char* path, A_u_long size, PF_Boolean* cancelled) {
    Host* h = Host::active();
    // *cancelled is set before any other work. Returning early without a host therefore reads as
    // cancelled, and the dialog service may clear it.
    if (cancelled) *cancelled = 1;
    if (!h) return FMR_DialogErr_CREATE_FAILED;
    h->checkThread("chooseFolder");
    return h->dialogs().chooseFolder(prompt, path, size, cancelled);
}

// ---- "FMR Window Suite" 1
// Nothing may leave these functions into the effect: a failure (a preview picture
// that cannot be saved) is a problem of the host's, recorded.

void windowOpened(A_long id, const char* title, A_long left, A_long top, A_long width,
                  A_long height) {
    if (Host* h = Host::active()) {
        h->checkThread("windowOpened");
        h->windows().opened(id, title, left, top, width, height);
    }
}
void windowRetitled(A_long id, const char* title) {
    if (Host* h = Host::active()) {
        h->checkThread("windowRetitled");
        h->windows().retitled(id, title);
    }
}
PF_Boolean framePresented(A_long id, A_long width, A_long height) {
    Host* h = Host::active();
    if (!h) return 0;
    h->checkThread("framePresented");
    // The service's bool is turned into the 1/0 PF_Boolean the suite uses.
    return h->windows().presented(id, width, height) ? 1 : 0;
}
void framePicture(A_long id, A_long width, A_long height, A_long rowBytes, const A_u_char* rgba) {
    Host* h = Host::active();
    if (!h) return;
    h->checkThread("framePicture");
    // Only std::exception is caught. The picture is dropped, and the effect, which gets no return
    // value here, carries on.
    try {
        h->windows().picture(id, width, height, rowBytes, rgba);
    } catch (const std::exception& e) {
        h->problem(std::string("preview picture not kept: ") + e.what());
    }
}
void windowClosed(A_long id) {
    if (Host* h = Host::active()) {
        h->checkThread("windowClosed");
        h->windows().closed(id);
    }
}
void nextWindowAction(A_long id, FMR_WindowAction* action) {
    if (!action) return;
    *action = FMR_WindowAction{FMR_WindowAction_NONE, 0, 0};
    if (Host* h = Host::active()) {
        h->checkThread("nextAction");
        action->what = h->windows().nextAction(id, &action->width, &action->height);
    }
}

// ---- "FMR Dialog Suite" 2: version 1's dialogs and the colour picker

A_long pickColor(const char* prompt, const FMR_RGBColor* initial, A_long, A_long,
                 FMR_RGBColor* colour, PF_Boolean* chosen) {
    // chosen is cleared first. On no host or a cancelled picker it stays 0 and *colour is left
    // untouched. The two A_long arguments are ignored.
    if (chosen) *chosen = 0;
    Host* h = Host::active();
    if (!h) return FMR_DialogErr_CREATE_FAILED;
    h->checkThread("pickColor");
    DialogService::Color start;
    // Without an initial colour, the picker starts from a default-constructed Color.
    if (initial) start = {initial->red, initial->green, initial->blue};
    DialogService::Color picked;
    if (!h->dialogs().pickColor(prompt, start, &picked)) return FMR_DialogErr_NONE;
    if (colour) *colour = FMR_RGBColor{picked.red, picked.green, picked.blue};
    if (chosen) *chosen = 1;
    return FMR_DialogErr_NONE;
}

// ---- the tables

const PF_HandleSuite1 kHandleSuite = {newHandle,     lockHandle, unlockHandle,
                                      disposeHandle, handleSize, resizeHandle};
// The tables are static constants, so the pointers suiteTable hands out stay valid for the whole
// run. The initialiser order must follow each struct's field order.
const PF_ANSICallbacksSuite1 kAnsiSuite = {ansiSprintf, ansiStrcpy};
const PF_AdvAppSuite2 kAdvAppSuite = {setProjectDirty, saveProject, refreshAllWindows};
const PF_ParamUtilsSuite1 kParamUtilsSuite = {updateParamUI};
const PF_ParamUtilsSuite3 kParamUtilsSuite3 = {updateParamUI, currentState};
const AEGP_RenderQueueSuite1 kRenderQueueSuite = {setRenderQueueState, getRenderQueueState};
// One table serves both Proj suite versions 5 and 7, and kLayerSuite serves Layer versions 10 and
// 11.
const AEGP_ProjSuite5 kProjSuite = {numProjects, projectByIndex, projectName, projectPath,
                                    projectBitDepth};
const AEGP_LayerSuite10 kLayerSuite = {layerName, layerIndex, layerDuration, layerSize};
const AEGP_PFInterfaceSuite1 kPFInterfaceSuite = {effectLayer};
const FMR_DialogSuite1 kDialogSuite = {messageAlert, confirmAlert, chooseFolder};
const FMR_WindowSuite1 kWindowSuite = {windowOpened, windowRetitled, framePresented,
                                       framePicture, windowClosed,   nextWindowAction};
// Version 2 reuses the three version-1 dialog functions and adds pickColor at the end.
const FMR_DialogSuite2 kDialogSuite2 = {messageAlert, confirmAlert, chooseFolder, pickColor};

// One entry of the lookup list: a suite name, a version and the address of its function table.
struct Offered {
    const char* name;
    int32_t version;
    const void* table;
};
// The same name can appear under several versions with different tables, for example Param Utils 1
// and 3.
const Offered kOffered[] = {
    {kPFHandleSuite, 1, &kHandleSuite},
    {kPFANSISuite, 1, &kAnsiSuite},
    {kPFAdvAppSuite, 2, &kAdvAppSuite},
    {kPFParamUtilsSuite, 1, &kParamUtilsSuite},
    {kPFParamUtilsSuite, 3, &kParamUtilsSuite3},
    {kAEGPRenderQueueSuite, 1, &kRenderQueueSuite},
    {kAEGPProjSuite, 5, &kProjSuite},
    {kAEGPProjSuite, 7, &kProjSuite},
    {kAEGPLayerSuite, 10, &kLayerSuite},
    {kAEGPLayerSuite, 11, &kLayerSuite},
    {kAEGPPFInterfaceSuite, 1, &kPFInterfaceSuite},
    {kFMRDialogSuite, 1, &kDialogSuite},
    {kFMRWindowSuite, 1, &kWindowSuite},
    {kFMRDialogSuite, 2, &kDialogSuite2},
};

}  // namespace

// Each call returns a new struct by value whose members point at the static forwarding functions
// above.
PF_InteractCallbacks interact() {
    return PF_InteractCallbacks{checkoutParam, checkinParam, addParam,
                                abortCb,       progressCb,   registerUI};
}
PF_PreRenderCallbacks preRender() { return PF_PreRenderCallbacks{checkoutLayer}; }
PF_SmartRenderCallbacks smartRender() {
    return PF_SmartRenderCallbacks{checkoutLayerPixels, checkinLayerPixels, checkoutOutput};
}
SPBasicSuite basicSuite() { return SPBasicSuite{acquireSuite, releaseSuite, isEqual}; }

// The search looks for an exact version match and never falls back to another version. For
// example, kPFParamUtilsSuite at version 2 returns null even though versions 1 and 3 are offered.
const void* suiteTable(const char* name, int32_t version) {
    if (!name) return nullptr;
    for (const Offered& o : kOffered)
        if (o.version == version && std::strcmp(o.name, name) == 0) return o.table;
    return nullptr;
}

}  // namespace fmrhost::callbacks
