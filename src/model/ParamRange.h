#pragma once

// The value the effect uses for a slider or popup: the host's or a saved project's
// value held to the range the parameter is declared with (kParamSpecs, the one home of
// the ranges). A project file or a host can carry any number, and a value outside the
// range reaches places that were never meant to see it (a grid of 2^32 cells a side
// for "Resolution Scale" 1e-300, a render mode that draws nothing, a gravity that
// makes the solver diverge).
//
// - A slider is clamped to its minimum and maximum; one that is not a number takes
//   its default.
// - A popup is clamped to its items, 1 to the item count.
// - Check boxes, layers, groups and panels have no range: their values pass as they
//   are, and so do indices outside the table.
//
// Every value outside the range writes one warning to the log the first time it is
// read for its parameter ("Gravity" 1e+38 is outside -100 to 100: 100 is used); the
// same value read again, frame after frame, writes nothing more. A parameter's record
// of the value it last reported is shared by the whole process and locked, so these
// functions are safe from any thread; they never throw (a line that cannot be written
// is dropped).

#include <optional>

#include "platform/hostapi/EffectTypes.h"

struct DeclaredRange {
    double min;
    double max;
    double fallback;  // used for a value that is not a number
};

// The declared range of the slider or popup at `index`; none for any other parameter.
std::optional<DeclaredRange> declaredRange(int index) noexcept;

// `value` of the slider at `index`, held to its range (and logged when it was not).
double declaredSliderValue(int index, double value) noexcept;

// `value` of the popup at `index`, held to its items (and logged when it was not).
A_long declaredPopupValue(int index, A_long value) noexcept;
