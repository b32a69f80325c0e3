#pragma once
// The stand-in host: loads the effect plug-in, sends it commands from one thread, and
// serves its callbacks and suites (handles, parameters, layers, project queries,
// render queue state, dialogs, the screen of the effect's windows). Every callback may be entered
// while EntryPointFunc is on the stack, also during a simulation run. Misuse by the effect (leaked
// or doubly freed handles, parameters not checked in, suites not released, host calls from another
// thread) is recorded and reported, never fatal.
//
// The class is implemented by concern: Host.cpp (construction, problems, plug-in,
// command dispatch, global commands), HostInstances.cpp, HostInstanceCommands.cpp,
// HostArbitraryData.cpp, HostSuites.cpp (with the leak report), HostParamCallbacks.cpp,
// HostRenderCallbacks.cpp and HostLayerQueries.cpp.
//
// Typical use (tests and fmr-host):
//   Host host;  host.loadPlugin(PluginLibrary::besideExecutable());
//   host.globalSetup();  host.paramsSetup();
//   EffectInstance& fx = host.createInstance();   // values from defaults, SEQUENCE_SETUP
//   fx.setValue(kIndex, 2.0);  host.changeParam(fx, kIndex);
//   host.shutdown();  EXPECT_TRUE(host.problems().empty());

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "DialogService.h"
#include "EffectInstance.h"
#include "HandleTable.h"
#include "HostProject.h"
#include "PluginLibrary.h"
#include "WindowService.h"
#include "World.h"
#include "platform/hostapi/EffectApi.h"

namespace fmrhost {

struct HostSuiteTables;

class Host {
public:
    Host();
    ~Host();  // shutdown()
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // ---- the plug-in
    void loadPlugin(const std::string& path);  // throws std::runtime_error
    // Drive an entry point linked into the calling program instead of a library.
    void useEntryPoint(PF_EntryPointFunc entry, std::string name = "(in-process)");
    bool hasPlugin() const { return entry_ != nullptr; }
    const std::string& pluginPath() const { return pluginPath_; }

    // ---- global commands
    PF_Err globalSetup();
    PF_Err about(std::string* text);
    PF_Err paramsSetup();
    PF_Err globalSetdown();
    // Sets down every instance, disposes the parameter defaults, sends global set-down
    // (when global set-up ran) and unloads the plug-in. Safe to call twice.
    void shutdown();

    A_u_long pluginVersion() const { return version_; }
    PF_OutFlags outFlags() const { return outFlags_; }
    PF_OutFlags2 outFlags2() const { return outFlags2_; }
    const PF_OutData& lastOutData() const { return lastOut_; }

    // ---- parameter definitions (after paramsSetup; index 0 is the input layer)
    int32_t paramCount() const { return int32_t(params_.size()); }
    const PF_ParamDef& paramDef(int32_t index) const { return params_.at(size_t(index)).def; }
    const std::string& popupItems(int32_t index) const {
        return params_.at(size_t(index)).popupItems;
    }
    const std::string& checkboxLabel(int32_t index) const {
        return params_.at(size_t(index)).checkLabel;
    }
    int32_t indexOfId(A_long id) const;  // -1 when no parameter has that id
    bool customUIRegistered() const { return customUIRegistered_; }
    const PF_CustomUIInfo& customUI() const { return customUI_; }
    int32_t declaredParamCount() const { return declaredParams_; }  // out_data->num_params

    // ---- the project (layers, frame rate, duration, depth)
    HostProject& project() { return project_; }
    const HostProject& project() const { return project_; }
    void setProject(HostProject p) {
        project_ = std::move(p);
        readyLayers_.clear();
    }
    // Every layer of the project at frames [first, first + count), made now at the
    // project's depth and kept, as a host keeps the layers it has rendered: their
    // check-outs hand out the kept pixels instead of drawing them again. Kept until the
    // project is set again. For measuring the effect without the stand-in's drawing.
    void prepareLayers(int64_t first, int64_t count);

