#pragma once
// Basic types, commands, error codes and flags of the host's effect API.
//
// The plug-in and the stand-in host both build against these declarations. Every
// field has a fixed width; handles and every field that holds a pointer are
// pointer-sized (64 bits here). Nothing in this API is ever written to disk as a
// struct: stored records are flattened field by field by their owners.

#include <cstdint>

// ---- scalar types --------------------------------------------------------------

typedef int32_t A_long;
typedef uint32_t A_u_long;
typedef int16_t A_short;
typedef uint16_t A_u_short;
typedef uint8_t A_u_char;
typedef int32_t A_Err;
typedef uint8_t PF_Boolean;
typedef double PF_FpLong;
typedef float PF_FpShort;
typedef int32_t PF_Fixed;  // 16.16 fixed point

typedef int32_t PF_Err;
typedef int32_t PF_Cmd;
typedef int32_t PF_ParamIndex;
typedef int32_t PF_ParamType;
typedef int32_t PF_ParamFlags;
typedef int32_t PF_ParamUIFlags;
typedef int32_t PF_ChangeFlags;
typedef int32_t PF_OutFlags;
typedef int32_t PF_OutFlags2;

// A host handle: a pointer to the host's master pointer, which points to the block.
// `*handle` is the block; the block moves only while the handle is unlocked (the
// stand-in host never moves blocks). Pointer-sized.
typedef void** PF_Handle;
typedef PF_Handle PF_ArbitraryH;

// The host's reference to one effect instance during a command; opaque to the plug-in.
typedef struct PF_ProgressInfo* PF_ProgPtr;

// ---- small geometric and time records -----------------------------------------

struct PF_Point {  // 16-bit, v first
    A_short v;
    A_short h;
};

struct PF_Rect {  // 16-bit, as the panel events carry it
    A_short top;
    A_short left;
    A_short bottom;
    A_short right;
};

struct PF_LRect {  // 32-bit, as worlds and the render requests carry it
    A_long left;
    A_long top;
    A_long right;
    A_long bottom;
};

struct PF_RationalScale {
    A_long num;
    A_u_long den;
};

struct A_Time {  // value / scale seconds
    A_long value;
    A_u_long scale;
};

// ---- version packing -------------------------------------------------------------

enum : A_long {
    PF_Stage_DEVELOP = 0,
    PF_Stage_ALPHA = 1,
    PF_Stage_BETA = 2,
    PF_Stage_RELEASE = 3,
};

// version << 19 | sub-version << 15 | patch level << 11 | stage << 9 | build
constexpr A_u_long PF_VERSION(A_u_long vers, A_u_long subvers, A_u_long bugvers, A_u_long stage,
                              A_u_long build) {
    return ((vers & 0x1FFFu) << 19) | ((subvers & 0xFu) << 15) | ((bugvers & 0xFu) << 11) |
           ((stage & 0x3u) << 9) | (build & 0x1FFu);
}
constexpr A_u_long PF_VERSION_MAJOR(A_u_long v) { return v >> 19; }
constexpr A_u_long PF_VERSION_MINOR(A_u_long v) { return (v >> 15) & 0xFu; }
constexpr A_u_long PF_VERSION_BUGFIX(A_u_long v) { return (v >> 11) & 0xFu; }
constexpr A_u_long PF_VERSION_STAGE(A_u_long v) { return (v >> 9) & 0x3u; }
constexpr A_u_long PF_VERSION_BUILD(A_u_long v) { return v & 0x1FFu; }

// ---- commands ----------------------------------------------------------------------

