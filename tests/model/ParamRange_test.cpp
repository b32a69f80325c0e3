// Slider and popup values held to the ranges the parameters are declared with: values
// outside them from projects or the host, values that are not numbers, parameters
// without a range, and the one log line a clamped value writes however often it is read.

#include "model/ParamRange.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <limits>
#include <string>

#include "model/ParamIndex.h"
#include "support/LogTail.h"
#include "support/TempHome.h"

namespace {

const fmrtest::TempHome testHome("/tmp/fmr_paramrange_home_XXXXXX");

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The table's values are single-precision constants, widened.
constexpr double widened(float v) { return double(v); }

// Equal to the bit (the sign of zero counts).
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Each case reads one value through declaredSliderValue and compares the result's bits, so a kept
// -0.0 and a bound equal to a widened float are checked exactly, not just numerically equal.
TEST(ParamRange, SliderValuesAreHeldToTheirDeclaredRange) {
    struct Case {
        const char* name;
        ParamIndex index;
        double value;
        double used;
    };
    // Values past a bound take that bound, including infinities (an infinite scale gives 6.0,
    // -kInf blur gives 0.0), while NaN takes a value inside the range instead: 1.0 for the scale,
    // 9.7f widened for gravity.
    const Case cases[] = {
        {"a scale that asks for a grid of 2^32 cells", ParamResolutionScale, 1e-300, 0.5},
        {"a zero scale", ParamResolutionScale, 0.0, 0.5},
        {"a negative scale", ParamResolutionScale, -2.0, 0.5},
        {"an infinite scale", ParamResolutionScale, kInf, 6.0},
        {"a scale that is not a number takes the default", ParamResolutionScale, kNaN, 1.0},
        {"a gravity that makes the solver diverge", ParamGravity, 1e38, 100.0},
        {"the same downwards", ParamGravity, -1e38, -100.0},
        {"a gravity that is not a number", ParamGravity, kNaN, widened(9.7f)},
        {"below absolute zero", ParamTempScale, -300.0, -273.0},
        {"a negative RAM budget", ParamRAMCacheSize, -1.0, 0.0},
        {"a RAM budget of a terabyte", ParamRAMCacheSize, 1e6, 8000.0},
        {"a velocity scale just below its minimum", ParamVelocityScale, 0.001, widened(0.01f)},
        {"a negative blur", ParamMotionBlur, -kInf, 0.0},
        {"in range", ParamGravity, 9.7, 9.7},
        {"on the minimum", ParamTempScale, -273.0, -273.0},
        {"on a single-precision minimum", ParamTimeScale, widened(0.01f), widened(0.01f)},
        {"on the maximum", ParamRefractionScale, 1.0, 1.0},
        {"a negative zero in range", ParamExpansion, -0.0, -0.0},
    };
    // The result is streamed again after the case name so a failure shows the value actually used.
    for (const Case& c : cases)
        EXPECT_EQ(bits(declaredSliderValue(c.index, c.value)), bits(c.used))
            << c.name << ": " << declaredSliderValue(c.index, c.value);
}

// Popup values are held to 1 through the item count, e.g. render mode 99 gives 7, while 0 and -5
// give 1; INT_MIN and INT_MAX check the extremes of A_long.
TEST(ParamRange, PopupValuesAreHeldToTheirItems) {
    struct Case {
        ParamIndex index;
        A_long value;
        A_long used;
    };
    const Case cases[] = {
        {ParamRenderMode, 99, 7},     {ParamRenderMode, 0, 1},      {ParamRenderMode, -5, 1},
        {ParamRenderMode, 3, 3},      {ParamAlphaMode, INT_MIN, 1}, {ParamAlphaMode, 4, 3},
        {ParamDomainType, 4, 3},      {ParamDomainType, 2, 2},      {ParamBurnModel, 0, 1},
        {ParamBurnModel, INT_MAX, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(declaredPopupValue(c.index, c.value), c.used) << c.index << " " << c.value;
}

// The list mixes declared parameters that have no range with indices past the table (66, INT_MAX)
// and a negative one (-1); all must pass values through unchanged.
TEST(ParamRange, ParametersWithoutARangePassTheirValues) {
    for (int index : {int(ParamInput), int(ParamGPUSupport), int(ParamDensityLayer),
                      int(ParamUseTexture), int(ParamSimulationControl), int(ParamTempColor),
                      int(ParamSourceControlStart), 66, -1, INT_MAX}) {
        EXPECT_FALSE(declaredRange(index).has_value()) << index;
        // 1e38 would be clamped by any slider range, so getting it back proves no range was
        // applied.
        EXPECT_EQ(declaredSliderValue(index, 1e38), 1e38) << index;
        EXPECT_EQ(declaredPopupValue(index, 99), 99) << index;
    }
}

// Three frames read the same two clamped values, and every line must still appear only once in the
// log.
TEST(ParamRange, EachValueOutsideTheRangeIsLoggedOnceHoweverOftenItIsRead) {
    // The LogTail follows the log file of the temporary home made for this file.
    const fmrtest::LogTail log(testHome.logFile());
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(declaredSliderValue(ParamDensityScale, 20000.0), 10000.0);
        EXPECT_EQ(declaredPopupValue(ParamAlphaMode, 17), 3);
        EXPECT_EQ(declaredSliderValue(ParamDensityScale, 50.0), 50.0);  // in range: no line
    }
    // A different clamped value of the same parameter counts as new and writes its own line.
    EXPECT_EQ(declaredSliderValue(ParamDensityScale, 30000.0), 10000.0);
    // A NaN for Cooling is used as 1000 and is logged as "nan" with the declared range 0 to 10000.
    EXPECT_EQ(declaredSliderValue(ParamCooling, kNaN), 1000.0);

    const std::vector<std::string> lines = log.lines();
    // The lines come in the order the values were first clamped, and in-range reads add none.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "\"Density Scale\" 20000 is outside 0 to 10000: 10000 is used",
                         "\"Alpha Mode\" 17 is outside 1 to 3: 3 is used",
                         "\"Density Scale\" 30000 is outside 0 to 10000: 10000 is used",
                         "\"Cooling\" nan is outside 0 to 10000: 1000 is used",
                     }));
}

}  // namespace
