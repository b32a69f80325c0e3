#pragma once

// The grids a frame of one simulation can hold, so that a frame file can be judged
// before anything of it is allocated: a file whose grids are not this simulation's is
// not its frame, however well-formed it is.
//
// Every grid a solver stores is the simulation's cell grid of (width + 2) x (height + 2)
// cells (the border ring included) or one of its face grids, one column or one row
// larger (the staggered velocities of the front-tracking solver), in one plane; a
// frame holds each grid type at most once. So a frame of this simulation takes at most
// one face grid's floats per grid type, whatever the RAM budget says.
//
// An unknown shape (width or height 0: a simulation that has no size yet and no hint
// of one) judges nothing; only the file format's own limits apply then.
//
// A plain value; no threads, no failures.

#include <cstdint>

namespace fmr {

struct FrameShape {
    // Interior cells of the simulation grid.
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool known() const noexcept { return width > 0 && height > 0; }

    // Whether an nx x ny x nz grid can be one of this simulation's.
    bool fits(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) const noexcept {
        if (!known()) return true;
        const std::uint64_t w = std::uint64_t(width) + 2, h = std::uint64_t(height) + 2;
        if (nz != 1) return false;
        return (nx == w && ny == h) || (nx == w + 1 && ny == h) || (nx == w && ny == h + 1);
    }

    bool operator==(const FrameShape&) const = default;
};

}  // namespace fmr
