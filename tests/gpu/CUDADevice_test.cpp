// The device object's probe and the context guard, against the stand-in driver.

#include "gpu/CUDADevice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "GPUTestSupport.h"

using namespace gputest;
using fmr::CUDAContextGuard;
using fmr::CUDADevice;

namespace {

// Prefix of the probe's success line; the capability is appended, so with the default device the
// whole line is kFound + "1.0" and with capability 1.3 it is kFound + "1.3".
const std::string kFound = "Using CUDA device FUMORA stand-in device of compute capability ";

// A device object that found the stand-in device and has GPU use enabled.
CUDADevice* enabledDevice(Checks& checks) {
    CUDADevice* device = CUDADevice::instance();
    // CHILD_CHECK only records a failure, so the device is still enabled and returned when the
    // probe found nothing; the caller's later checks then fail as well.
    CHILD_CHECK(checks, device->available);
    // The probe leaves enabled false (see the probe test), and a plain CUDAContextGuard does
    // nothing until it is set.
    device->enabled = true;
    return device;
}

}  // namespace

// One driver outcome: the child's environment, whether the probe must report the device available,
// and the exact log lines it must write, in order.
struct ProbeCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    bool available;
    std::vector<std::string> log;
};

// Each case probes in its own runChild call, so its expected log holds only that probe's lines. A
// failed step logs the driver's return code, then "No CUDA device found". A failure named without
// "=code" shows up as 999, as in the count-query case. A failed cuInit adds "cuInit failed"
// between the two. Only the two found-device cases end with the device available.
TEST(CUDADeviceProbe, LogsAndAvailabilityPerDriverOutcome) {
    const ProbeCase cases[] = {
        {"no driver library",
         {{"FMR_CUDA_DRIVER", "/nonexistent/libcuda.so.1"}},
         false,
         {"No CUDA driver found", "No CUDA device found"}},
        {"library lacking entry points", {{"FMR_CUDA_DRIVER", kPartialDriverPath}}, false, {}},
        {"cuInit fails",
         withStandin({{"FMR_CUDA_STANDIN_FAIL", "cuInit=3"}}),
         false,
         {"cuInit returned 3", "cuInit failed", "No CUDA device found"}},
        {"no device",
         withStandin({{"FMR_CUDA_STANDIN_DEVICES", "0"}}),
         false,
         {"No CUDA device found"}},
        {"count query fails",
         withStandin({{"FMR_CUDA_STANDIN_FAIL", "cuDeviceGetCount"}}),
         false,
         {"cuDeviceGetCount returned 999", "No CUDA device found"}},
        {"device 0 not found",
         withStandin({{"FMR_CUDA_STANDIN_FAIL", "cuDeviceGet=101"}}),
         false,
         {"cuDeviceGet returned 101", "No CUDA device found"}},
        {"name query fails",
         withStandin({{"FMR_CUDA_STANDIN_FAIL", "cuDeviceGetName"}}),
         false,
         {"cuDeviceGetName returned 999", "No CUDA device found"}},
        {"capability query fails",
         withStandin({{"FMR_CUDA_STANDIN_FAIL", "cuDeviceComputeCapability"}}),
         false,
         {"cuDeviceComputeCapability returned 999", "No CUDA device found"}},
        {"device found, capability 1.0", withStandin(), true, {kFound + "1.0"}},
        {"device found, capability 1.3, two devices",
         withStandin({{"FMR_CUDA_STANDIN_CAPABILITY", "1.3"}, {"FMR_CUDA_STANDIN_DEVICES", "2"}}),
         true,
         {kFound + "1.3"}},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The child lambda captures only this bool by value, not the case.
        const bool expected = c.available;
        const ChildRun run = runChild(c.environment, [expected](Checks& checks) {
            const CUDADevice* device = CUDADevice::instance();
            CHILD_CHECK(checks, device->available == expected);
            // Probing alone never turns GPU use on or creates a context, whatever the outcome.
            CHILD_CHECK(checks, !device->enabled);
            CHILD_CHECK(checks, device->context == nullptr);
            CHILD_CHECK(checks, !CUDADevice::hasCurrentContext());
        });
        expectClean(run);
        // The dlopen message text after its prefix is not fixed here, so this case checks the line
        // count and the prefix only.
        if (std::string(c.name) == "library lacking entry points") {
            ASSERT_EQ(run.log.size(), 2u);
            EXPECT_EQ(run.log[0].rfind("dlopen error: ", 0), 0u);
            EXPECT_EQ(run.log[1], "No CUDA device found");
        } else {
            EXPECT_EQ(run.log, c.log);
        }
    }
}

