#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "effect/ParamsUI.h"
#include "effect/PluginHostFixture.h"
#include "platform/hostapi/EffectApi.h"
#include "ui/HostDialogSuite.h"

namespace {

const std::vector<int> kTableParams = {9,  16, 20, 24, 28, 29, 33, 34, 40, 42, 43,
                                       44, 45, 46, 47, 48, 49, 50, 62, 63, 64};

class GreyingTest : public PluginHostTest {
protected:
    void SetUp() override {
        PluginHostTest::SetUp();
        const float white[4] = {1, 1, 1, 1};
        auto& p = host->project();
        p.layers.clear();
        p.layers.push_back({1, "Input", std::make_shared<fmrhost::SolidSource>(64, 48, white)});
        p.layers.push_back({2, "Source", std::make_shared<fmrhost::SolidSource>(64, 48, white)});
        setUpEffect();
    }
};

TEST_F(GreyingTest, TableParametersFollowTheirSourceLayers) {
    struct Case {
        const char* what;
        std::vector<int> layers;  // layer parameters set to the source layer
        std::set<int> enabled;    // table parameters left editable
    };
    const Case cases[] = {
        {"no source layer", {}, {}},
        {"fuel only", {19}, {20, 40, 42, 43, 44, 45, 46, 47, 48, 49, 50, 62, 63, 64}},
        {"density only", {8}, {9, 42, 48, 62}},
        {"temperature and obstacles", {15, 32}, {16, 33, 34, 47, 49, 50, 63}},
        {"velocity and divergence", {27, 23}, {24, 28, 29}},
        {"colour layer greys nothing back", {12}, {}},
        {"a layer that does not exist counts as absent", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fmrhost::EffectInstance& fx = host->addInstance(1);
        for (int index : c.layers) fx.setLayer(index, 2);
        if (std::string(c.what).find("not exist") != std::string::npos) fx.setLayer(8, 99);
        ASSERT_EQ(host->updateParamsUI(fx), PF_Err_NONE);
        for (int index : kTableParams) {
            EXPECT_EQ(fx.disabled(index), c.enabled.count(index) == 0) << "parameter " << index;
            EXPECT_EQ(fx.uiUpdates(index), 1) << "parameter " << index;
        }
        // Parameters outside the table are never greyed.
        for (int index : {3, 4, 8, 36, 41, 51, 57}) EXPECT_FALSE(fx.disabled(index)) << index;
        EXPECT_EQ(fx.openCheckouts(), 0u);
        host->destroyInstance(fx);
    }
}

TEST_F(GreyingTest, RenderAndAlphaModes) {
    struct Case {
        int renderMode;  // popup value, 1-based
        int alphaMode;
        std::set<int> enabled;  // of 55, 56, 58, 59, 60, 61
    };
    const Case cases[] = {
        {1, 3, {55, 61}},          // defaults: All Sources, Opaque
        {2, 1, {55}},              // Fire + Smoke, Source
        {3, 2, {55}},              // Stylized Fire, Maximum
        {4, 3, {61}},              // Color: alpha mode greyed, falloff still follows Opaque
        {5, 1, {56}},              // Texture
        {6, 3, {56, 59, 60, 61}},  // Refracted Texture
        {7, 2, {58}},              // Velocity
        {99, 0, {58}},             // held to their items: Velocity, Source
        {0, 17, {55, 61}},         // All Sources, Opaque
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.renderMode * 10 + c.alphaMode);
        fmrhost::EffectInstance& fx = host->addInstance(1);
        fx.setValue(54, c.renderMode);
        fx.setValue(55, c.alphaMode);
        ASSERT_EQ(host->updateParamsUI(fx), PF_Err_NONE);
        for (int index : {55, 56, 58, 59, 60, 61}) {
            EXPECT_EQ(fx.disabled(index), c.enabled.count(index) == 0) << "parameter " << index;
        }
        host->destroyInstance(fx);
    }
}

// The notices are shown when the user changes the render mode of a live instance.
// Here the check runs directly with a host record that says which layers are set;
// the notice goes to the stand-in host's dialog service.
struct Layers {
    static inline std::set<int> present;
    static PF_Err checkout(PF_ProgPtr, PF_ParamIndex index, A_long, A_long, A_u_long,
                           PF_ParamDef* param) {
        std::memset(param, 0, sizeof *param);
        param->u.ld.width = present.count(index) ? 16 : 0;
        return PF_Err_NONE;
    }
    static PF_Err checkin(PF_ProgPtr, PF_ParamDef*) { return PF_Err_NONE; }
};

TEST_F(GreyingTest, RenderModeNotices) {
    struct Case {
        int renderMode;
        std::set<int> layers;
        const char* notice;  // none: nullptr
    };
    const char* n81 =
        "Color render mode is enabled, but no color source layer is specified.\nOutput will be "
        "empty.";
    const char* n85 =
        "dens+fuel render mode is enabled, but either no density or no fuel source layer is "
        "specified.\nOutput will be empty.";
    const char* n86 =
        "dens+temp+fuel render mode is enabled, but no density, no temperature and no fuel source "
        "layers are specified.\nOutput will be empty.";
    const char* n87 =
        "dens*temp+fuel render mode is enabled, but either no density, no temperature or no fuel "
        "source layer is specified.\nOutput will be empty.";
    const Case cases[] = {
        {1, {}, n86},     {1, {15}, nullptr},    {2, {8}, nullptr},  {2, {15}, n85},
        {3, {8}, n87},    {3, {8, 15}, nullptr}, {3, {19}, nullptr}, {3, {15}, n87},
        {4, {}, n81},     {4, {12}, nullptr},    {5, {}, nullptr},   {6, {}, nullptr},
        {7, {}, nullptr}, {0, {}, n86},  // a value before the first item is "All Sources"
    };
    for (const Case& c : cases) {
        host->dialogs().clearRecords();
        Layers::present = c.layers;
        PF_ParamDef mode{};
        mode.u.pd.value = c.renderMode;
        std::vector<PF_ParamDef*> params(66, nullptr);
        params[54] = &mode;
        PF_InData in{};
        in.inter.checkout_param = &Layers::checkout;
        in.inter.checkin_param = &Layers::checkin;
        in.pica_basicP = host->basicSuite();
        fmr::DialogServiceScope dialogs(host->basicSuite());
        EXPECT_EQ(checkRenderModeSources(&in, params.data()), PF_Err_NONE);
        std::vector<std::string> want;
        if (c.notice) want.push_back(std::string("Fumora.2D Notice / ") + c.notice);
        EXPECT_EQ(alertTexts(), want) << "render mode " << c.renderMode;
    }
}

}  // namespace

