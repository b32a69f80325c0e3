#pragma once

#include <cstddef>

// A colour key as constant data: red, green, blue, alpha, position.
struct ColorKeyValue {
    float red;
    float green;
    float blue;
    float alpha;
    float position;
};

// The built-in fire ramp: 28 keys from black through red and orange to pale yellow,
// then an end marker at position 2 that copies stop at.
constexpr size_t kFireColorRampRows = 29;
extern const ColorKeyValue FireColorRamp[kFireColorRampRows];
