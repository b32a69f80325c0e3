/*
 * Drives the fake effect through HostFixture and checks the host's side of parameters and
 * commands: definitions and defaults copied per instance, checkouts of values and layers at any
 * time and project depth, reuse of prepared layer frames, and reports of unbalanced checkouts and
 * of callbacks from other threads. Further tests cover callbacks and commands nested inside a
 * running command, flattening and resetting up sequence data, saving and reopening an instance,
 * smart render with checks on its pre-render answer, and panel events. Most tests run their effect
 * code inside UPDATE_PARAMS_UI through inside() and end by expecting host.problems() to be empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "HostFixture.h"

using fmrhost::EffectInstance;

TEST_F(HostFixture, DefinitionsAreCopiedAndInstancesStartAtTheDefaults) {
    EXPECT_STREQ(host.paramDef(fake::kAmount).name, "Amount");
    EXPECT_EQ(host.popupItems(fake::kMode), "a|b|c");
    EXPECT_EQ(host.checkboxLabel(fake::kFlag), "Flag");
    // Id 14 maps to the data parameter's index; an id that no parameter has gives -1.
    EXPECT_EQ(host.indexOfId(14), fake::kData);
    EXPECT_EQ(host.indexOfId(99), -1);
    EffectInstance& fx = host.createInstance();
    EXPECT_EQ(fx.valueAt(fake::kAmount, 0.0), 0.5);
    EXPECT_EQ(fx.valueAt(fake::kMode, 0.0), 2.0);
    // No layer has been chosen yet, and that reads as 0.
    EXPECT_EQ(fx.layerOf(fake::kSource), 0);
    // The instance's value is a copy of the default handle, not the default itself.
    ASSERT_NE(fx.arbitraryValue(fake::kData), nullptr);
    EXPECT_NE(fx.arbitraryValue(fake::kData), host.paramDef(fake::kData).u.arb_d.dephault);
    // The copy carries the default's content, 42.
    EXPECT_EQ(*static_cast<uint32_t*>(*fx.arbitraryValue(fake::kData)), 42u);
    EXPECT_EQ(fx.uiFlags(fake::kData), PF_PUI_CONTROL);
}

TEST_F(HostFixture, CheckoutGivesTheValueAtTheAskedTime) {
    EffectInstance& fx = host.createInstance();
    // Keys are (seconds, value) pairs: amount runs from 0 at 0 s to 1 at 2 s.
    fx.setKeys(fake::kAmount, {{0.0, 0.0}, {2.0, 1.0}});
    fx.setKeys(fake::kMode, {{0.0, 1.0}, {1.0, 3.0}});
    struct Case {
        A_long time;  // at 25 units per second
        double amount;
        A_long mode;
    };
    // Times are in 1/25 s. Time 24 is 0.96 s, so amount is 0.96/2 = 0.48, while mode still holds
    // the 0 s key, 1. At 25 (1 s) mode jumps to 3. Before the first key and after the last, the
    // end values hold, as -25 and 500 show.
    const Case cases[] = {{-25, 0.0, 1}, {0, 0.0, 1},  {25, 0.5, 3},
                          {24, 0.48, 1}, {50, 1.0, 3}, {500, 1.0, 3}};
    ASSERT_EQ(
        inside(fx,
               [&](PF_InData* in, PF_OutData*, PF_ParamDef** params) {
                   EXPECT_EQ(params[fake::kAmount]->u.fs_d.value,
                             0.0);  // the command's own time is 0
                   for (const Case& c : cases) {
                       PF_ParamDef p;
                       // The arguments after the index are the time, a time step of 1 and a time
                       // scale of 25. Each checkout is matched by a checkin, so no problem is
                       // left.
                       EXPECT_EQ(in->inter.checkout_param(in->effect_ref, fake::kAmount, c.time, 1,
                                                          25, &p),
                                 PF_Err_NONE);
                       EXPECT_DOUBLE_EQ(p.u.fs_d.value, c.amount) << c.time;
                       EXPECT_EQ(in->inter.checkin_param(in->effect_ref, &p), PF_Err_NONE);
                       EXPECT_EQ(
                           in->inter.checkout_param(in->effect_ref, fake::kMode, c.time, 1, 25, &p),
                           PF_Err_NONE);
                       EXPECT_EQ(p.u.pd.value, c.mode) << c.time;
                       // The popup's item string comes with the checked-out record.
                       EXPECT_STREQ(p.u.pd.names, "a|b|c");
                       EXPECT_EQ(in->inter.checkin_param(in->effect_ref, &p), PF_Err_NONE);
                   }
                   PF_ParamDef p;
                   // This index is refused with PF_Err_INVALID_INDEX, and nothing needs checking
                   // in.
                   EXPECT_EQ(in->inter.checkout_param(in->effect_ref, fake::kCount, 0, 1, 25, &p),
                             PF_Err_INVALID_INDEX);
                   return PF_Err_NONE;
               }),
        PF_Err_NONE);
    EXPECT_TRUE(host.problems().empty());
}

TEST_F(HostFixture, LayersCheckOutInTheProjectDepth) {
    struct Case {
        int32_t depth;
        PF_WorldFlags flags;
        float argb[4];  // what the pixel reads back as
    };
    // At 8 bits the colour is scaled by 255 and rounded: 0.75*255 = 191.25 gives 191, 0.5*255 =
    // 127.5 gives 128 and 0.25*255 = 63.75 gives 64. At 16 bits the full scale is 32768, so 0.75
    // becomes 24576 exactly, and float keeps the values as they are.
    const Case cases[] = {
        {8, PF_WorldFlag_WRITEABLE, {191 / 255.0f, 1.0f, 128 / 255.0f, 64 / 255.0f}},
        {16, PF_WorldFlag_WRITEABLE | PF_WorldFlag_DEEP, {0.75f, 1.0f, 0.5f, 0.25f}},
        {32, PF_WorldFlag_WRITEABLE | PF_WorldFlag_FLOAT, {0.75f, 1.0f, 0.5f, 0.25f}},
    };
    // Given as red, green, blue, alpha; each case reads it back as alpha, red, green, blue.
    const float colour[4] = {1.0f, 0.5f, 0.25f, 0.75f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        fmrhost::HostProject project;
        project.bitDepth = c.depth;
        // Layer 1 is the 6x4 input the instance sits on; layer 2 is the 3x2 layer the source
        // parameter picks.
        project.layers = {{1, "Input", std::make_shared<fmrhost::SolidSource>(6, 4, colour)},
                          {2, "Source", std::make_shared<fmrhost::SolidSource>(3, 2, colour)}};
        host.setProject(project);
        EffectInstance& fx = host.createInstance(1);
        fx.setLayer(fake::kSource, 2);
        inside(fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
            PF_ParamDef source, input;
            EXPECT_EQ(in->inter.checkout_param(in->effect_ref, fake::kSource, 0, 1, 25, &source),
                      PF_Err_NONE);
            EXPECT_EQ(in->inter.checkout_param(in->effect_ref, fake::kInput, 0, 1, 25, &input),
                      PF_Err_NONE);
            EXPECT_EQ(source.u.ld.world_flags, c.flags);
            EXPECT_EQ(source.u.ld.width, 3);
            EXPECT_EQ(source.u.ld.height, 2);
            // Rows carry no padding: rowbytes is exactly the width times the bytes of one pixel at
            // that depth.
            EXPECT_EQ(source.u.ld.rowbytes, 3 * PF_WorldPixelBytes(c.flags));
            EXPECT_EQ(input.u.ld.width, 6);
            // This is the start of row 1, the last of the two rows; index 2 below is its last
            // pixel, the bottom-right corner.
            const uint8_t* last =
                static_cast<const uint8_t*>(source.u.ld.data) + source.u.ld.rowbytes;
            float got[4];
            // Channels are divided by the depth's full scale: 255 for 8 bits, 32768 for 16 bits,
            // and nothing for float.
            if (c.depth == 8) {
                const PF_Pixel8& p = reinterpret_cast<const PF_Pixel8*>(last)[2];
                const float v[4] = {p.alpha / 255.0f, p.red / 255.0f, p.green / 255.0f,
                                    p.blue / 255.0f};
                std::memcpy(got, v, sizeof v);
            } else if (c.depth == 16) {
                const PF_Pixel16& p = reinterpret_cast<const PF_Pixel16*>(last)[2];
                const float v[4] = {p.alpha / 32768.0f, p.red / 32768.0f, p.green / 32768.0f,
                                    p.blue / 32768.0f};
                std::memcpy(got, v, sizeof v);
            } else {
                const PF_PixelFloat& p = reinterpret_cast<const PF_PixelFloat*>(last)[2];
                const float v[4] = {p.alpha, p.red, p.green, p.blue};
                std::memcpy(got, v, sizeof v);
            }
            // Exact comparison holds because both sides divide the same integer by the same float
            // constant, or hold values a float represents exactly.
            for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], c.argb[k]) << k;
            // Checked in through copies of the records: found by their pixels.
            PF_ParamDef copy = source;
            EXPECT_EQ(in->inter.checkin_param(in->effect_ref, &copy), PF_Err_NONE);
            EXPECT_EQ(in->inter.checkin_param(in->effect_ref, &input), PF_Err_NONE);
            return PF_Err_NONE;
        });
        // The instance is destroyed each round, so every case starts from a fresh one under its
        // own project.
        host.destroyInstance(fx);
    }
    EXPECT_TRUE(host.problems().empty());
}

namespace {

// A solid layer that counts the frames it is asked to draw.
class CountingSource : public fmrhost::SolidSource {
public:
    using SolidSource::SolidSource;
    // frame() is const, so the counter it bumps has to be mutable.
    fmrhost::RgbaImage frame(int64_t frame) const override {
        ++drawn;
        return SolidSource::frame(frame);
    }
    mutable int drawn = 0;
};

}  // namespace

TEST_F(HostFixture, PreparedLayersAreHandedOutWithoutBeingDrawnAgain) {
    const float colour[4] = {1.0f, 0.5f, 0.25f, 0.75f};
    auto source = std::make_shared<CountingSource>(3, 2, colour);
    fmrhost::HostProject project;
    project.layers = {{1, "Input", std::make_shared<fmrhost::SolidSource>(6, 4, colour)},
                      {2, "Source", source}};
    host.setProject(project);
    // Two draws. The checkouts below show that time 1 is served without drawing while time 2 is
    // drawn, so frames 0 and 1 were the ones prepared.
    host.prepareLayers(0, 2);
    ASSERT_EQ(source->drawn, 2);
    EffectInstance& fx = host.createInstance(1);
    fx.setLayer(fake::kSource, 2);
    inside(fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
        // Frame 1 (time 1 at 25 a second) twice at once: the same kept pixels.
        PF_ParamDef a, b, later;
        EXPECT_EQ(in->inter.checkout_param(in->effect_ref, fake::kSource, 1, 1, 25, &a),
                  PF_Err_NONE);
        EXPECT_EQ(in->inter.checkout_param(in->effect_ref, fake::kSource, 1, 1, 25, &b),
                  PF_Err_NONE);
        // Both checkouts of one prepared frame share one pixel buffer.
        EXPECT_EQ(a.u.ld.data, b.u.ld.data);
        EXPECT_EQ(a.u.ld.width, 3);
        EXPECT_EQ(source->drawn, 2);
        // A frame that was not prepared is drawn at its check-out.
        EXPECT_EQ(in->inter.checkout_param(in->effect_ref, fake::kSource, 2, 1, 25, &later),
                  PF_Err_NONE);
        EXPECT_EQ(source->drawn, 3);
        // The checkins come in a different order from the checkouts, and the host accepts that.
        for (PF_ParamDef* p : {&b, &a, &later})
            EXPECT_EQ(in->inter.checkin_param(in->effect_ref, p), PF_Err_NONE);
        return PF_Err_NONE;
    });
    EXPECT_EQ(fx.openCheckouts(), 0u);
    // A new project drops what was prepared for the old one.
    host.setProject(project);
    inside(fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
        PF_ParamDef p;
        EXPECT_EQ(in->inter.checkout_param(in->effect_ref, fake::kSource, 0, 1, 25, &p),
                  PF_Err_NONE);
        EXPECT_EQ(in->inter.checkin_param(in->effect_ref, &p), PF_Err_NONE);
        return PF_Err_NONE;
    });
    // Frame 0 had been prepared, yet it is drawn again after setProject: this is the fourth draw.
    EXPECT_EQ(source->drawn, 4);
    EXPECT_TRUE(host.problems().empty());
}

TEST_F(HostFixture, ALayerParameterWithoutLayerHasNoPixels) {
    // No layer was set for the source parameter, so its checkout gives an empty world with null
    // data.
    EffectInstance& fx = host.createInstance();
    inside(fx, [](PF_InData* in, PF_OutData*, PF_ParamDef**) {
        PF_ParamDef p;
        EXPECT_EQ(in->inter.checkout_param(in->effect_ref, fake::kSource, 0, 1, 25, &p),
                  PF_Err_NONE);
        EXPECT_EQ(p.u.ld.width, 0);
        EXPECT_EQ(p.u.ld.data, nullptr);
        EXPECT_EQ(in->inter.checkin_param(in->effect_ref, &p), PF_Err_NONE);
        return PF_Err_NONE;
    });
    EXPECT_TRUE(host.problems().empty());
}

TEST_F(HostFixture, UnbalancedCheckoutsAreReported) {
    EffectInstance& fx = host.createInstance();
    inside(fx, [](PF_InData* in, PF_OutData*, PF_ParamDef**) {
        PF_ParamDef kept, never;
        // Checked out and never checked in; the host reports it once the command returns.
        in->inter.checkout_param(in->effect_ref, fake::kAmount, 0, 1, 25, &kept);
        // A zeroed record that was never handed out; checking it in is refused as not checked out.
        std::memset(&never, 0, sizeof never);
        never.param_type = PF_Param_CHECKBOX;
        never.uu.id = 12;
        EXPECT_EQ(in->inter.checkin_param(in->effect_ref, &never), PF_Err_BAD_CALLBACK_PARAM);
        return PF_Err_NONE;
    });
    const auto problems = host.problems();
    EXPECT_TRUE(mentions(problems, "not checked out"));
    EXPECT_TRUE(mentions(problems, "parameter 1 checked out in command 14 and not checked in"));
    // The host closes the leftover checkout itself, so none stays open after the report.
    EXPECT_EQ(fx.openCheckouts(), 0u);
}

TEST_F(HostFixture, UIUpdatesAndChangeFlagsReachTheHost) {
    EffectInstance& fx = host.createInstance();
    inside(fx, [](PF_InData* in, PF_OutData*, PF_ParamDef** params) {
        const auto* utils = acquire<PF_ParamUtilsSuite1>(in, kPFParamUtilsSuite, 1);
        // The flag is set on the record the effect was given and sent with PF_UpdateParamUI, which
        // the host counts as one UI update.
        params[fake::kMode]->ui_flags |= PF_PUI_DISABLED;
        EXPECT_EQ(utils->PF_UpdateParamUI(in->effect_ref, fake::kMode, params[fake::kMode]),
                  PF_Err_NONE);
        // Change flags written into the record without any call are read by the host after the
        // command, while parameters left alone keep PF_ChangeFlag_NONE.
        params[fake::kData]->uu.change_flags = PF_ChangeFlag_CHANGED_VALUE;
        in->pica_basicP->ReleaseSuite(kPFParamUtilsSuite, 1);
        return PF_Err_NONE;
    });
    EXPECT_TRUE(fx.disabled(fake::kMode));
    EXPECT_EQ(fx.uiUpdates(fake::kMode), 1);
    EXPECT_FALSE(fx.disabled(fake::kAmount));
    EXPECT_EQ(fx.changeFlags(fake::kData), PF_ChangeFlag_CHANGED_VALUE);
    EXPECT_EQ(fx.changeFlags(fake::kMode), PF_ChangeFlag_NONE);
}

TEST_F(HostFixture, CallbacksFromAnotherThreadAreReported) {
    EffectInstance& fx = host.createInstance();
    inside(fx, [](PF_InData* in, PF_OutData*, PF_ParamDef**) {
        const auto* hs = acquire<PF_HandleSuite1>(in, kPFHandleSuite, 1);
        PF_Handle h = nullptr;
        // join() runs before the dispose, so h is set. Only the create on the worker thread is
        // logged, which makes exactly one problem.
        std::thread worker([&] { h = hs->host_new_handle(4); });
        worker.join();
        hs->host_dispose_handle(h);
        in->pica_basicP->ReleaseSuite(kPFHandleSuite, 1);
        return PF_Err_NONE;
    });
    const auto problems = host.problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("host_new_handle called from a thread other than"),
              std::string::npos);
}

TEST_F(HostFixture, TheHostMayCallBackInWhileACommandRuns) {
    // A simulation run keeps EntryPointFunc on the stack while the host serves more
    // callbacks and even sends further commands (here: an arbitrary-data compare).
    EffectInstance& fx = host.createInstance();
    inside(fx, [&](PF_InData* in, PF_OutData*, PF_ParamDef**) {
        PF_ParamDef outer;
        EXPECT_EQ(in->inter.checkout_param(in->effect_ref, fake::kAmount, 0, 1, 25, &outer),
                  PF_Err_NONE);
        // Fifty rounds of checkout, compare and checkin run while the outer command and its amount
        // checkout stay open.
        for (A_long t = 0; t < 50; ++t) {
            PF_ParamDef p;
            EXPECT_EQ(in->inter.checkout_param(in->effect_ref, fake::kSource, t, 1, 25, &p),
                      PF_Err_NONE);
            PF_ArbCompareResult result = -1;
            // The host sends the compare command while UPDATE_PARAMS_UI is still on the stack;
            // both handles hold 42, so they compare equal.
            EXPECT_EQ(host.arbCompare(fake::kData, fx.arbitraryValue(fake::kData),
                                      host.paramDef(fake::kData).u.arb_d.dephault, &result),
                      PF_Err_NONE);
            EXPECT_EQ(result, PF_ArbCompare_EQUAL);
            EXPECT_EQ(in->inter.checkin_param(in->effect_ref, &p), PF_Err_NONE);
        }
        EXPECT_EQ(fx.openCheckouts(), 1u);  // the nested commands left the outer checkout alone
        EXPECT_EQ(in->inter.checkin_param(in->effect_ref, &outer), PF_Err_NONE);
        return PF_Err_NONE;
    });
    EXPECT_TRUE(host.problems().empty());
}

TEST_F(HostFixture, SequenceDataFlattensAndReopens) {
    EffectInstance& fx = host.createInstance();
    ASSERT_NE(fx.sequenceData(), nullptr);
    // A new instance's sequence data begins with LIVE; flattening gives eight bytes that begin
    // with FLAT.
    EXPECT_EQ(std::memcmp(*fx.sequenceData(), "LIVE", 4), 0);
    std::vector<uint8_t> flat;
    ASSERT_EQ(host.sequenceFlatten(fx, &flat), PF_Err_NONE);
    ASSERT_EQ(flat.size(), 8u);
    EXPECT_EQ(std::memcmp(flat.data(), "FLAT", 4), 0);
    ASSERT_EQ(host.sequenceResetup(fx), PF_Err_NONE);  // from the flat handle the host holds
    EXPECT_EQ(std::memcmp(*fx.sequenceData(), "LIVE", 4), 0);
    // Setdown releases the sequence data, which leaves no handle for the leak report after
    // shutdown.
    ASSERT_EQ(host.sequenceSetdown(fx), PF_Err_NONE);
    EXPECT_EQ(fx.sequenceData(), nullptr);
    host.shutdown();
    EXPECT_TRUE(host.leakReport().empty());
    EXPECT_TRUE(host.problems().empty());
}

TEST_F(HostFixture, SettingsSurviveCaptureAndReopen) {
    EffectInstance& fx = host.createInstance();
    // The keys at 0 s and 1 s give 0.25 and 0.75, so the reopened value at 0.5 s is 0.5.
    fx.setKeys(fake::kAmount, {{0.0, 0.25}, {1.0, 0.75}});
    fx.setValue(fake::kFlag, 1.0);
    fx.setLayer(fake::kSource, 1);
    PF_ArbitraryH seven = nullptr;
    const uint32_t value = 7;
    // Unflattening the four bytes of 7 gives a data handle, which setArbitraryValue then installs
    // on the instance.
    ASSERT_EQ(host.arbUnflatten(fake::kData, &value, 4, &seven), PF_Err_NONE);
    host.setArbitraryValue(fx, fake::kData, seven);
    PF_Err err = -1;
    const fmrhost::EffectSettings saved = host.saveInstance(fx, &err);
    ASSERT_EQ(err, PF_Err_NONE);
    ASSERT_TRUE(saved.sequenceData);
    // Id 14 is the data parameter. It is saved as its flattened bytes: 7 followed by three zeros
    // on a little-endian machine.
    EXPECT_EQ(saved.params.at(14), fmrhost::ParamSetting::flatData({7, 0, 0, 0}));
    host.destroyInstance(fx);

    // Opened from the saved settings alone, after the first instance is gone.
    EffectInstance& again = host.openInstance(saved);
    EXPECT_DOUBLE_EQ(again.valueAt(fake::kAmount, 0.5), 0.5);
    EXPECT_EQ(again.valueAt(fake::kFlag, 0.0), 1.0);
    EXPECT_EQ(again.layerOf(fake::kSource), 1);
    EXPECT_EQ(*static_cast<uint32_t*>(*again.arbitraryValue(fake::kData)), 7u);
    EXPECT_EQ(std::memcmp(*again.sequenceData(), "LIVE", 4), 0);
    host.shutdown();
    EXPECT_TRUE(host.leakReport().empty());
    EXPECT_TRUE(host.problems().empty());
}

TEST_F(HostFixture, SmartRenderHandsOutLayersAndTheOutput) {
    // Red 0, green 1, blue 0, alpha 1: the copied output reads back alpha 1 and green 1.
    const float colour[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    fmrhost::HostProject project;
    project.layers = {{1, "Input", std::make_shared<fmrhost::SolidSource>(5, 3, colour)}};
    host.setProject(project);
    EffectInstance& fx = host.createInstance(1);
    fake::hook = [](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, void* extra) -> PF_Err {
        if (cmd == PF_Cmd_SMART_PRE_RENDER) {
            auto* pre = static_cast<PF_PreRenderExtra*>(extra);
            PF_CheckoutResult r;
            // The render asked for 16 bits, and the pre-render input reports that depth.
            EXPECT_EQ(pre->input->bitdepth, 16);
            // Checkout id 1 is the one the smart render uses below to get the input's pixels.
            PF_Err e = pre->cb->checkout_layer(in->effect_ref, fake::kInput, 1,
                                               &pre->input->output_request, in->current_time,
                                               in->time_step, in->time_scale, &r);
            EXPECT_EQ(r.ref_width, 5);
            pre->output->result_rect = r.result_rect;
            pre->output->max_result_rect = r.max_result_rect;
            return e;
        }
        if (cmd == PF_Cmd_SMART_RENDER) {
            auto* sr = static_cast<PF_SmartRenderExtra*>(extra);
            PF_EffectWorld *input = nullptr, *output = nullptr;
            if (PF_Err e = sr->cb->checkout_layer_pixels(in->effect_ref, 1, &input)) return e;
            if (PF_Err e = sr->cb->checkout_output(in->effect_ref, &output)) return e;
            // Copied row by row because input and output rows may differ in rowbytes. width*8
            // bytes is one row of 16-bit pixels, four channels of two bytes each.
            for (A_long y = 0; y < output->height; ++y)
                std::memcpy(static_cast<char*>(output->data) + y * output->rowbytes,
                            static_cast<char*>(input->data) + y * input->rowbytes,
                            size_t(output->width) * 8);
            return sr->cb->checkin_layer_pixels(in->effect_ref, 1);
        }
        return PF_Err_NONE;
    };
    std::unique_ptr<fmrhost::World> out;
    ASSERT_EQ(host.render(fx, 3, 16, &out), PF_Err_NONE);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 5);
    EXPECT_EQ(out->depth(), 16);
    float argb[4];
    // (4, 2) is the bottom-right pixel of the 5x3 output.
    out->pixel(4, 2, argb);
    EXPECT_EQ(argb[0], 1.0f);
    EXPECT_EQ(argb[2], 1.0f);
    // The rendered frame becomes the instance's current frame.
    EXPECT_EQ(fx.currentFrame(), 3);
    EXPECT_TRUE(host.problems().empty());
}

// The host keeps what the pre-render answered for the render and checks it: a result
// outside the maximum result, or a malformed rectangle, is the effect's problem.
TEST_F(HostFixture, ThePreRenderAnswerIsKeptAndItsRectanglesChecked) {
    fmrhost::HostProject project;
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    project.layers = {{1, "Input", std::make_shared<fmrhost::SolidSource>(8, 6, grey)}};
    host.setProject(project);
    EffectInstance& fx = host.createInstance(1);
    // PF_LRect is left, top, right, bottom. An empty maximum cannot hold an 8x6 result, {0,0,8,5}
    // cuts off its last row, and {0,6,8,0} has its top below its bottom.
    struct Case {
        const char* answer;
        PF_LRect result, maximum;
        const char* problem;  // a word of the problem, or none
    } cases[] = {
        {"the layer, twice", {0, 0, 8, 6}, {0, 0, 8, 6}, nullptr},
        {"a part within a larger maximum", {2, 1, 5, 4}, {-4, -4, 12, 10}, nullptr},
        {"nothing to draw", {0, 0, 0, 0}, {0, 0, 0, 0}, nullptr},
        {"no maximum", {0, 0, 8, 6}, {0, 0, 0, 0}, "outside its maximum"},
        {"a maximum that cuts the result", {0, 0, 8, 6}, {0, 0, 8, 5}, "outside its maximum"},
        {"a malformed maximum", {0, 0, 0, 0}, {0, 6, 8, 0}, "malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Problems are cleared each round so that a case is judged only on its own render.
        host.clearProblems();
        fake::hook = [&](PF_Cmd cmd, PF_InData*, PF_OutData*, PF_ParamDef**, void* extra) {
            if (cmd == PF_Cmd_SMART_PRE_RENDER) {
                PF_PreRenderOutput* out = static_cast<PF_PreRenderExtra*>(extra)->output;
                out->result_rect = c.result;
                out->max_result_rect = c.maximum;
                out->solid = 1;
            }
            return PF_Err_NONE;
        };
        // No output world is asked for; only the kept pre-render answer is checked.
        ASSERT_EQ(host.render(fx, 0, 8, nullptr), PF_Err_NONE);
        ASSERT_TRUE(fx.preRenderAnswer());
        const fmrhost::PreRenderAnswer& kept = *fx.preRenderAnswer();
        EXPECT_EQ(kept.resultRect.right, c.result.right);
        EXPECT_EQ(kept.resultRect.bottom, c.result.bottom);
        EXPECT_EQ(kept.maxResultRect.left, c.maximum.left);
        EXPECT_EQ(kept.maxResultRect.bottom, c.maximum.bottom);
        EXPECT_TRUE(kept.solid);
        if (c.problem)
            EXPECT_TRUE(mentions(host.problems(), c.problem));
        else
            EXPECT_TRUE(host.problems().empty()) << host.problems().front();
    }
    // A pre-render that fails leaves no answer.
    fake::hook = [](PF_Cmd cmd, PF_InData*, PF_OutData*, PF_ParamDef**, void*) {
        return cmd == PF_Cmd_SMART_PRE_RENDER ? PF_Err_OUT_OF_MEMORY : PF_Err_NONE;
    };
    // The pre-render's error becomes the render's, and the answer kept from the last case is gone.
    EXPECT_EQ(host.render(fx, 0, 8, nullptr), PF_Err_OUT_OF_MEMORY);
    EXPECT_FALSE(fx.preRenderAnswer());
}

TEST_F(HostFixture, PanelEventsCarryTheirAreaAndAContext) {
    EffectInstance& fx = host.createInstance();
    PF_EventExtra seen{};
    fake::hook = [&](PF_Cmd cmd, PF_InData*, PF_OutData*, PF_ParamDef**, void* extra) -> PF_Err {
        if (cmd == PF_Cmd_EVENT) {
            seen = *static_cast<PF_EventExtra*>(extra);
            // The flag written into the extra reaches the caller's click record.
            static_cast<PF_EventExtra*>(extra)->evt_out_flags = PF_EO_HANDLED_EVENT;
        }
        return PF_Err_NONE;
    };
    PF_EventExtra click =
        fmrhost::Host::makeEvent(PF_Event_DO_CLICK, fake::kData, PF_Rect{10, 20, 52, 230}, 25, 15);
    ASSERT_EQ(host.event(fx, click), PF_Err_NONE);
    EXPECT_EQ(click.evt_out_flags, PF_EO_HANDLED_EVENT);
    // The event carries a context of window type PF_Window_EFFECT and the index of the parameter
    // whose panel was clicked.
    ASSERT_NE(seen.contextH, nullptr);
    EXPECT_EQ(seen.contextH->w_type, PF_Window_EFFECT);
    EXPECT_EQ(seen.e_type, PF_Event_DO_CLICK);
    EXPECT_EQ(seen.effect_win.index, fake::kData);
    // The point arrives in screen coordinates alongside the panel frame, so subtracting the
    // frame's corner gives 5 along each axis.
    EXPECT_EQ(seen.u.do_click.screen_point.h - seen.effect_win.current_frame.left, 5);
    EXPECT_EQ(seen.u.do_click.screen_point.v - seen.effect_win.current_frame.top, 5);
}
