#pragma once

#include <cstdint>

namespace fmr {

// Id under which a simulated field is stored in a cached frame and in the chunks of
// a field file. The renderer looks fields up by these ids, so the numbers are part
// of the file format and never change. 1, 7 and 14 are valid but nothing stores them.
namespace GridType {

using Id = std::uint32_t;

inline constexpr Id Density = 2;
inline constexpr Id Temperature = 3;
inline constexpr Id Fuel = 4;
inline constexpr Id VelocityU = 5;
inline constexpr Id VelocityV = 6;
inline constexpr Id TextureU = 8;
inline constexpr Id TextureV = 9;
inline constexpr Id ColorR = 10;
inline constexpr Id ColorG = 11;
inline constexpr Id ColorB = 12;
inline constexpr Id ColorA = 13;
inline constexpr Id LevelSet = 15;
inline constexpr Id FrontSpeed = 16;
inline constexpr Id AuxScalar = 17;
inline constexpr Id AuxVelocityU1 = 18;
inline constexpr Id AuxVelocityV1 = 19;
inline constexpr Id AuxVelocityU2 = 20;
inline constexpr Id AuxVelocityV2 = 21;
inline constexpr Id AuxVelocityU3 = 22;
inline constexpr Id AuxVelocityV3 = 23;

inline constexpr Id First = 1;
inline constexpr Id Last = 23;

// 0 marks a frame entry left over from an earlier frame; the file rejects it too.
constexpr bool isValid(Id id) noexcept { return id >= First && id <= Last; }

}  // namespace GridType
}  // namespace fmr
