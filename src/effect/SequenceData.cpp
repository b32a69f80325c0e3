/*
 * Manages each instance's sequence data: a locked host handle holding a pointer to a live
 * PluginContext, or, once flattened for saving, a byte record naming the project's cache
 * directory. The record is a zero word, the path length, the path bytes, a re-simulate flag byte
 * and an optional run identity. SequenceSetup and SequenceResetup create the context, the latter
 * reopening the cache a record names; SequenceFlatten writes the record and then destroys the
 * context, and destroyPluginContext disposes either kind of handle.
 */
#include "effect/SequenceData.h"

#include <cstring>
#include <limits>
#include <string>

#include "effect/CacheDialogs.h"
#include "effect/SequenceDataBlock.h"
#include "host/PluginContext.h"
#include "host/TemporaryFolders.h"
#include "model/HostSuiteHandler.h"
#include "runtime/Log.h"
#include "sim/RunIdentity.h"

namespace {

// Bytes are written least significant first whatever the machine's byte order, and memcpy allows
// an unaligned destination.
void writeU32(uint8_t* out, uint32_t value) {
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                              uint8_t(value >> 24)};
    std::memcpy(out, bytes, 4);
}

uint32_t readU32(const uint8_t* in) {
    uint8_t bytes[4];
    std::memcpy(bytes, in, 4);
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

}  // namespace

namespace FlatSequenceRecord {

void write(uint8_t* out, std::string_view path, bool resimulate, std::string_view identity) {
    writeU32(out, 0);
    writeU32(out + 4, uint32_t(path.size()));
    if (!path.empty()) std::memcpy(out + kHeaderSize, path.data(), path.size());
    out[kHeaderSize + path.size()] = resimulate ? 1 : 0;
    // The identity goes right after the flag byte, at sizeFor(path length); an empty identity
    // leaves the record ending at the flag.
    if (!identity.empty())
        std::memcpy(out + sizeFor(path.size()), identity.data(), identity.size());
}

bool parse(const uint8_t* bytes, uint64_t size, FlatSequenceData* out) {
    if (!bytes || size < kHeaderSize) return false;
    // A non-zero first word means the bytes are not a flat record.
    if (readU32(bytes) != 0) return false;
    const uint64_t n = readU32(bytes + 4);
    // Subtracting from size, which is at least the header size here, avoids the overflow that
    // adding n to the header could cause.
    if (n > size - kHeaderSize) return false;
    const uint8_t* path = bytes + kHeaderSize;
    // A path with an embedded NUL byte is rejected.
    if (n && std::memchr(path, 0, n)) return false;
    const uint64_t withFlag = sizeFor(size_t(n));
    const uint64_t trailing = size > withFlag ? size - withFlag : 0;
    std::string_view identity;
    // Trailing bytes count as an identity only when there are exactly kLength of them and they
    // pass isIdentity; otherwise they are reported through ignoredBytes.
    if (trailing == fmr::RunIdentity::kLength)
        identity = std::string_view(reinterpret_cast<const char*>(bytes + withFlag), trailing);
    if (!fmr::RunIdentity::isIdentity(identity)) identity = std::string_view();
    // With a null out the call only validates.
    if (out) {
        out->path.assign(reinterpret_cast<const char*>(path), size_t(n));
        // A record that ends right after the path has no flag byte, and path[n] is read only when
        // it is there.
        out->hasFlag = size >= withFlag;
        out->resimulate = out->hasFlag && path[n] != 0;
        out->runIdentity.assign(identity);
        out->ignoredBytes = identity.empty() ? trailing : 0;
    }
    return true;
}

}  // namespace FlatSequenceRecord

PluginContext* liveContext(HostSuiteHandler& suites, PF_Handle handle) {
    PluginContext* context = SequenceDataBlock::lookup(suites, handle);
    // A handle whose block holds no live context, such as a flat record, gives nullptr.
    return PluginContext::isLive(context) ? context : nullptr;
}

PF_Err createPluginContext(PF_InData* in_data, PF_OutData* out_data) {
    HostSuiteHandler suites(in_data ? in_data->pica_basicP : nullptr);
    const PF_HandleSuite1* handles = suites.handleSuite();
    PF_Handle handle = handles->host_new_handle(SequenceDataBlock::kSize);
    if (!handle) return PF_Err_OUT_OF_MEMORY;
    void* block = handles->host_lock_handle(handle);
    if (!block) {
        handles->host_dispose_handle(handle);
        return PF_Err_OUT_OF_MEMORY;
    }
    PluginContext* context = nullptr;
    // If construction throws, the new handle is unlocked and disposed before the exception passes
    // on to the caller.
    try {
        context = new PluginContext();
    } catch (...) {
        handles->host_unlock_handle(handle);
        handles->host_dispose_handle(handle);
        throw;
    }
    // The handle stays locked for the context's lifetime; destroyPluginContext unlocks it.
    SequenceDataBlock::write(block, context);
    if (out_data) out_data->sequence_data = handle;
    return PF_Err_NONE;
}

