#pragma once
// The plug-in as a host sees it: fumora2d.so loaded by the stand-in host.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Host.h"

class PluginHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<fmrhost::Host>();
        host->dialogs().setEcho(false);
        host->loadPlugin(FMR_PLUGIN_PATH);
    }

    void TearDown() override {
        host->shutdown();
        EXPECT_EQ(host->leakReport(), std::vector<std::string>{});
        EXPECT_EQ(host->problems(), std::vector<std::string>{});
    }

    // Global set-up and parameter set-up, as a host does before anything else.
    void setUpEffect() {
        ASSERT_EQ(host->globalSetup(), PF_Err_NONE);
        ASSERT_EQ(host->paramsSetup(), PF_Err_NONE);
    }

    std::vector<std::string> alertTexts() const {
        std::vector<std::string> out;
        for (const auto& r : host->dialogs().records(fmrhost::DialogService::Kind::Message)) {
            out.push_back(r.title + " / " + r.text);
        }
        return out;
    }

    std::unique_ptr<fmrhost::Host> host;
};