enum : PF_Cmd {
    PF_Cmd_ABOUT = 0,
    PF_Cmd_GLOBAL_SETUP = 1,
    PF_Cmd_UNUSED_0 = 2,
    PF_Cmd_GLOBAL_SETDOWN = 3,
    PF_Cmd_PARAMS_SETUP = 4,
    PF_Cmd_SEQUENCE_SETUP = 5,
    PF_Cmd_SEQUENCE_RESETUP = 6,
    PF_Cmd_SEQUENCE_FLATTEN = 7,
    PF_Cmd_SEQUENCE_SETDOWN = 8,
    PF_Cmd_DO_DIALOG = 9,
    PF_Cmd_FRAME_SETUP = 10,
    PF_Cmd_RENDER = 11,
    PF_Cmd_FRAME_SETDOWN = 12,
    PF_Cmd_USER_CHANGED_PARAM = 13,
    PF_Cmd_UPDATE_PARAMS_UI = 14,
    PF_Cmd_EVENT = 15,
    PF_Cmd_GET_EXTERNAL_DEPENDENCIES = 16,
    PF_Cmd_COMPLETELY_GENERAL = 17,
    PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
    PF_Cmd_AUDIO_RENDER = 19,
    PF_Cmd_AUDIO_SETUP = 20,
    PF_Cmd_AUDIO_SETDOWN = 21,
    PF_Cmd_ARBITRARY_CALLBACK = 22,
    PF_Cmd_SMART_PRE_RENDER = 23,
    PF_Cmd_SMART_RENDER = 24,
    PF_Cmd_NUM_CMDS = 25,
};

// ---- error codes -------------------------------------------------------------------

enum : PF_Err {
    PF_Err_NONE = 0,
    PF_Err_OUT_OF_MEMORY = 4,
    PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
    PF_Err_INVALID_INDEX = 513,
    PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
    PF_Err_INVALID_CALLBACK = 515,
    PF_Err_BAD_CALLBACK_PARAM = 516,
    PF_Interrupt_CANCEL = 517,
};

// ---- out flags (PF_OutData::out_flags, out_flags2) ----------------------------------

enum : PF_OutFlags {
    PF_OutFlag_NONE = 0,
    PF_OutFlag_WIDE_TIME_INPUT = 0x2,
    PF_OutFlag_NON_PARAM_VARY = 0x4,
    PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING = 0x10,
    PF_OutFlag_CUSTOM_UI = 0x8000,
    PF_OutFlag_FORCE_RERENDER = 0x400000,
    PF_OutFlag_DEEP_COLOR_AWARE = 0x2000000,
    PF_OutFlag_SEND_UPDATE_PARAMS_UI = 0x4000000,
};

enum : PF_OutFlags2 {
    PF_OutFlag2_NONE = 0,
    PF_OutFlag2_SUPPORTS_SMART_RENDER = 0x400,
    PF_OutFlag2_FLOAT_COLOR_AWARE = 0x1000,
};

// ---- parameter types and flags -------------------------------------------------------

enum : PF_ParamType {
    PF_Param_LAYER = 0,
    PF_Param_CHECKBOX = 4,
    PF_Param_POPUP = 7,
    PF_Param_FLOAT_SLIDER = 10,
    PF_Param_ARBITRARY_DATA = 11,
    PF_Param_GROUP_START = 13,
    PF_Param_GROUP_END = 14,
};

enum : PF_ParamFlags {
    PF_ParamFlag_NONE = 0,
    PF_ParamFlag_CANNOT_TIME_VARY = 0x02,
    PF_ParamFlag_COLLAPSE_TWIRLY = 0x20,
    PF_ParamFlag_SUPERVISE = 0x40,
};

enum : PF_ParamUIFlags {
    PF_PUI_NONE = 0,
    PF_PUI_CONTROL = 0x02,
    PF_PUI_DISABLED = 0x20,
    PF_PUI_DONT_ERASE_CONTROL = 0x80,
};

enum : PF_ChangeFlags {
    PF_ChangeFlag_NONE = 0,
    PF_ChangeFlag_CHANGED_VALUE = 1,
};

enum : A_long {
    PF_LayerDefault_NONE = 0,
    PF_LayerDefault_MYSELF = -1,
};

// Text sizes of the host's records.
enum : A_long {
    PF_MAX_EFFECT_NAME_LEN = 31,
    PF_MAX_EFFECT_PARAM_NAME_LEN = 31,
    PF_MAX_RETURN_MSG_LEN = 255,  // PF_OutData::return_msg holds 256 bytes
};

// ---- the entry point ---------------------------------------------------------------

struct PF_InData;
struct PF_OutData;
struct PF_ParamDef;
struct PF_LayerDef;

typedef PF_Err (*PF_EntryPointFunc)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                    PF_ParamDef* params[], PF_LayerDef* output, void* extra);

// The symbol the host looks up in the plug-in library.
#define FMR_PLUGIN_ENTRY_POINT_NAME "EntryPointFunc"

#if defined(__GNUC__)
#define FMR_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define FMR_PLUGIN_EXPORT
#endif
