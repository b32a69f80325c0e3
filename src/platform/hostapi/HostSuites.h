#pragma once
// Suite access and the suites the effect acquires. A suite is a table of host
// functions, acquired by name and version through SPBasicSuite (in_data->pica_basicP)
// and released again under the same name and version. A name or version the host does
// not offer is refused with kSPSuiteNotFoundError and the out pointer left none.

#include "platform/hostapi/EffectParams.h"
#include "platform/hostapi/EffectTypes.h"

typedef int32_t SPErr;
enum : SPErr {
    kSPNoError = 0,
    kSPSuiteNotFoundError = 0x53214e46,  // 'S!NF'
    kSPBadParameterError = 0x50617221,   // 'Par!'
};

struct SPBasicSuite {
    SPErr (*AcquireSuite)(const char* name, int32_t version, const void** suite);
    SPErr (*ReleaseSuite)(const char* name, int32_t version);
    // non-zero when the two suite names are equal
    int32_t (*IsEqual)(const char* token1, const char* token2);
};

// ---- "PF Handle Suite" 1 ---------------------------------------------------------------

#define kPFHandleSuite "PF Handle Suite"
#define kPFHandleSuiteVersion1 1

typedef uint64_t A_HandleSize;

struct PF_HandleSuite1 {
    // A new handle of `size` bytes, its block cleared to zero; none when out of memory.
    PF_Handle (*host_new_handle)(A_HandleSize size);
    // The block; locks nest (each lock needs one unlock).
    void* (*host_lock_handle)(PF_Handle h);
    void (*host_unlock_handle)(PF_Handle h);
    void (*host_dispose_handle)(PF_Handle h);
    A_HandleSize (*host_get_handle_size)(PF_Handle h);
    PF_Err (*host_resize_handle)(A_HandleSize new_size, PF_Handle* h);
};

// ---- "PF ANSI Suite" 1 ---------------------------------------------------------------

#define kPFANSISuite "PF ANSI Suite"
#define kPFANSISuiteVersion1 1

struct PF_ANSICallbacksSuite1 {
    // Formats into `buffer`, which the caller sizes for the result (like C's sprintf).
    int32_t (*sprintf)(char* buffer, const char* format, ...);
    char* (*strcpy)(char* dest, const char* src);
};

// ---- "PF AE Adv App Suite" 2 ----------------------------------------------------------

#define kPFAdvAppSuite "PF AE Adv App Suite"
#define kPFAdvAppSuiteVersion2 2

struct PF_AdvAppSuite2 {
    PF_Err (*PF_SetProjectDirty)(void);
    PF_Err (*PF_SaveProject)(void);
    PF_Err (*PF_RefreshAllWindows)(void);
};

// ---- "PF Param Utils Suite" 1 ---------------------------------------------------------

#define kPFParamUtilsSuite "PF Param Utils Suite"
#define kPFParamUtilsSuiteVersion1 1

struct PF_ParamUtilsSuite1 {
    // Takes the parameter's UI state (ui_flags, name) from `def` into the host's panel.
    PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex param_index,
                               const PF_ParamDef* def);
};

#define kPFParamUtilsSuiteVersion3 3

// What a parameter is, as 16 bytes the host makes: two states of a parameter are the
// same exactly when what it gives the effect is. For a layer parameter: which layer
// it names (none included) and what that layer is made of.
struct PF_State {
    A_u_long reserved[4];
};

struct PF_ParamUtilsSuite3 {
    PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex param_index,
                               const PF_ParamDef* def);
    // The state of the parameter over the span from `startPT0` lasting `durationPT0`
    // (both may be null: the whole layer).
    PF_Err (*PF_GetCurrentState)(PF_ProgPtr effect_ref, PF_ParamIndex param_index,
                                 const A_Time* startPT0, const A_Time* durationPT0,
                                 PF_State* stateP);
};

// ---- AEGP suites -----------------------------------------------------------------------

typedef A_long AEGP_PluginID;
typedef struct AEGP_ProjectOpaque* AEGP_ProjectH;
typedef struct AEGP_LayerOpaque* AEGP_LayerH;

