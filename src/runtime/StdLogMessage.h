#pragma once

#include <sstream>
#include <string>

#include "runtime/Log.h"

namespace fmr {

// The message implementation: the text so far in a string stream with default
// formatting (decimal integers, doubles with 6 significant digits).
class StdLogMessage : public LogMessageImpl {
public:
    using LogMessageImpl::operator<<;

    LogMessageImpl& operator<<(const char* text) override;
    LogMessageImpl& operator<<(long long value) override;
    LogMessageImpl& operator<<(unsigned long value) override;
    LogMessageImpl& operator<<(double value) override;

    std::string text() const override;

    std::ostringstream stream;
};

}  // namespace fmr
