#pragma once

namespace fmr {

struct CUDAFloatGrid;

// Coefficients of the variable-step second-order Adams-Bashforth update
//     q += rateCoefficient * rate + previousRateCoefficient * previousRate
// in single precision: with b = previousDt > 0, (a / b)(0.5 a + b) and -(a / b) 0.5 a
// (a = dt); otherwise forward Euler, a and -0.
void rateAdamsBashforthCoefficients(float dt, float previousDt, float* rateCoefficient,
                                    float* previousRateCoefficient);

// One Adams-Bashforth step of a device field (one device axpbypz). Returns false,
// after a log line, when the GPU field kernels are not available or the launch
// failed.
bool advanceAdamsBashforthGPU(CUDAFloatGrid* q, CUDAFloatGrid* previousRate, CUDAFloatGrid* rate,
                              float dt, float previousDt);

}  // namespace fmr
