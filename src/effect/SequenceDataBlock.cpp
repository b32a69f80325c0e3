/*
 * Writes and reads the live sequence-data block: the magic word at offset 0 and the PluginContext
 * pointer at offset 8, both copied byte for byte. lookupWith checks the block's size before it
 * reads anything, so its two reads stay inside the block.
 */
#include "effect/SequenceDataBlock.h"

#include <cstring>

namespace SequenceDataBlock {

void write(void* block, PluginContext* context) {
    auto* bytes = static_cast<unsigned char*>(block);
    const uint64_t magic = kMagic;
    std::memcpy(bytes + kMagicOffset, &magic, sizeof magic);
    std::memcpy(bytes + kContextOffset, &context, sizeof context);
}

PluginContext* lookupWith(const PF_HandleSuite1* handleSuite, PF_Handle handle) {
    if (!handle || !*handle || !handleSuite) {
        return nullptr;
    }
    if (handleSuite->host_get_handle_size(handle) < kSize) {
        return nullptr;
    }
    const auto* bytes = static_cast<const unsigned char*>(*handle);
    uint64_t magic = 0;
    std::memcpy(&magic, bytes + kMagicOffset, sizeof magic);
    if (magic != kMagic) {
        return nullptr;
    }
    PluginContext* context = nullptr;
    std::memcpy(&context, bytes + kContextOffset, sizeof context);
    // A stored null pointer comes back as null; any other stored pointer is returned as it is,
    // with no further check.
    return context;
}

}  // namespace SequenceDataBlock
