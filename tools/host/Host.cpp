#include "Host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "HostCallbacks.h"

namespace fmrhost {

namespace {

Host* gActive = nullptr;

// Makes a host the active one for the length of a command (suites without an
// effect reference find their host through it).
class ActiveScope {
 public:
  explicit ActiveScope(Host* h) : previous_(gActive) { gActive = h; }
  ~ActiveScope() { gActive = previous_; }
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;

 private:
  Host* previous_;
};

std::string suiteKey(const std::string& name, int32_t version) {
  return name + " " + std::to_string(version);
}

bool knownParamType(PF_ParamType t) {
  switch (t) {
    case PF_Param_LAYER:
    case PF_Param_CHECKBOX:
    case PF_Param_POPUP:
    case PF_Param_FLOAT_SLIDER:
    case PF_Param_ARBITRARY_DATA:
    case PF_Param_GROUP_START:
    case PF_Param_GROUP_END: return true;
    default: return false;
  }
}

// A layer handle for the AEGP suites is the layer's id (ids start at 1).
AEGP_LayerH layerHandle(int32_t id) { return reinterpret_cast<AEGP_LayerH>(static_cast<uintptr_t>(id)); }

}  // namespace

Host* Host::active() { return gActive; }

Host::Host()
    : mainThread_(std::this_thread::get_id()),
      previousActive_(gActive),
      globalRef_{kEffectRefMagic, this, nullptr},
      basic_(std::make_unique<SPBasicSuite>(callbacks::basicSuite())) {
  gActive = this;
}

Host::~Host() {
  try {
    shutdown();
  } catch (...) {
    // A destructor must not throw; the problems are recorded already.
  }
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

std::vector<std::string> Host::leakReport() const {
  std::vector<std::string> lines = handles_.leakReport();
  for (const auto& [key, count] : held_)
    if (count > 0)
      lines.push_back("suite " + suiteKey(key.first, key.second) + " acquired " + std::to_string(count) +
                      " time(s) more than released");
  return lines;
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
  if (const ProjectLayer* l = project_.layer(layerId))
    if (l->source) {
      *width = l->source->width();
      *height = l->source->height();
    }
}

void Host::fillParamDef(EffectInstance& fx, int32_t index, double seconds, PF_ParamDef* out) const {
  const ParamInfo& info = params_.at(size_t(index));
  const EffectInstance::Slot& slot = fx.slots_.at(size_t(index));
  *out = info.def;
  out->uu.change_flags = PF_ChangeFlag_NONE;
  out->ui_flags = slot.uiFlags;
  switch (info.def.param_type) {
    case PF_Param_FLOAT_SLIDER: out->u.fs_d.value = fx.valueAt(index, seconds); break;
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
    case PF_Param_ARBITRARY_DATA: out->u.arb_d.value = slot.arb; break;
    default: break;
  }
}

PF_Err Host::dispatch(PF_Cmd cmd, EffectInstance* fx, void* extra, PF_LayerDef* output) {
  if (!entry_) throw std::logic_error("no plug-in loaded");
  if (std::this_thread::get_id() != mainThread_)
    problem("command " + std::to_string(cmd) + " sent from a thread other than the host's main thread");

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
  in.downsample_x = fx && fx->rendering_ ? fx->renderRequest_.downsampleX : PF_RationalScale{1, 1};
  in.downsample_y = fx && fx->rendering_ ? fx->renderRequest_.downsampleY : PF_RationalScale{1, 1};
  if (fx && fx->rendering_ && fx->renderRequest_.rect) {
    in.output_origin_x = fx->renderRequest_.rect->left;
    in.output_origin_y = fx->renderRequest_.rect->top;
  }
  in.pixel_aspect_ratio = PF_RationalScale{1, 1};
  in.quality = PF_Quality_HI;
  in.sequence_data = fx ? fx->sequenceData() : nullptr;
  in.pica_basicP = basic_.get();
  in.effect_ref = fx ? fx->effectRef() : reinterpret_cast<PF_ProgPtr>(&globalRef_);

  PF_OutData out{};
  out.sequence_data = in.sequence_data;

  // The parameter array at the command's time: for an instance its values, else the
  // declared definitions (only the input layer before parameter set-up).
  std::vector<PF_ParamDef> defs;
  const double seconds = double(in.current_time) / double(in.time_scale);
  if (fx && paramsSetupDone_) {
    defs.resize(params_.size());
    for (size_t i = 0; i < params_.size(); ++i) fillParamDef(*fx, int32_t(i), seconds, &defs[i]);
  } else if (!params_.empty()) {
    for (const ParamInfo& p : params_) defs.push_back(p.def);
  } else {
    defs.resize(1);
    std::memset(&defs[0], 0, sizeof defs[0]);
    defs[0].param_type = PF_Param_LAYER;
  }
  std::vector<PF_ParamDef*> list;
  for (PF_ParamDef& d : defs) list.push_back(&d);
  list.push_back(nullptr);

  PF_Err err = PF_Err_NONE;
  {
    ActiveScope scope(this);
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
  }
  if (fx && paramsSetupDone_)
    for (size_t i = 0; i < params_.size() && i < fx->slots_.size(); ++i)
      fx->slots_[i].changeFlags = defs[i].uu.change_flags;
  out.return_msg[PF_MAX_RETURN_MSG_LEN] = '\0';
  lastOut_ = out;
  endOfCommand(fx, cmd);
  return err;
}

void Host::endOfCommand(EffectInstance* fx, PF_Cmd cmd) {
  if (commandDepth_ != 0 || !fx) return;
  for (const EffectInstance::Checkout& c : fx->checkouts_)
    problem("parameter " + std::to_string(c.index) + " checked out in command " + std::to_string(cmd) +
            " and not checked in");
  fx->checkouts_.clear();
}

// ---- global commands ------------------------------------------------------------------

PF_Err Host::globalSetup() {
  const PF_Err err = dispatch(PF_Cmd_GLOBAL_SETUP, nullptr, nullptr, nullptr);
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
  if (paramsSetupDone_) {
    problem("parameter set-up sent twice");
    return PF_Err_NONE;
  }
  params_.clear();
  ParamInfo input;
  input.def.param_type = PF_Param_LAYER;
  std::snprintf(input.def.name, sizeof input.def.name, "%s", "Input");
  input.def.u.ld.dephault = PF_LayerDefault_MYSELF;
  params_.push_back(input);
  const PF_Err err = dispatch(PF_Cmd_PARAMS_SETUP, nullptr, nullptr, nullptr);
  declaredParams_ = lastOut_.num_params;
  paramsSetupDone_ = true;
  if (err == PF_Err_NONE && declaredParams_ != paramCount())
    problem("the effect declared " + std::to_string(declaredParams_) + " parameters and added " +
            std::to_string(paramCount()));
  return err;
}

PF_Err Host::globalSetdown() {
  const PF_Err err = dispatch(PF_Cmd_GLOBAL_SETDOWN, nullptr, nullptr, nullptr);
  globalSetupDone_ = false;
  return err;
}

void Host::shutdown() {
  if (!entry_) return;
  while (!instances_.empty()) destroyInstance(*instances_.back());
  for (size_t i = 0; i < params_.size(); ++i) {
    PF_ParamDef& def = params_[i].def;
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
  for (size_t i = 1; i < params_.size(); ++i)
    if (params_[i].def.uu.id == id) return int32_t(i);
  return -1;
}

// ---- instances -----------------------------------------------------------------------------

EffectInstance& Host::addInstance(int32_t layerId) {
  instances_.push_back(std::make_unique<EffectInstance>(*this, layerId));
  EffectInstance& fx = *instances_.back();
  initInstanceValues(fx);
  return fx;
}

void Host::initInstanceValues(EffectInstance& fx) {
  fx.slots_.assign(params_.size(), EffectInstance::Slot{});
  for (size_t i = 0; i < params_.size(); ++i) {
    const PF_ParamDef& def = params_[i].def;
    EffectInstance::Slot& slot = fx.slots_[i];
    slot.uiFlags = def.ui_flags;
    switch (def.param_type) {
      case PF_Param_FLOAT_SLIDER: slot.setting = ParamSetting::constant(def.u.fs_d.value); break;
      case PF_Param_POPUP: slot.setting = ParamSetting::constant(def.u.pd.value); break;
      case PF_Param_CHECKBOX: slot.setting = ParamSetting::constant(def.u.bd.value); break;
      case PF_Param_LAYER: slot.setting = ParamSetting::layerRef(i == 0 ? fx.layerId() : 0); break;
      case PF_Param_ARBITRARY_DATA:
        if (def.u.arb_d.dephault) {
          PF_ArbParamsExtra e{};
          e.which_function = PF_Arbitrary_COPY_FUNC;
          e.u.copy_func_params = PF_ArbCopyFuncParams{def.u.arb_d.refconPV, def.u.arb_d.dephault, &slot.arb};
          if (arbitrary(&fx, int32_t(i), e) != PF_Err_NONE)
            problem("copying the default of parameter " + std::to_string(i) + " failed");
        }
        break;
      default: break;
    }
  }
}

std::vector<EffectInstance*> Host::instances() {
  std::vector<EffectInstance*> out;
  for (auto& fx : instances_) out.push_back(fx.get());
  return out;
}

EffectInstance& Host::createInstance(int32_t layerId, PF_Err* err) {
  EffectInstance& fx = addInstance(layerId);
  const PF_Err e = sequenceSetup(fx);
  if (err) *err = e;
  return fx;
}

EffectInstance& Host::openInstance(const EffectSettings& settings, PF_Err* err) {
  EffectInstance& fx = addInstance(settings.layer);
  for (const auto& [id, s] : settings.params) {
    const int32_t index = indexOfId(id);
    if (index < 0) {
      problem("the project sets parameter id " + std::to_string(id) + ", which the effect does not have");
      continue;
    }
    const PF_ParamType type = params_[size_t(index)].def.param_type;
    const bool flat = s.kind == ParamSetting::Kind::Flat;
    const bool layer = s.kind == ParamSetting::Kind::Layer;
    if ((type == PF_Param_ARBITRARY_DATA) != flat || (type == PF_Param_LAYER) != layer ||
        type == PF_Param_GROUP_START || type == PF_Param_GROUP_END) {
      problem("the project's value for parameter id " + std::to_string(id) + " does not fit its type");
      continue;
    }
    if (flat) {
      PF_ArbitraryH h = nullptr;
      const PF_Err e = arbUnflatten(index, s.flat.data(), A_u_long(s.flat.size()), &h);
      if (e != PF_Err_NONE) {
        problem("the effect refused the saved data of parameter id " + std::to_string(id) + " (error " +
                std::to_string(e) + ")");
        if (h) arbDispose(index, h);
        continue;
      }
      setArbitraryValue(fx, index, h);
    } else {
      fx.slots_[size_t(index)].setting = s;
    }
  }
  PF_Err e;
  if (settings.sequenceData)
    e = sequenceResetup(fx, *settings.sequenceData);
  else
    e = sequenceSetup(fx);
  if (err) *err = e;
  return fx;
}

PF_Err Host::sequenceSetup(EffectInstance& fx) {
  const PF_Err err = dispatch(PF_Cmd_SEQUENCE_SETUP, &fx, nullptr, nullptr);
  fx.sequenceData_ = lastOut_.sequence_data;
  fx.hostOwnsSequenceData_ = false;
  return err;
}

PF_Err Host::sequenceResetup(EffectInstance& fx, const std::vector<uint8_t>& flat) {
  PF_Handle h = handles_.create(flat.size());
  if (!h) throw std::runtime_error("out of memory for sequence data");
  if (!flat.empty()) std::memcpy(*h, flat.data(), flat.size());
  if (fx.sequenceData_ && fx.hostOwnsSequenceData_ && handles_.isLive(fx.sequenceData_))
    handles_.dispose(fx.sequenceData_);
  fx.sequenceData_ = h;
  fx.hostOwnsSequenceData_ = true;
  return sequenceResetup(fx);
}

PF_Err Host::sequenceResetup(EffectInstance& fx) {
  PF_Handle old = fx.sequenceData_;
  const bool hostOwned = fx.hostOwnsSequenceData_;
  const PF_Err err = dispatch(PF_Cmd_SEQUENCE_RESETUP, &fx, nullptr, nullptr);
  fx.sequenceData_ = lastOut_.sequence_data;
  if (fx.sequenceData_ != old) {
    fx.hostOwnsSequenceData_ = false;
    // Flat data was the host's; once the effect has its own, the host lets it go. A
    // live handle the effect replaced is the effect's to dispose (leaks show).
    if (old && hostOwned && handles_.isLive(old)) handles_.dispose(old);
  }
  return err;
}

PF_Err Host::sequenceFlatten(EffectInstance& fx, std::vector<uint8_t>* flat) {
  const PF_Err err = dispatch(PF_Cmd_SEQUENCE_FLATTEN, &fx, nullptr, nullptr);
  if (lastOut_.sequence_data != fx.sequenceData_) fx.hostOwnsSequenceData_ = lastOut_.sequence_data != nullptr;
  fx.sequenceData_ = lastOut_.sequence_data;
  if (flat) {
    flat->clear();
    if (fx.sequenceData_ && handles_.isLive(fx.sequenceData_)) {
      const uint64_t size = handles_.size(fx.sequenceData_);
      const auto* block = static_cast<const uint8_t*>(*fx.sequenceData_);
      if (block) flat->assign(block, block + size);
    }
  }
  return err;
}

PF_Err Host::sequenceSetdown(EffectInstance& fx) {
  const PF_Err err = dispatch(PF_Cmd_SEQUENCE_SETDOWN, &fx, nullptr, nullptr);
  fx.sequenceData_ = nullptr;
  fx.hostOwnsSequenceData_ = false;
  return err;
}

void Host::destroyInstance(EffectInstance& fx) {
  if (fx.sequenceData_) sequenceSetdown(fx);
  for (size_t i = 0; i < fx.slots_.size(); ++i)
    if (fx.slots_[i].arb) {
      arbDispose(int32_t(i), fx.slots_[i].arb);
      fx.slots_[i].arb = nullptr;
    }
  instances_.erase(std::remove_if(instances_.begin(), instances_.end(),
                                  [&](const std::unique_ptr<EffectInstance>& p) { return p.get() == &fx; }),
                   instances_.end());
}

EffectSettings Host::captureSettings(EffectInstance& fx) {
  EffectSettings s;
  s.layer = fx.layerId();
  for (size_t i = 1; i < params_.size(); ++i) {
    const PF_ParamDef& def = params_[i].def;
    const EffectInstance::Slot& slot = fx.slots_[i];
    switch (def.param_type) {
      case PF_Param_FLOAT_SLIDER:
      case PF_Param_POPUP:
      case PF_Param_CHECKBOX:
      case PF_Param_LAYER: s.params[def.uu.id] = slot.setting; break;
      case PF_Param_ARBITRARY_DATA:
        if (slot.arb) {
          std::vector<uint8_t> bytes;
          if (arbFlattenToBytes(int32_t(i), slot.arb, &bytes) == PF_Err_NONE)
            s.params[def.uu.id] = ParamSetting::flatData(std::move(bytes));
          else
            problem("flattening the value of parameter " + std::to_string(i) + " failed");
        }
        break;
      default: break;
    }
  }
  return s;
}

EffectSettings Host::saveInstance(EffectInstance& fx, PF_Err* err) {
  EffectSettings s = captureSettings(fx);
  std::vector<uint8_t> flat;
  const PF_Err e = sequenceFlatten(fx, &flat);
  if (e == PF_Err_NONE && fx.sequenceData()) s.sequenceData = std::move(flat);
  if (err) *err = e;
  return s;
}

// ---- commands on an instance -----------------------------------------------------------------

PF_Err Host::send(EffectInstance& fx, PF_Cmd cmd, void* extra, PF_LayerDef* output) {
  return dispatch(cmd, &fx, extra, output);
}

PF_Err Host::changeParam(EffectInstance& fx, int32_t index) {
  PF_UserChangedParamExtra extra{index};
  return dispatch(PF_Cmd_USER_CHANGED_PARAM, &fx, &extra, nullptr);
}

PF_Err Host::updateParamsUI(EffectInstance& fx) {
  return dispatch(PF_Cmd_UPDATE_PARAMS_UI, &fx, nullptr, nullptr);
}

PF_Err Host::event(EffectInstance& fx, PF_EventExtra& extra) {
  if (!extra.contextH) extra.contextH = &panelContext_;
  return dispatch(PF_Cmd_EVENT, &fx, &extra, nullptr);
}

PF_EventExtra Host::makeEvent(PF_EventType type, PF_ParamIndex index, PF_Rect frame, A_short h, A_short v) {
  PF_EventExtra e{};
  e.e_type = type;
  e.effect_win.index = index;
  e.effect_win.area = frame;
  e.effect_win.current_frame = frame;
  if (type == PF_Event_DO_CLICK || type == PF_Event_DRAG) {
    e.u.do_click.screen_point = PF_Point{v, h};
    e.u.do_click.num_clicks = 1;
  } else if (type == PF_Event_ADJUST_CURSOR) {
    e.u.adjust_cursor.screen_point = PF_Point{v, h};
  } else if (type == PF_Event_DRAW) {
    e.u.draw.update_rect = frame;
  }
  return e;
}

PF_Err Host::render(EffectInstance& fx, int64_t frame, int32_t depth, std::unique_ptr<World>* output) {
  RenderRequest request;
  request.depth = depth;
  return render(fx, frame, request, output);
}

PF_Err Host::render(EffectInstance& fx, int64_t frame, const RenderRequest& request, std::unique_ptr<World>* output) {
  if (!World::validDepth(request.depth)) throw std::invalid_argument("render depth must be 8, 16 or 32");
  if (request.downsampleX.num == 0 || request.downsampleX.den == 0 || request.downsampleY.num == 0 ||
      request.downsampleY.den == 0)
    throw std::invalid_argument("downsample factor of 0");
  fx.setCurrentFrame(frame);
  fx.layerRequests_.clear();
  fx.output_.reset();
  fx.renderRequest_ = request;
  fx.rendering_ = true;
  A_long width = 0, height = 0;
  layerSize(fx.layerId(), &width, &height);
  downsampleSize(request, &width, &height);

  PF_PreRenderInput preIn{};
  preIn.output_request.rect = request.rect.value_or(PF_LRect{0, 0, width, height});
  preIn.output_request.field = PF_Field_FRAME;
  preIn.output_request.channel_mask = PF_ChannelMask_ARGB;
  preIn.bitdepth = A_short(request.depth);
  PF_PreRenderOutput preOut{};
  PF_PreRenderCallbacks preCb = callbacks::preRender();
  PF_PreRenderExtra pre{&preIn, &preOut, &preCb};
  PF_Err err = dispatch(PF_Cmd_SMART_PRE_RENDER, &fx, &pre, nullptr);
  if (err == PF_Err_NONE) {
    PF_SmartRenderInput in{};
    in.output_request = preIn.output_request;
    in.bitdepth = A_short(request.depth);
    in.pre_render_data = preOut.pre_render_data;
    PF_SmartRenderCallbacks cb = callbacks::smartRender();
    PF_SmartRenderExtra extra{&in, &cb};
    err = dispatch(PF_Cmd_SMART_RENDER, &fx, &extra, nullptr);
  }
  fx.rendering_ = false;
  if (preOut.pre_render_data && preOut.delete_pre_render_data_func)
    preOut.delete_pre_render_data_func(preOut.pre_render_data);
  for (const auto& [id, request] : fx.layerRequests_)
    if (request.pixelsOut)
      problem("layer pixels of checkout id " + std::to_string(id) + " not checked in after smart render");
  fx.layerRequests_.clear();
  if (output) *output = std::move(fx.output_);
  fx.output_.reset();
  return err;
}

void Host::downsampleSize(const RenderRequest& request, A_long* width, A_long* height) {
  *width = A_long(int64_t(*width) * request.downsampleX.num / int64_t(request.downsampleX.den));
  *height = A_long(int64_t(*height) * request.downsampleY.num / int64_t(request.downsampleY.den));
}

// ---- arbitrary data ----------------------------------------------------------------------------

PF_Err Host::arbitrary(EffectInstance* fx, int32_t index, PF_ArbParamsExtra& extra) {
  const PF_ParamDef& def = params_.at(size_t(index)).def;
  if (def.param_type != PF_Param_ARBITRARY_DATA)
    throw std::invalid_argument("parameter " + std::to_string(index) + " holds no arbitrary data");
  extra.id = def.u.arb_d.id;
  extra.pad = 0;
  PF_ArbitraryH* made = nullptr;
  switch (extra.which_function) {
    case PF_Arbitrary_NEW_FUNC: made = extra.u.new_func_params.out_arbPH; break;
    case PF_Arbitrary_COPY_FUNC: made = extra.u.copy_func_params.out_arbPH; break;
    case PF_Arbitrary_UNFLATTEN_FUNC: made = extra.u.unflatten_func_params.out_arbPH; break;
    case PF_Arbitrary_INTERP_FUNC: made = extra.u.interp_func_params.out_arbPH; break;
    default: break;
  }
  if (made) *made = nullptr;
  const PF_Err err = dispatch(PF_Cmd_ARBITRARY_CALLBACK, fx, &extra, nullptr);
  if (made && *made && !handles_.isLive(*made))
    problem("arbitrary-data callback " + std::to_string(extra.which_function) +
            " returned a handle the host never made");
  return err;
}

namespace {
intptr_t refconOf(const PF_ParamDef& def) { return def.u.arb_d.refconPV; }
}  // namespace

PF_Err Host::arbNew(int32_t index, PF_ArbitraryH* out) {
  PF_ArbParamsExtra e{};
  e.which_function = PF_Arbitrary_NEW_FUNC;
  e.u.new_func_params = PF_ArbNewFuncParams{refconOf(paramDef(index)), out};
  return arbitrary(nullptr, index, e);
}

PF_Err Host::arbDispose(int32_t index, PF_ArbitraryH h) {
  PF_ArbParamsExtra e{};
  e.which_function = PF_Arbitrary_DISPOSE_FUNC;
  e.u.dispose_func_params = PF_ArbDisposeFuncParams{refconOf(paramDef(index)), h};
  return arbitrary(nullptr, index, e);
}

PF_Err Host::arbCopy(int32_t index, PF_ArbitraryH src, PF_ArbitraryH* out) {
  PF_ArbParamsExtra e{};
  e.which_function = PF_Arbitrary_COPY_FUNC;
  e.u.copy_func_params = PF_ArbCopyFuncParams{refconOf(paramDef(index)), src, out};
  return arbitrary(nullptr, index, e);
}

PF_Err Host::arbFlatSize(int32_t index, PF_ArbitraryH h, A_u_long* size) {
  PF_ArbParamsExtra e{};
  e.which_function = PF_Arbitrary_FLAT_SIZE_FUNC;
  e.u.flat_size_func_params = PF_ArbFlatSizeFuncParams{refconOf(paramDef(index)), h, size};
  return arbitrary(nullptr, index, e);
}

PF_Err Host::arbFlatten(int32_t index, PF_ArbitraryH h, void* buffer, A_u_long size) {
  PF_ArbParamsExtra e{};
  e.which_function = PF_Arbitrary_FLATTEN_FUNC;
  e.u.flatten_func_params = PF_ArbFlattenFuncParams{refconOf(paramDef(index)), h, size, buffer};
  return arbitrary(nullptr, index, e);
}

PF_Err Host::arbUnflatten(int32_t index, const void* data, A_u_long size, PF_ArbitraryH* out) {
  PF_ArbParamsExtra e{};
  e.which_function = PF_Arbitrary_UNFLATTEN_FUNC;
  e.u.unflatten_func_params = PF_ArbUnflattenFuncParams{refconOf(paramDef(index)), size, data, out};
  return arbitrary(nullptr, index, e);
}

PF_Err Host::arbInterp(int32_t index, PF_ArbitraryH left, PF_ArbitraryH right, double t, PF_ArbitraryH* out) {
  PF_ArbParamsExtra e{};
  e.which_function = PF_Arbitrary_INTERP_FUNC;
  e.u.interp_func_params = PF_ArbInterpFuncParams{refconOf(paramDef(index)), left, right, t, out};
  return arbitrary(nullptr, index, e);
}

PF_Err Host::arbCompare(int32_t index, PF_ArbitraryH a, PF_ArbitraryH b, PF_ArbCompareResult* result) {
  PF_ArbParamsExtra e{};
  e.which_function = PF_Arbitrary_COMPARE_FUNC;
  e.u.compare_func_params = PF_ArbCompareFuncParams{refconOf(paramDef(index)), a, b, result};
  return arbitrary(nullptr, index, e);
}

PF_Err Host::arbFlattenToBytes(int32_t index, PF_ArbitraryH h, std::vector<uint8_t>* bytes) {
  A_u_long size = 0;
  PF_Err err = arbFlatSize(index, h, &size);
  if (err != PF_Err_NONE) return err;
  std::vector<uint8_t> buffer(size);
  err = arbFlatten(index, h, buffer.data(), size);
  if (err == PF_Err_NONE && bytes) *bytes = std::move(buffer);
  return err;
}

void Host::setArbitraryValue(EffectInstance& fx, int32_t index, PF_ArbitraryH h) {
  EffectInstance::Slot& slot = fx.slots_.at(size_t(index));
  if (slot.arb && slot.arb != h) arbDispose(index, slot.arb);
  slot.arb = h;
}

// ---- suites ----------------------------------------------------------------------------------------

SPBasicSuite* Host::basicSuite() { return basic_.get(); }

void Host::refuseSuite(const std::string& name, int32_t version) { refused_.insert({name, version}); }

std::vector<std::string> Host::suiteLog() const { return suiteLog_; }

void Host::clearSuiteLog() { suiteLog_.clear(); }

int32_t Host::suitesHeld() const {
  int32_t n = 0;
  for (const auto& entry : held_) n += entry.second;
  return n;
}

SPErr Host::cbAcquireSuite(const char* name, int32_t version, const void** suite) {
  checkThread("AcquireSuite");
  if (!suite) return kSPBadParameterError;
  *suite = nullptr;
  if (!name) return kSPBadParameterError;
  const std::pair<std::string, int32_t> key{name, version};
  const void* table = callbacks::suiteTable(name, version);
  if (!table || refused_.count(key)) {
    suiteLog_.push_back("refuse " + suiteKey(name, version));
    return kSPSuiteNotFoundError;
  }
  ++held_[key];
  suiteLog_.push_back("acquire " + suiteKey(name, version));
  *suite = table;
  return kSPNoError;
}

SPErr Host::cbReleaseSuite(const char* name, int32_t version) {
  checkThread("ReleaseSuite");
  if (!name) return kSPBadParameterError;
  auto it = held_.find({name, version});
  if (it == held_.end() || it->second <= 0) {
    problem("release of suite " + suiteKey(name, version) + ", which is not acquired");
    return kSPBadParameterError;
  }
  --it->second;
  suiteLog_.push_back("release " + suiteKey(name, version));
  return kSPNoError;
}

// ---- parameter callbacks ---------------------------------------------------------------------------

EffectInstance* Host::instanceOf(PF_ProgPtr ref, const char* what) {
  const auto* r = reinterpret_cast<const EffectRef*>(ref);
  if (!r || r->magic != kEffectRefMagic || r->host != this) {
    problem(std::string(what) + " with an effect reference of another host");
    return nullptr;
  }
  if (!r->instance) problem(std::string(what) + " outside an effect instance's command");
  return r->instance;
}

std::unique_ptr<World> Host::layerWorld(int32_t layerId, double seconds, int32_t depth) const {
  const ProjectLayer* layer = project_.layer(layerId);
  if (!layer || !layer->source) return nullptr;
  const double frames = seconds * double(project_.timeScale) / double(project_.timeStep);
  const int64_t frame = int64_t(std::floor(frames + 1e-9));
  const RgbaImage image = layer->source->frame(frame);
  auto world = std::make_unique<World>(image.width, image.height, depth);
  world->fill(image);
  return world;
}

PF_Err Host::cbCheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long time, A_long step, A_u_long scale,
                             PF_ParamDef* param) {
  checkThread("checkout_param");
  EffectInstance* fx = instanceOf(ref, "checkout_param");
  if (!fx || !param || scale == 0) return PF_Err_BAD_CALLBACK_PARAM;
  (void)step;
  if (index < 0 || index >= paramCount()) return PF_Err_INVALID_INDEX;
  const double seconds = double(time) / double(scale);
  fillParamDef(*fx, index, seconds, param);
  param->uu.id = params_[size_t(index)].def.uu.id;
  EffectInstance::Checkout c{param, index, param->uu.id, nullptr};
  if (params_[size_t(index)].def.param_type == PF_Param_LAYER) {
    const int32_t layerId = index == 0 ? fx->layerId() : fx->layerOf(index);
    try {
      c.world = layerWorld(layerId, seconds, project_.bitDepth);
    } catch (const std::exception& e) {
      problem(std::string("layer ") + std::to_string(layerId) + " cannot be read: " + e.what());
      return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    if (c.world) {
      const A_long dephault = param->u.ld.dephault;
      param->u.ld = *c.world->def();
      param->u.ld.dephault = dephault;
    }
  }
  fx->checkouts_.push_back(std::move(c));
  return PF_Err_NONE;
}

PF_Err Host::cbCheckinParam(PF_ProgPtr ref, PF_ParamDef* param) {
  checkThread("checkin_param");
  EffectInstance* fx = instanceOf(ref, "checkin_param");
  if (!fx || !param) return PF_Err_BAD_CALLBACK_PARAM;
  auto& list = fx->checkouts_;
  auto it = std::find_if(list.begin(), list.end(), [&](const EffectInstance::Checkout& c) { return c.where == param; });
  if (it == list.end() && param->param_type == PF_Param_LAYER && param->u.ld.data)
    it = std::find_if(list.begin(), list.end(), [&](const EffectInstance::Checkout& c) {
      return c.world && c.world->def()->data == param->u.ld.data;
    });
  if (it == list.end())  // a copy of the record: match by id
    it = std::find_if(list.begin(), list.end(), [&](const EffectInstance::Checkout& c) {
      return c.id == param->uu.id && params_[size_t(c.index)].def.param_type == param->param_type &&
             (param->param_type != PF_Param_LAYER || !c.world);
    });
  if (it == list.end()) {
    problem("checkin_param of a parameter that is not checked out");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  list.erase(it);
  return PF_Err_NONE;
}

PF_Err Host::cbAddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
  checkThread("add_param");
  (void)ref;
  if (currentCmd_ != PF_Cmd_PARAMS_SETUP) {
    problem("add_param outside parameter set-up");
    return PF_Err_INVALID_CALLBACK;
  }
  if (!def) return PF_Err_BAD_CALLBACK_PARAM;
  if (index != -1 && index != paramCount()) return PF_Err_INVALID_INDEX;
  if (!knownParamType(def->param_type)) return PF_Err_UNRECOGNIZED_PARAM_TYPE;
  ParamInfo info;
  info.def = *def;
  info.def.name[PF_MAX_EFFECT_PARAM_NAME_LEN] = '\0';
  // Texts are copied: the effect's pointers need not outlive the command.
  if (def->param_type == PF_Param_POPUP) {
    if (def->u.pd.names) info.popupItems = def->u.pd.names;
    info.def.u.pd.names = nullptr;
  } else if (def->param_type == PF_Param_CHECKBOX) {
    if (def->u.bd.nameptr) info.checkLabel = def->u.bd.nameptr;
    info.def.u.bd.nameptr = nullptr;
  } else if (def->param_type == PF_Param_ARBITRARY_DATA) {
    if (def->u.arb_d.dephault && !handles_.isLive(def->u.arb_d.dephault))
      problem("parameter " + std::to_string(paramCount()) + " has a default handle the host never made");
    if (def->u.arb_d.value) problem("parameter " + std::to_string(paramCount()) + " declares a value handle");
  }
  params_.push_back(std::move(info));
  return PF_Err_NONE;
}

PF_Err Host::cbAbort(PF_ProgPtr ref) {
  checkThread("abort");
  (void)ref;
  return userAbort_ ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

PF_Err Host::cbRegisterUI(PF_ProgPtr ref, PF_CustomUIInfo* info) {
  checkThread("register_ui");
  (void)ref;
  if (!info) return PF_Err_BAD_CALLBACK_PARAM;
  customUI_ = *info;
  customUIRegistered_ = true;
  return PF_Err_NONE;
}

PF_Err Host::cbUpdateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) {
  checkThread("PF_UpdateParamUI");
  EffectInstance* fx = instanceOf(ref, "PF_UpdateParamUI");
  if (!fx || !def) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 0 || index >= paramCount()) return PF_Err_INVALID_INDEX;
  EffectInstance::Slot& slot = fx->slots_.at(size_t(index));
  slot.uiFlags = def->ui_flags;
  ++slot.uiUpdates;
  return PF_Err_NONE;
}

// ---- smart render callbacks -------------------------------------------------------------------------

PF_Err Host::cbCheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long id, const PF_RenderRequest* req,
                             A_long time, A_long step, A_u_long scale, PF_CheckoutResult* result) {
  checkThread("checkout_layer");
  EffectInstance* fx = instanceOf(ref, "checkout_layer");
  if (!fx || !req || !result || scale == 0) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 0 || index >= paramCount() || params_[size_t(index)].def.param_type != PF_Param_LAYER)
    return PF_Err_INVALID_INDEX;
  if (fx->layerRequests_.count(id)) {
    problem("checkout_layer with checkout id " + std::to_string(id) + " used twice");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  fx->layerRequests_[id] = EffectInstance::LayerRequest{index, time, step, scale, nullptr, false};
  std::memset(result, 0, sizeof *result);
  result->par = PF_RationalScale{1, 1};
  const int32_t layerId = index == 0 ? fx->layerId() : fx->layerOf(index);
  if (project_.layer(layerId)) {
    A_long w = 0, h = 0;
    layerSize(layerId, &w, &h);
    downsampleSize(fx->renderRequest_, &w, &h);
    result->result_rect = PF_LRect{0, 0, w, h};
    result->max_result_rect = result->result_rect;
    result->ref_width = w;
    result->ref_height = h;
  }
  return PF_Err_NONE;
}

PF_Err Host::cbCheckoutLayerPixels(PF_ProgPtr ref, A_long id, PF_EffectWorld** pixels) {
  checkThread("checkout_layer_pixels");
  EffectInstance* fx = instanceOf(ref, "checkout_layer_pixels");
  if (!fx || !pixels) return PF_Err_BAD_CALLBACK_PARAM;
  *pixels = nullptr;
  auto it = fx->layerRequests_.find(id);
  if (it == fx->layerRequests_.end()) {
    problem("checkout_layer_pixels of checkout id " + std::to_string(id) + ", which was never checked out");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  EffectInstance::LayerRequest& r = it->second;
  const int32_t layerId = r.index == 0 ? fx->layerId() : fx->layerOf(r.index);
  try {
    r.pixels = layerWorld(layerId, double(r.time) / double(r.scale), fx->renderRequest_.depth);
    const RenderRequest& q = fx->renderRequest_;
    const auto whole = [](PF_RationalScale f) { return int64_t(f.num) == int64_t(f.den); };
    if (r.pixels && !(whole(q.downsampleX) && whole(q.downsampleY)))
      r.pixels = r.pixels->downsampled(q.downsampleX, q.downsampleY);
  } catch (const std::exception& e) {
    problem(std::string("layer ") + std::to_string(layerId) + " cannot be read: " + e.what());
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  r.pixelsOut = r.pixels != nullptr;
  *pixels = r.pixels ? r.pixels->def() : nullptr;
  return PF_Err_NONE;
}

PF_Err Host::cbCheckinLayerPixels(PF_ProgPtr ref, A_long id) {
  checkThread("checkin_layer_pixels");
  EffectInstance* fx = instanceOf(ref, "checkin_layer_pixels");
  if (!fx) return PF_Err_BAD_CALLBACK_PARAM;
  auto it = fx->layerRequests_.find(id);
  if (it == fx->layerRequests_.end()) return PF_Err_BAD_CALLBACK_PARAM;
  it->second.pixelsOut = false;
  it->second.pixels.reset();
  return PF_Err_NONE;
}

PF_Err Host::cbCheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
  checkThread("checkout_output");
  EffectInstance* fx = instanceOf(ref, "checkout_output");
  if (!fx || !output) return PF_Err_BAD_CALLBACK_PARAM;
  if (!fx->output_) {
    const RenderRequest& q = fx->renderRequest_;
    A_long w = 0, h = 0;
    layerSize(fx->layerId(), &w, &h);
    downsampleSize(q, &w, &h);
    const PF_LRect rect = q.rect.value_or(PF_LRect{0, 0, w, h});
    fx->output_ = std::make_unique<World>(std::max<A_long>(0, rect.right - rect.left),
                                          std::max<A_long>(0, rect.bottom - rect.top), q.depth, q.rowPadding,
                                          q.canary);
    fx->output_->def()->origin_x = rect.left;
    fx->output_->def()->origin_y = rect.top;
  }
  *output = fx->output_->def();
  return PF_Err_NONE;
}

// ---- project and layer queries -------------------------------------------------------------------------

A_Err Host::cbGetProjectPath(char* path) {
  path[0] = '\0';
  if (project_.path.empty()) return 0;
  const std::string full = std::filesystem::absolute(project_.path).string();
  if (full.size() + 1 > size_t(AEGP_MAX_PATH_SIZE)) {
    problem("project path longer than the project suite's buffer: " + full);
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  std::memcpy(path, full.c_str(), full.size() + 1);
  return 0;
}

AEGP_ProjBitDepth Host::projectBitDepth() const {
  return project_.bitDepth == 16 ? AEGP_ProjBitDepth_16
         : project_.bitDepth == 32 ? AEGP_ProjBitDepth_32
                                   : AEGP_ProjBitDepth_8;
}

const ProjectLayer* Host::layerOfHandle(AEGP_LayerH layer) const {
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
  duration->value = A_long(project_.durationFrames * project_.timeStep);
  duration->scale = A_u_long(project_.timeScale);
  return 0;
}

A_Err Host::cbLayerSize(AEGP_LayerH layer, A_long* width, A_long* height) {
  checkThread("AEGP_GetLayerSize");
  const ProjectLayer* l = layerOfHandle(layer);
  if (!l || !width || !height) return PF_Err_BAD_CALLBACK_PARAM;
  layerSize(l->id, width, height);
  return 0;
}

}  // namespace fmrhost