    // ---- instances
    // New instance on a layer: values from the defaults (arbitrary values copied from
    // the default handles), then SEQUENCE_SETUP.
    EffectInstance& createInstance(int32_t layerId = 1, PF_Err* err = nullptr);
    // Instance from saved settings: values, arbitrary data unflattened by the effect,
    // then SEQUENCE_RESETUP with the saved sequence data, or SEQUENCE_SETUP without.
    EffectInstance& openInstance(const EffectSettings& settings, PF_Err* err = nullptr);
    // An instance with values only; no sequence command is sent.
    EffectInstance& addInstance(int32_t layerId);
    std::vector<EffectInstance*> instances();

    PF_Err sequenceSetup(EffectInstance& fx);
    // Resetup from flat bytes: the host makes a handle of them (and disposes it after
    // the command unless the effect kept it as its sequence data).
    PF_Err sequenceResetup(EffectInstance& fx, const std::vector<uint8_t>& flat);
    // Resetup with whatever sequence data the instance holds (flat or live).
    PF_Err sequenceResetup(EffectInstance& fx);
    // SEQUENCE_FLATTEN; `flat` receives the bytes of the handle the effect returned.
    PF_Err sequenceFlatten(EffectInstance& fx, std::vector<uint8_t>* flat = nullptr);
    PF_Err sequenceSetdown(EffectInstance& fx);
    // Set down (when it has sequence data), dispose its arbitrary values, forget it.
    void destroyInstance(EffectInstance& fx);
    // Parameter values and arbitrary data in project form (sequence data not included).
    EffectSettings captureSettings(EffectInstance& fx);
    // What a project save keeps of an instance: its settings plus the sequence data of
    // SEQUENCE_FLATTEN (the instance is flat afterwards; resetup or set down follows).
    EffectSettings saveInstance(EffectInstance& fx, PF_Err* err = nullptr);

    // ---- commands on an instance
    PF_Err send(EffectInstance& fx, PF_Cmd cmd, void* extra = nullptr,
                PF_LayerDef* output = nullptr);
    PF_Err changeParam(EffectInstance& fx, int32_t index);  // USER_CHANGED_PARAM
    PF_Err updateParamsUI(EffectInstance& fx);
    // A panel event; without a context of its own it gets the host's effect-panel
    // context (window type EFFECT, no drawing port).
    PF_Err event(EffectInstance& fx, PF_EventExtra& extra);
    // An event record for the panel area of parameter `index` whose frame is
    // `frame`; for clicks and drags the point is (h, v) in panel coordinates.
    static PF_EventExtra makeEvent(PF_EventType type, PF_ParamIndex index, PF_Rect frame,
                                   A_short h = 0, A_short v = 0);
    // Smart pre-render and smart render of one frame at depth 8, 16 or 32; the output
    // world (layer size) is handed back. The pre-render's answer stays with the
    // instance (EffectInstance::preRenderAnswer), checked.
    PF_Err render(EffectInstance& fx, int64_t frame, int32_t depth, std::unique_ptr<World>* output);
    // The same as the request asks: downsampled, an output rectangle of the layer,
    // padded output rows, an output pre-filled with a canary byte.
    PF_Err render(EffectInstance& fx, int64_t frame, const RenderRequest& request,
                  std::unique_ptr<World>* output);

    // ---- arbitrary-data callbacks for parameter `index` (refcon and id from its def)
    PF_Err arbitrary(EffectInstance* fx, int32_t index, PF_ArbParamsExtra& extra);
    PF_Err arbNew(int32_t index, PF_ArbitraryH* out);
    PF_Err arbDispose(int32_t index, PF_ArbitraryH h);
    PF_Err arbCopy(int32_t index, PF_ArbitraryH src, PF_ArbitraryH* out);
    PF_Err arbFlatSize(int32_t index, PF_ArbitraryH h, A_u_long* size);
    PF_Err arbFlatten(int32_t index, PF_ArbitraryH h, void* buffer, A_u_long size);
    PF_Err arbUnflatten(int32_t index, const void* data, A_u_long size, PF_ArbitraryH* out);
    PF_Err arbInterp(int32_t index, PF_ArbitraryH left, PF_ArbitraryH right, double t,
                     PF_ArbitraryH* out);
    PF_Err arbCompare(int32_t index, PF_ArbitraryH a, PF_ArbitraryH b, PF_ArbCompareResult* result);
    // FLAT_SIZE then FLATTEN into a buffer of that size.
    PF_Err arbFlattenToBytes(int32_t index, PF_ArbitraryH h, std::vector<uint8_t>* bytes);
    // Replace an instance's value (the old one goes through DISPOSE).
    void setArbitraryValue(EffectInstance& fx, int32_t index, PF_ArbitraryH h);

