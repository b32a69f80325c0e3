#pragma once
// The records of one command: PF_InData (what the host tells the effect, with its
// callbacks), PF_OutData (what the effect answers) and the command-specific `extra`
// records (parameter change, panel events, arbitrary data, smart render).

#include "platform/hostapi/EffectParams.h"
#include "platform/hostapi/EffectTypes.h"
#include "platform/hostapi/EffectWorld.h"

struct SPBasicSuite;

// ---- custom panel UI registration ------------------------------------------------

typedef A_long PF_CustomEventFlags;
enum : PF_CustomEventFlags {
    PF_CustomEFlag_NONE = 0,
    PF_CustomEFlag_COMP = 1,
    PF_CustomEFlag_LAYER = 2,
    PF_CustomEFlag_EFFECT = 4,
    PF_CustomEFlag_PREVIEW = 8,
};

struct PF_CustomUIInfo {
    A_long reserved;
    PF_CustomEventFlags events;
    A_long comp_ui_width;
    A_long comp_ui_height;
    A_long comp_ui_alignment;
    A_long layer_ui_width;
    A_long layer_ui_height;
    A_long layer_ui_alignment;
    A_long preview_ui_width;
    A_long preview_ui_height;
    A_long preview_ui_alignment;
};

// ---- host callbacks reached through in_data->inter ----------------------------------

struct PF_InteractCallbacks {
    // Hands out the parameter's definition and value at what_time / time_scale. Layer
    // parameters carry the layer's pixels in u.ld until the matching checkin_param.
    PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time,
                             A_long time_step, A_u_long time_scale, PF_ParamDef* param);
    PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
    // Parameter set-up only: index -1 appends.
    PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
    PF_Err (*abort)(PF_ProgPtr effect_ref);
    PF_Err (*progress)(PF_ProgPtr effect_ref, A_long current, A_long total);
    PF_Err (*register_ui)(PF_ProgPtr effect_ref, PF_CustomUIInfo* cust_info);
};

// ---- PF_InData ------------------------------------------------------------------------

typedef A_long PF_Field;
enum : PF_Field {
    PF_Field_FRAME = 0,
    PF_Field_UPPER = 1,
    PF_Field_LOWER = 2,
};

typedef A_long PF_Quality;
enum : PF_Quality {
    PF_Quality_LO = 0,
    PF_Quality_HI = 1,
};

typedef A_long PF_InFlags;

struct PF_InData {
    PF_InteractCallbacks inter;
    A_short version_major;  // host API version
    A_short version_minor;
    A_long appl_id;       // the stand-in host answers 'FMRH'
    A_long num_params;    // parameters declared, the input layer included (0 before set-up)
    A_long current_time;  // time of this command, in units of time_scale
    A_long time_step;     // duration of one frame, in units of time_scale
    A_long total_time;    // duration of the effect's layer, in units of time_scale
    A_long local_time_step;
    A_u_long time_scale;  // units per second
    PF_Field field;
    PF_Fixed shutter_angle;
    A_long width;  // size of the effect's layer, in pixels
    A_long height;
    PF_LRect extent_hint;
    A_long output_origin_x;
    A_long output_origin_y;
    PF_RationalScale downsample_x;
    PF_RationalScale downsample_y;
    PF_RationalScale pixel_aspect_ratio;
    PF_InFlags in_flags;
    PF_Quality quality;
    PF_Handle global_data;
    PF_Handle sequence_data;  // the instance's sequence data, live or flat
    PF_Handle frame_data;
    SPBasicSuite* pica_basicP;  // suite access
    PF_ProgPtr effect_ref;      // the instance, for every host callback
};

// ---- PF_OutData -----------------------------------------------------------------------

struct PF_OutData {
    A_u_long my_version;  // PF_VERSION of the effect (global set-up)
    char name[PF_MAX_EFFECT_NAME_LEN + 1];
    PF_Handle global_data;
    A_long num_params;        // parameter set-up: parameters declared, the input included
    PF_Handle sequence_data;  // set-up, resetup and flatten hand the new handle back here
    A_long flat_sdata_size;
    PF_Handle frame_data;
    A_long width;
    A_long height;
    PF_Point origin;
    PF_OutFlags out_flags;
    char return_msg[PF_MAX_RETURN_MSG_LEN + 1];  // ABOUT: the about text
    PF_OutFlags2 out_flags2;
};

// ---- PF_Cmd_USER_CHANGED_PARAM ----------------------------------------------------------

struct PF_UserChangedParamExtra {
    PF_ParamIndex param_index;
};

// ---- PF_Cmd_EVENT -----------------------------------------------------------------------

