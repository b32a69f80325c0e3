/*
 * Handles panel events by converting screen points to panel-local ones and passing clicks, drags
 * and cursor moves to the widget of the parameter the event's window belongs to. Only the final
 * drag event, the release, carries out what the widget asked for: a Simulation Control command or
 * a Disk Cache action. Each of these is read and cleared before it runs. Cache actions go through
 * the CacheDialogs functions, and the gradient editors work on the gradient pointer held in the
 * parameter's locked value handle. The run starter is kept in an atomic function pointer that the
 * setter can replace.
 */
#include "effect/PanelEvents.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "effect/CacheDialogs.h"
#include "effect/RunFingerprint.h"
#include "effect/SequenceData.h"
#include "host/CacheLocation.h"
#include "host/PluginContext.h"
#include "host/SimulationRun.h"
#include "model/HostSuiteHandler.h"
#include "model/ParamIndex.h"
#include "model/StringTable.h"
#include "runtime/Directory.h"
#include "runtime/Log.h"
#include "ui/AlertDialogs.h"

namespace {

// It is never null, because setPanelRunStarter stores runSimulation in place of null.
std::atomic<PanelRunStarter> runStarter{runSimulation};

// ---- what each event does to a widget ---------------------------------------------

struct LocalPoint {
    int x = 0;
    int y = 0;
};

// Adjust-cursor events keep their point in a different union member than clicks and drags. The
// result is relative to the panel: screen point (150, 40) in a frame at left 100, top 30 gives
// (50, 10).
LocalPoint localPoint(const PF_EventExtra& e) {
    const PF_Point p = e.e_type == PF_Event_ADJUST_CURSOR ? e.u.adjust_cursor.screen_point
                                                          : e.u.do_click.screen_point;
    return LocalPoint{p.h - e.effect_win.current_frame.left, p.v - e.effect_win.current_frame.top};
}

// The fields are copied one by one because the drawing rect and PF_Rect are separate types.
qd::Rect drawRect(const PF_Rect& frame) {
    qd::Rect r;
    r.top = frame.top;
    r.left = frame.left;
    r.bottom = frame.bottom;
    r.right = frame.right;
    return r;
}

// Null when the event carries no drawing context; the widget's draw then gets null.
qd::GrafPtr portOf(const PF_EventExtra& e) {
    return e.contextH ? static_cast<qd::GrafPtr>(e.contextH->port) : nullptr;
}

// Clamped at zero, so an inverted frame gives an empty area instead of a negative size.
int areaWidth(const PF_Rect& f) { return std::max(0, f.right - f.left); }
int areaHeight(const PF_Rect& f) { return std::max(0, f.bottom - f.top); }

// Pointer events common to the panels; true for the mouse-up (the final drag event).
bool routePointer(fmr::Widget& widget, PF_EventExtra& e, LocalPoint p, bool doubleClickAllowed) {
    // send_drag is set so the host keeps sending drags until last_time marks the release. A double
    // click goes to mouseDoubleClicked only where the caller allows it (the gradient editors);
    // otherwise it is a plain mouseDown.
    switch (e.e_type) {
        case PF_Event_DO_CLICK:
            if (doubleClickAllowed && e.u.do_click.num_clicks > 1)
                widget.mouseDoubleClicked(p.x, p.y);
            else
                widget.mouseDown(p.x, p.y);
            e.u.do_click.send_drag = 1;
            return false;
        case PF_Event_DRAG:
            e.u.do_click.send_drag = 1;
            // last_time marks the release: the widget gets mouseUp, and the caller then carries
            // out the widget's pending request.
            if (e.u.do_click.last_time) {
                widget.mouseUp(p.x, p.y);
                return true;
            }
            widget.mouseMoved(p.x, p.y);
            return false;
        case PF_Event_ADJUST_CURSOR:
            widget.mouseMoved(p.x, p.y);
            return false;
        default:
            return false;
    }
}

// Each caller returns this result as the event's result.
PF_Err setProjectDirty(HostSuiteHandler& suites) {
    return suites.advAppSuite()->PF_SetProjectDirty();
}

// The host is told the value changed; nothing happens when the array or the entry is null.
void markChanged(PF_ParamDef* params[], int index) {
    if (params && params[index]) params[index]->uu.change_flags = PF_ChangeFlag_CHANGED_VALUE;
}

// ---- Simulation Control ----------------------------------------------------------------

// A run the host's answers kept from running as asked: the user learns why.
void showRunNotStarted(PF_Err err) {
    const std::string text = "The simulation could not run as asked: the host reported error " +
                             std::to_string(err) +
                             " when the effect asked about its layer and parameters.";
    showMessageAlert(GetStringPtr(StrExceptionTitle), text.c_str());
}

PF_Err runPendingCommand(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                         HostSuiteHandler& suites, PluginContext& context) {
    // The command is cleared first, so it stays cleared even if the run or a dialog throws, and a
    // later release does not repeat it.
    const std::uint32_t command = context.simControlUI->pendingCommand;
    context.simControlUI->pendingCommand = fmr::SimControlNone;
    if (command != fmr::SimControlUpdate && command != fmr::SimControlRestart) return PF_Err_NONE;
    // Restart differs from Update only in clearing started before the run.
    if (command == fmr::SimControlRestart) context.simulation->started = false;
    // When no directory can take the frames, prepareCacheForRun has already told the user and no
    // run starts; the steps below still happen.
    if (prepareCacheForRun(context.cacheDirectory())) {
        ProjectSettings settings(in_data);
        noteRunSettings(settings, context);
        // The run reports its own failures; its result is not the event's.
        const PF_Err runError = runStarter.load()(in_data, &context);
        if (runError != PF_Err_NONE) showRunNotStarted(runError);
    }
    PF_Err err = PF_Err_NONE;
    // Only a temporary cache marks the parameter changed and the project dirty; the dirty call's
    // result becomes the event's result.
    if (context.cacheDirectory().isTemporary()) {
        markChanged(params, ParamSimulationControl);
        err = setProjectDirty(suites);
    }
    // The layer is rendered again even when no run started.
    if (out_data) out_data->out_flags |= PF_OutFlag_FORCE_RERENDER;
    return err;
}

// ---- Disk Cache ------------------------------------------------------------------------

void refreshCachePanel(PluginContext& context) {
    // Called before each draw of the Disk Cache panel and after Open, so the panel shows the
    // directory in use with its temporary, read-only and full states.
    const CacheDirectory& directory = context.cacheDirectory();
    const std::string path = directory.directoryInUse();
    context.cachePathUI->update(fmr::pathOrNull(path), directory.isTemporary(),
                                directory.isReadOnly(), directory.isFull());
}

bool frameZeroOnDisk(PluginContext& context) {
    const std::string directory = context.cacheDirectory().directoryInUse();
    // With no directory in use, there are no frames to lose.
    if (directory.empty()) return false;
    ByteBuffer file = ByteBuffer::fromText(directory);
    // The file name of frame 0 in that directory is the test for frames on disk.
    context.frameCache().frameFileName(file, 0);
    struct stat st {};
    // A failed stat, or a non-regular entry such as a folder with that name, counts as no frames.
    return ::stat(file.text(), &st) == 0 && S_ISREG(st.st_mode);
}

// A temporary cache with frames on disk goes when another directory takes its place:
// the user confirms first. True to go on.
bool temporaryCacheMayGo(PluginContext& context) {
    // A cache that is not temporary, or a temporary one without frame 0 on disk, goes without
    // asking; otherwise only OK in the confirmation lets it go.
    if (!context.cacheDirectory().isTemporary() || !frameZeroOnDisk(context)) return true;
    return showConfirmAlert(GetStringPtr(StrNoticeTitle), GetStringPtr(StrTemporaryCacheWarning)) ==
           kAlertOK;
}

PF_Err openCache(PF_ParamDef* params[], HostSuiteHandler& suites, PluginContext& context) {
    // Declining leaves everything as it was and returns success without dirtying the project.
    if (!temporaryCacheMayGo(context)) return PF_Err_NONE;
    // The outcome is not used here; the chooser rounds show refusals themselves.
    openChosenCache(context.cacheDirectory());
    // Also when cancelled: the panel shows the cache as it is.
    refreshCachePanel(context);
    // The parameter is marked changed and the project dirty whatever the outcome.
    markChanged(params, ParamDiskCache);
    return setProjectDirty(suites);
}

PF_Err newCache(PF_ParamDef* params[], HostSuiteHandler& suites, PluginContext& context) {
    if (!temporaryCacheMayGo(context)) return PF_Err_NONE;
    const CacheOutcome outcome = context.cacheDirectory().startTemporary();
    // Any outcome other than Done is shown under the open-failure row and leaves the project
    // unchanged.
    if (outcome.kind != CacheOutcome::Kind::Done) {
        showCacheOutcome(outcome, StrCacheOpenFailed);
        return PF_Err_NONE;
    }
    markChanged(params, ParamDiskCache);
    return setProjectDirty(suites);
}

PF_Err saveAs(PF_ParamDef* params[], HostSuiteHandler& suites, PluginContext& context) {
    // The chooser starts in the project's folder; saveCacheAs shows its own refusals and alerts.
    const CacheOutcome outcome = saveCacheAs(
        context.cacheDirectory(), getProjectDirectory(suites.projSuite7(), suites.projSuite5()));
    // Only Done marks the parameter changed and dirties the project.
    if (outcome.kind != CacheOutcome::Kind::Done) return PF_Err_NONE;
    markChanged(params, ParamDiskCache);
    return setProjectDirty(suites);
}

PF_Err runPendingAction(PF_OutData* out_data, PF_ParamDef* params[], HostSuiteHandler& suites,
                        PluginContext& context) {
    // The action is read and cleared first, as for the simulation commands.
    const std::uint32_t action = context.cachePathUI->pendingAction;
    context.cachePathUI->pendingAction = fmr::CachePathNone;
    PF_Err err = PF_Err_NONE;
    switch (action) {
        case fmr::CachePathOpen:
            err = openCache(params, suites, context);
            break;
        case fmr::CachePathNew:
            err = newCache(params, suites, context);
            break;
        case fmr::CachePathSaveAs:
            err = saveAs(params, suites, context);
            break;
        default:
            break;
    }
    // Whatever happened, the layer shows the cache as it is now.
    if (out_data) out_data->out_flags |= PF_OutFlag_FORCE_RERENDER;
    return err;
}

// ---- colour gradients ------------------------------------------------------------------

// The parameter's value handle locked for the event, with the gradient its block
// points to (none when the block holds none).
class LockedGradient {
public:
    // With a null handle nothing is locked and gradient stays null. Otherwise the handle stays
    // locked until destruction, even when the block is too small, and it is unlocked only if it
    // was locked.
    LockedGradient(const PF_HandleSuite1* handles, PF_Handle handle)
        : handles(handles), handle(handle) {
        if (!handle) return;
        void* block = handles->host_lock_handle(handle);
        locked = true;
        // The value block holds a ColorGradient pointer, which is read only when the block is at
        // least pointer-sized.
        if (block && handles->host_get_handle_size(handle) >= sizeof(ColorGradient*))
            gradient = *static_cast<ColorGradient**>(block);
    }
    ~LockedGradient() {
        if (locked) handles->host_unlock_handle(handle);
    }
    // A copy would unlock the same handle a second time.
    LockedGradient(const LockedGradient&) = delete;
    LockedGradient& operator=(const LockedGradient&) = delete;

