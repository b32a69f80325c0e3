/*
 * Routes each host command to its handler and turns anything a handler throws into one alert and
 * an error code for the host. dispatchCommand ignores command numbers outside the host's range,
 * keeps a dialog-service scope open for the whole command, and calls runCommand, which switches on
 * the command. Global set-up fills in the version and flags itself before preparing the cache
 * folders. On an exception, the catch blocks only record the code and build the alert text.
 * alertFailure then shows it once, after the catches, and writes to the log instead if showing
 * fails.
 */
#include "effect/CommandDispatch.h"

#include <new>
#include <sstream>
#include <string>

#include "effect/ArbitraryCallback.h"
#include "effect/PanelEvents.h"
#include "effect/ParamChange.h"
#include "effect/ParamsSetup.h"
#include "effect/ParamsUI.h"
#include "effect/SequenceData.h"
#include "effect/SmartRender.h"
#include "model/HostSuiteHandler.h"
#include "model/StringTable.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "ui/AlertDialogs.h"
#include "ui/HostDialogSuite.h"

namespace {

// Without out_data nothing is reported; the version and both flag words are the header's
// constants.
void globalSetup(PF_OutData* out_data) {
    if (out_data) {
        out_data->my_version = kEffectVersion;
        out_data->out_flags = kEffectOutFlags;
        out_data->out_flags2 = kEffectOutFlags2;
    }
}

// Commands inside the range that are not listed answer PF_Err_NONE. Every other handler's error
// code is returned as it is, except UPDATE_PARAMS_UI, whose result is dropped.
PF_Err runCommand(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                  PF_LayerDef* output, void* extra) {
    switch (cmd) {
        case PF_Cmd_ABOUT:
            return About(in_data, out_data);
        case PF_Cmd_GLOBAL_SETUP:
            globalSetup(out_data);
            // The version and flags are written first; the command's result is whatever preparing
            // the cache folders returns.
            return GlobalSetupCacheFolders();
        case PF_Cmd_PARAMS_SETUP:
            return ParamsSetup(in_data, out_data, params, output);
        case PF_Cmd_USER_CHANGED_PARAM:
            return UserChangedParam(in_data, params, static_cast<PF_UserChangedParamExtra*>(extra));
        case PF_Cmd_UPDATE_PARAMS_UI:
            UpdateParamsUI(in_data, params);
            return PF_Err_NONE;
        case PF_Cmd_ARBITRARY_CALLBACK:
            return ArbitraryCallback(in_data, static_cast<PF_ArbParamsExtra*>(extra));
        case PF_Cmd_GLOBAL_SETDOWN:
            return GlobalSetdown();
        case PF_Cmd_SEQUENCE_SETUP:
            return SequenceSetup(in_data, out_data);
        case PF_Cmd_SEQUENCE_RESETUP:
            return SequenceResetup(in_data, out_data);
        case PF_Cmd_SEQUENCE_FLATTEN:
            return SequenceFlatten(in_data, out_data);
        case PF_Cmd_SEQUENCE_SETDOWN:
            return destroyPluginContext(in_data, out_data);
        case PF_Cmd_EVENT:
            return HandleEvent(in_data, out_data, params, static_cast<PF_EventExtra*>(extra));
        case PF_Cmd_SMART_PRE_RENDER:
            return SmartPreRender(in_data, out_data, static_cast<PF_PreRenderExtra*>(extra));
        case PF_Cmd_SMART_RENDER:
            return SmartRender(in_data, out_data, static_cast<PF_SmartRenderExtra*>(extra));
        default:
            return PF_Err_NONE;
    }
}

// Shows the alert of a failed command; a failure while showing it goes to the log.
void alertFailure(const std::string& text) noexcept {
    // The function is noexcept, so an exception escaping here would end the process; any throw
    // from the dialog is caught and only logged.
    try {
        showMessageAlert(GetStringPtr(StrExceptionTitle), text.c_str());
    } catch (...) {
        fmr::logLineNoThrow(fmr::logError, "Failed to show alert: ", text);
    }
}

// For example, code 5 during command 11 gives "PF_Err 5 thrown when handling PF_cmd 11".
std::string hostErrorText(int code, PF_Cmd cmd) {
    std::ostringstream text;
    text << "PF_Err " << code << " thrown when handling PF_cmd " << cmd;
    return text.str();
}

// The text has three lines: the command, the exception's location, then its message.
std::string exceptionText(const fmr::Exception& e, PF_Cmd cmd) {
    std::ostringstream text;
    text << "Fumora2D Exception when handling PF_cmd " << cmd << "\nin " << e.location << ":\n"
         << e.message;
    return text.str();
}

std::string unknownText(PF_Cmd cmd) {
    std::ostringstream text;
    text << "Unknown Exception when handling PF_cmd " << cmd;
    return text.str();
}

}  // namespace

// Name and version go on the first line and the subtitle after a carriage return, written into
// return_msg by the host's ANSI sprintf; nothing is written without out_data.
PF_Err About(PF_InData* in_data, PF_OutData* out_data) {
    HostSuiteHandler suites(in_data ? in_data->pica_basicP : nullptr);
    const PF_ANSICallbacksSuite1* ansi = suites.ansiSuite();
    if (out_data) {
        ansi->sprintf(out_data->return_msg, "%s %s\r%s", GetStringPtr(StrName),
                      GetStringPtr(StrVersion), GetStringPtr(StrSubtitle));
    }
    return PF_Err_NONE;
}

PF_Err dispatchCommand(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                       PF_LayerDef* output, void* extra) {
    // Out-of-range commands succeed at once, before any dialog scope or handler exists.
    if (cmd < PF_Cmd_ABOUT || cmd >= PF_Cmd_NUM_CMDS) {
        return PF_Err_NONE;
    }
    // The scope lives until this function returns, so it still exists when alertFailure shows the
    // alert below.
    fmr::DialogServiceScope dialogs(in_data ? in_data->pica_basicP : nullptr);
    // The text is built outside the handlers' catch blocks: building it may throw too.
    std::string alert;
    PF_Err result = PF_Err_NONE;
    try {
        // Success returns from here; only the catch paths go on to the alert.
        return runCommand(cmd, in_data, out_data, params, output, extra);
    } catch (int code) {
        // A thrown int is taken as the host's error code and passed back as it is (0 is replaced
        // below).
        result = code;
        try {
            alert = hostErrorText(code, cmd);
        } catch (...) {
        }
    } catch (const fmr::Exception& e) {
        result = PF_Err_INTERNAL_STRUCT_DAMAGED;
        try {
            alert = exceptionText(e, cmd);
        } catch (...) {
        }
    } catch (const std::bad_alloc&) {
        // An allocation failure reports out-of-memory but uses the same text as an unknown
        // exception.
        result = PF_Err_OUT_OF_MEMORY;
        try {
            alert = unknownText(cmd);
        } catch (...) {
        }
    } catch (...) {
        result = PF_Err_INTERNAL_STRUCT_DAMAGED;
        try {
            alert = unknownText(cmd);
        } catch (...) {
        }
    }
    // Reached only after a catch. If building the text failed too, alert is still empty and an
    // alert with empty text is shown.
    alertFailure(alert);
    // A thrown code of 0 must not pass for success either.
    return result != PF_Err_NONE ? result : PF_Err_INTERNAL_STRUCT_DAMAGED;
}