// The stub library at kToolkitStubPath resolves every entry point but its cuInit fails. The test
// is skipped when the file is not readable. Its return code is not fixed here, so only the prefix
// of the first line is compared.
TEST(CUDADeviceProbe, ToolkitStubEndsAtCuInit) {
    if (::access(kToolkitStubPath, R_OK) != 0) GTEST_SKIP() << kToolkitStubPath << " is absent";
    const ChildRun run = runChild({{"FMR_CUDA_DRIVER", kToolkitStubPath}}, [](Checks& checks) {
        CHILD_CHECK(checks, !CUDADevice::instance()->available);
    });
    expectClean(run);
    ASSERT_EQ(run.log.size(), 3u);
    EXPECT_EQ(run.log[0].rfind("cuInit returned ", 0), 0u);
    EXPECT_EQ(run.log[1], "cuInit failed");
    EXPECT_EQ(run.log[2], "No CUDA device found");
}

TEST(CUDADeviceProbe, DeviceIsCreatedOnceAndTheDriverLoadedOnce) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        CUDADevice* first = CUDADevice::instance();
        CHILD_CHECK(checks, CUDADevice::instance() == first);
        // hasCurrentContext and the guard both go through the device. Any second probe they
        // started would raise the cuInit and name-query counts below.
        CUDADevice::hasCurrentContext();
        { CUDAContextGuard guard; }
        CHILD_CHECK(checks, standinCalls("cuInit") == 1);
        CHILD_CHECK(checks, standinCalls("cuDeviceGetName") == 1);
    });
    expectClean(run);
    // The success line is written once, however many paths reach the device.
    EXPECT_EQ(run.countStartingWith("Using CUDA device "), 1);
}

TEST(CUDAContextGuard, InertWithoutDriverOrWhenDisabled) {
    // No driver: nothing to call, nothing current.
    expectClean(runChild({{"FMR_CUDA_DRIVER", "/nonexistent/libcuda.so.1"}}, [](Checks& checks) {
        // With no driver loaded, even enabled GPU use gives the guard nothing to push or attach.
        CUDADevice::instance()->enabled = true;
        CUDAContextGuard guard;
        CHILD_CHECK(checks, !guard.pushed && guard.attached == nullptr);
        CHILD_CHECK(checks, !CUDADevice::hasCurrentContext());
    }));
    // GPU use not wanted: the guard ignores even a context current on the thread.
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        CUDADevice* device = CUDADevice::instance();
        CHILD_CHECK(checks, device->available && !device->enabled);
        CUcontext host = nullptr;
        // cuCtxCreate makes the new context current on this thread, so a host context is now on
        // the stack (depth 1).
        CHILD_CHECK(checks, CUDADriverTable.cuCtxCreate(&host, 0, 0) == CUDA_SUCCESS);
        {
            CUDAContextGuard guard;
            CHILD_CHECK(checks, !guard.pushed && guard.attached == nullptr);
            // hasCurrentContext reports false while GPU use is off, even with the host's context
            // current.
            CHILD_CHECK(checks, !CUDADevice::hasCurrentContext());
        }
        CHILD_CHECK(checks, standinCalls("cuCtxAttach") == 0);
        CHILD_CHECK(checks, device->context == nullptr);
        // The disabled guard left the host's context alone: still current, and no shared context
        // was made.
        CHILD_CHECK(checks, standinDepth() == 1);
    });
    expectClean(run);
}

TEST(CUDAContextGuard, FirstGuardCreatesTheSharedContextLaterGuardsPushIt) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        CUDADevice* device = enabledDevice(checks);
        CHILD_CHECK(checks, !CUDADevice::hasCurrentContext());
        {
            CUDAContextGuard guard;
            // The first guard creates the shared context, and creation makes it current. pushed is
            // still true, meaning this guard pops it on exit.
            CHILD_CHECK(checks, guard.pushed && guard.attached == nullptr);
            CHILD_CHECK(checks, device->context != nullptr);
            CHILD_CHECK(checks, CUDADevice::hasCurrentContext());
            CHILD_CHECK(checks, standinDepth() == 1);
        }
        // Popped: the context floats, current on no thread.
        CHILD_CHECK(checks, standinDepth() == 0);
        CHILD_CHECK(checks, !CUDADevice::hasCurrentContext());
        // Kept to show that the second guard reuses the same context rather than creating another.
        const CUcontext shared = device->context;
        {
            CUDAContextGuard guard;
            CHILD_CHECK(checks, guard.pushed);
            CHILD_CHECK(checks, device->context == shared);
            CHILD_CHECK(checks, CUDADevice::hasCurrentContext());
        }
        // Worked counts: one create (first guard), one push (second guard only, since creation
        // already made the context current), two pops (one per guard). There are no destroys, so
        // exactly one context stays alive.
        CHILD_CHECK(checks, standinCalls("cuCtxCreate") == 1);
        CHILD_CHECK(checks, standinCalls("cuCtxPushCurrent") == 1);
        CHILD_CHECK(checks, standinCalls("cuCtxPopCurrent") == 2);
        CHILD_CHECK(checks, standinCalls("cuCtxDestroy") == 0);
        CHILD_CHECK(checks, standinLiveContexts() == 1);
        CHILD_CHECK(checks, standinDepth() == 0);
    });
    expectClean(run);
    // The log holds only the probe line: no guard step logged a failure.
    EXPECT_EQ(run.log, std::vector<std::string>{kFound + "1.0"});
}

