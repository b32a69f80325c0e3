// Host: the active host, its construction, the problems it records, loading the
// plug-in, command dispatch and the global commands. The class is split by concern
// over the Host*.cpp files beside this one.

#include "Host.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "HostCallbacks.h"

namespace fmrhost {

namespace {

// The host that suites without an effect reference turn to. The constructor sets it, and
// ActiveScope changes it for the length of each command.
Host* gActive = nullptr;

// Makes a host the active one for the length of a command (suites without an
// effect reference find their host through it).
class ActiveScope {
public:
    // Saves the previous active host and restores it on destruction, so a command nested inside
    // another host's command hands control back to the outer host.
    explicit ActiveScope(Host* h) : previous_(gActive) { gActive = h; }
    ~ActiveScope() { gActive = previous_; }
    ActiveScope(const ActiveScope&) = delete;
    ActiveScope& operator=(const ActiveScope&) = delete;

private:
    Host* previous_;
};

}  // namespace

Host* Host::active() { return gActive; }

// The constructing thread becomes the main thread against which commands and callbacks are
// checked. The previous active host is remembered so the destructor can restore it. globalRef_
// carries this host for global commands.
Host::Host()
    : mainThread_(std::this_thread::get_id()),
      previousActive_(gActive),
      globalRef_{kEffectRefMagic, this, nullptr},
      basic_(std::make_unique<SPBasicSuite>(callbacks::basicSuite())) {
    gActive = this;
    // Windows the scripted person gives up on become problem lines.
    windows_.setGiveUpObserver([this](const std::string& line) { problem(line); });
}

Host::~Host() {
    // Exceptions from shutdown are swallowed here.
    try {
        shutdown();
    } catch (...) {
        // A destructor must not throw; the problems are recorded already.
    }
    // Restores the previous host only if this one is still the active host; a host made later
    // stays active.
    if (gActive == this) gActive = previousActive_;
}

void Host::problem(std::string text) {
    std::lock_guard<std::mutex> guard(problemMutex_);
    problems_.push_back(std::move(text));
}

void Host::checkThread(const char* what) {
    if (std::this_thread::get_id() != mainThread_)
        problem(std::string(what) + " called from a thread other than the host's main thread");
}

// Copies the host's own problems under its lock, then appends the handle table's problems, which
// that table collects under its own mutex.
std::vector<std::string> Host::problems() const {
    std::vector<std::string> all;
    {
        std::lock_guard<std::mutex> guard(problemMutex_);
        all = problems_;
    }
    for (std::string& p : handles_.problems()) all.push_back(std::move(p));
    return all;
}

void Host::clearProblems() {
    {
        std::lock_guard<std::mutex> guard(problemMutex_);
        problems_.clear();
    }
    handles_.clearProblems();
}

// ---- plug-in ------------------------------------------------------------------------

void Host::loadPlugin(const std::string& path) {
    if (entry_) throw std::logic_error("a plug-in is loaded already");
    library_ = std::make_unique<PluginLibrary>(path);
    entry_ = library_->entry();
    pluginPath_ = path;
}

void Host::useEntryPoint(PF_EntryPointFunc entry, std::string name) {
    if (entry_) throw std::logic_error("a plug-in is loaded already");
    entry_ = entry;
    pluginPath_ = std::move(name);
}

// ---- command dispatch -----------------------------------------------------------------

void Host::layerSize(int32_t layerId, A_long* width, A_long* height) const {
    *width = project_.width;
    *height = project_.height;
    // The project size applies unless the layer exists and has a source, in which case the
    // source's size is used.
    if (const ProjectLayer* l = project_.layer(layerId))
        if (l->source) {
            *width = l->source->width();
            *height = l->source->height();
        }
}

// Starts from the declared definition and overwrites the value with the instance's value at
// `seconds`. change_flags is reset so that whatever flags appear after the call were set by the
// plug-in. A popup value is rounded, so 2.6 becomes 3; a checkbox is 1 for any nonzero value. The
// name pointers point into params_, so they stay valid only while params_ is unchanged.
void Host::fillParamDef(EffectInstance& fx, int32_t index, double seconds, PF_ParamDef* out) const {
    const ParamInfo& info = params_.at(size_t(index));
    const EffectInstance::Slot& slot = fx.slots_.at(size_t(index));
    *out = info.def;
    out->uu.change_flags = PF_ChangeFlag_NONE;
    out->ui_flags = slot.uiFlags;
    switch (info.def.param_type) {
        case PF_Param_FLOAT_SLIDER:
            out->u.fs_d.value = fx.valueAt(index, seconds);
            break;
        case PF_Param_POPUP:
            out->u.pd.value = A_long(std::llround(fx.valueAt(index, seconds)));
            out->u.pd.names = info.popupItems.c_str();
            break;
        case PF_Param_CHECKBOX:
            out->u.bd.value = fx.valueAt(index, seconds) != 0.0 ? 1 : 0;
            out->u.bd.nameptr = info.checkLabel.c_str();
            break;
        case PF_Param_LAYER: {
            const A_long dephault = info.def.u.ld.dephault;
            std::memset(&out->u.ld, 0, sizeof out->u.ld);
            out->u.ld.dephault = dephault;
            break;
        }
        case PF_Param_ARBITRARY_DATA:
            out->u.arb_d.value = slot.arb;
            break;
        default:
            break;
    }
}

PF_Err Host::dispatch(PF_Cmd cmd, EffectInstance* fx, void* extra, PF_LayerDef* output) {
    if (!entry_) throw std::logic_error("no plug-in loaded");
    checkCommandThread(cmd);
    PF_InData in = inDataFor(fx);
    PF_OutData out{};
    // Starts out_data with the current sequence data, so a command that leaves it alone keeps it.
    out.sequence_data = in.sequence_data;
    // The time in seconds is current_time over time_scale. Frame 3 with timeStep 100 and timeScale
    // 2400 gives current_time 300, which is 0.125 seconds.
    std::vector<PF_ParamDef> params = paramsAt(fx, double(in.current_time) / double(in.time_scale));
    const PF_Err err = callEntryPoint(cmd, in, out, params, output, extra);
    keepChangeFlags(fx, params);
    keepOutData(out);
    endOfCommand(fx, cmd);
    return err;
}

void Host::checkCommandThread(PF_Cmd cmd) {
    if (std::this_thread::get_id() != mainThread_)
        problem("command " + std::to_string(cmd) +
                " sent from a thread other than the host's main thread");
}

PF_InData Host::inDataFor(EffectInstance* fx) {
    PF_InData in{};
    in.inter = callbacks::interact();
    in.version_major = 13;
    in.version_minor = 0;
    in.appl_id = 0x464D5248;  // 'FMRH'
    in.num_params = paramCount();
    const int64_t frame = fx ? fx->currentFrame() : 0;
    in.current_time = A_long(frame * project_.timeStep);
    in.time_step = project_.timeStep;
    in.local_time_step = project_.timeStep;
    in.total_time = A_long(project_.durationFrames * project_.timeStep);
    in.time_scale = A_u_long(project_.timeScale);
    in.field = PF_Field_FRAME;
    layerSize(fx ? fx->layerId() : 0, &in.width, &in.height);
    in.extent_hint = PF_LRect{0, 0, in.width, in.height};
    // Downsampling and the output origin come from the render request only while the instance is
    // rendering; otherwise the scale is 1:1 and the origin 0.
    in.downsample_x =
        fx && fx->rendering_ ? fx->renderRequest_.downsampleX : PF_RationalScale{1, 1};
    in.downsample_y =
        fx && fx->rendering_ ? fx->renderRequest_.downsampleY : PF_RationalScale{1, 1};
    if (fx && fx->rendering_ && fx->renderRequest_.rect) {
        in.output_origin_x = fx->renderRequest_.rect->left;
        in.output_origin_y = fx->renderRequest_.rect->top;
    }
    in.pixel_aspect_ratio = PF_RationalScale{1, 1};
    in.quality = PF_Quality_HI;
    in.sequence_data = fx ? fx->sequenceData() : nullptr;
    in.pica_basicP = basic_.get();
    // Global commands carry globalRef_, so callbacks made during them can still find this host.
    in.effect_ref = fx ? fx->effectRef() : reinterpret_cast<PF_ProgPtr>(&globalRef_);
    return in;
}

std::vector<PF_ParamDef> Host::paramsAt(EffectInstance* fx, double seconds) const {
    std::vector<PF_ParamDef> defs;
    // An instance after parameter set-up gets its values. Otherwise the declared definitions are
    // passed, and before any parameters exist a single zeroed layer parameter is passed.
    if (fx && paramsSetupDone_) {
        defs.resize(params_.size());
        for (size_t i = 0; i < params_.size(); ++i)
            fillParamDef(*fx, int32_t(i), seconds, &defs[i]);
    } else if (!params_.empty()) {
        for (const ParamInfo& p : params_) defs.push_back(p.def);
    } else {
        defs.resize(1);
        std::memset(&defs[0], 0, sizeof defs[0]);
        defs[0].param_type = PF_Param_LAYER;
    }
    return defs;
}

PF_Err Host::callEntryPoint(PF_Cmd cmd, PF_InData& in, PF_OutData& out,
                            std::vector<PF_ParamDef>& params, PF_LayerDef* output, void* extra) {
    std::vector<PF_ParamDef*> list;
    for (PF_ParamDef& d : params) list.push_back(&d);
    // The plug-in receives a null-terminated array of parameter pointers.
    list.push_back(nullptr);

    PF_Err err = PF_Err_NONE;
    ActiveScope scope(this);
    // The previous command and the depth are saved and restored, because a callback can send
    // another command while this one is still on the stack.
    const PF_Cmd previousCmd = currentCmd_;
    currentCmd_ = cmd;
    ++commandDepth_;
    try {
        err = entry_(cmd, &in, &out, list.data(), output, extra);
    } catch (...) {
        problem("an exception left EntryPointFunc in command " + std::to_string(cmd));
        err = PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    --commandDepth_;
    currentCmd_ = previousCmd;
    return err;
}

void Host::keepChangeFlags(EffectInstance* fx, const std::vector<PF_ParamDef>& params) {
    if (!fx || !paramsSetupDone_) return;
    // Stops at the shorter of params_ and the instance's slots.
    for (size_t i = 0; i < params_.size() && i < fx->slots_.size(); ++i)
        fx->slots_[i].changeFlags = params[i].uu.change_flags;
}

void Host::keepOutData(PF_OutData& out) {
    // Forces a terminator at index PF_MAX_RETURN_MSG_LEN, so reading return_msg as a C string, as
    // about() does, stops inside the array.
    out.return_msg[PF_MAX_RETURN_MSG_LEN] = '\0';
    lastOut_ = out;
}

void Host::endOfCommand(EffectInstance* fx, PF_Cmd cmd) {
    // Only the outermost command checks check-outs, because a nested command may legitimately
    // still hold parameters checked out by its caller.
    if (commandDepth_ != 0 || !fx) return;
    for (const EffectInstance::Checkout& c : fx->checkouts_)
        problem("parameter " + std::to_string(c.index) + " checked out in command " +
                std::to_string(cmd) + " and not checked in");
    fx->checkouts_.clear();
}

// ---- global commands ------------------------------------------------------------------

PF_Err Host::globalSetup() {
    const PF_Err err = dispatch(PF_Cmd_GLOBAL_SETUP, nullptr, nullptr, nullptr);
    // The version and out flags are read from what the plug-in wrote during the command.
    version_ = lastOut_.my_version;
    outFlags_ = lastOut_.out_flags;
    outFlags2_ = lastOut_.out_flags2;
    globalSetupDone_ = true;
    return err;
}

PF_Err Host::about(std::string* text) {
    const PF_Err err = dispatch(PF_Cmd_ABOUT, nullptr, nullptr, nullptr);
    if (text) *text = lastOut_.return_msg;
    return err;
}

PF_Err Host::paramsSetup() {
    // A second set-up is recorded as a problem and nothing is sent to the plug-in.
    if (paramsSetupDone_) {
        problem("parameter set-up sent twice");
        return PF_Err_NONE;
    }
    // The input layer goes in as parameter 0 before the command, so parameters the effect adds
    // follow at index 1 and on.
    params_.clear();
    ParamInfo input;
    input.def.param_type = PF_Param_LAYER;
    std::snprintf(input.def.name, sizeof input.def.name, "%s", "Input");
    input.def.u.ld.dephault = PF_LayerDefault_MYSELF;
    params_.push_back(input);
    const PF_Err err = dispatch(PF_Cmd_PARAMS_SETUP, nullptr, nullptr, nullptr);
    declaredParams_ = lastOut_.num_params;
    paramsSetupDone_ = true;
    // num_params must count the input layer as well. An effect that declares 4 and adds 3 ends
    // with 4 entries and no problem is recorded.
    if (err == PF_Err_NONE && declaredParams_ != paramCount())
        problem("the effect declared " + std::to_string(declaredParams_) +
                " parameters and added " + std::to_string(paramCount()));
    return err;
}

PF_Err Host::globalSetdown() {
    const PF_Err err = dispatch(PF_Cmd_GLOBAL_SETDOWN, nullptr, nullptr, nullptr);
    globalSetupDone_ = false;
    return err;
}

void Host::shutdown() {
    // entry_ is cleared at the end, so a second call returns here.
    if (!entry_) return;
    while (!instances_.empty()) destroyInstance(*instances_.back());
    for (size_t i = 0; i < params_.size(); ++i) {
        PF_ParamDef& def = params_[i].def;
        // Default arbitrary handles go through the plug-in's DISPOSE while it is still loaded,
        // before global set-down and the unload.
        if (def.param_type == PF_Param_ARBITRARY_DATA && def.u.arb_d.dephault) {
            arbDispose(int32_t(i), def.u.arb_d.dephault);
            def.u.arb_d.dephault = nullptr;
        }
    }
    if (globalSetupDone_) globalSetdown();
    entry_ = nullptr;
    library_.reset();
}

int32_t Host::indexOfId(A_long id) const {
    // Starts at 1, so the input layer never matches an id.
    for (size_t i = 1; i < params_.size(); ++i)
        if (params_[i].def.uu.id == id) return int32_t(i);
    return -1;
}

}  // namespace fmrhost
