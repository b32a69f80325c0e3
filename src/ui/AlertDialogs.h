#pragma once

#include <cstdint>

// Modal alerts of the host's main thread. The title is the headline, the text the
// explanation; neither is shortened.

// One OK button.
void showMessageAlert(const char* title, const char* text);

// Answers of showConfirmAlert.
constexpr uint32_t kAlertOK = 4;
constexpr uint32_t kAlertCancel = 2;

// OK and Cancel: kAlertOK or kAlertCancel (also when nobody can answer).
uint32_t showConfirmAlert(const char* title, const char* text);
