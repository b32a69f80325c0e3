#include "fluid/AdamsBashforthGPU.h"

#include "runtime/Log.h"

namespace fmr {

void adamsBashforthCoefficients(float dt, float previousDt, float* rateCoefficient,
                                float* previousRateCoefficient) {
    const float a = dt;
    const float b = previousDt;
    if (b > 0.0f) {
        const float ratio = a / b;
        *rateCoefficient = ratio * (0.5f * a + b);
        *previousRateCoefficient = -ratio * (0.5f * a);
    } else {
        *rateCoefficient = a;
        *previousRateCoefficient = -0.0f;
    }
}

bool advanceAdamsBashforthGPU(CUDAFloatGrid* q, CUDAFloatGrid* previousRate, CUDAFloatGrid* rate,
                              float dt, float previousDt) {
    (void)q;
    (void)previousRate;
    (void)rate;
    (void)dt;
    (void)previousDt;
    // The update is one device axpbypz launch with adamsBashforthCoefficients; the
    // GPU field kernels are not part of this build, so report the failure and let
    // the caller stay on the CPU.
    logLine(logError, "advanceAdamsBashforthGPU: GPU field kernels not available");
    return false;
}

}  // namespace fmr
