#pragma once

// What a frame file says of itself, read as far as its chunk headers: each header, size
// and trailer checked, the payloads passed over unread, the chunks held to
// FrameChunks' rules. A few small reads per grid: how the disk cache's scan judges a
// frame file, and how the frame cache learns where a frame starts from the frames
// before it (FrameCheck), without decoding any of them. What only decoding shows (a
// damaged payload, values that are not finite) it does not see.
//
// A plain function; any thread. Failures come back as the reason text.

#include <cstdint>
#include <string>

#include "sim/FrameCheck.h"
#include "sim/FrameShape.h"

namespace fmr {

// "" when the file at `path` is a sound frame file of a simulation of `shape` (its
// facts then in `facts`, its modification time in *modificationTime when asked);
// otherwise why not. *missing, when asked, tells a name with no file at all from one
// that cannot be used.
std::string readFrameHeaders(const char* path, const FrameShape& shape, FrameFacts& facts,
                             std::int64_t* modificationTime = nullptr, bool* missing = nullptr);

}  // namespace fmr
