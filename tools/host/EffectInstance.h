#pragma once
// One effect instance inside the stand-in host: the layer it is applied to, its
// sequence data handle, the host's copy of its parameter values (constant or varying
// over time), the UI state the effect gave each parameter, the parameters and
// layers it has checked out, and what its last smart pre-render answered.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HostProject.h"
#include "World.h"
#include "platform/hostapi/EffectApi.h"

namespace fmrhost {

class Host;

// What the host hands the effect as effect_ref.
struct EffectRef {
    uint32_t magic;
    Host* host;
    class EffectInstance* instance;  // none for the global commands
};

// How the host asks for one frame: depth, downsampling, the part of the (downsampled)
// layer the output covers, and the output's row padding and canary byte.
struct RenderRequest {
    int32_t depth = 8;
    PF_RationalScale downsampleX{1, 1};
    PF_RationalScale downsampleY{1, 1};
    // Output rectangle in downsampled layer pixels; none: the whole downsampled layer.
    std::optional<PF_LRect> rect;
    int32_t rowPadding = 0;  // bytes after each output row
    uint8_t canary = 0;      // every output byte before the effect writes
};

// What the effect's smart pre-render answered, as the host keeps it for the render
// that follows: rectangles in (downsampled) layer pixels.
struct PreRenderAnswer {
    PF_LRect resultRect{0, 0, 0, 0};
    PF_LRect maxResultRect{0, 0, 0, 0};
    bool solid = false;
    PF_RenderOutputFlags flags = 0;
};

class EffectInstance {
public:
    EffectInstance(Host& host, int32_t layerId);
    EffectInstance(const EffectInstance&) = delete;
    EffectInstance& operator=(const EffectInstance&) = delete;

    int32_t layerId() const { return layerId_; }
    PF_ProgPtr effectRef() { return reinterpret_cast<PF_ProgPtr>(&ref_); }
    PF_Handle sequenceData() const { return sequenceData_; }
    void setSequenceData(PF_Handle h) { sequenceData_ = h; }

    // The frame the next command is sent at (current_time = frame × time step).
    int64_t currentFrame() const { return frame_; }
    void setCurrentFrame(int64_t frame) { frame_ = frame; }

    // Host-side parameter values. Sliders, popups (from 1) and check boxes are numbers;
    // keys make a value vary over time (sliders interpolate linearly, the others hold).
    void setValue(int32_t index, double value);
    void setKeys(int32_t index, std::vector<std::pair<double, double>> keys);
    void setLayer(int32_t index, int32_t layerId);  // 0: no layer
    double valueAt(int32_t index, double seconds) const;
    int32_t layerOf(int32_t index) const;
    const ParamSetting& setting(int32_t index) const { return slots_.at(size_t(index)).setting; }

    // Arbitrary-data value handle (owned by the host; replaced values are disposed
    // through the effect's DISPOSE callback by Host::setArbitraryValue).
    PF_ArbitraryH arbitraryValue(int32_t index) const { return slots_.at(size_t(index)).arb; }

    // What the effect set: ui_flags through PF_UpdateParamUI (initially the declared
    // flags), the number of such updates, and the change_flags it left in `params` in
    // the last command.
    PF_ParamUIFlags uiFlags(int32_t index) const { return slots_.at(size_t(index)).uiFlags; }
    int32_t uiUpdates(int32_t index) const { return slots_.at(size_t(index)).uiUpdates; }
    PF_ChangeFlags changeFlags(int32_t index) const { return slots_.at(size_t(index)).changeFlags; }
    bool disabled(int32_t index) const { return (uiFlags(index) & PF_PUI_DISABLED) != 0; }

    size_t openCheckouts() const { return checkouts_.size(); }

    // The answer of the last smart pre-render; none before the first render, and when
    // the last pre-render failed.
    const std::optional<PreRenderAnswer>& preRenderAnswer() const { return preRender_; }

    // The parameter values the instance had once opened from its project, which the
    // next command that opens the file as it is has too (openProject notes them); none
    // for an instance made otherwise.
    const std::optional<std::map<int32_t, ParamSetting>>& paramsAsOpened() const {
        return paramsAsOpened_;
    }
    void noteParamsAsOpened(std::map<int32_t, ParamSetting> params) {
        paramsAsOpened_ = std::move(params);
    }

private:
    friend class Host;
    struct Slot {
        ParamSetting setting;
        PF_ArbitraryH arb = nullptr;
        PF_ParamUIFlags uiFlags = 0;
        int32_t uiUpdates = 0;
        PF_ChangeFlags changeFlags = 0;
    };
    struct Checkout {
        const PF_ParamDef* where;
        int32_t index;
        A_long id;
        std::shared_ptr<World> world;
    };
    struct LayerRequest {  // smart pre-render checkouts, by checkout id
        int32_t index;
        A_long time, step;
        A_u_long scale;
        std::shared_ptr<World> pixels;
        bool pixelsOut = false;
    };

    Host& host_;
    EffectRef ref_;
    int32_t layerId_;
    PF_Handle sequenceData_ = nullptr;
    bool hostOwnsSequenceData_ = false;  // flat data the host holds (after flatten)
    int64_t frame_ = 0;
    std::vector<Slot> slots_;
    std::vector<Checkout> checkouts_;
    std::map<A_long, LayerRequest> layerRequests_;
    std::unique_ptr<World> output_;
    RenderRequest renderRequest_;
    std::optional<PreRenderAnswer> preRender_;
    std::optional<std::map<int32_t, ParamSetting>> paramsAsOpened_;
    bool rendering_ = false;  // between SMART_PRE_RENDER and the end of SMART_RENDER
};

}  // namespace fmrhost
