#include "effect/ParamChange.h"

// The plug-in context, with its simulation and frame cache, is created at sequence
// set-up, which this build does not do yet: no sequence data holds a context, so the
// lookup in the parameter-change handler never finds one and these are not reached.
// They take the context's frame cache once the context exists.
namespace PluginContextCommands {
void markStale(PluginContext*) {}
void deleteCacheFilesAndMarkStale(PluginContext*) {}
void setMemoryLimit(PluginContext*, uint64_t) {}
}  // namespace PluginContextCommands
