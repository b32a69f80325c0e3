#pragma once
// The C-ABI function tables the host hands the effect (interact callbacks, smart
// render callbacks, SPBasicSuite and the suites). Each function finds its Host through
// the effect reference, or Host::active() for suite functions that carry none.

#include <cstdint>

#include "platform/hostapi/EffectApi.h"

namespace fmrhost {

class Host;

constexpr uint32_t kEffectRefMagic = 0x464D5248;  // 'FMRH'

namespace callbacks {
PF_InteractCallbacks interact();
PF_PreRenderCallbacks preRender();
PF_SmartRenderCallbacks smartRender();
SPBasicSuite basicSuite();
// The function table of a suite the host offers, or none.
const void* suiteTable(const char* name, int32_t version);
// The host behind an effect reference, or none for a reference the host never made.
Host* hostOf(PF_ProgPtr ref);
}  // namespace callbacks

}  // namespace fmrhost
