/*
 * Advances a device field by one variable-step second-order Adams-Bashforth step. The coefficients
 * are computed on the host and handed, with the field and its two rates, to a single
 * CUDAFieldKernels::axpbypz call.
 */
#include "fluid/AdamsBashforthGPU.h"

#include "gpu/CUDAFieldKernels.h"
#include "runtime/Log.h"

namespace fmr {

void rateAdamsBashforthCoefficients(float dt, float previousDt, float* rateCoefficient,
                                    float* previousRateCoefficient) {
    const float a = dt;
    const float b = previousDt;
    if (b > 0.0f) {
        // With dt = 0.5 and previousDt = 1 the ratio is 0.5, giving 0.625 and -0.125, whose sum
        // 0.5 equals dt; equal steps of 1 give 1.5 and -0.5. A NaN previousDt fails the test and
        // takes the Euler branch.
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
    float a = 0.0f;
    float b = 0.0f;
    // The coefficients are computed before the null check, so the missing-field path changes
    // nothing but the log.
    rateAdamsBashforthCoefficients(dt, previousDt, &a, &b);
    if (!q || !previousRate || !rate) {
        logLine(logError, "advanceAdamsBashforthGPU: missing device field");
        return false;
    }
    return CUDAFieldKernels::axpbypz(*q, a, *rate, b, *previousRate);
}

}  // namespace fmr
