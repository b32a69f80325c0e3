/*
 * Checks the effect's parameter declarations against kRows and kPanels, two tables written
 * separately from the plug-in. The first test walks every row and compares id, type, name, flags
 * and the per-type defaults, then checks the custom-UI geometry of each arbitrary-data parameter.
 * Later tests cover the GPU check box, which depends on a device being available, and the
 * flattened default gradients of parameters 62 to 64. The last test covers an allocation failure
 * that stops the setup partway through.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "effect/PluginHostFixture.h"

namespace {

using ParametersTest = PluginHostTest;

enum Type { LAYER = 0, CHECK = 4, POPUP = 7, SLIDER = 10, ARB = 11, GROUP = 13, END = 14 };

struct Row {
    int index;
    int id;
    Type type;
    const char* name;
    int flags;
    double dflt;  // slider: default; popup: 1-based; check box: 0/1
    float min, max;
    int precision;
    // Items are separated by '|', so the number of separators plus one must equal num_choices.
    const char* items;  // popup items
};

// Written from the parameter list, independently of the plug-in's own table.
const Row kRows[] = {
    {1, 2, ARB, "Simulation Control", 0x42, 0, 0, 0, 0, nullptr},
    {2, 54, CHECK, "GPU support", 0x42, 0, 0, 0, 0, nullptr},
    {3, 3, SLIDER, "Resolution Scale", 0x42, 1, 0.5f, 6, 1, nullptr},
    {4, 4, SLIDER, "RAM Cache Size (in MB)", 0x42, 250, 0, 8000, 0, nullptr},
    {5, 49, ARB, "Disk Cache", 0x42, 0, 0, 0, 0, nullptr},
    {6, 5, GROUP, "Source Control", 0, 0, 0, 0, 0, nullptr},
    {7, 55, GROUP, "Density", 0x20, 0, 0, 0, 0, nullptr},
    {8, 6, LAYER, "Density Layer", 0x40, 0, 0, 0, 0, nullptr},
    {9, 7, SLIDER, "Density Scale", 0x60, 100, 0, 10000, 0, nullptr},
    {10, 56, END, "", 0, 0, 0, 0, 0, nullptr},
    {11, 57, GROUP, "Color", 0x20, 0, 0, 0, 0, nullptr},
    {12, 51, LAYER, "Color Layer", 0x40, 0, 0, 0, 0, nullptr},
    {13, 58, END, "", 0, 0, 0, 0, 0, nullptr},
    {14, 59, GROUP, "Temperature", 0x20, 0, 0, 0, 0, nullptr},
    {15, 9, LAYER, "Temperature Layer", 0x40, 0, 0, 0, 0, nullptr},
    {16, 10, SLIDER, "Temp. Scale", 0x60, 100, -273, 2000, 1, nullptr},
    {17, 60, END, "", 0, 0, 0, 0, 0, nullptr},
    {18, 61, GROUP, "Fuel", 0x20, 0, 0, 0, 0, nullptr},
    {19, 12, LAYER, "Fuel Layer", 0x40, 0, 0, 0, 0, nullptr},
    {20, 13, SLIDER, "Fuel Scale", 0x60, 100, 0, 1000, 0, nullptr},
    {21, 62, END, "", 0, 0, 0, 0, 0, nullptr},
    {22, 63, GROUP, "Divergence", 0x20, 0, 0, 0, 0, nullptr},
    {23, 15, LAYER, "Divergence Layer", 0x40, 0, 0, 0, 0, nullptr},
    {24, 16, SLIDER, "Div. Scale", 0x60, 1, 0, 10, 2, nullptr},
    {25, 64, END, "", 0, 0, 0, 0, 0, nullptr},
    {26, 65, GROUP, "Velocity", 0x20, 0, 0, 0, 0, nullptr},
    {27, 17, LAYER, "Velocity Layer", 0x40, 0, 0, 0, 0, nullptr},
    {28, 18, SLIDER, "Velocity Scale", 0x60, 1, 0.01f, 100, 2, nullptr},
    {29, 19, CHECK, "Differential Velocity", 0x40, 1, 0, 0, 0, nullptr},
    {30, 66, END, "", 0, 0, 0, 0, 0, nullptr},
    {31, 67, GROUP, "Obstacles", 0x20, 0, 0, 0, 0, nullptr},
    {32, 20, LAYER, "Obstacle Layer", 0x40, 0, 0, 0, 0, nullptr},
    {33, 48, CHECK, "Obstacle Layer has Velocity", 0x40, 0, 0, 0, 0, nullptr},
    {34, 50, SLIDER, "Obst. Velocity Scale", 0x60, 10, 0.01f, 1000, 2, nullptr},
    {35, 68, END, "", 0, 0, 0, 0, 0, nullptr},
    {36, 25, CHECK, "Use Texture", 0x42, 0, 0, 0, 0, nullptr},
    {37, 21, END, "", 0, 0, 0, 0, 0, nullptr},
    {38, 22, GROUP, "Simulation Parameters", 0, 0, 0, 0, 0, nullptr},
    {39, 73, POPUP, "Domain Type", 0x40, 1, 0, 0, 0, "open|half-open|closed"},
    {40, 24, POPUP, "Burn Model", 0x40, 2, 0, 0, 0, "oxidized|un-oxidized"},
    {41, 26, SLIDER, "Time Scale", 0x40, 1, 0.01f, 100, 2, nullptr},
    {42, 27, SLIDER, "Density Dissipation", 0x60, 10, 0, 100, 0, nullptr},
    {43, 28, SLIDER, "Burn Rate", 0x60, 50, 0, 1000, 0, nullptr},
    {44, 29, SLIDER, "Expansion", 0x60, 2, -10, 10, 2, nullptr},
    {45, 30, SLIDER, "Heat Creation", 0x60, 1000, 0, 3000, 1, nullptr},
    {46, 31, SLIDER, "Soot Creation", 0x60, 100, 0, 200, 0, nullptr},
    {47, 32, SLIDER, "Cooling", 0x60, 1000, 0, 10000, 2, nullptr},
    {48, 33, SLIDER, "Gravity", 0x60, 9.699999809265137, -100, 100, 3, nullptr},
    {49, 34, SLIDER, "Buoyancy", 0x60, 1.3700000047683716, -20, 20, 3, nullptr},
    {50, 35, SLIDER, "Heat Diffusion", 0x60, 20, 0, 500, 1, nullptr},
    {51, 53, SLIDER, "Vorticity", 0x40, 0, 0, 100, 0, nullptr},
    {52, 36, END, "", 0, 0, 0, 0, 0, nullptr},
    {53, 37, GROUP, "Rendering Parameters", 0, 0, 0, 0, 0, nullptr},
    {54, 76, POPUP, "Render Mode", 0x40, 1, 0, 0, 0,
     "All Sources|Fire + Smoke|Stylized Fire|Color|Texture|Refracted Texture|Velocity"},
    {55, 77, POPUP, "Alpha Mode", 0x40, 3, 0, 0, 0, "Source|Maximum|Opaque"},
    {56, 43, LAYER, "Texture Layer", 0x40, 0, 0, 0, 0, nullptr},
    {57, 70, SLIDER, "Motion Blur", 0x20, 0, 0, 3, 2, nullptr},
    {58, 40, SLIDER, "Max. Velocity", 0x20, 20, 0.01f, 200, 2, nullptr},
    {59, 41, SLIDER, "Refraction Scale", 0x20, 0.25, -1, 1, 2, nullptr},
    {60, 42, SLIDER, "Refraction Smoothness", 0x20, 3, 1, 10, 2, nullptr},
    {61, 69, SLIDER, "Alpha Falloff", 0x20, 0, 0, 1, 3, nullptr},
    {62, 44, ARB, "Density Color", 0, 0, 0, 0, 0, nullptr},
    {63, 45, ARB, "Temp. Color", 0, 0, 0, 0, 0, nullptr},
    {64, 74, ARB, "Fuel Color", 0, 0, 0, 0, 0, nullptr},
    {65, 75, END, "", 0, 0, 0, 0, 0, nullptr},
};

// Expected custom-UI data for each arbitrary-data parameter. width and height go to ui_width and
// ui_height, refcon goes to refconPV, and hasDefault says whether a default value handle exists.
// Only the three gradient parameters have one.
struct Panel {
    int index, width, height, refcon;
    bool hasDefault;
};
const Panel kPanels[] = {
    {1, 200, 100, 1, false}, {5, 200, 42, 5, false}, {62, 210, 42, 2, true},
    {63, 210, 42, 3, true},  {64, 210, 42, 4, true},
};

// The count of 66 is the input layer at index 0 plus the 65 rows of kRows. The custom-UI widths
// for the composition, layer and preview must sum to zero.
TEST_F(ParametersTest, TheSixtyFiveParameters) {
    setUpEffect();
    ASSERT_EQ(host->paramCount(), 66);
    EXPECT_EQ(host->declaredParamCount(), 66);
    EXPECT_EQ(host->lastOutData().out_flags & 0x8, 0x8);
    ASSERT_TRUE(host->customUIRegistered());
    EXPECT_EQ(host->customUI().events, PF_CustomEFlag_EFFECT);
    EXPECT_EQ(host->customUI().comp_ui_width + host->customUI().layer_ui_width +
                  host->customUI().preview_ui_width,
              0);

    for (const Row& r : kRows) {
        SCOPED_TRACE(r.index);
        const PF_ParamDef& def = host->paramDef(r.index);
        EXPECT_EQ(def.uu.id, r.id);
        EXPECT_EQ(def.param_type, r.type);
        EXPECT_STREQ(def.name, r.name);
        EXPECT_EQ(def.flags, r.flags);
        // Looking up a row's id must lead back to that same row's index.
        EXPECT_EQ(host->indexOfId(r.id), r.index);
        switch (r.type) {
            case SLIDER: {
                const PF_FloatSliderDef& fs = def.u.fs_d;
                // The float default widened: 0.01 is stored as 0.009999999776482582.
                EXPECT_EQ(fs.value, r.dflt);
                EXPECT_EQ(fs.dephault, r.dflt);
                EXPECT_EQ(fs.valid_min, r.min);
                EXPECT_EQ(fs.slider_min, r.min);
                EXPECT_EQ(fs.valid_max, r.max);
                EXPECT_EQ(fs.slider_max, r.max);
                EXPECT_EQ(fs.precision, r.precision);
                EXPECT_EQ(fs.display_flags, 0);
                EXPECT_EQ(fs.fs_flags, 0u);
                EXPECT_EQ(fs.curve_tolerance, 0.05f);
                EXPECT_EQ(fs.phase, 0.0f);
                EXPECT_EQ(def.ui_flags, 0);
                break;
            }
            case POPUP:
                // Popup defaults are 1-based item numbers, stored as a long value and as a short
                // default.
                EXPECT_EQ(def.u.pd.value, static_cast<A_long>(r.dflt));
                EXPECT_EQ(def.u.pd.dephault, static_cast<A_short>(r.dflt));
                EXPECT_EQ(host->popupItems(r.index), r.items);
                EXPECT_EQ(
                    def.u.pd.num_choices,
                    1 + static_cast<int>(std::count(r.items, r.items + std::strlen(r.items), '|')));
                break;
            case CHECK:
                EXPECT_EQ(host->checkboxLabel(r.index), r.name);
                // The GPU support box (index 2) is skipped here because its default and greying
                // depend on the machine, and the next test checks it.
                if (r.index != 2) {
                    EXPECT_EQ(def.u.bd.value, static_cast<A_long>(r.dflt));
                    EXPECT_EQ(def.u.bd.dephault, static_cast<A_long>(r.dflt));
                    EXPECT_EQ(def.ui_flags, 0);
                }
                break;
            case LAYER:
                EXPECT_EQ(def.u.ld.dephault, PF_LayerDefault_NONE);
                break;
            default:
                break;
        }
    }
    for (const Panel& p : kPanels) {
        SCOPED_TRACE(p.index);
        const PF_ParamDef& def = host->paramDef(p.index);
        EXPECT_EQ(def.ui_flags, 0x82);
        EXPECT_EQ(def.ui_width, p.width);
        EXPECT_EQ(def.ui_height, p.height);
        // Each arbitrary parameter's arb id must equal its parameter id.
        EXPECT_EQ(def.u.arb_d.id, def.uu.id);
        EXPECT_EQ(def.u.arb_d.refconPV, p.refcon);
        EXPECT_EQ(def.u.arb_d.dephault != nullptr, p.hasDefault);
    }
}

TEST_F(ParametersTest, GPUSupportFollowsTheDevice) {
    setUpEffect();
    const PF_ParamDef& def = host->paramDef(2);
    // On when a device is available, else off and greyed from the start.
    EXPECT_EQ(def.u.bd.value, def.u.bd.dephault);
    // The box is greyed exactly when its value is off.
    EXPECT_EQ(def.ui_flags, def.u.bd.value ? 0 : PF_PUI_DISABLED);
    // Without a GPU driver on the machine there is no device.
    const char* chosen = std::getenv("FMR_CUDA_DRIVER");
    // FMR_CUDA_DRIVER, when set and non-empty, replaces the default driver library name.
    void* driver = dlopen(chosen && *chosen ? chosen : "libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    // A loadable driver proves nothing about a device, so only the case with no driver is checked.
    if (driver) {
        dlclose(driver);
    } else {
        EXPECT_EQ(def.u.bd.value, 0);
    }
}

// One flattened gradient key of five floats, 20 bytes, in the order the bytes are copied out.
struct Key {
    float r, g, b, a, position;
};

// The flat form is a 4-byte key count followed by 20 bytes per key. For example, 28 keys take 4 +
// 560 = 564 bytes, which is the size checked for the temperature gradient. memcpy reads the bytes
// without assuming the buffer is aligned for float or uint32_t.
std::vector<Key> keysOf(const std::vector<uint8_t>& flat) {
    uint32_t count = 0;
    std::memcpy(&count, flat.data(), 4);
    EXPECT_EQ(flat.size(), 4 + 20 * size_t(count));
    std::vector<Key> keys(count);
    for (uint32_t i = 0; i < count; ++i) std::memcpy(&keys[i], flat.data() + 4 + 20 * i, 20);
    return keys;
}

// The density default has two keys: the first has alpha, red and position summing to zero, and the
// second has all four channels summing to 4 at position 1. The temperature default has 28 keys
// whose positions must rise strictly. The fuel default ends in a key with blue at 1 and no red or
// green.
TEST_F(ParametersTest, DefaultGradients) {
    setUpEffect();
    std::vector<uint8_t> flat;
    ASSERT_EQ(host->arbFlattenToBytes(62, host->paramDef(62).u.arb_d.dephault, &flat), PF_Err_NONE);
    auto keys = keysOf(flat);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].a + keys[0].r + keys[0].position, 0.0f);
    EXPECT_EQ(keys[1].r + keys[1].g + keys[1].b + keys[1].a, 4.0f);
    EXPECT_EQ(keys[1].position, 1.0f);

    ASSERT_EQ(host->arbFlattenToBytes(63, host->paramDef(63).u.arb_d.dephault, &flat), PF_Err_NONE);
    EXPECT_EQ(flat.size(), 564u);
    keys = keysOf(flat);
    ASSERT_EQ(keys.size(), 28u);
    EXPECT_EQ(keys[0].r, 0.0f);
    EXPECT_EQ(keys[0].a, 1.0f);
    EXPECT_EQ(keys[1].g, 0.013489f);
    EXPECT_EQ(keys[1].position, 0.16141f);
    EXPECT_EQ(keys[27].r, 1.0f);
    EXPECT_EQ(keys[27].g, 0.927345f);
    EXPECT_EQ(keys[27].b, 0.854832f);
    EXPECT_EQ(keys[27].position, 1.0f);
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1].position, keys[i].position);

    ASSERT_EQ(host->arbFlattenToBytes(64, host->paramDef(64).u.arb_d.dephault, &flat), PF_Err_NONE);
    keys = keysOf(flat);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].b, 1.0f);
    EXPECT_EQ(keys[1].r + keys[1].g, 0.0f);
}

TEST_F(ParametersTest, OutOfMemoryForAGradientDefaultStopsTheSetUp) {
    ASSERT_EQ(host->globalSetup(), PF_Err_NONE);
    // The host's handle allocator is made to fail. The first gradient default then cannot get its
    // handle, so parameters up to 61 are already added and none after.
    host->handles().failAllocations(1);
    EXPECT_EQ(host->paramsSetup(), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(host->paramCount(), 62);  // the input layer and parameters 1 to 61
}

}  // namespace