TEST(CUDAContextGuard, NestedGuardAttachesAndDetaches) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        CUDADevice* device = enabledDevice(checks);
        {
            CUDAContextGuard outer;
            CHILD_CHECK(checks, outer.pushed);
            {
                CUDAContextGuard inner;
                // The outer guard's context is already current, so the inner guard attaches to it
                // instead of pushing. The depth stays at 1, and the inner guard detaches on exit.
                CHILD_CHECK(checks, !inner.pushed);
                CHILD_CHECK(checks, inner.attached == device->context);
                CHILD_CHECK(checks, standinDepth() == 1);
            }
            CHILD_CHECK(checks, standinCalls("cuCtxDetach") == 1);
            CHILD_CHECK(checks, CUDADevice::hasCurrentContext());
        }
        CHILD_CHECK(checks, standinDepth() == 0);
        // The shared context survived the detach and floats again.
        CHILD_CHECK(checks, standinLiveContexts() == 1);
        CUDAContextGuard again;
        CHILD_CHECK(checks, again.pushed);
    });
    expectClean(run);
}

TEST(CUDAContextGuard, AttachesToTheHostsCurrentContext) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        CUDADevice* device = enabledDevice(checks);
        CUcontext host = nullptr;
        CHILD_CHECK(checks, CUDADriverTable.cuCtxCreate(&host, 0, 0) == CUDA_SUCCESS);
        {
            CUDAContextGuard guard;
            // A context already current on the thread is taken as is: the guard attaches to the
            // host's context and never creates the shared one.
            CHILD_CHECK(checks, guard.attached == host && !guard.pushed);
            CHILD_CHECK(checks, CUDADevice::hasCurrentContext());
        }
        // The host's context is still current and the shared one was never made.
        CHILD_CHECK(checks, standinDepth() == 1);
        CUcontext current = nullptr;
        // Popping gives back the host's context, so the guard left the stack exactly as it found
        // it.
        CHILD_CHECK(checks,
                    CUDADriverTable.cuCtxPopCurrent(&current) == CUDA_SUCCESS && current == host);
        CHILD_CHECK(checks, device->context == nullptr);
    });
    expectClean(run);
}

TEST(CUDAContextGuard, ClearingEnabledDoesNotStopTheRelease) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        CUDADevice* device = enabledDevice(checks);
        {
            CUDAContextGuard outer;
            // The inner guard attaches to the context the outer one just created. Destruction runs
            // inner, then outer.
            CUDAContextGuard inner;
            // Turning GPU use off while both guards live must not stop their release. The checks
            // below expect one detach and one pop, and the stack back at depth 0.
            device->enabled = false;
            CHILD_CHECK(checks, !CUDADevice::hasCurrentContext());
        }
        CHILD_CHECK(checks, standinCalls("cuCtxDetach") == 1);
        CHILD_CHECK(checks, standinCalls("cuCtxPopCurrent") == 1);
        CHILD_CHECK(checks, standinDepth() == 0);
    });
    expectClean(run);
}

// For what an earlier run left on the device: while GPU use is off such a guard
// pushes the shared context once one exists, and never creates it.
TEST(CUDAContextGuard, EvenWhenDisabledPushesAnExistingContextOnly) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        CUDADevice* device = enabledDevice(checks);
        device->enabled = false;
        {
            // No shared context exists yet, so this guard does nothing: it never creates one.
            CUDAContextGuard guard(CUDAContextGuard::evenWhenDisabled);
            CHILD_CHECK(checks, !guard.pushed && guard.attached == nullptr);
        }
        CHILD_CHECK(checks, device->context == nullptr);
        device->enabled = true;
        { CUDAContextGuard made; }
        device->enabled = false;
        {
            CUDAContextGuard guard(CUDAContextGuard::evenWhenDisabled);
            CHILD_CHECK(checks, guard.pushed);
            CHILD_CHECK(checks, standinDepth() == 1);
            // The push happened, yet hasCurrentContext still reports false while GPU use is off.
            CHILD_CHECK(checks, !CUDADevice::hasCurrentContext());
            CUDAContextGuard plain;
            // A plain guard stays inert while GPU use is off, even with the shared context
            // current.
            CHILD_CHECK(checks, !plain.pushed && plain.attached == nullptr);
        }
        CHILD_CHECK(checks, standinDepth() == 0);
        // Only the enabled guard created a context; neither evenWhenDisabled guard made one.
        CHILD_CHECK(checks, standinCalls("cuCtxCreate") == 1);
    });
    expectClean(run);
}

