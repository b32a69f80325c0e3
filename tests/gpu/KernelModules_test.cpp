// The kernel modules the plug-in carries, where the build made them (nvcc present):
// PTX for compute 7.5 that declares the lowest PTX ISA version that targets it, so
// that drivers older than the toolkit that built them load them too.

#include "gpu/KernelModules.h"

#include <gtest/gtest.h>

#include <string>

TEST(KernelModules, DeclareTheLowestPTXVersionForTheirTarget) {
    if (!fmr::fieldKernelsModule() || !fmr::fluidKernelsModule())
        GTEST_SKIP() << "built without nvcc: the plug-in carries no kernel modules";
    for (const char* module : {fmr::fieldKernelsModule(), fmr::fluidKernelsModule()}) {
        const std::string text(module);
        EXPECT_NE(text.find("\n.version 6.3\n"), std::string::npos);
        EXPECT_EQ(text.find(".version 9"), std::string::npos);
        EXPECT_NE(text.find("\n.target sm_75\n"), std::string::npos);
        EXPECT_NE(text.find(".global .texref"), std::string::npos);
    }
}
