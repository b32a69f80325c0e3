// The plug-in library's one exported symbol.
#include "effect/CommandDispatch.h"

extern "C" FMR_PLUGIN_EXPORT PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data,
                                                   PF_OutData* out_data, PF_ParamDef* params[],
                                                   PF_LayerDef* output, void* extra) {
    // Every command is passed with all of its arguments unchanged to dispatchCommand, and its
    // result goes back to the host.
    return dispatchCommand(cmd, in_data, out_data, params, output, extra);
}
