/*
 * Appends each logged value to the message's string stream and returns the message, so that calls
 * chain.
 */
#include "runtime/StdLogMessage.h"

namespace fmr {

LogMessageImpl& StdLogMessage::operator<<(const char* text) {
    // A null text adds nothing.
    if (text) stream << text;
    return *this;
}

LogMessageImpl& StdLogMessage::operator<<(long long value) {
    stream << value;
    return *this;
}

LogMessageImpl& StdLogMessage::operator<<(unsigned long value) {
    stream << value;
    return *this;
}

LogMessageImpl& StdLogMessage::operator<<(double value) {
    stream << value;
    return *this;
}

std::string StdLogMessage::text() const { return stream.str(); }

}  // namespace fmr