// The worker's guard creates the shared context and pops it on exit. The main thread's guard then
// pushes that same floating context, which gives one create and one push in all.
TEST(CUDAContextGuard, SharedContextMovesBetweenThreads) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        CUDADevice* device = enabledDevice(checks);
        bool workerHadContext = false;
        std::thread worker([&] {
            CUDAContextGuard guard;
            workerHadContext = guard.pushed && CUDADevice::hasCurrentContext();
        });
        worker.join();
        CHILD_CHECK(checks, workerHadContext);
        CHILD_CHECK(checks, device->context != nullptr);
        CUDAContextGuard guard;
        CHILD_CHECK(checks, guard.pushed);
        CHILD_CHECK(checks, standinCalls("cuCtxCreate") == 1);
        CHILD_CHECK(checks, standinCalls("cuCtxPushCurrent") == 1);
    });
    expectClean(run);
}

// One failing driver entry point, the set-up the guard meets, and the log lines expected after the
// probe's success line.
struct GuardFailureCase {
    const char* name;
    const char* failingEntry;
    bool contextExistsFirst;  // a first guard created the shared context already
    bool hostContextCurrent;  // a context is current when the guard starts
    std::vector<std::string> log;
};

// Each case runs in its own child: enable GPU use, build the set-up, then make the named entry
// point return 777 for the guard. The guard must log the code and a failure line, hold nothing it
// failed to get, and leave the context stack at its earlier depth.
TEST(CUDAContextGuard, FailuresAreLoggedAndLeaveNoContextCurrent) {
    const GuardFailureCase cases[] = {
        {"device lookup for creation",
         "cuDeviceGet",
         false,
         false,
         {"cuDeviceGet returned 777", "Failed to create CUDA context"}},
        {"creation",
         "cuCtxCreate",
         false,
         false,
         {"cuCtxCreate returned 777", "Failed to create CUDA context"}},
        {"push",
         "cuCtxPushCurrent",
         true,
         false,
         {"cuCtxPushCurrent returned 777", "Failed to push CUDA context"}},
        {"attach",
         "cuCtxAttach",
         false,
         true,
         {"cuCtxAttach returned 777", "Failed to attach to CUDA context"}},
        {"pop",
         "cuCtxPopCurrent",
         false,
         false,
         {"cuCtxPopCurrent returned 777", "Failed to pop CUDA context"}},
        {"detach",
         "cuCtxDetach",
         false,
         true,
         {"cuCtxDetach returned 777", "Failed to detach from CUDA context"}},
    };
    for (const GuardFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun run = runChild(withStandin(), [&c](Checks& checks) {
            enabledDevice(checks);
            // The guard is created and destroyed within this statement. It leaves the shared
            // context existing but current on no thread, so the failing guard must push it.
            if (c.contextExistsFirst) CUDAContextGuard first;
            if (c.hostContextCurrent) {
                CUcontext host = nullptr;
                CHILD_CHECK(checks, CUDADriverTable.cuCtxCreate(&host, 0, 0) == CUDA_SUCCESS);
            }
            const int depthBefore = standinDepth();
            // Armed only after the set-up, so the set-up's own driver calls succeed.
            standinFail(c.failingEntry, 777);
            {
                CUDAContextGuard guard;
                const std::string entry = c.failingEntry;
                if (entry == "cuDeviceGet" || entry == "cuCtxCreate" ||
                    entry == "cuCtxPushCurrent") {
                    CHILD_CHECK(checks, !guard.pushed);
                    CHILD_CHECK(checks, !CUDADevice::hasCurrentContext());
                }
                if (entry == "cuCtxAttach") {
                    CHILD_CHECK(checks, guard.attached == nullptr);
                    // The failed attach leaves the host's context current, and the guard holds no
                    // attachment.
                    CHILD_CHECK(checks, CUDADevice::hasCurrentContext());  // the host's context
                }
            }
            // The refused pop is the one case whose depth after the guard is not compared with
            // depthBefore.
            if (std::string(c.failingEntry) != "cuCtxPopCurrent") {
                CHILD_CHECK(checks, standinDepth() == depthBefore);
            }
        });
        expectClean(run);
        ASSERT_GE(run.log.size(), 1u);
        // log[0] is the probe's success line; the remaining lines must be exactly the case's two.
        EXPECT_EQ(std::vector<std::string>(run.log.begin() + 1, run.log.end()), c.log);
    }
}
