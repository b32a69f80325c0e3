#include "model/ParamRange.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "model/ParamTable.h"
#include "model/StringTable.h"
#include "runtime/Log.h"

namespace {

const ParamSpec* specOf(int index) noexcept {
    if (index < 1 || std::size_t(index) > kParamSpecCount) return nullptr;
    const ParamSpec& spec = kParamSpecs[index - 1];
    return spec.index == index ? &spec : nullptr;
}

// What was last reported for each parameter: a value read over and over (every frame
// of a run, every rendered frame) is logged once.
class ClampReports {
public:
    // Whether `value` of parameter `index` is news (and is now remembered as reported).
    bool firstReport(int index, double value) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
        std::lock_guard<std::mutex> lock(mutex_);
        Report& report = reports_[std::size_t(index)];
        if (report.made && report.bits == bits) return false;
        report = {true, bits};
        return true;
    }

private:
    struct Report {
        bool made = false;
        std::uint64_t bits = 0;
    };
    std::mutex mutex_;
    std::array<Report, kParamSpecCount + 1> reports_{};
};

ClampReports& clampReports() {
    static ClampReports reports;
    return reports;
}

// `value` held to `range`, and the clamp logged when it is news.
double held(int index, double value, const DeclaredRange& range) noexcept {
    double used = value;
    if (std::isnan(value))
        used = range.fallback;
    else
        used = std::clamp(value, range.min, range.max);
    if (used == value) return value;
    try {
        if (clampReports().firstReport(index, value))
            fmr::logLine(fmr::logWarning, "\"", GetStringPtr(specOf(index)->nameRow), "\" ", value,
                         " is outside ", range.min, " to ", range.max, ": ", used, " is used");
    } catch (...) {
        // The value is held all the same; only its line is lost.
    }
    return used;
}

}  // namespace

std::optional<DeclaredRange> declaredRange(int index) noexcept {
    const ParamSpec* spec = specOf(index);
    if (!spec) return std::nullopt;
    switch (spec->type) {
        case PF_Param_FLOAT_SLIDER:
            return DeclaredRange{spec->min, spec->max, spec->dflt};
        case PF_Param_POPUP:
            return DeclaredRange{1.0, double(spec->numChoices), spec->dflt};
        default:
            return std::nullopt;
    }
}

double declaredSliderValue(int index, double value) noexcept {
    const std::optional<DeclaredRange> range = declaredRange(index);
    return range ? held(index, value, *range) : value;
}

A_long declaredPopupValue(int index, A_long value) noexcept {
    const std::optional<DeclaredRange> range = declaredRange(index);
    return range ? A_long(held(index, double(value), *range)) : value;
}
