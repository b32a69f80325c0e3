#pragma once

#include <cstdint>

// Every user-visible text of the effect is a numbered row of one constant table.
struct StringTableEntry {
    uint32_t index;  // equal to the row's number
    char text[256];  // NUL-terminated, zero-padded ASCII
};

constexpr uint32_t kStringTableRows = 99;

extern const StringTableEntry StringTable[kStringTableRows];

// Text of row i. Rows are found by position; an out-of-range row gives "" rather
// than reading past the table.
const char* GetStringPtr(uint32_t i);

// Row numbers the code refers to by name.
enum StringRow : uint32_t {
    StrName = 1,
    StrVersion = 2,
    StrSubtitle = 3,
    StrSimulationControl = 6,
    StrGPUSupport = 7,
    StrRAMCacheSize = 9,
    StrDiskCache = 10,
    StrSourceControl = 11,
    StrDensityLayer = 12,
    StrColorLayer = 13,
    StrTemperatureLayer = 14,
    StrFuelLayer = 15,
    StrDivergenceLayer = 16,
    StrObstacleLayer = 17,
    StrObstacleHasVelocity = 18,
    StrVelocityLayer = 19,
    StrDensityScale = 20,
    StrTempScale = 21,
    StrFuelScale = 22,
    StrDifferentialVelocity = 27,
    StrDivScale = 28,
    StrVelocityScale = 29,
    StrObstVelocityScale = 30,
    StrUseTexture = 31,
    StrSimulationParameters = 32,
    StrDomainType = 36,
    StrDomainTypeItems = 37,
    StrBurnModel = 38,
    StrBurnModelItems = 39,
    StrResolutionScale = 40,
    StrTimeScale = 42,
    StrDensityDissipation = 43,
    StrBurnRate = 44,
    StrExpansion = 45,
    StrSootCreation = 46,
    StrCooling = 47,
    StrHeatCreation = 48,
    StrGravity = 49,
    StrBuoyancy = 50,
    StrHeatDiffusion = 51,
    StrVorticity = 52,
    StrRenderingParameters = 53,
    StrRenderMode = 54,
    StrRenderModeItems = 55,
    StrAlphaMode = 56,
    StrAlphaModeItems = 57,
    StrMaxVelocity = 58,
    StrRefractionScale = 59,
    StrRefractionSmoothness = 60,
    StrAlphaFalloff = 61,
    StrMotionBlur = 62,
    StrTextureLayer = 63,
    StrDensityColor = 64,
    StrTempColor = 65,
    StrFuelColor = 66,
    StrSimulationUnstable = 67,
    StrExceptionTitle = 68,
    StrCacheSaveFailed = 69,
    StrCacheOpenFailed = 70,
    StrChooseCacheLocation = 71,
    StrChooseCacheOrTemporary = 72,
    StrGroupDensity = 73,
    StrGroupColor = 74,
    StrGroupTemperature = 75,
    StrGroupFuel = 76,
    StrGroupDivergence = 77,
    StrGroupVelocity = 78,
    StrGroupObstacles = 79,
    StrNoticeTitle = 80,
    StrNoticeColorMode = 81,
    StrNoticeFireSmokeMode = 85,
    StrNoticeAllSourcesMode = 86,
    StrNoticeStylizedFireMode = 87,
    StrOverwriteCache = 96,
    StrTemporaryCacheWarning = 97,
};
