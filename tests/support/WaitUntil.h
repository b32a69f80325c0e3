#pragma once
// Polls a condition that another thread makes true, for tests of threaded code.

#include <chrono>
#include <functional>
#include <thread>

namespace fmrtest {

// True once `condition` holds; false when it still does not after `seconds`.
inline bool waitUntil(const std::function<bool()>& condition, double seconds = 20.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace fmrtest