typedef A_long PF_EventType;
enum : PF_EventType {
    PF_Event_NEW_CONTEXT = 0,
    PF_Event_ACTIVATE = 1,
    PF_Event_DO_CLICK = 2,
    PF_Event_DRAG = 3,
    PF_Event_DRAW = 4,
    PF_Event_DEACTIVATE = 5,
    PF_Event_CLOSE_CONTEXT = 6,
    PF_Event_IDLE = 7,
    PF_Event_KEYDOWN = 8,
    PF_Event_ADJUST_CURSOR = 9,
};

typedef A_long PF_EventOutFlags;
enum : PF_EventOutFlags {
    PF_EO_NONE = 0,
    PF_EO_HANDLED_EVENT = 1,
};

typedef A_long PF_WindowType;
enum : PF_WindowType {
    PF_Window_NONE = -1,
    PF_Window_COMP = 0,
    PF_Window_LAYER = 1,
    PF_Window_EFFECT = 2,
};

// The panel area an event belongs to. `port` is the drawing port of the panel; the
// stand-in host passes its own canvas record (or none).
struct PF_Context {
    A_u_long magic;
    PF_WindowType w_type;
    void* port;
};
typedef PF_Context* PF_ContextH;

struct PF_DoClickEventInfo {
    A_u_long when;
    PF_Point screen_point;
    A_long num_clicks;
    A_long modifiers;
    PF_Boolean double_click;
    PF_Boolean last_time;  // DRAG: this is the final drag event (the mouse-up)
    PF_Boolean send_drag;  // set by the effect to ask for drag events
    PF_Boolean reserved;
};

struct PF_DrawEventInfo {
    PF_Rect update_rect;
    A_long depth;
};

struct PF_AdjustCursorEventInfo {
    PF_Point screen_point;
    A_long modifiers;
    A_long set_cursor;
};

struct PF_KeyDownEventInfo {
    A_u_long when;
    PF_Point screen_point;
    A_long key_code;
    A_long modifiers;
};

union PF_EventUnion {
    PF_DoClickEventInfo do_click;  // DO_CLICK and DRAG
    PF_DrawEventInfo draw;
    PF_AdjustCursorEventInfo adjust_cursor;
    PF_KeyDownEventInfo key_down;
};

struct PF_EffectWindowInfo {
    PF_ParamIndex index;  // the parameter whose panel area got the event
    PF_Rect area;
    PF_Rect current_frame;  // the parameter's area in panel coordinates
};

struct PF_EventExtra {
    PF_ContextH contextH;
    PF_EventType e_type;
    PF_EventUnion u;
    PF_EffectWindowInfo effect_win;
    PF_EventOutFlags evt_out_flags;
};

// ---- PF_Cmd_ARBITRARY_CALLBACK ------------------------------------------------------------

typedef A_long PF_FunctionSelector;
enum : PF_FunctionSelector {
    PF_Arbitrary_NEW_FUNC = 0,
    PF_Arbitrary_DISPOSE_FUNC = 1,
    PF_Arbitrary_COPY_FUNC = 2,
    PF_Arbitrary_FLAT_SIZE_FUNC = 3,
    PF_Arbitrary_FLATTEN_FUNC = 4,
    PF_Arbitrary_UNFLATTEN_FUNC = 5,
    PF_Arbitrary_INTERP_FUNC = 6,
    PF_Arbitrary_COMPARE_FUNC = 7,
    PF_Arbitrary_PRINT_SIZE_FUNC = 8,
    PF_Arbitrary_PRINT_FUNC = 9,
    PF_Arbitrary_SCAN_FUNC = 10,
};

typedef A_long PF_ArbCompareResult;
enum : PF_ArbCompareResult {
    PF_ArbCompare_EQUAL = 0,
    PF_ArbCompare_LESS = 1,
    PF_ArbCompare_MORE = 2,
    PF_ArbCompare_NOT_EQUAL = 3,
};

