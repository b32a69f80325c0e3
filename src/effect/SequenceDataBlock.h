#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hostapi/HostSuites.h"

class PluginContext;

// The block of a live instance's sequence-data handle: a magic word, then the
// instance's PluginContext pointer. The magic is non-zero and its low 32 bits are
// non-zero, so a live block never reads as a flat record, whose first 32-bit word is
// always 0. Both fields are written and read with memcpy, never through a struct.
namespace SequenceDataBlock {
constexpr uint64_t kMagic = 0x564C443252464D46ull;  // any tag with a non-zero low word
constexpr size_t kMagicOffset = 0;
constexpr size_t kContextOffset = 8;
constexpr size_t kSize = kContextOffset + sizeof(void*);

// Fills a block of at least kSize bytes.
void write(void* block, PluginContext* context);

// The context of a live sequence-data handle, or none: no handle, no block, a block
// smaller than kSize, a wrong magic word or a null pointer. Reads the handle size
// through the Handle suite, so it acquires nothing when there is no handle or block.
template <typename SuiteSource>
PluginContext* lookup(SuiteSource& suites, PF_Handle handle);

// The same check with the Handle suite already at hand.
PluginContext* lookupWith(const PF_HandleSuite1* handleSuite, PF_Handle handle);
}  // namespace SequenceDataBlock

template <typename SuiteSource>
PluginContext* SequenceDataBlock::lookup(SuiteSource& suites, PF_Handle handle) {
    if (!handle || !*handle) {
        return nullptr;
    }
    return lookupWith(suites.handleSuite(), handle);
}
