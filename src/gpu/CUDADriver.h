#pragma once

// The CUDA driver entry points the plug-in calls, bound at run time.
//
// The plug-in does not link against the driver: fmr::loadCUDADriver opens the driver
// library and fills CUDADriverTable once, from the device object's constructor. Every
// GPU call in the system goes through the table. The prototypes below are our own,
// written for a 64-bit process: device pointers are 64-bit, and the table binds the
// driver's 64-bit entry points (the "_v2" exports) where the driver has them.
//
// A driver result of 0 is success; anything else is an error code.

#include <cstddef>
#include <cstdint>

using CUresult = int;
using CUdevice = int;
using CUdeviceptr = std::uint64_t;
using CUcontext = struct CUctx_st*;
using CUmodule = struct CUmod_st*;
using CUfunction = struct CUfunc_st*;
using CUtexref = struct CUtexref_st*;
using CUarray = struct CUarray_st*;

// Memory kinds of a two-dimensional copy.
enum CUmemorytype : int {
    CU_MEMORYTYPE_HOST = 1,
    CU_MEMORYTYPE_DEVICE = 2,
    CU_MEMORYTYPE_ARRAY = 3,
};

// Element format of a texture reference.
enum CUarray_format : int {
    CU_AD_FORMAT_FLOAT = 0x20,
};

// Texture unit argument of cuParamSetTexRef meaning "the one the module declares".
inline constexpr int CU_PARAM_TR_DEFAULT = -1;

// The result codes the plug-in and its stand-in driver name.
inline constexpr CUresult CUDA_SUCCESS = 0;
inline constexpr CUresult CUDA_ERROR_INVALID_VALUE = 1;
inline constexpr CUresult CUDA_ERROR_OUT_OF_MEMORY = 2;
inline constexpr CUresult CUDA_ERROR_NOT_INITIALIZED = 3;
inline constexpr CUresult CUDA_ERROR_NO_DEVICE = 100;
inline constexpr CUresult CUDA_ERROR_INVALID_DEVICE = 101;
inline constexpr CUresult CUDA_ERROR_INVALID_IMAGE = 200;
inline constexpr CUresult CUDA_ERROR_INVALID_CONTEXT = 201;
inline constexpr CUresult CUDA_ERROR_INVALID_HANDLE = 400;
inline constexpr CUresult CUDA_ERROR_NOT_FOUND = 500;
inline constexpr CUresult CUDA_ERROR_LAUNCH_FAILED = 719;
inline constexpr CUresult CUDA_ERROR_UNKNOWN = 999;

// Descriptor of a two-dimensional copy (the driver's 64-bit layout).
struct CUDA_MEMCPY2D {
    std::size_t srcXInBytes;
    std::size_t srcY;
    CUmemorytype srcMemoryType;
    const void* srcHost;
    CUdeviceptr srcDevice;
    CUarray srcArray;
    std::size_t srcPitch;

    std::size_t dstXInBytes;
    std::size_t dstY;
    CUmemorytype dstMemoryType;
    void* dstHost;
    CUdeviceptr dstDevice;
    CUarray dstArray;
    std::size_t dstPitch;

    std::size_t WidthInBytes;
    std::size_t Height;
};

