#pragma once
// A host driving the fake effect: global set-up and parameter set-up done.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeEffect.h"
#include "Host.h"

// Whether any of `lines` (a host report) contains `word`.
inline bool mentions(const std::vector<std::string>& lines, const std::string& word) {
    for (const std::string& l : lines)
        if (l.find(word) != std::string::npos) return true;
    return false;
}

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake::hook = nullptr;
        host.dialogs().setEcho(false);
        host.useEntryPoint(fake::entry, "fake");
        ASSERT_EQ(host.globalSetup(), PF_Err_NONE);
        ASSERT_EQ(host.paramsSetup(), PF_Err_NONE);
    }
    void TearDown() override { fake::hook = nullptr; }

    // Runs `body` inside an UPDATE_PARAMS_UI command of `fx`, with the effect's records.
    PF_Err inside(fmrhost::EffectInstance& fx,
                  std::function<PF_Err(PF_InData*, PF_OutData*, PF_ParamDef**)> body) {
        fake::hook = [&](PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef** params,
                         void*) -> PF_Err {
            return cmd == PF_Cmd_UPDATE_PARAMS_UI ? body(in, out, params) : PF_Err_NONE;
        };
        const PF_Err err = host.updateParamsUI(fx);
        fake::hook = nullptr;
        return err;
    }

    template <typename Suite>
    static const Suite* acquire(PF_InData* in, const char* name, int32_t version) {
        const void* s = nullptr;
        return in->pica_basicP->AcquireSuite(name, version, &s) == kSPNoError
                   ? static_cast<const Suite*>(s)
                   : nullptr;
    }

    fmrhost::Host host;
};
