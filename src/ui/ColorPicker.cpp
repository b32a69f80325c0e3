/*
 * Wraps the host dialog suite's colour picker, copying the answer into chosen only when the call
 * succeeds and the host reports a pick.
 */
#include "ui/ColorPicker.h"

#include "ui/HostDialogSuite.h"

namespace fmr {

bool pickColor(const char* prompt, const FMR_RGBColor& initial, int h, int v,
               FMR_RGBColor& chosen) {
    DialogSuite2Ref dialogs;
    if (!dialogs.suite || !dialogs.suite->pickColor) return false;
    FMR_RGBColor answer = initial;
    PF_Boolean picked = 0;
    if (dialogs.suite->pickColor(prompt, &initial, h, v, &answer, &picked) != FMR_DialogErr_NONE ||
        !picked)
        return false;
    chosen = answer;
    return true;
}

}  // namespace fmr
