// The stand-in driver's memory: pitched allocations of host memory (rows padded to
// the pitch alignment, filled with all-ones bytes as fresh device memory holds
// garbage, within the memory limit), and memsets and copies, each checked against
// the allocation it touches. Copies between host and device add to the transfer
// total; arrays are not simulated.

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/cuda/CUDAStandinControl.h"
#include "platform/cuda/CUDAStandinDriver.h"

using namespace fmr::cudastandin;

namespace {

// Byte extent of a pitched block: rows of `width` bytes, `pitch` apart.
bool extent(std::size_t width, std::size_t height, std::size_t pitch, std::size_t* bytes) {
    // An empty block spans no bytes and is accepted whatever the pitch.
    if (height == 0 || width == 0) {
        *bytes = 0;
        return true;
    }
    // With more than one row, a row wider than the pitch would run into the next row. A single row
    // may be any width, and its pitch is never used.
    if (height > 1 && width > pitch) return false;
    // This guards (height - 1) * pitch + width against wrapping. Pitch 0 can only get here with
    // height 1, so dividing by 1 is harmless. Example: width 40, height 3, pitch 256 gives 2 * 256
    // + 40 = 552 bytes, and the last row is not padded.
    if (height - 1 > (std::numeric_limits<std::size_t>::max() - width) / (pitch ? pitch : 1))
        return false;
    *bytes = (height - 1) * pitch + width;
    return true;
}

}  // namespace

