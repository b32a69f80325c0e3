#include "fluid/SimulationParameters.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

namespace {

using fmr::SimulationParameters;

static_assert(std::is_trivially_copyable_v<SimulationParameters>);

TEST(SimulationParameters, DefaultsOfTheIntegerAndFlagFields) {
    const SimulationParameters p;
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
    for (double v : p.frontCoefficients) EXPECT_EQ(v, 0.0);
    for (float v : p.dsdCoefficients) EXPECT_EQ(v, 0.0f);
}

TEST(SimulationParameters, FieldOrderAndSize) {
    // Fields keep their historical order; 264 bytes with 8-byte aligned doubles.
    EXPECT_LT(offsetof(SimulationParameters, reserved0), offsetof(SimulationParameters, multigridTolerance));
    EXPECT_LT(offsetof(SimulationParameters, cflNumber), offsetof(SimulationParameters, frontCoefficients));
    EXPECT_LT(offsetof(SimulationParameters, colorAdditive), offsetof(SimulationParameters, dsdOrder));
    EXPECT_LT(offsetof(SimulationParameters, dsdCoefficients), offsetof(SimulationParameters, burnModel));
    if (sizeof(void*) == 8) {
        EXPECT_EQ(sizeof(SimulationParameters), 264u);
    }
}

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
