/*
 * Stores and reads back a gradient's address in a host handle block, copying the pointer bytes so
 * the block's alignment does not matter.
 */
#include "model/GradientHandle.h"

#include <cstring>

ColorGradient* gradientFromHandle(const PF_HandleSuite1* suite, PF_Handle handle) {
    if (!handle || !*handle) {
        return nullptr;
    }
    // Checked before locking, so a short block is never read.
    if (suite->host_get_handle_size(handle) < sizeof(ColorGradient*)) {
        return nullptr;
    }
    void* block = suite->host_lock_handle(handle);
    ColorGradient* gradient = nullptr;
    if (block) {
        std::memcpy(&gradient, block, sizeof gradient);
    }
    suite->host_unlock_handle(handle);
    return gradient;
}

PF_Handle newGradientHandle(const PF_HandleSuite1* suite, ColorGradient* gradient) {
    PF_Handle handle = suite->host_new_handle(sizeof(ColorGradient*));
    if (!handle) {
        return nullptr;
    }
    void* block = suite->host_lock_handle(handle);
    if (!block) {
        // Disposed so the failed handle is not leaked.
        suite->host_dispose_handle(handle);
        return nullptr;
    }
    std::memcpy(block, &gradient, sizeof gradient);
    suite->host_unlock_handle(handle);
    return handle;
}