// Each row is rounded up to the 256-byte pitch alignment. Example: widthInBytes 1000 and height 10
// give a pitch of 1024 and 10240 bytes. elementSize is only validated and does not change the
// layout.
FMR_STANDIN_EXPORT CUresult cuMemAllocPitch_v2(CUdeviceptr* data, std::size_t* pitch,
                                               std::size_t widthInBytes, std::size_t height,
                                               unsigned int elementSize) {
    STANDIN_ENTER_IN_CONTEXT("cuMemAllocPitch");
    if (!data || !pitch || widthInBytes == 0 || height == 0) return CUDA_ERROR_INVALID_VALUE;
    if (elementSize != 4 && elementSize != 8 && elementSize != 16) return CUDA_ERROR_INVALID_VALUE;
    constexpr std::size_t align = kCUDAStandinPitchAlignment;
    // This keeps the round-up addition below from wrapping.
    if (widthInBytes > std::numeric_limits<std::size_t>::max() - align)
        return CUDA_ERROR_OUT_OF_MEMORY;
    const std::size_t rowBytes = (widthInBytes + align - 1) / align * align;
    // rowBytes is at least 256 here, so the division is defined, and it guards rowBytes * height
    // against overflow.
    if (height > std::numeric_limits<std::size_t>::max() / rowBytes)
        return CUDA_ERROR_OUT_OF_MEMORY;
    const std::size_t bytes = rowBytes * height;
    // The check is split in two so that memoryUsed + bytes is never computed and cannot wrap.
    if (bytes > s.memoryLimit || s.memoryUsed > s.memoryLimit - bytes)
        return CUDA_ERROR_OUT_OF_MEMORY;
    // bytes is a multiple of the alignment, as aligned_alloc requires.
    auto* memory = static_cast<unsigned char*>(std::aligned_alloc(align, bytes));
    if (!memory) return CUDA_ERROR_OUT_OF_MEMORY;
    // Fresh device memory holds garbage; all-ones bytes read as NaN floats.
    std::memset(memory, 0xFF, bytes);
    const CUdeviceptr address = reinterpret_cast<CUdeviceptr>(memory);
    // Allocations are keyed by start address so findRange can find the enclosing one with
    // upper_bound. The current context is kept so the allocation goes when that context is
    // released.
    s.allocations[address] = Allocation{memory, bytes, current()};
    s.memoryUsed += bytes;
    *data = address;
    *pitch = rowBytes;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemFree_v2(CUdeviceptr data) {
    // Only an exact start address frees memory; an address inside an allocation is an invalid
    // value. The current context is still required, but cuMemFree is not among the calls a lost
    // context blocks.
    STANDIN_ENTER_IN_CONTEXT("cuMemFree");
    const auto found = s.allocations.find(data);
    if (found == s.allocations.end()) return CUDA_ERROR_INVALID_VALUE;
    s.memoryUsed -= found->second.bytes;
    std::free(found->second.memory);
    s.allocations.erase(found);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemsetD8_v2(CUdeviceptr dst, unsigned char value, std::size_t count) {
    STANDIN_ENTER_IN_CONTEXT("cuMemsetD8");
    // All count bytes must lie in one allocation. Count 0 passes for any address inside an
    // allocation or at its end.
    if (!findRange(s, dst, count)) return CUDA_ERROR_INVALID_VALUE;
    std::memset(hostAddress(dst), value, count);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemsetD32_v2(CUdeviceptr dst, unsigned int value, std::size_t count) {
    STANDIN_ENTER_IN_CONTEXT("cuMemsetD32");
    // count is checked against overflow before count * 4 is formed.
    if (dst % 4 != 0 || count > std::numeric_limits<std::size_t>::max() / 4 ||
        !findRange(s, dst, count * 4))
        return CUDA_ERROR_INVALID_VALUE;
    unsigned char* out = hostAddress(dst);
    for (std::size_t i = 0; i < count; ++i) std::memcpy(out + 4 * i, &value, 4);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemsetD2D32_v2(CUdeviceptr dst, std::size_t dstPitch,
                                             unsigned int value, std::size_t width,
                                             std::size_t height) {
    STANDIN_ENTER_IN_CONTEXT("cuMemsetD2D32");
    std::size_t bytes = 0;
    // width counts 32-bit words and extent works in bytes. Example: width 10, height 3, pitch 256
    // must fit 552 bytes in one allocation. The padding between rows is left untouched.
    if (dst % 4 != 0 || dstPitch % 4 != 0 || width > std::numeric_limits<std::size_t>::max() / 4 ||
        !extent(width * 4, height, dstPitch, &bytes) || !findRange(s, dst, bytes))
        return CUDA_ERROR_INVALID_VALUE;
    for (std::size_t y = 0; y < height; ++y) {
        unsigned char* row = hostAddress(dst) + y * dstPitch;
        for (std::size_t x = 0; x < width; ++x) std::memcpy(row + 4 * x, &value, 4);
    }
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemcpyDtoD_v2(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes) {
    STANDIN_ENTER_IN_CONTEXT("cuMemcpyDtoD");
    // Each range must lie within a single allocation. memmove allows the two to overlap, and
    // device-to-device copies add nothing to the transfer total.
    if (!findRange(s, dst, bytes) || !findRange(s, src, bytes)) return CUDA_ERROR_INVALID_VALUE;
    std::memmove(hostAddress(dst), hostAddress(src), bytes);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, std::size_t bytes) {
    STANDIN_ENTER_IN_CONTEXT("cuMemcpyDtoH");
    // The download is logged before it is validated, so rejected downloads appear in the log too.
    record(s, "cuMemcpyDtoH " + std::to_string(bytes));
    if (!dst || !findRange(s, src, bytes)) return CUDA_ERROR_INVALID_VALUE;
    s.transferBytes += bytes;
    std::memcpy(dst, hostAddress(src), bytes);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* copy) {
    STANDIN_ENTER_IN_CONTEXT("cuMemcpy2D");
    if (!copy) return CUDA_ERROR_INVALID_VALUE;
    const std::size_t width = copy->WidthInBytes;
    const std::size_t height = copy->Height;
    // An empty copy succeeds without either side being checked.
    if (width == 0 || height == 0) return CUDA_SUCCESS;

    // Resolves one side of the copy to the address of its first byte.
    const auto side = [&](CUmemorytype type, const void* host, CUdeviceptr device, std::size_t x,
                          std::size_t y, std::size_t pitch, unsigned char** first) {
        std::size_t bytes = 0;
        if (!extent(width, height, pitch, &bytes)) return false;
        // This guards y * pitch + x against wrapping. Example: y 2, pitch 1024, x 16 gives offset
        // 2064.
        if (y > 0 && pitch > (std::numeric_limits<std::size_t>::max() - x) / y) return false;
        const std::size_t offset = y * pitch + x;
        if (type == CU_MEMORYTYPE_HOST) {
            if (!host) return false;
            *first = static_cast<unsigned char*>(const_cast<void*>(host)) + offset;
            return true;
        }
        if (type == CU_MEMORYTYPE_DEVICE) {
            // The whole pitched extent from the first byte must lie in one allocation. A host side
            // is checked only for null.
            if (!findRange(s, device + offset, bytes)) return false;
            *first = hostAddress(device + offset);
            return true;
        }
        return false;  // arrays are not simulated
    };
    unsigned char* from = nullptr;
    unsigned char* to = nullptr;
    if (!side(copy->srcMemoryType, copy->srcHost, copy->srcDevice, copy->srcXInBytes, copy->srcY,
              copy->srcPitch, &from) ||
        !side(copy->dstMemoryType, copy->dstHost, copy->dstDevice, copy->dstXInBytes, copy->dstY,
              copy->dstPitch, &to))
        return CUDA_ERROR_INVALID_VALUE;
    // width * height is counted once and only when the two memory types differ, so host-to-host
    // and device-to-device copies add nothing.
    if (copy->srcMemoryType != copy->dstMemoryType) s.transferBytes += width * height;
    // Rows are copied one at a time, each at its own pitch on either side.
    for (std::size_t y = 0; y < height; ++y)
        std::memmove(to + y * copy->dstPitch, from + y * copy->srcPitch, width);
    return CUDA_SUCCESS;
}
