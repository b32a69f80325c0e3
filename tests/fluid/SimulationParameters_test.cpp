/*
 * Pins SimulationParameters as a fixed byte record. It must be trivially copyable, and each field
 * must sit at a set offset, 264 bytes in all on 64-bit targets. Integer, flag and floating-point
 * fields must have fixed defaults, and assignment must copy the whole record. A field that is
 * moved, resized or given a new default fails one of these checks.
 */
#include "fluid/SimulationParameters.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

namespace {

using fmr::SimulationParameters;

// Trivially copyable means a byte copy such as memcpy yields a valid object.
static_assert(std::is_trivially_copyable_v<SimulationParameters>);

TEST(SimulationParameters, DefaultsOfTheIntegerAndFlagFields) {
    const SimulationParameters p;
    // Every value is widened to long long, so ints and one-byte flags compare as numbers and the
    // name labels any failure.
    struct Case {
        const char* name;
        long long value, expected;
    } cases[] = {
        {"reserved0", p.reserved0, 5},
        {"multigridMaxCycles", p.multigridMaxCycles, 10},
        {"multigridMaxCyclesWithSource", p.multigridMaxCyclesWithSource, 2},
        {"pressureSolverUsed", p.pressureSolverUsed, 1},
        {"sorMaxIterations", p.sorMaxIterations, 1000},
        {"solverType", p.solverType, 0},
        {"densityAdditive", p.densityAdditive, 1},
        {"temperatureAdditive", p.temperatureAdditive, 0},
        {"fuelAdditive", p.fuelAdditive, 1},
        {"velocityAdditive", p.velocityAdditive, 1},
        {"colorAdditive", p.colorAdditive, 0},
        {"dsdOrder", p.dsdOrder, 0},
        {"burnModel (unset until the host writes it)", p.burnModel, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(SimulationParameters, DefaultsOfTheFloatingPointFields) {
    const SimulationParameters p;
    struct Case {
        const char* name;
        // EXPECT_EQ on doubles is exact, so each default must equal the double value of its
        // literal.
        double value, expected;
    } cases[] = {
        {"multigridTolerance", p.multigridTolerance, 0.01},
        {"reserved1", p.reserved1, 1.0},
        {"ambientTemperature", p.ambientTemperature, 20.0},
        {"maxTemperature", p.maxTemperature, 3000.0},
        {"minTemperature", p.minTemperature, -273.0},
        {"gravity", p.gravity, -0.05},
        {"buoyancy", p.buoyancy, 0.02},
        {"densityDissipation", p.densityDissipation, -0.05},
        {"cooling", p.cooling, -1000.0},
        {"burnRate", p.burnRate, 1.0},
        {"heatCreation", p.heatCreation, 100.0},
        {"sootCreation", p.sootCreation, 1.0},
        {"expansion", p.expansion, 1.0},
        {"solverTolerance", p.solverTolerance, 0.01},
        {"cellSize", p.cellSize, 1.0},
        {"domainType", p.domainType, 2.0},
        {"heatDiffusion", p.heatDiffusion, 1.0},
        {"vorticity", p.vorticity, 0.0},
        {"cflNumber", p.cflNumber, 1.0},
        {"Dcj", p.Dcj, 0.0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
    // Every element of both coefficient arrays defaults to zero.
    for (double v : p.frontCoefficients) EXPECT_EQ(v, 0.0);
    for (float v : p.dsdCoefficients) EXPECT_EQ(v, 0.0f);
}

// The relative order checks hold on any target, while the total size is checked only where
// pointers are 8 bytes.
TEST(SimulationParameters, FieldOrderAndSize) {
    // Fields keep their historical order; 264 bytes with 8-byte aligned doubles.
    EXPECT_LT(offsetof(SimulationParameters, reserved0),
              offsetof(SimulationParameters, multigridTolerance));
    EXPECT_LT(offsetof(SimulationParameters, cflNumber),
              offsetof(SimulationParameters, frontCoefficients));
    EXPECT_LT(offsetof(SimulationParameters, colorAdditive),
              offsetof(SimulationParameters, dsdOrder));
    EXPECT_LT(offsetof(SimulationParameters, dsdCoefficients),
              offsetof(SimulationParameters, burnModel));
    if (sizeof(void*) == 8) {
        // burnModel at 260 is the last field, so the record ends at 264, a multiple of 8.
        EXPECT_EQ(sizeof(SimulationParameters), 264u);
    }
}

// The gaps follow from alignment. multigridTolerance sits at 16, not 12, and frontCoefficients
// spans 176 to 216, 40 bytes. The four flags from densityAdditive take 220 to 223.
TEST(SimulationParameters, EveryFieldAtItsOffset) {
    // Field by field in the record's order, doubles on 8-byte boundaries: a swapped
    // or missing field moves the ones after it.
    if (alignof(double) != 8) GTEST_SKIP() << "offsets below assume 8-byte aligned doubles";
// #name makes the field its own label, and offsetof gives its actual offset beside the expected
// one.
#define FMR_FIELD(name, offset) \
    { #name, offsetof(SimulationParameters, name), offset }
    struct Case {
        const char* name;
        std::size_t offset, expected;
    } cases[] = {
        FMR_FIELD(reserved0, 0),
        FMR_FIELD(multigridMaxCycles, 4),
        FMR_FIELD(multigridMaxCyclesWithSource, 8),
        FMR_FIELD(multigridTolerance, 16),
        FMR_FIELD(reserved1, 24),
        FMR_FIELD(pressureSolverUsed, 32),
        FMR_FIELD(sorMaxIterations, 36),
        FMR_FIELD(ambientTemperature, 40),
        FMR_FIELD(maxTemperature, 48),
        FMR_FIELD(minTemperature, 56),
        FMR_FIELD(gravity, 64),
        FMR_FIELD(buoyancy, 72),
        FMR_FIELD(densityDissipation, 80),
        FMR_FIELD(cooling, 88),
        FMR_FIELD(burnRate, 96),
        FMR_FIELD(heatCreation, 104),
        FMR_FIELD(sootCreation, 112),
        FMR_FIELD(expansion, 120),
        FMR_FIELD(solverTolerance, 128),
        FMR_FIELD(cellSize, 136),
        FMR_FIELD(domainType, 144),
        FMR_FIELD(heatDiffusion, 152),
        FMR_FIELD(vorticity, 160),
        FMR_FIELD(cflNumber, 168),
        FMR_FIELD(frontCoefficients, 176),
        FMR_FIELD(solverType, 216),
        FMR_FIELD(densityAdditive, 220),
        FMR_FIELD(temperatureAdditive, 221),
        FMR_FIELD(fuelAdditive, 222),
        FMR_FIELD(velocityAdditive, 223),
        FMR_FIELD(colorAdditive, 224),
        FMR_FIELD(dsdOrder, 228),
        FMR_FIELD(Dcj, 232),
        FMR_FIELD(dsdCoefficients, 236),
        FMR_FIELD(burnModel, 260),
    };
#undef FMR_FIELD
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.offset) << c.name;
    // densityAdditive is one byte, which is why the next flags can sit at 221, 222 and 223.
    EXPECT_EQ(1u, sizeof(SimulationParameters::densityAdditive));
}

// Fields from the front, the middle and the end of the record must all survive plain assignment.
TEST(SimulationParameters, CopiesWhole) {
    SimulationParameters a;
    a.burnModel = 1;
    a.gravity = -0.25;
    a.pressureSolverUsed = 4;
    SimulationParameters b;
    b = a;
    EXPECT_EQ(b.burnModel, 1);
    EXPECT_EQ(b.gravity, -0.25);
    EXPECT_EQ(b.pressureSolverUsed, 4);
}

}  // namespace
