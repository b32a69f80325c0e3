#pragma once

// An instance's sequence data, live and flat.
//
// Live: a host handle whose block is a SequenceDataBlock (magic word and the
// instance's PluginContext pointer), locked while the context lives.
//
// Flat (what the host saves in the project), little-endian, no padding:
//   offset 0      u32 tag, always 0
//   offset 4      u32 n, the length of the cache directory's path without a NUL
//   offset 8      n bytes of the path
//   offset 8 + n  u8 re-simulate flag (1: the cached frames are stale)
//   offset 9 + n  32 bytes, only while the directory carries the identity of an older
//                 build that the project recorded (sim/RunIdentity.h: lowercase hex
//                 digits); records are n + 9 bytes otherwise
// Records of n + 8 bytes (no flag byte) are read too. Whatever follows the flag and is
// not an identity (another length, other characters) is ignored, and said so: the path
// and the flag are read as they are. Not a flat record: shorter than 8 bytes, a non-zero
// tag, n beyond the record, or a NUL inside the path.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hostapi/EffectApi.h"

class HostSuiteHandler;
class PluginContext;

struct FlatSequenceData {
    std::string path;         // empty: no directory was open
    bool hasFlag = false;     // the record holds the flag byte
    bool resimulate = false;  // its value
    std::string runIdentity;  // empty: the record holds none
    uint64_t ignoredBytes = 0;  // after the flag, not understood
};

namespace FlatSequenceRecord {
constexpr size_t kHeaderSize = 8;

// Size of the record of a path of `pathLength` bytes and an identity of
// `identityLength` (0 or RunIdentity::kLength): pathLength + 9 + identityLength.
constexpr uint64_t sizeFor(size_t pathLength, size_t identityLength = 0) {
    return uint64_t(pathLength) + kHeaderSize + 1 + identityLength;
}

// Writes the record of `path`, the flag and the run's identity (a valid one, or
// empty) into `out` (sizeFor(path.size(), identity.size()) bytes).
void write(uint8_t* out, std::string_view path, bool resimulate,
           std::string_view identity = std::string_view());

// Reads a record of `size` bytes; false when the bytes are not a flat record. Bytes
// after the flag that are not an identity are counted in `ignoredBytes`.
bool parse(const uint8_t* bytes, uint64_t size, FlatSequenceData* out);
}  // namespace FlatSequenceRecord

// The instance's context when `handle` is live sequence data of a context alive in
// this process; none otherwise (no handle, no block, a flat record, or a block that
// only looks live).
PluginContext* liveContext(HostSuiteHandler& suites, PF_Handle handle);

// A new live handle and context in out_data->sequence_data. PF_Err_OUT_OF_MEMORY when
// the host makes no handle (nothing else changes).
PF_Err createPluginContext(PF_InData* in_data, PF_OutData* out_data);

// Destroys the context of in_data->sequence_data and disposes of the handle (live or
// flat); both sequence-data pointers are none afterwards. Always 0.
PF_Err destroyPluginContext(PF_InData* in_data, PF_OutData* out_data);

// SEQUENCE_SETUP: a new context with a new temporary cache directory.
PF_Err SequenceSetup(PF_InData* in_data, PF_OutData* out_data);

// SEQUENCE_FLATTEN: the flat record in a new handle, then the context goes; its cache
// directory stays on disk with every frame.
PF_Err SequenceFlatten(PF_InData* in_data, PF_OutData* out_data);

// SEQUENCE_RESETUP: a new context that reopens the directory the flat record names,
// or a temporary one. Live sequence data is left as it is.
PF_Err SequenceResetup(PF_InData* in_data, PF_OutData* out_data);

// GLOBAL_SETUP: temporary cache folders that processes which have ended left
// behind (killed, for example) go.
PF_Err GlobalSetupCacheFolders();

// GLOBAL_SETDOWN: the temporary cache folders of this process go.
PF_Err GlobalSetdown();