namespace {

// The same rules as a host meets them: the user changes parameters of a live instance.
TEST_F(GreyingTest, ChangesOfALiveInstance) {
    PF_Err err = -1;
    fmrhost::EffectInstance& fx = host->createInstance(1, &err);
    ASSERT_EQ(err, PF_Err_NONE);
    const std::string colourNotice =
        "Fumora.2D Notice / Color render mode is enabled, but no color source layer is "
        "specified.\nOutput will be empty.";

    // Render and alpha mode changes check the sources; the notice names the mode.
    fx.setValue(54, 4);
    EXPECT_EQ(host->changeParam(fx, 54), PF_Err_NONE);
    EXPECT_EQ(alertTexts(), std::vector<std::string>{colourNotice});
    fx.setValue(55, 1);
    EXPECT_EQ(host->changeParam(fx, 55), PF_Err_NONE);
    EXPECT_EQ(alertTexts(), (std::vector<std::string>{colourNotice, colourNotice}));
    host->dialogs().clearRecords();
    fx.setLayer(12, 2);
    EXPECT_EQ(host->changeParam(fx, 54), PF_Err_NONE);
    fx.setValue(54, 7);
    EXPECT_EQ(host->changeParam(fx, 54), PF_Err_NONE);
    EXPECT_TRUE(alertTexts().empty());

    // A source layer greys the table again; other changes update no UI.
    fx.setLayer(19, 2);
    EXPECT_EQ(host->changeParam(fx, 19), PF_Err_NONE);
    EXPECT_FALSE(fx.disabled(20));
    EXPECT_TRUE(fx.disabled(9));
    EXPECT_FALSE(fx.disabled(58));  // render mode Velocity
    EXPECT_EQ(fx.uiUpdates(20), 1);
    EXPECT_EQ(host->changeParam(fx, 48), PF_Err_NONE);
    EXPECT_EQ(fx.uiUpdates(20), 1);

    // The greying pass's failure is the change's result.
    host->refuseSuite("PF Param Utils Suite", 1);
    EXPECT_EQ(host->changeParam(fx, 8), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(alertTexts(), std::vector<std::string>{
                                "FUMORA.2D Exception / PF_Err 516 thrown when handling PF_cmd 13"});
    host->allowAllSuites();
    EXPECT_EQ(fx.openCheckouts(), 0u);
}

}  // namespace
