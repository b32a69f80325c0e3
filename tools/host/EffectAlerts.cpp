/*
 * Counts Message records and sorts failures from notices by their title. A caller takes
 * alertsShown before its work and passes that count to failureAlertsSince afterwards, so only
 * alerts raised by that work are judged.
 */
#include "EffectAlerts.h"

namespace fmrhost {

namespace {
// The title of the effect's notices (what happens, not what failed).
constexpr const char* kNoticeTitle = "Fumora.2D Notice";
}  // namespace

size_t alertsShown(const DialogService& dialogs) {
    return dialogs.records(DialogService::Kind::Message).size();
}

std::vector<std::string> failureAlertsSince(const DialogService& dialogs, size_t from) {
    const std::vector<DialogService::Record> alerts = dialogs.records(DialogService::Kind::Message);
    std::vector<std::string> failures;
    for (size_t i = from; i < alerts.size(); ++i)
        if (alerts[i].title != kNoticeTitle) failures.push_back(alerts[i].text);
    return failures;
}

// With no '\n', find gives npos and the whole text is returned.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace fmrhost