// ---- "AEGP Render Queue Suite" 1

#define kAEGPRenderQueueSuite "AEGP Render Queue Suite"
#define kAEGPRenderQueueSuiteVersion1 1

typedef A_long AEGP_RenderQueueState;
enum : AEGP_RenderQueueState {
    AEGP_RenderQueueState_STOPPED = 0,
    AEGP_RenderQueueState_PAUSED = 1,
    AEGP_RenderQueueState_RENDERING = 2,
};

struct AEGP_RenderQueueSuite1 {
    A_Err (*AEGP_SetRenderQueueState)(AEGP_RenderQueueState state);
    A_Err (*AEGP_GetRenderQueueState)(AEGP_RenderQueueState* stateP);
};

// ---- "AEGP Proj Suite" 5 and 7

#define kAEGPProjSuite "AEGP Proj Suite"
#define kAEGPProjSuiteVersion5 5
#define kAEGPProjSuiteVersion7 7

enum : A_long {
    AEGP_MAX_PROJ_NAME_SIZE = 32,
    AEGP_MAX_PATH_SIZE = 260,  // project path buffers, with the NUL
};

typedef A_u_char AEGP_ProjBitDepth;
enum : AEGP_ProjBitDepth {
    AEGP_ProjBitDepth_8 = 0,
    AEGP_ProjBitDepth_16 = 1,
    AEGP_ProjBitDepth_32 = 2,
};

// Both versions carry the same functions here. The project path is the project
// file's POSIX path (empty for a project never saved), at most AEGP_MAX_PATH_SIZE
// bytes with the NUL.
struct AEGP_ProjSuite5 {
    A_Err (*AEGP_GetNumProjects)(A_long* num_projectsPL);
    A_Err (*AEGP_GetProjectByIndex)(A_long proj_index, AEGP_ProjectH* projPH);
    A_Err (*AEGP_GetProjectName)(AEGP_ProjectH projH, char* nameZ);
    A_Err (*AEGP_GetProjectPath)(AEGP_ProjectH projH, char* pathZ);
    A_Err (*AEGP_GetProjectBitDepth)(AEGP_ProjectH projH, AEGP_ProjBitDepth* bit_depthP);
};
typedef AEGP_ProjSuite5 AEGP_ProjSuite7;

// ---- "AEGP Layer Suite" 10 and 11

#define kAEGPLayerSuite "AEGP Layer Suite"
#define kAEGPLayerSuiteVersion10 10
#define kAEGPLayerSuiteVersion11 11

enum : A_long {
    AEGP_MAX_LAYER_NAME_SIZE = 64,  // layer and source name buffers, with the NUL
};

typedef A_long AEGP_LTimeMode;
enum : AEGP_LTimeMode {
    AEGP_LTimeMode_LayerTime = 0,
    AEGP_LTimeMode_CompTime = 1,
};

struct AEGP_LayerSuite10 {
    A_Err (*AEGP_GetLayerName)(AEGP_LayerH layerH, char* layer_nameZ, char* source_nameZ);
    A_Err (*AEGP_GetLayerIndex)(AEGP_LayerH layerH, A_long* layer_indexPL);  // 0-based
    A_Err (*AEGP_GetLayerDuration)(AEGP_LayerH layerH, AEGP_LTimeMode time_mode,
                                   A_Time* durationPT);
    A_Err (*AEGP_GetLayerSize)(AEGP_LayerH layerH, A_long* widthPL, A_long* heightPL);
};
typedef AEGP_LayerSuite10 AEGP_LayerSuite11;

// ---- "AEGP PF Interface Suite" 1

#define kAEGPPFInterfaceSuite "AEGP PF Interface Suite"
#define kAEGPPFInterfaceSuiteVersion1 1

struct AEGP_PFInterfaceSuite1 {
    A_Err (*AEGP_GetEffectLayer)(PF_ProgPtr effect_ref, AEGP_LayerH* layerPH);
};
