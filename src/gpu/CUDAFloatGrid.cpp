/*
 * Manages the lifetime and bulk transfers of one pitched float allocation on the device. resize
 * allocates with cuMemAllocPitch and keeps the preset upload descriptor in step with the record.
 * free, forget and borrow decide whether the address is released, dropped or taken as a view of
 * memory owned elsewhere. Fill and copy helpers work on whole grids, single rows or single
 * columns, and the ring helpers build on them for the outermost cells. Driver failures go through
 * check; arguments rejected before any driver call go through refuse, which also counts a device
 * failure.
 */
#include "gpu/CUDAFloatGrid.h"

#include <cstring>
#include <limits>
#include <utility>

#include "runtime/FloatGrid.h"
#include "runtime/Log.h"

namespace fmr {

namespace {

// Logs a failed driver call (code at warning level, step at error level).
bool check(const char* entry, CUresult result, const char* step) {
    // Returns true on success. Otherwise it logs the driver code, then the step.
    if (result == CUDA_SUCCESS) return true;
    logCUDAResult(entry, result);
    logLineNoThrow(logError, step);
    return false;
}

// For requests rejected before any driver call. It returns false so callers can return its result
// directly.
bool refuse(const char* step) {
    noteDeviceFailure();
    logLineNoThrow(logError, step);
    return false;
}

// Bit pattern of value for the 32-bit memsets, copied with memcpy rather than read through a cast
// pointer.
std::uint32_t floatBits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

// A failed allocation leaves data and the dimensions at 0, which callers check.
CUDAFloatGrid::CUDAFloatGrid(std::uint32_t w, std::uint32_t h, std::uint32_t d) { resize(w, h, d); }

CUDAFloatGrid::~CUDAFloatGrid() { free(); }

CUDAFloatGrid::CUDAFloatGrid(CUDAFloatGrid&& other) noexcept
    : nx(other.nx),
      ny(other.ny),
      nz(other.nz),
      pitch(other.pitch),
      data(other.data),
      borrowed(other.borrowed),
      uploadCopy(other.uploadCopy) {
    // The source is left empty and unborrowed, so its destructor frees nothing.
    other.nx = other.ny = other.nz = other.pitch = 0;
    other.data = 0;
    other.borrowed = false;
    other.uploadCopy = CUDA_MEMCPY2D{};
}

CUDAFloatGrid& CUDAFloatGrid::operator=(CUDAFloatGrid&& other) noexcept {
    if (this != &other) {
        // Releases this record's own memory before taking over the other's.
        free();
        nx = std::exchange(other.nx, 0);
        ny = std::exchange(other.ny, 0);
        nz = std::exchange(other.nz, 0);
        pitch = std::exchange(other.pitch, 0);
        data = std::exchange(other.data, 0);
        borrowed = std::exchange(other.borrowed, false);
        uploadCopy = std::exchange(other.uploadCopy, CUDA_MEMCPY2D{});
    }
    return *this;
}

bool CUDAFloatGrid::resize(std::uint32_t w, std::uint32_t h, std::uint32_t d) {
    // Same shape: nothing is reallocated, so the contents stay. The result says whether memory is
    // present.
    if (nx == w && ny == h && nz == d) return data != 0;

    if (!borrowed && data) {
        // A record holding memory has a driver behind it.
        check("cuMemFree", CUDADriverTable.cuMemFree(data), "Failed to free GPU grid");
    }
    // Cleared before allocating, so a failure below leaves no stale address.
    data = 0;
    pitch = 0;
    nx = w;
    ny = h;
    nz = d;
    uploadCopy.WidthInBytes = std::size_t(w) * 4;
    uploadCopy.Height = std::size_t(h) * d;
    uploadCopy.dstDevice = 0;
    uploadCopy.dstPitch = 0;
    // A borrowed record keeps its new dimensions but has no address until borrow supplies one, so
    // this returns false.
    if (borrowed) return false;  // the owner supplies the memory (see borrow)

    bool allocated = false;
    if (w > 0 && h > 0 && d > 0) {
        if (!CUDADriverTable.cuMemAllocPitch) {
            refuse("Failed to allocate GPU grid: no CUDA driver loaded");
        } else {
            CUdeviceptr address = 0;
            std::size_t rowBytes = 0;
            if (check("cuMemAllocPitch",
                      CUDADriverTable.cuMemAllocPitch(&address, &rowBytes, std::size_t(w) * 4,
                                                      std::size_t(h) * d, 4),
                      "Failed to allocate GPU grid")) {
                // The row bytes must cover w floats, fit the 32-bit pitch field and be whole
                // floats, because paddedCount divides by 4. Example: w = 100 needs at least 400
                // bytes, and a pitch of 512 gives 128 slots a row.
                if (rowBytes < std::size_t(w) * 4 ||
                    rowBytes > std::numeric_limits<std::uint32_t>::max() || rowBytes % 4 != 0) {
                    // A pitch the record cannot hold would misplace every row.
                    check("cuMemFree", CUDADriverTable.cuMemFree(address),
                          "Failed to free GPU grid");
                    refuse("Failed to allocate GPU grid: unusable pitch");
                } else {
                    data = address;
                    pitch = static_cast<std::uint32_t>(rowBytes);
                    allocated = true;
                }
            }
        }
    }
    // Empty shape, missing driver or failed allocation: the dimensions go back to 0 so shape and
    // memory agree.
    if (!allocated) {
        nx = ny = nz = 0;
        uploadCopy.WidthInBytes = 0;
        uploadCopy.Height = 0;
        return false;
    }
    uploadCopy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    uploadCopy.dstDevice = data;
    uploadCopy.dstPitch = pitch;
    return true;
}

void CUDAFloatGrid::free() {
    if (!borrowed && data)
        check("cuMemFree", CUDADriverTable.cuMemFree(data), "Failed to free GPU grid");
    nx = ny = nz = pitch = 0;
    data = 0;
    borrowed = false;
    uploadCopy = CUDA_MEMCPY2D{};
}

// Marking the record borrowed makes free skip cuMemFree for an address that is no longer this
// record's.
void CUDAFloatGrid::forget() {
    borrowed = true;
    free();
}

void CUDAFloatGrid::borrow(CUdeviceptr address, std::uint32_t rowBytes, std::uint32_t w,
                           std::uint32_t h, std::uint32_t d) {
    // Releases memory this record owned before it becomes a view.
    free();
    borrowed = true;
    nx = w;
    ny = h;
    nz = d;
    pitch = rowBytes;
    data = address;
    uploadCopy.WidthInBytes = std::size_t(w) * 4;
    uploadCopy.Height = std::size_t(h) * d;
    uploadCopy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    uploadCopy.dstDevice = address;
    uploadCopy.dstPitch = rowBytes;
}

// Covers byteSize bytes, row padding included.
bool CUDAFloatGrid::clear() {
    if (!data) return refuse("Failed to clear GPU grid: no memory");
    return check("cuMemsetD8", CUDADriverTable.cuMemsetD8(data, 0, byteSize()),
                 "Failed to clear GPU grid");
}

bool CUDAFloatGrid::fill(float value) {
    if (!data) return refuse("Failed to fill GPU grid: no memory");
    return check("cuMemsetD32", CUDADriverTable.cuMemsetD32(data, floatBits(value), paddedCount()),
                 "Failed to fill GPU grid");
}

// Sets only the first nx floats; the row padding keeps its value.
bool CUDAFloatGrid::fillRow(std::size_t row, float value) {
    if (!data || row >= rows()) return refuse("Failed to fill GPU grid row: no such row");
    return check("cuMemsetD32", CUDADriverTable.cuMemsetD32(rowAddress(row), floatBits(value), nx),
                 "Failed to fill GPU grid row");
}

// A 2D memset one float wide and rows() high, stepping pitch bytes between rows.
bool CUDAFloatGrid::fillColumn(std::uint32_t x, float value) {
    if (!data || x >= nx) return refuse("Failed to fill GPU grid column: no such column");
    return check("cuMemsetD2D32",
                 CUDADriverTable.cuMemsetD2D32(data + std::size_t(x) * 4, pitch, floatBits(value),
                                               1, rows()),
                 "Failed to fill GPU grid column");
}

bool CUDAFloatGrid::copyRow(std::size_t from, std::size_t to) {
    if (!data || from >= rows() || to >= rows())
        return refuse("Failed to copy GPU grid row: no such row");
    return check(
        "cuMemcpyDtoD",
        CUDADriverTable.cuMemcpyDtoD(rowAddress(to), rowAddress(from), std::size_t(nx) * 4),
        "Failed to copy GPU grid row");
}

bool CUDAFloatGrid::copyColumn(std::uint32_t from, std::uint32_t to) {
    if (!data || from >= nx || to >= nx)
        return refuse("Failed to copy GPU grid column: no such column");
    // Source and destination are the same allocation, offset by column, with one float per row.
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.srcDevice = data;
    copy.srcXInBytes = std::size_t(from) * 4;
    copy.srcPitch = pitch;
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.dstDevice = data;
    copy.dstXInBytes = std::size_t(to) * 4;
    copy.dstPitch = pitch;
    copy.WidthInBytes = 4;
    copy.Height = rows();
    return check("cuMemcpy2D", CUDADriverTable.cuMemcpy2D(&copy), "Failed to copy GPU grid column");
}

// Each call comes before its &&, so every edge is tried even after a failure. Rows and columns 0
// and ny-1 / nx-1 are cleared in place.
bool CUDAFloatGrid::zeroRing() {
    bool ok = fillRow(0, 0.0f);
    ok = fillRow(ny - 1, 0.0f) && ok;
    ok = fillColumn(0, 0.0f) && ok;
    return fillColumn(nx - 1, 0.0f) && ok;
}

// Copies column 1 onto 0 and column nx - 2 onto nx - 1. With nx = 1 the wrapped index fails the
// bounds check, and that copy is refused.
bool CUDAFloatGrid::copyColumnsIntoRing() {
    const bool ok = copyColumn(1, 0);
    return copyColumn(nx - 2, nx - 1) && ok;
}

bool CUDAFloatGrid::copyRowsIntoRing() {
    const bool ok = copyRow(1, 0);
    return copyRow(ny - 2, ny - 1) && ok;
}

bool CUDAFloatGrid::upload(const float* host, std::size_t hostPitch) {
    if (!data || !host || hostPitch < std::size_t(nx) * 4)
        return refuse("Failed to upload GPU grid: no memory or bad host rows");
    // The device fields are set again along with the host side, then the whole descriptor goes to
    // cuMemcpy2D.
    uploadCopy.srcMemoryType = CU_MEMORYTYPE_HOST;
    uploadCopy.srcHost = host;
    uploadCopy.srcPitch = hostPitch;
    uploadCopy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    uploadCopy.dstDevice = data;
    uploadCopy.dstPitch = pitch;
    uploadCopy.WidthInBytes = std::size_t(nx) * 4;
    uploadCopy.Height = rows();
    return check("cuMemcpy2D", CUDADriverTable.cuMemcpy2D(&uploadCopy),
                 "Failed to upload GPU grid");
}

bool CUDAFloatGrid::upload(const FloatGrid& host) {
    if (host.nx != nx || host.ny != ny || host.nz != nz)
        return refuse("Failed to upload GPU grid: shapes differ");
    // Host grid rows are packed, nx * 4 bytes apart.
    return upload(host.data, std::size_t(nx) * 4);
}

bool CUDAFloatGrid::download(float* host, std::size_t hostPitch) const {
    if (!data || !host || hostPitch < std::size_t(nx) * 4)
        return refuse("Failed to download GPU grid: no memory or bad host rows");
    // A fresh descriptor, because a const method cannot fill in uploadCopy.
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.srcDevice = data;
    copy.srcPitch = pitch;
    copy.dstMemoryType = CU_MEMORYTYPE_HOST;
    copy.dstHost = host;
    copy.dstPitch = hostPitch;
    copy.WidthInBytes = std::size_t(nx) * 4;
    copy.Height = rows();
    return check("cuMemcpy2D", CUDADriverTable.cuMemcpy2D(&copy), "Failed to download GPU grid");
}

bool CUDAFloatGrid::download(FloatGrid& host) const {
    if (host.nx != nx || host.ny != ny || host.nz != nz)
        return refuse("Failed to download GPU grid: shapes differ");
    return download(host.data, std::size_t(nx) * 4);
}

}  // namespace fmr
