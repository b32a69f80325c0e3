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

// Thrown by the multigrid pressure solve when its residual diverges.
class SolverDivergenceException : public Exception {
public:
    SolverDivergenceException(const char* message, const char* location) noexcept
        : Exception(message, location) {}
};

}  // namespace fmr
