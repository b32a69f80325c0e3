/*
 * Owning grids get a zero-filled block from allocateFloats, with data rounded up to a 16-byte
 * boundary inside it; views keep allocation null and borrow data. Every member that changes
 * storage keeps data, allocation, capacity and shape in step, and only allocation is ever freed,
 * so a view never frees what it borrows.
 */
#include "runtime/FloatGrid.h"

#include <cstring>
#include <new>
#include <utility>

namespace fmr {

namespace {

// n floats plus 16 bytes of slack so the data pointer can be rounded up to 16.
// Zero-filled: a field read before it is written then gives the same bits on
// every run instead of whatever the heap held.
unsigned char* allocateFloats(std::size_t n, float*& data) {
    // Rejects n whose byte count plus the 16 slack bytes would wrap size_t.
    if (n > (~std::size_t(0) - 16) / sizeof(float)) throw std::bad_alloc();
    std::size_t bytes = n * sizeof(float) + 16;
    unsigned char* block = new unsigned char[bytes]();
    std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
    // Rounds up to a multiple of 16: address 1003 becomes 1008, so data starts 5 bytes into the
    // block; at most 15 bytes are skipped, within the 16 of slack.
    std::uintptr_t aligned = (address + 15u) & ~std::uintptr_t(15u);
    data = reinterpret_cast<float*>(block + (aligned - address));
    return block;
}

}  // namespace

FloatGrid::FloatGrid(std::uint32_t nx_, std::uint32_t ny_, std::uint32_t nz_) {
    resize(nx_, ny_, nz_);
}

FloatGrid::~FloatGrid() { delete[] allocation; }

FloatGrid::FloatGrid(FloatGrid&& other) noexcept
    : data(other.data),
      allocation(other.allocation),
      capacity(other.capacity),
      nx(other.nx),
      ny(other.ny),
      nz(other.nz) {
    other.data = nullptr;
    other.allocation = nullptr;
    other.capacity = 0;
    other.nx = other.ny = other.nz = 0;
}

FloatGrid& FloatGrid::operator=(FloatGrid&& other) noexcept {
    if (this != &other) {
        // Moving into a temporary and swapping hands this grid's old storage to the temporary,
        // which frees it on leaving scope.
        FloatGrid moved(std::move(other));
        swap(moved);
    }
    return *this;
}

void FloatGrid::resize(std::uint32_t nx_, std::uint32_t ny_, std::uint32_t nz_) {
    // A view (allocation null) always reallocates, even with matching dimensions.
    if (allocation != nullptr && nx == nx_ && ny == ny_ && nz == nz_) return;
    // Cleared first, so a failed allocation leaves an empty grid rather than stale dimensions.
    clear();
    std::size_t plane = 0, n = 0;
    // An overflowing nx * ny * nz throws bad_alloc instead of allocating a wrapped, too-small
    // count.
    if (__builtin_mul_overflow(std::size_t(nx_), std::size_t(ny_), &plane) ||
        __builtin_mul_overflow(plane, std::size_t(nz_), &n))
        throw std::bad_alloc();
    float* newData = nullptr;
    allocation = allocateFloats(n, newData);
    data = newData;
    capacity = n;
    nx = nx_;
    ny = ny_;
    nz = nz_;
}

void FloatGrid::clear() noexcept {
    delete[] allocation;
    data = nullptr;
    allocation = nullptr;
    capacity = 0;
    nx = ny = nz = 0;
}

void FloatGrid::swap(FloatGrid& other) noexcept {
    std::swap(data, other.data);
    std::swap(allocation, other.allocation);
    std::swap(capacity, other.capacity);
    std::swap(nx, other.nx);
    std::swap(ny, other.ny);
    std::swap(nz, other.nz);
}

// Leaves nx, ny, nz as they were; the caller keeps each shape within the capacity it receives.
void FloatGrid::swapStorage(FloatGrid& other) noexcept {
    std::swap(data, other.data);
    std::swap(allocation, other.allocation);
    std::swap(capacity, other.capacity);
}

void FloatGrid::setView(float* data_, std::size_t capacity_, std::uint32_t nx_, std::uint32_t ny_,
                        std::uint32_t nz_) noexcept {
    clear();
    data = data_;
    capacity = capacity_;
    nx = nx_;
    ny = ny_;
    nz = nz_;
}

FloatGrid FloatGrid::view(float* data_, std::size_t capacity_, std::uint32_t nx_, std::uint32_t ny_,
                          std::uint32_t nz_) noexcept {
    FloatGrid grid;
    grid.setView(data_, capacity_, nx_, ny_, nz_);
    return grid;
}

FloatGrid FloatGrid::view(const FloatGrid& owner, std::uint32_t nx_, std::uint32_t ny_,
                          std::uint32_t nz_) noexcept {
    // The view borrows owner's data, so it must not outlive owner or a resize of it.
    return view(owner.data, owner.capacity, nx_, ny_, nz_);
}

FloatGrid FloatGrid::view(const FloatGrid& owner) noexcept {
    return view(owner.data, owner.capacity, owner.nx, owner.ny, owner.nz);
}

void FloatGrid::fill(float value) noexcept {
    std::size_t n = size();
    for (std::size_t i = 0; i < n; ++i) data[i] = value;
}

void FloatGrid::copyFrom(const FloatGrid& src) {
    // Copying onto itself returns at once; memcpy over one overlapping block is undefined.
    if (&src == this) return;
    resize(src.nx, src.ny, src.nz);
    std::size_t n = src.size();
    if (n != 0) std::memcpy(data, src.data, n * sizeof(float));
}

}  // namespace fmr