// Each selector's arguments start with the parameter's refconPV. Handles written by
// the effect ("out_") are host handles it made with the Handle suite; the host owns
// them from then on and gives them back through DISPOSE.
struct PF_ArbNewFuncParams {
    intptr_t refconPV;
    PF_ArbitraryH* out_arbPH;
};
struct PF_ArbDisposeFuncParams {
    intptr_t refconPV;
    PF_ArbitraryH arbH;
};
struct PF_ArbCopyFuncParams {
    intptr_t refconPV;
    PF_ArbitraryH src_arbH;
    PF_ArbitraryH* out_arbPH;
};
struct PF_ArbFlatSizeFuncParams {
    intptr_t refconPV;
    PF_ArbitraryH arbH;
    A_u_long* out_sizePLu;
};
struct PF_ArbFlattenFuncParams {
    intptr_t refconPV;
    PF_ArbitraryH arbH;
    A_u_long buf_sizeLu;
    void* flat_dataPV;
};
struct PF_ArbUnflattenFuncParams {
    intptr_t refconPV;
    A_u_long buf_sizeLu;
    const void* flat_dataPV;
    PF_ArbitraryH* out_arbPH;
};
struct PF_ArbInterpFuncParams {
    intptr_t refconPV;
    PF_ArbitraryH left_arbH;
    PF_ArbitraryH right_arbH;
    PF_FpLong tF;
    PF_ArbitraryH* out_arbPH;
};
struct PF_ArbCompareFuncParams {
    intptr_t refconPV;
    PF_ArbitraryH a_arbH;
    PF_ArbitraryH b_arbH;
    PF_ArbCompareResult* out_resultP;
};
struct PF_ArbPrintSizeFuncParams {
    intptr_t refconPV;
    PF_ArbitraryH arbH;
    A_u_long* out_sizePLu;
};
struct PF_ArbPrintFuncParams {
    intptr_t refconPV;
    A_long print_flags;
    PF_ArbitraryH arbH;
    A_u_long buf_sizeLu;
    char* bufPC;
};
struct PF_ArbScanFuncParams {
    intptr_t refconPV;
    const char* bufPC;
    A_u_long buf_sizeLu;
    PF_ArbitraryH* out_arbPH;
};

struct PF_ArbParamsExtra {
    PF_FunctionSelector which_function;
    A_short id;  // the parameter's stable id
    A_short pad;
    union {
        PF_ArbNewFuncParams new_func_params;
        PF_ArbDisposeFuncParams dispose_func_params;
        PF_ArbCopyFuncParams copy_func_params;
        PF_ArbFlatSizeFuncParams flat_size_func_params;
        PF_ArbFlattenFuncParams flatten_func_params;
        PF_ArbUnflattenFuncParams unflatten_func_params;
        PF_ArbInterpFuncParams interp_func_params;
        PF_ArbCompareFuncParams compare_func_params;
        PF_ArbPrintSizeFuncParams print_size_func_params;
        PF_ArbPrintFuncParams print_func_params;
        PF_ArbScanFuncParams scan_func_params;
    } u;
};

// ---- PF_Cmd_SMART_PRE_RENDER and PF_Cmd_SMART_RENDER -----------------------------------------

typedef A_long PF_ChannelMask;
enum : PF_ChannelMask {
    PF_ChannelMask_ALPHA = 1,
    PF_ChannelMask_RED = 2,
    PF_ChannelMask_GREEN = 4,
    PF_ChannelMask_BLUE = 8,
    PF_ChannelMask_ARGB = 15,
};

struct PF_RenderRequest {
    PF_LRect rect;  // the part of the layer wanted, in layer pixels
    PF_Field field;
    PF_ChannelMask channel_mask;
    PF_Boolean preserve_rgb_of_zero_alpha;
    A_u_char reserved[3];
};

typedef A_short PF_RenderOutputFlags;
enum : PF_RenderOutputFlags {
    PF_RenderOutputFlag_NONE = 0,
    PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 1,
};

struct PF_CheckoutResult {
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    PF_RationalScale par;
    A_long solid;
    A_long ref_width;  // size of the checked-out layer
    A_long ref_height;
};

struct PF_PreRenderInput {
    PF_RenderRequest output_request;
    A_short bitdepth;  // 8, 16 or 32
};

typedef void (*PF_DeletePreRenderDataFunc)(void* pre_render_data);

struct PF_PreRenderOutput {
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    PF_Boolean solid;
    A_u_char reserved;
    PF_RenderOutputFlags flags;
    void* pre_render_data;
    PF_DeletePreRenderDataFunc delete_pre_render_data_func;
};

struct PF_PreRenderCallbacks {
    // Asks for a layer parameter's pixels at a time; `checkout_id` names the request in
    // the smart render that follows.
    PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_id,
                             const PF_RenderRequest* req, A_long what_time, A_long time_step,
                             A_u_long time_scale, PF_CheckoutResult* result);
};

struct PF_PreRenderExtra {
    PF_PreRenderInput* input;
    PF_PreRenderOutput* output;
    PF_PreRenderCallbacks* cb;
};

struct PF_SmartRenderInput {
    PF_RenderRequest output_request;
    A_short bitdepth;  // 8, 16 or 32
    void* pre_render_data;
};

struct PF_SmartRenderCallbacks {
    // The pixels of a layer checked out at pre-render; none when no layer is set.
    PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_id,
                                    PF_EffectWorld** pixels);
    PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_id);
    PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
};

struct PF_SmartRenderExtra {
    PF_SmartRenderInput* input;
    PF_SmartRenderCallbacks* cb;
};