    // ---- host state the effect reads or changes
    void setRenderQueueState(AEGP_RenderQueueState s) { renderQueueState_ = s; }
    AEGP_RenderQueueState renderQueueState() const { return renderQueueState_; }
    int32_t projectDirtyCount() const { return projectDirty_; }
    // The effect's abort callback answers PF_Interrupt_CANCEL while this is set.
    void setUserAbort(bool abort) { userAbort_ = abort; }

    HandleTable& handles() { return handles_; }
    DialogService& dialogs() { return dialogs_; }
    // The screen of the effect's windows and the scripted person in front of it.
    WindowService& windows() { return windows_; }

    // ---- suites
    SPBasicSuite* basicSuite();
    void refuseSuite(const std::string& name, int32_t version);
    void allowAllSuites() { refused_.clear(); }
    // "acquire NAME V", "release NAME V", "refuse NAME V", in order: at least the
    // last kSuiteLogKept calls and at most twice that (older ones are dropped, so a
    // long render keeps the log small).
    static constexpr std::size_t kSuiteLogKept = 4096;
    std::vector<std::string> suiteLog() const;
    void clearSuiteLog();
    int32_t suitesHeld() const;  // acquired and not yet released

    // ---- reports
    // Everything the effect did wrong so far (handle misuse included, and windows the
    // person gave up waiting on).
    std::vector<std::string> problems() const;
    // Handles still alive and suites still held; call after shutdown().
    std::vector<std::string> leakReport() const;
    void clearProblems();

    // The host whose suites are being called (the innermost one sending a command, else
    // the most recently made).
    static Host* active();

    // ---- callback implementations (reached from the C-ABI functions)
    PF_Err cbCheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long time, A_long step,
                           A_u_long scale, PF_ParamDef* param);
    PF_Err cbCheckinParam(PF_ProgPtr ref, PF_ParamDef* param);
    PF_Err cbAddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def);
    PF_Err cbAbort(PF_ProgPtr ref);
    PF_Err cbRegisterUI(PF_ProgPtr ref, PF_CustomUIInfo* info);
    PF_Err cbUpdateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def);
    // A layer parameter's state: the layer it names and that layer's project-file
    // form (what it is made of); every other parameter's is all zeros here.
    PF_Err cbCurrentState(PF_ProgPtr ref, PF_ParamIndex index, PF_State* state);
    PF_Err cbCheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long id,
                           const PF_RenderRequest* req, A_long time, A_long step, A_u_long scale,
                           PF_CheckoutResult* result);
    PF_Err cbCheckoutLayerPixels(PF_ProgPtr ref, A_long id, PF_EffectWorld** pixels);
    PF_Err cbCheckinLayerPixels(PF_ProgPtr ref, A_long id);
    PF_Err cbCheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** output);
    SPErr cbAcquireSuite(const char* name, int32_t version, const void** suite);
    SPErr cbReleaseSuite(const char* name, int32_t version);
    void cbSetProjectDirty() { ++projectDirty_; }
    A_Err cbGetProjectPath(char* path);
    AEGP_ProjBitDepth projectBitDepth() const;
    A_Err cbGetEffectLayer(PF_ProgPtr ref, AEGP_LayerH* layer);
    A_Err cbLayerName(AEGP_LayerH layer, char* name, char* sourceName);
    A_Err cbLayerIndex(AEGP_LayerH layer, A_long* index);
    A_Err cbLayerDuration(AEGP_LayerH layer, A_Time* duration);
    A_Err cbLayerSize(AEGP_LayerH layer, A_long* width, A_long* height);
    // Records a problem when a host function runs off the thread that sends commands.
    void checkThread(const char* what);
    void problem(std::string text);

