#pragma once

// The exception every failure of the system's own code is thrown as (by value,
// caught by reference). It keeps the two pointers it is given and copies nothing,
// so both texts must outlive it: pass string literals or other static texts.

namespace fmr {

class Exception {
public:
    // A null text is stored as "" so catch sites can always print both fields.
    Exception(const char* message, const char* location) noexcept
        : message(message ? message : ""), location(location ? location : "") {}

    const char* message;
    const char* location;
};

// Thrown when the solver diverges: the multigrid pressure solve's residual grows, a
// pressure solve's residual is NaN, the stable step size is not a positive number.
class SolverDivergenceException : public Exception {
public:
    SolverDivergenceException(const char* message, const char* location) noexcept
        : Exception(message, location) {}
};

}  // namespace fmr
