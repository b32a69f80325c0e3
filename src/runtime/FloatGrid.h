#pragma once

#include <cstddef>
#include <cstdint>

namespace fmr {

// A dense, row-major grid of floats: element (x, y, z) is at (z * ny + y) * nx + x.
// An owning grid's data starts on a 16-byte boundary so the grid loops can use
// aligned four-float loads and stores. A view (allocation == nullptr) borrows its
// data and never frees it.
//
// The fields are public: solvers build views by hand and exchange storage between
// records. Copying is forbidden because two owners of one allocation would both
// free it; use move, swap, swapStorage or view instead.
struct FloatGrid {
    float* data = nullptr;                // first element
    unsigned char* allocation = nullptr;  // owned block, null for a view
    std::size_t capacity = 0;             // floats the storage holds
    std::uint32_t nx = 0;
    std::uint32_t ny = 0;
    std::uint32_t nz = 0;

    FloatGrid() = default;
    // An owning grid of nx x ny x nz elements, zero-filled.
    FloatGrid(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz = 1);
    ~FloatGrid();

    FloatGrid(const FloatGrid&) = delete;
    FloatGrid& operator=(const FloatGrid&) = delete;
    FloatGrid(FloatGrid&& other) noexcept;
    FloatGrid& operator=(FloatGrid&& other) noexcept;

    // Keeps storage and contents when the grid owns storage of exactly these
    // dimensions; otherwise frees what it owns and allocates fresh storage
    // (zero-filled). A view being resized gets storage of its own.
    // Throws std::bad_alloc when the allocation fails.
    void resize(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz = 1);

    // Frees the allocation (a view frees nothing) and clears the record.
    void clear() noexcept;

    // Exchanges the whole records (storage and dimensions).
    void swap(FloatGrid& other) noexcept;

    // Exchanges data, allocation and capacity only; each record keeps its shape.
    void swapStorage(FloatGrid& other) noexcept;

    // Makes this record a view of external data with the given shape; frees what
    // it owned before. The caller guarantees data holds capacity floats.
    void setView(float* data, std::size_t capacity, std::uint32_t nx, std::uint32_t ny,
                 std::uint32_t nz = 1) noexcept;

    // A view of external data / of another grid's storage with its own shape.
    static FloatGrid view(float* data, std::size_t capacity, std::uint32_t nx, std::uint32_t ny,
                          std::uint32_t nz = 1) noexcept;
    static FloatGrid view(const FloatGrid& owner, std::uint32_t nx, std::uint32_t ny,
                          std::uint32_t nz = 1) noexcept;
    // A view with the owner's shape.
    static FloatGrid view(const FloatGrid& owner) noexcept;

    // nx * ny * nz, the element count every grid operation uses.
    std::size_t size() const noexcept {
        return std::size_t(nx) * std::size_t(ny) * std::size_t(nz);
    }
    bool empty() const noexcept { return size() == 0; }
    bool isView() const noexcept { return allocation == nullptr; }
    bool isAligned() const noexcept { return (reinterpret_cast<std::uintptr_t>(data) & 15u) == 0; }
    bool sameShape(const FloatGrid& other) const noexcept {
        return nx == other.nx && ny == other.ny && nz == other.nz;
    }

    float* row(std::uint32_t y) noexcept { return data + std::size_t(y) * nx; }
    const float* row(std::uint32_t y) const noexcept { return data + std::size_t(y) * nx; }
    float& operator()(std::uint32_t x, std::uint32_t y) noexcept {
        return data[std::size_t(y) * nx + x];
    }
    float operator()(std::uint32_t x, std::uint32_t y) const noexcept {
        return data[std::size_t(y) * nx + x];
    }
    float& operator[](std::size_t i) noexcept { return data[i]; }
    float operator[](std::size_t i) const noexcept { return data[i]; }

    // Sets every element to value.
    void fill(float value) noexcept;
    // Copies shape and contents of src into this grid (resizing as needed).
    void copyFrom(const FloatGrid& src);
};

inline void swap(FloatGrid& a, FloatGrid& b) noexcept { a.swap(b); }

}  // namespace fmr
