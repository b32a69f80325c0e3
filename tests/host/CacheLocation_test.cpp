// Where a cache may live: cache file names, the project's folder and the path
// helpers. (The dialogs that choose and move a cache: effect/CacheDialogs_test.)

#include "host/CacheLocation.h"

#include <gtest/gtest.h>

#include <string>

#include "Host.h"
#include "HostTestSupport.h"

namespace {

// Built at static initialisation, before any test runs, and kept for the whole test binary.
hosttest::TestHome testHome;

class CacheLocationTest : public ::testing::Test {
protected:
    void SetUp() override { host.dialogs().setEcho(false); }
    // Each test must release every suite it acquires; the project-suite test below does so at its
    // end.
    void TearDown() override { EXPECT_EQ(host.suitesHeld(), 0); }

    fmrhost::Host host;
};

TEST(CacheLocation, CacheFileNames) {
    struct Case {
        const char* name;
        // The cases show that a match needs text before ".bcf" and is case-sensitive, and that
        // empty or null names are not cache names.
        bool cache;
    } cases[] = {{"a.bcf", true},   {"fmr_sim_cache_0000000000.bcf", true},
                 {".bcf", false},   {"frame.BCF", false},
                 {"x.bcfx", false}, {"", false},
                 {nullptr, false}};
    for (const Case& c : cases)
        EXPECT_EQ(isCacheFileName(c.name), c.cache) << (c.name ? c.name : "null");
}

TEST(CacheLocation, ProjectDirectoryIsTheTextBeforeTheLastSeparator) {
    struct Case {
        const char* path;
        // The cases show that with no separator the whole path comes back, that a leading
        // separator gives "", and that both '/' and '\\' count as separators.
        const char* directory;
    } cases[] = {{"/Users/a/project.aep", "/Users/a"},
                 {"/project.aep", ""},
                 {"project.aep", "project.aep"},
                 {"C:\\work\\p.aep", "C:\\work"},
                 {"", ""},
                 {nullptr, ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(projectDirectoryOf(c.path).string(), c.directory) << (c.path ? c.path : "null");
    }
    // A path already in POSIX form passes through unchanged.
    EXPECT_EQ(hfsUrlToPosixPath("/a/b").string(), "/a/b");
}

TEST_F(CacheLocationTest, TheProjectDirectoryComesFromTheProjectSuites) {
    const void* v5 = nullptr;
    const void* v7 = nullptr;
    SPBasicSuite* basic = host.basicSuite();
    ASSERT_EQ(basic->AcquireSuite(kAEGPProjSuite, kAEGPProjSuiteVersion5, &v5), kSPNoError);
    ASSERT_EQ(basic->AcquireSuite(kAEGPProjSuite, kAEGPProjSuiteVersion7, &v7), kSPNoError);
    // The version 5 suite is passed as the path source and the version 7 suite as the project
    // source, in getProjectDirectory's argument order.
    const auto* paths = static_cast<const AEGP_ProjSuite5*>(v5);
    const auto* projects = static_cast<const AEGP_ProjSuite7*>(v7);

    EXPECT_EQ(getProjectDirectory(projects, paths).string(), "");  // never saved
    host.project().path = "/projects/smoke.json";
    EXPECT_EQ(getProjectDirectory(projects, paths).string(), "/projects");
    // A null project suite yields an empty directory.
    EXPECT_EQ(getProjectDirectory(nullptr, paths).string(), "");

    // Without these releases, TearDown's held-suite check fails.
    basic->ReleaseSuite(kAEGPProjSuite, kAEGPProjSuiteVersion5);
    basic->ReleaseSuite(kAEGPProjSuite, kAEGPProjSuiteVersion7);
}

}  // namespace