private:
    void recordSuiteCall(std::string entry);
    struct ParamInfo {
        PF_ParamDef def{};
        std::string popupItems;
        std::string checkLabel;
    };

    // Sends one command to the plug-in, for `fx` or (null) a global one.
    PF_Err dispatch(PF_Cmd cmd, EffectInstance* fx, void* extra, PF_LayerDef* output);
    // dispatch's steps.
    void checkCommandThread(PF_Cmd cmd);
    // What the plug-in is told of the host, the time and the layer for a command.
    PF_InData inDataFor(EffectInstance* fx);
    // The parameter array at the command's time: for an instance its values, else the
    // declared definitions (only the input layer before parameter set-up).
    std::vector<PF_ParamDef> paramsAt(EffectInstance* fx, double seconds) const;
    // Calls the entry point with this host active, an exception leaving it recorded
    // as a problem.
    PF_Err callEntryPoint(PF_Cmd cmd, PF_InData& in, PF_OutData& out,
                          std::vector<PF_ParamDef>& params, PF_LayerDef* output, void* extra);
    // The change flags the plug-in set on an instance's parameters stay with it.
    void keepChangeFlags(EffectInstance* fx, const std::vector<PF_ParamDef>& params);
    void keepOutData(PF_OutData& out);
    void fillParamDef(EffectInstance& fx, int32_t index, double seconds, PF_ParamDef* out) const;
    EffectInstance* instanceOf(PF_ProgPtr ref, const char* what);
    std::shared_ptr<World> layerWorld(int32_t layerId, double seconds, int32_t depth) const;
    std::shared_ptr<World> drawLayer(int32_t layerId, int64_t frame, int32_t depth) const;
    void layerSize(int32_t layerId, A_long* width, A_long* height) const;
    static void downsampleSize(const RenderRequest& request, A_long* width, A_long* height);
    // Keeps the pre-render's answer with the instance and records a problem when its
    // rectangles are malformed or the result lies outside the maximum result.
    void keepPreRenderAnswer(EffectInstance& fx, const PF_PreRenderOutput& answer);
    void initInstanceValues(EffectInstance& fx);
    void endOfCommand(EffectInstance* fx, PF_Cmd cmd);
    const ProjectLayer* layerOfHandle(AEGP_LayerH layer) const;

    std::thread::id mainThread_;
    Host* previousActive_ = nullptr;
    std::unique_ptr<PluginLibrary> library_;
    PF_EntryPointFunc entry_ = nullptr;
    std::string pluginPath_;
    EffectRef globalRef_;
    bool globalSetupDone_ = false;
    int32_t commandDepth_ = 0;
    PF_Cmd currentCmd_ = -1;

    A_u_long version_ = 0;
    PF_OutFlags outFlags_ = 0;
    PF_OutFlags2 outFlags2_ = 0;
    PF_OutData lastOut_{};

    std::vector<ParamInfo> params_;
    bool paramsSetupDone_ = false;
    int32_t declaredParams_ = 0;
    bool customUIRegistered_ = false;
    PF_CustomUIInfo customUI_{};

    PF_Context panelContext_{0x464D5243, PF_Window_EFFECT, nullptr};
    HostProject project_;
    // Made by prepareLayers: by layer id, frame and depth.
    std::map<std::tuple<int32_t, int64_t, int32_t>, std::shared_ptr<World>> readyLayers_;
    std::vector<std::unique_ptr<EffectInstance>> instances_;

    HandleTable handles_;
    DialogService dialogs_;
    WindowService windows_;
    std::unique_ptr<SPBasicSuite> basic_;
    std::set<std::pair<std::string, int32_t>> refused_;
    std::map<std::pair<std::string, int32_t>, int32_t> held_;
    std::vector<std::string> suiteLog_;
    AEGP_RenderQueueState renderQueueState_ = AEGP_RenderQueueState_STOPPED;
    int32_t projectDirty_ = 0;
    bool userAbort_ = false;

    mutable std::mutex problemMutex_;
    std::vector<std::string> problems_;
};

}  // namespace fmrhost