    // Null when there was no handle, no block, or too small a block.
    ColorGradient* gradient = nullptr;

private:
    const PF_HandleSuite1* handles;
    PF_Handle handle;
    bool locked = false;
};

PF_Err routeGradient(PF_EventExtra& e, PF_ParamDef* params[], int index, HostSuiteHandler& suites,
                     fmr::ColorGradientUI& editor) {
    // A missing params array or entry gives a null handle, which is treated as no gradient.
    PF_Handle handle = params && params[index] ? params[index]->u.arb_d.value : nullptr;
    LockedGradient value(suites.handleSuite(), handle);
    if (!value.gradient) {
        // Nothing to edit or draw; the editor lets go of whatever it held.
        editor.bind(nullptr);
        // Even with no gradient, send_drag is still set for clicks and drags, as routePointer
        // does.
        if (e.e_type == PF_Event_DO_CLICK || e.e_type == PF_Event_DRAG) e.u.do_click.send_drag = 1;
        return PF_Err_NONE;
    }
    // The editor is bound again on every event, because the pointer is read anew from the handle
    // each time.
    editor.bind(value.gradient);
    if (e.e_type == PF_Event_DRAW) {
        const PF_Rect& f = e.effect_win.current_frame;
        // The editor's height is always 42, whatever the frame's height; its width follows the
        // frame.
        editor.layout(f.left, f.top, areaWidth(f), 42);
        editor.draw(portOf(e), drawRect(f));
        return PF_Err_NONE;
    }
    // The release result is not used here: edits are reported through modified, after any pointer
    // event.
    routePointer(editor, e, localPoint(e), true);
    PF_Err err = PF_Err_NONE;
    // modified is reset after it is reported, so one edit marks the parameter once.
    if (editor.modified) {
        markChanged(params, index);
        err = setProjectDirty(suites);
        editor.modified = false;
    }
    return err;
}

// Null for any parameter without a gradient editor, or when that editor field is null; HandleEvent
// then does nothing more.
fmr::ColorGradientUI* editorFor(PluginContext& context, int index) {
    switch (index) {
        case ParamDensityColor:
            return context.densityColorUI;
        case ParamTempColor:
            return context.temperatureColorUI;
        case ParamFuelColor:
            return context.fuelColorUI;
        default:
            return nullptr;
    }
}

}  // namespace

