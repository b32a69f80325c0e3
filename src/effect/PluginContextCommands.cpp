#include "effect/ParamChange.h"
#include "host/PluginContext.h"

// What a parameter change does to the frame cache of a live instance.
namespace PluginContextCommands {

void markStale(PluginContext* context) {
    if (!PluginContext::isLive(context) || !context->simulation) return;
    context->cacheDirectory().markStale();
}

void deleteCacheFilesAndMarkStale(PluginContext* context) {
    if (!PluginContext::isLive(context) || !context->simulation) return;
    context->cacheDirectory().deleteFramesAndMarkStale();
}

void setMemoryLimit(PluginContext* context, uint64_t bytes) {
    if (!PluginContext::isLive(context) || !context->simulation) return;
    context->frameCache().memoryLimit = bytes;
}

}  // namespace PluginContextCommands
