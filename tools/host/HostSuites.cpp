// Host: the suites the effect acquires and releases, with their bookkeeping and the
// leak report.

#include "Host.h"

#include <cstring>

#include "HostCallbacks.h"

namespace fmrhost {

namespace {

// Joins name and version with a space for log and report lines, e.g. "PF World Suite" and 2 give
// "PF World Suite 2".
std::string suiteKey(const std::string& name, int32_t version) {
    return name + " " + std::to_string(version);
}

}  // namespace

// ---- suites
// ----------------------------------------------------------------------------------------

SPBasicSuite* Host::basicSuite() { return basic_.get(); }

// A refusal applies to that exact name and version. Acquiring the pair then fails with
// kSPSuiteNotFoundError even though a table exists for it.
void Host::refuseSuite(const std::string& name, int32_t version) {
    refused_.insert({name, version});
}

std::vector<std::string> Host::suiteLog() const { return suiteLog_; }

void Host::clearSuiteLog() { suiteLog_.clear(); }

void Host::recordSuiteCall(std::string entry) {
    // A long render acquires suites on every frame: keep the recent calls only.
    if (suiteLog_.size() >= 2 * kSuiteLogKept) {
        // Once the log holds 2K entries (K = kSuiteLogKept), all but the newest K are dropped.
        // After the first trim it therefore holds between K+1 and 2K entries, and the erase cost
        // is spread over K pushes.
        suiteLog_.erase(suiteLog_.begin(), suiteLog_.end() - kSuiteLogKept);
    }
    suiteLog_.push_back(std::move(entry));
}

// The total of outstanding acquisitions over every name and version.
int32_t Host::suitesHeld() const {
    int32_t n = 0;
    for (const auto& entry : held_) n += entry.second;
    return n;
}

SPErr Host::cbAcquireSuite(const char* name, int32_t version, const void** suite) {
    checkThread("AcquireSuite");
    if (!suite) return kSPBadParameterError;
    *suite = nullptr;
    // *suite is already null, so even this failure leaves no stale pointer.
    if (!name) return kSPBadParameterError;
    const std::pair<std::string, int32_t> key{name, version};
    const void* table = callbacks::suiteTable(name, version);
    // An unknown or refused suite is logged as "refuse" and never counted in held_, so its release
    // would be reported as a problem.
    if (!table || refused_.count(key)) {
        recordSuiteCall("refuse " + suiteKey(name, version));
        return kSPSuiteNotFoundError;
    }
    // The count is per exact name and version, and a release must match both.
    ++held_[key];
    recordSuiteCall("acquire " + suiteKey(name, version));
    *suite = table;
    return kSPNoError;
}

SPErr Host::cbReleaseSuite(const char* name, int32_t version) {
    checkThread("ReleaseSuite");
    if (!name) return kSPBadParameterError;
    auto it = held_.find({name, version});
    // A release with nothing outstanding is reported and leaves the count unchanged, so counts
    // never go below zero.
    if (it == held_.end() || it->second <= 0) {
        problem("release of suite " + suiteKey(name, version) + ", which is not acquired");
        return kSPBadParameterError;
    }
    --it->second;
    recordSuiteCall("release " + suiteKey(name, version));
    return kSPNoError;
}

std::vector<std::string> Host::leakReport() const {
    // Handle leaks come first, then one line per suite pair still held, e.g. three acquires and
    // one release give "acquired 2 time(s) more than released".
    std::vector<std::string> lines = handles_.leakReport();
    for (const auto& [key, count] : held_)
        if (count > 0)
            lines.push_back("suite " + suiteKey(key.first, key.second) + " acquired " +
                            std::to_string(count) + " time(s) more than released");
    return lines;
}

}  // namespace fmrhost