PF_Err destroyPluginContext(PF_InData* in_data, PF_OutData* out_data) {
    PF_Handle handle = in_data ? in_data->sequence_data : nullptr;
    if (!handle || !*handle) return PF_Err_NONE;
    HostSuiteHandler suites(in_data->pica_basicP);
    const PF_HandleSuite1* handles = suites.handleSuite();
    fmr::logLine(fmr::logDebug, "destroyPluginContext");
    if (PluginContext* context = liveContext(suites, handle)) {
        delete context;
        // A live handle was locked when it was made.
        handles->host_unlock_handle(handle);
    }
    // A flat record is not left locked, so only a live handle is unlocked before disposal.
    handles->host_dispose_handle(handle);
    in_data->sequence_data = nullptr;
    if (out_data) out_data->sequence_data = nullptr;
    return PF_Err_NONE;
}

PF_Err SequenceSetup(PF_InData* in_data, PF_OutData* out_data) {
    const PF_Err err = createPluginContext(in_data, out_data);
    HostSuiteHandler suites(in_data ? in_data->pica_basicP : nullptr);
    PluginContext* context = out_data ? liveContext(suites, out_data->sequence_data) : nullptr;
    // Without a live context the creation error is returned, or out of memory when creation
    // reported success.
    if (!context) return err != PF_Err_NONE ? err : PF_Err_OUT_OF_MEMORY;
    // Failing to start a temporary cache directory is not an error: it is logged and frames stay
    // in RAM.
    const CacheOutcome outcome = context->cacheDirectory().startTemporary();
    if (outcome.kind != CacheOutcome::Kind::Done)
        fmr::logLine(fmr::logError, "No cache directory: ", outcome.reason,
                     "; simulated frames are kept in RAM only");
    return err;
}

PF_Err SequenceFlatten(PF_InData* in_data, PF_OutData* out_data) {
    if (!in_data) return PF_Err_NONE;
    HostSuiteHandler suites(in_data->pica_basicP);
    PluginContext* context = liveContext(suites, in_data->sequence_data);
    if (!context) return PF_Err_NONE;
    CacheDirectory& directory = context->cacheDirectory();

    std::string path = directory.projectDirectory();
    std::string identity = directory.projectRunIdentity();
    // A path too long for the 32-bit length alongside header and flag is dropped, so the record
    // keeps only the flag.
    if (path.size() > std::numeric_limits<uint32_t>::max() - FlatSequenceRecord::kHeaderSize - 1) {
        path.clear();
    }
    // The identity is kept only together with a path and only when it is well formed.
    if (path.empty() || !fmr::RunIdentity::isIdentity(identity)) identity.clear();
    const PF_HandleSuite1* handles = suites.handleSuite();
    PF_Handle flat =
        handles->host_new_handle(FlatSequenceRecord::sizeFor(path.size(), identity.size()));
    if (!flat) return PF_Err_OUT_OF_MEMORY;
    auto* block = static_cast<uint8_t*>(handles->host_lock_handle(flat));
    if (!block) {
        handles->host_dispose_handle(flat);
        return PF_Err_OUT_OF_MEMORY;
    }
    FlatSequenceRecord::write(block, path, directory.projectNeedsResimulation(), identity);

    // The directory and its frames outlive the context: the frame cache writes what
    // is still unsaved in RAM into it instead of deleting it.
    directory.keepWithProject();
    // Destroying the context clears out_data->sequence_data, so the flat handle is handed over
    // only after it.
    const PF_Err err = destroyPluginContext(in_data, out_data);
    handles->host_unlock_handle(flat);
    if (out_data) out_data->sequence_data = flat;
    return err;
}

PF_Err SequenceResetup(PF_InData* in_data, PF_OutData* out_data) {
    if (!in_data) return PF_Err_NONE;
    HostSuiteHandler suites(in_data->pica_basicP);
    PF_Handle old = in_data->sequence_data;

    if (liveContext(suites, old)) {
        // The host normally resets up flat records only; a live instance keeps its context.
        fmr::logLine(fmr::logWarning, "SequenceResetup on live sequence data ignored");
        if (out_data) out_data->sequence_data = old;
        return PF_Err_NONE;
    }

    FlatSequenceData record;
    bool valid = false;
    // A record that fails to parse is only logged; the context is still created and the cache
    // reopened with no path.
    if (old && *old) {
        const uint64_t size = suites.handleSuite()->host_get_handle_size(old);
        valid = FlatSequenceRecord::parse(static_cast<const uint8_t*>(*old), size, &record);
        if (!valid) fmr::logLine(fmr::logWarning, "Sequence data is not a flat record; ignored");
        if (valid && record.ignoredBytes > 0)
            fmr::logLine(fmr::logWarning, "Sequence data: the ", record.ignoredBytes,
                         " bytes after the re-simulate flag are not understood; ignored");
    }

    const PF_Err err = createPluginContext(in_data, out_data);
    PluginContext* context = out_data ? liveContext(suites, out_data->sequence_data) : nullptr;
    if (!context) return err != PF_Err_NONE ? err : PF_Err_OUT_OF_MEMORY;

    reopenProjectCache(context->cacheDirectory(), valid ? record.path : std::string(),
                       valid && record.hasFlag ? record.resimulate : true,
                       valid ? record.runIdentity : std::string());
    return err;
}

PF_Err GlobalSetupCacheFolders() {
    // Stale temporary folders of the process are removed at global setup.
    TemporaryFolders::process().removeStale();
    return PF_Err_NONE;
}

PF_Err GlobalSetdown() {
    purgeTempFolders();
    return PF_Err_NONE;
}
