#pragma once

// A float grid in pitched device memory: the device twin of fmr::FloatGrid. Rows
// are `pitch` bytes apart (at least nx * 4); row r of the allocation (r < ny * nz)
// starts at data + r * pitch. Every operation goes through CUDADriverTable and needs
// a current context (inside a CUDAContextGuard). Failures are logged, never thrown:
// the driver's code at warning level, then the failed step at error level.

#include <cstddef>
#include <cstdint>

#include "gpu/CUDADriver.h"

namespace fmr {

struct FloatGrid;

struct CUDAFloatGrid {
    std::uint32_t nx = 0;     // width in floats
    std::uint32_t ny = 0;     // rows per slice
    std::uint32_t nz = 0;     // slices (1 for every solver grid)
    std::uint32_t pitch = 0;  // bytes per device row
    CUdeviceptr data = 0;     // row 0; 0 when the record holds no memory
    bool borrowed = false;    // memory owned elsewhere: never freed or reallocated
    // Preset host-to-device copy of the whole grid: destination, width nx * 4 and
    // height ny * nz are kept current; an upload fills in the host side.
    CUDA_MEMCPY2D uploadCopy{};

    CUDAFloatGrid() = default;
    // Allocates at once (see resize); check `data` for success.
    CUDAFloatGrid(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz = 1);
    ~CUDAFloatGrid();

    CUDAFloatGrid(const CUDAFloatGrid&) = delete;
    CUDAFloatGrid& operator=(const CUDAFloatGrid&) = delete;
    CUDAFloatGrid(CUDAFloatGrid&& other) noexcept;
    CUDAFloatGrid& operator=(CUDAFloatGrid&& other) noexcept;

    // Nothing happens when the record already has these dimensions. Otherwise frees
    // what it owns and, unless borrowed, allocates w * 4 bytes by h * d rows with
    // cuMemAllocPitch. A failed allocation (or an empty shape) leaves data, pitch
    // and the dimensions 0. Returns whether the record now has memory (borrowed
    // records: whether they point at some).
    bool resize(std::uint32_t w, std::uint32_t h, std::uint32_t d = 1);
    // Frees owned memory and clears the record; a borrowed record only forgets.
    void free();
    // Clears the record without freeing: the memory went with the context it was
    // made in (CUDADevice::renewLostContext), and its address may be another's now.
    void forget();
    // Makes the record a view of memory owned elsewhere, after freeing its own.
    void borrow(CUdeviceptr data, std::uint32_t pitch, std::uint32_t w, std::uint32_t h,
                std::uint32_t d = 1);

    bool empty() const { return data == 0; }
    // Rows of the allocation, all slices together.
    std::size_t rows() const { return std::size_t(ny) * nz; }
    // Every float slot of the allocation, row padding included: what element-wise
    // kernels run over.
    std::size_t paddedCount() const { return rows() * (pitch / 4); }
    // Bytes of the allocation.
    std::size_t byteSize() const { return rows() * pitch; }
    CUdeviceptr rowAddress(std::size_t row) const { return data + row * pitch; }

    // Sets every byte of the allocation to 0 (cuMemsetD8).
    bool clear();
    // Sets every float slot, padding included, to value (cuMemsetD32).
    bool fill(float value);
    // Sets the nx floats of one row to value (cuMemsetD32).
    bool fillRow(std::size_t row, float value);
    // Sets one column of every row to value (cuMemsetD2D32).
    bool fillColumn(std::uint32_t x, float value);
    // Copies the nx floats of row `from` onto row `to` (cuMemcpyDtoD).
    bool copyRow(std::size_t from, std::size_t to);
    // Copies column `from` onto column `to` in every row (cuMemcpy2D).
    bool copyColumn(std::uint32_t from, std::uint32_t to);
    // The ghost ring of a grid of at least 2 x 2 cells: set to 0, or given the values
    // of the columns (rows) next to it. Every copy is tried; false when one failed.
    bool zeroRing();
    bool copyColumnsIntoRing();
    bool copyRowsIntoRing();

    // Copies nx floats by ny * nz rows from host memory whose rows are hostPitch
    // bytes apart (cuMemcpy2D through uploadCopy).
    bool upload(const float* host, std::size_t hostPitch);
    // The whole host grid; its shape must equal the record's.
    bool upload(const FloatGrid& host);
    // Copies the grid to host memory whose rows are hostPitch bytes apart.
    bool download(float* host, std::size_t hostPitch) const;
    // Into a host grid of the record's shape.
    bool download(FloatGrid& host) const;
};

}  // namespace fmr