void setPanelRunStarter(PanelRunStarter starter) noexcept {
    // Null puts runSimulation back, so the stored starter is never null.
    runStarter.store(starter ? starter : runSimulation);
}

PF_Err HandleEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                   PF_EventExtra* extra) {
    // Missing input, or no live context for this sequence data, ends the event with success and no
    // handling.
    if (!in_data || !extra) return PF_Err_NONE;
    HostSuiteHandler suites(in_data->pica_basicP);
    PluginContext* context = liveContext(suites, in_data->sequence_data);
    if (!context) return PF_Err_NONE;
    // The missing reference is only logged; handling goes on.
    if (!in_data->effect_ref) fmr::logLine(fmr::logWarning, "WARNING: in_data->effect_ref == NULL");

    PF_EventExtra& e = *extra;
    // Other event types are left unflagged; these four are flagged as handled whatever the
    // parameter is.
    if (e.e_type != PF_Event_DO_CLICK && e.e_type != PF_Event_DRAG && e.e_type != PF_Event_DRAW &&
        e.e_type != PF_Event_ADJUST_CURSOR)
        return PF_Err_NONE;
    e.evt_out_flags = PF_EO_HANDLED_EVENT;

    // The window index is the parameter whose control is drawn or clicked.
    const int index = e.effect_win.index;
    const PF_Rect& frame = e.effect_win.current_frame;
    const LocalPoint p = localPoint(e);

    // Without its widget, the event falls through to editorFor, which returns null for this index.
    if (index == ParamSimulationControl && context->simControlUI) {
        fmr::SimControlUI& panel = *context->simControlUI;
        if (e.e_type == PF_Event_DRAW) {
            panel.layout(frame.left, frame.top, areaWidth(frame), areaHeight(frame));
            panel.draw(portOf(e), drawRect(frame));
            return PF_Err_NONE;
        }
        // Only the release carries out the pending command; earlier clicks and drags only update
        // the widget.
        if (routePointer(panel, e, p, false))
            return runPendingCommand(in_data, out_data, params, suites, *context);
        return PF_Err_NONE;
    }
    if (index == ParamDiskCache && context->cachePathUI) {
        fmr::CachePathUI& panel = *context->cachePathUI;
        if (e.e_type == PF_Event_DRAW) {
            panel.layout(frame.left, frame.top, areaWidth(frame), areaHeight(frame));
            // The panel is refreshed from the directory before each draw, so the path it shows is
            // the one in use.
            refreshCachePanel(*context);
            panel.draw(portOf(e), drawRect(frame));
            return PF_Err_NONE;
        }
        if (routePointer(panel, e, p, false))
            return runPendingAction(out_data, params, suites, *context);
        return PF_Err_NONE;
    }
    if (fmr::ColorGradientUI* editor = editorFor(*context, index))
        return routeGradient(e, params, index, suites, *editor);
    return PF_Err_NONE;
}