// The process-wide table. The slot order is fixed; the comment after each slot is
// the exact name it is looked up under. Slot 34 (cuParamSetv) exists because a
// 64-bit device pointer does not fit the 4-byte slots of cuParamSeti: pointer
// kernel parameters are set as 8-byte, 8-aligned slots through it. Slot 35
// (cuModuleUnload) lets a kernel module that failed half-way be released instead of
// leaking one module per retry.
struct CUDADriverFunctions {
    CUresult (*cuInit)(unsigned int flags);                                // cuInit
    CUresult (*cuDeviceGetCount)(int* count);                              // cuDeviceGetCount
    CUresult (*cuDeviceGet)(CUdevice* device, int ordinal);                // cuDeviceGet
    CUresult (*cuDeviceGetName)(char* name, int length, CUdevice device);  // cuDeviceGetName
    CUresult (*cuDeviceComputeCapability)(int* major, int* minor,
                                          CUdevice device);  // cuDeviceComputeCapability
    CUresult (*cuCtxCreate)(CUcontext* context, unsigned int flags,
                            CUdevice device);                             // cuCtxCreate_v2
    CUresult (*cuCtxDestroy)(CUcontext context);                          // cuCtxDestroy_v2
    CUresult (*cuCtxPushCurrent)(CUcontext context);                      // cuCtxPushCurrent_v2
    CUresult (*cuCtxPopCurrent)(CUcontext* context);                      // cuCtxPopCurrent_v2
    CUresult (*cuCtxAttach)(CUcontext* context, unsigned int flags);      // cuCtxAttach
    CUresult (*cuCtxDetach)(CUcontext context);                           // cuCtxDetach
    CUresult (*cuCtxGetDevice)(CUdevice* device);                         // cuCtxGetDevice
    CUresult (*cuCtxSynchronize)();                                       // cuCtxSynchronize
    CUresult (*cuParamSetSize)(CUfunction function, unsigned int bytes);  // cuParamSetSize
    CUresult (*cuParamSeti)(CUfunction function, int offset, unsigned int value);  // cuParamSeti
    CUresult (*cuParamSetf)(CUfunction function, int offset, float value);         // cuParamSetf
    CUresult (*cuParamSetTexRef)(CUfunction function, int texUnit,
                                 CUtexref texRef);  // cuParamSetTexRef
    CUresult (*cuModuleGetFunction)(CUfunction* function, CUmodule module,
                                    const char* name);  // cuModuleGetFunction
    CUresult (*cuModuleGetTexRef)(CUtexref* texRef, CUmodule module,
                                  const char* name);                    // cuModuleGetTexRef
    CUresult (*cuModuleLoadData)(CUmodule* module, const void* image);  // cuModuleLoadData
    CUresult (*cuLaunchGrid)(CUfunction function, int gridWidth, int gridHeight);  // cuLaunchGrid
    CUresult (*cuMemsetD8)(CUdeviceptr dst, unsigned char value,
                           std::size_t count);  // cuMemsetD8_v2
    CUresult (*cuMemsetD32)(CUdeviceptr dst, unsigned int value,
                            std::size_t count);  // cuMemsetD32_v2
    CUresult (*cuMemsetD2D32)(CUdeviceptr dst, std::size_t dstPitch, unsigned int value,
                              std::size_t width, std::size_t height);  // cuMemsetD2D32_v2
    CUresult (*cuMemAllocPitch)(CUdeviceptr* data, std::size_t* pitch, std::size_t widthInBytes,
                                std::size_t height,
                                unsigned int elementSize);  // cuMemAllocPitch_v2
    CUresult (*cuMemFree)(CUdeviceptr data);                // cuMemFree_v2
    CUresult (*cuMemcpyDtoD)(CUdeviceptr dst, CUdeviceptr src,
                             std::size_t bytes);                              // cuMemcpyDtoD_v2
    CUresult (*cuMemcpyDtoH)(void* dst, CUdeviceptr src, std::size_t bytes);  // cuMemcpyDtoH_v2
    CUresult (*cuMemcpy2D)(const CUDA_MEMCPY2D* copy);                        // cuMemcpy2D_v2
    CUresult (*cuTexRefSetFlags)(CUtexref texRef, unsigned int flags);        // cuTexRefSetFlags
    CUresult (*cuTexRefSetAddress)(std::size_t* byteOffset, CUtexref texRef, CUdeviceptr data,
                                   std::size_t bytes);  // cuTexRefSetAddress_v2
    CUresult (*cuTexRefSetFormat)(CUtexref texRef, CUarray_format format,
                                  int components);  // cuTexRefSetFormat
    CUresult (*cuFuncSetSharedSize)(CUfunction function,
                                    unsigned int bytes);  // cuFuncSetSharedSize
    CUresult (*cuFuncSetBlockShape)(CUfunction function, int x, int y,
                                    int z);  // cuFuncSetBlockShape
    CUresult (*cuParamSetv)(CUfunction function, int offset, void* data,
                            unsigned int bytes);  // cuParamSetv
    CUresult (*cuModuleUnload)(CUmodule module);  // cuModuleUnload
};

// Every slot is null until a load succeeds; a failed load leaves them all null.
extern CUDADriverFunctions CUDADriverTable;

namespace fmr {

// Number of slots in CUDADriverTable.
inline constexpr int kCUDADriverSlotCount = 36;

// The name each slot is looked up under, in slot order.
extern const char* const kCUDADriverEntryNames[kCUDADriverSlotCount];

// Library opened by loadCUDADriver: $FMR_CUDA_DRIVER when set and not empty, else
// "libcuda.so.1".
const char* cudaDriverLibraryPath();

// Opens the driver library and fills every slot. Returns true when all are filled.
// Logs "No CUDA driver found" (info) when the library cannot be opened and
// "dlopen error: " + the loader's text (error) when an entry point is missing; then
// the table is empty again and the library closed. Never throws. The library of a
// successful load stays open for the life of the process.
bool loadCUDADriver();

// Logs a failed driver call as "<entry> returned <code>" at warning level, and counts
// it in deviceFailures() (entry: a string literal, kept as lastDeviceFailure's).
void logCUDAResult(const char* entry, CUresult result) noexcept;

// Device work that failed on the calling thread since it started: failed driver calls
// (each is logged through logCUDAResult), launches skipped because a texture could
// not be bound or a module is not loaded, and grid operations refused for want of
// memory. A solver's device work runs on the thread of its step, so the solver
// compares the count before and after a GPU step: no step whose device work did not
// all happen is taken for one that did, and a failure on another thread (another
// instance's step, the main thread's clean-up) is not taken for its own.
long deviceFailures() noexcept;
// Counts one failure that reached no driver call.
void noteDeviceFailure() noexcept;

// The calling thread's last failure: the driver entry and its code, or a null entry
// and CUDA_ERROR_UNKNOWN for one that reached no driver call; a null entry and
// CUDA_SUCCESS before any.
struct DeviceFailure {
    const char* entry = nullptr;
    CUresult result = CUDA_SUCCESS;
};
DeviceFailure lastDeviceFailure() noexcept;

// Waits until the current context's queued work is done (cuCtxSynchronize); a
// failure is logged and counted through logCUDAResult. Nothing without a loaded driver.
void synchronizeDevice() noexcept;

}  // namespace fmr
