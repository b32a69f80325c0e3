#pragma once

// Events of the stand-in window system, named after the Carbon events they stand
// for: a class (four characters) and a kind within it. A window's handler answers
// kNoErr for an event it handled and kEventNotHandled for any other.
//
// Every event carries the open generation of the window it is for: each window
// creation starts a new generation, so an event meant for a window that has gone (or
// for an earlier opening of the same dialog) is told apart and dropped.

#include <cstdint>

namespace fmr::platform {

constexpr std::uint32_t fourCharCode(const char (&c)[5]) {
    return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

constexpr std::uint32_t kEventClassWindow = fourCharCode("wind");
constexpr std::uint32_t kEventClassKeyboard = fourCharCode("keyb");
// User events of the preview machinery (kind 0: a step finished, 1: it failed).
constexpr std::uint32_t kEventClassUser = fourCharCode("fmr ");

// Kinds of class 'wind'.
constexpr std::uint32_t kEventWindowDrawContent = 2;
constexpr std::uint32_t kEventWindowShowing = 22;
constexpr std::uint32_t kEventWindowBoundsChanged = 27;
constexpr std::uint32_t kEventWindowClose = 72;
// Kind of class 'keyb'.
constexpr std::uint32_t kEventRawKeyDown = 1;

// Bounds-changed attributes.
constexpr std::uint32_t kWindowBoundsChangeSizeChanged = 4;
constexpr std::uint32_t kWindowBoundsChangeOriginChanged = 8;

constexpr std::uint32_t kEscapeKeyCode = 53;

constexpr std::int32_t kNoErr = 0;
constexpr std::int32_t kEventNotHandled = -9874;

struct WindowBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct WindowEvent {
    std::uint32_t eventClass = 0;
    std::uint32_t kind = 0;
    std::uint32_t keyCode = 0;           // raw key down
    std::uint32_t boundsAttributes = 0;  // bounds changed
    std::uint64_t generation = 0;        // the window opening it is meant for
};

}  // namespace fmr::platform
