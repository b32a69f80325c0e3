// The stand-in host's built-in fire against the effect's parameter table: every value
// it sets belongs to a declared parameter of the right kind and lies in that
// parameter's range, and every layer it names is a layer of the scene. (A value out
// of range would be one no user could set from the panel.)

#include <gtest/gtest.h>

#include <string>

#include "HostProject.h"
#include "model/ParamTable.h"

namespace {

const ParamSpec* specOf(int id) {
    for (const ParamSpec& spec : kParamSpecs)
        if (spec.id == id) return &spec;
    return nullptr;
}

TEST(BuiltInScene, SetsDeclaredParametersWithinTheirRangesAndNamesItsOwnLayers) {
    const fmrhost::HostProject scene = fmrhost::HostProject::builtInScene();
    ASSERT_EQ(scene.effects.size(), 1u);
    const fmrhost::EffectSettings& effect = scene.effects[0];
    EXPECT_NE(scene.layer(effect.layer), nullptr);
    for (const auto& [id, setting] : effect.params) {
        SCOPED_TRACE("parameter id " + std::to_string(id));
        const ParamSpec* spec = specOf(id);
        ASSERT_NE(spec, nullptr);
        using Kind = fmrhost::ParamSetting::Kind;
        switch (spec->type) {
            case PF_Param_FLOAT_SLIDER:
                ASSERT_EQ(setting.kind, Kind::Number);
                EXPECT_GE(setting.number, spec->min);
                EXPECT_LE(setting.number, spec->max);
                break;
            case PF_Param_POPUP:
                ASSERT_EQ(setting.kind, Kind::Number);
                EXPECT_GE(setting.number, 1);
                EXPECT_LE(setting.number, spec->numChoices);
                EXPECT_EQ(setting.number, double(int(setting.number)));
                break;
            case PF_Param_CHECKBOX:
                ASSERT_EQ(setting.kind, Kind::Number);
                EXPECT_TRUE(setting.number == 0 || setting.number == 1);
                break;
            case PF_Param_LAYER:
                ASSERT_EQ(setting.kind, Kind::Layer);
                EXPECT_NE(scene.layer(setting.layer), nullptr);
                break;
            case PF_Param_ARBITRARY_DATA:
                EXPECT_EQ(setting.kind, Kind::Flat);
                break;
            default:
                ADD_FAILURE() << "a group has no value";
        }
    }
}

}  // namespace
