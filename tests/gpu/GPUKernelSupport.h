#pragma once

// Host and device grids side by side for the kernel tests: fill a host grid, upload
// it, run a launcher, download, compare with the CPU counterpart.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "GPUTestSupport.h"
#include "gpu/CUDADevice.h"
#include "gpu/CUDAFloatGrid.h"
#include "runtime/FloatGrid.h"
#include "support/SameBits.h"

namespace gputest {

using fmrtest::sameBits;

// Runs body inside a guard on the enabled stand-in device, with kernel modules.
inline ChildRun onDevice(const std::function<void(Checks&)>& body,
                         std::vector<std::pair<std::string, std::string>> environment = {}) {
    return runChild(withStandin(std::move(environment)), [&](Checks& checks) {
        fmr::CUDADevice::instance()->enabled = true;
        fmr::CUDAContextGuard guard;
        CHILD_CHECK(checks, guard.pushed);
        useKernelModules();
        body(checks);
    });
}

// A reproducible field of values in [-scale, scale] (a few exact zeros).
inline fmr::FloatGrid noise(std::uint32_t nx, std::uint32_t ny, unsigned seed, float scale = 1.0f) {
    fmr::FloatGrid g(nx, ny);
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < g.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float unit = float(state >> 8) / float(1u << 24);  // [0, 1)
        g[i] = (i % 17 == 0) ? 0.0f : (2.0f * unit - 1.0f) * scale;
    }
    return g;
}

inline fmr::CUDAFloatGrid upload(const fmr::FloatGrid& host) {
    fmr::CUDAFloatGrid device(host.nx, host.ny, host.nz);
    device.upload(host);
    return device;
}

inline fmr::FloatGrid download(const fmr::CUDAFloatGrid& device) {
    fmr::FloatGrid host(device.nx, device.ny, device.nz);
    device.download(host);
    return host;
}

// Cells (x, y) with margin <= x < nx - margin (likewise y) where a and b differ by
// more than tolerance (bitwise when tolerance is 0).
inline long differences(const fmr::FloatGrid& a, const fmr::FloatGrid& b, std::uint32_t margin = 0,
                        float tolerance = 0.0f) {
    if (!a.sameShape(b)) return -1;
    long count = 0;
    for (std::uint32_t y = margin; y + margin < a.ny; ++y)
        for (std::uint32_t x = margin; x + margin < a.nx; ++x) {
            const float p = a(x, y);
            const float q = b(x, y);
            const bool same = tolerance == 0.0f
                                  ? sameBits(p, q)
                                  : std::fabs(p - q) <= tolerance * (1.0f + std::fabs(q));
            count += !same;
        }
    return count;
}

}  // namespace gputest
