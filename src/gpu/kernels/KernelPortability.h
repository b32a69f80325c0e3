#pragma once

// The dialect the kernel modules are written in, so that each kernel has one source
// that builds twice: by nvcc into the PTX the plug-in embeds, and by the host
// compiler into the CPU kernel library that the stand-in driver runs (see
// KernelRuntime.h). Kernels use only what these macros provide:
//   FMR_KERNEL name(params)          a kernel (global namespace, C++ linkage: the
//                                    mangled name is the module's lookup string)
//   FMR_BARRIER_KERNEL name(params)  a kernel that calls FMR_SYNCTHREADS()
//   FMR_DEVICE                       a helper function
//   FMR_DYNAMIC_SHARED(type, name)   the block's dynamic shared memory
//   FMR_TEXTURE(name)                declares a module-level texture reference of
//                                    one float channel, read by linear index
//   FMR_FETCH(name, i)               element i of the grid bound to it; an index
//                                    outside the bound range reads 0
//   FMR_CUDA_ONLY(...)               device-build only (explicit instantiations)
//   threadIdx, blockIdx, blockDim, gridDim
// Arithmetic is single precision without contraction on both sides (nvcc gets
// -fmad=false, the host compiler -ffp-contract=off), so a kernel gives the same bits
// in both builds, except for FMR_RSQRT, the hardware's approximate reciprocal square
// root on the GPU and 1 / sqrt on the CPU.

#if defined(__CUDACC__)

#define FMR_KERNEL __global__ void
#define FMR_BARRIER_KERNEL __global__ void
#define FMR_DEVICE __device__ __forceinline__
#define FMR_SYNCTHREADS() __syncthreads()
#define FMR_DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#define FMR_RSQRT(x) rsqrtf(x)
#define FMR_FABS(x) fabsf(x)
#define FMR_KERNELS_BEGIN
#define FMR_KERNELS_END
#define FMR_CUDA_ONLY(...) __VA_ARGS__

// The reference itself is declared at module level by the build (a .texref line
// added to the PTX for every FMR_TEXTURE of the source); this is its fetch.
#define FMR_TEXTURE(name)                                                     \
    __device__ __forceinline__ float fmrFetch_##name(int i) {                 \
        float r, g, b, a;                                                     \
        asm volatile("tex.1d.v4.f32.s32 {%0, %1, %2, %3}, [" #name ", {%4}];" \
                     : "=f"(r), "=f"(g), "=f"(b), "=f"(a)                     \
                     : "r"(i));                                               \
        (void)g;                                                              \
        (void)b;                                                              \
        (void)a;                                                              \
        return r;                                                             \
    }
#define FMR_FETCH(name, i) fmrFetch_##name(i)

// The CPU build's table of kernels and textures; nothing on the device.
#define FMR_MODULE_BEGIN(id)
#define FMR_MODULE_TEXTURE(name)
#define FMR_MODULE_KERNEL(function, lookup, textures)
#define FMR_MODULE_END

#else

#include <cmath>

#include "gpu/kernels/KernelRuntime.h"

#define FMR_KERNEL void
#define FMR_BARRIER_KERNEL ::fmr::kernelcpu::BarrierTask
#define FMR_DEVICE inline
#define FMR_SYNCTHREADS() \
    co_await ::fmr::kernelcpu::Barrier {}
#define FMR_DYNAMIC_SHARED(type, name) type* const name = ::fmr::kernelcpu::dynamicShared<type>()
#define FMR_RSQRT(x) (1.0f / std::sqrt(x))
#define FMR_FABS(x) std::fabs(x)
#define FMR_KERNELS_BEGIN namespace fmr::kernelcpu {
#define FMR_KERNELS_END }
#define FMR_CUDA_ONLY(...)

#define FMR_TEXTURE(name) inline TextureSlot name{#name};
#define FMR_FETCH(name, i) name.fetch(i)

#define FMR_MODULE_BEGIN(id) \
    extern const Module id;  \
    const Module id {        \
#id, {
#define FMR_MODULE_TEXTURE(name) ModuleItem::ofTexture(name),
#define FMR_MODULE_KERNEL(function, lookup, textures) \
    ModuleItem::ofKernel<&function>(lookup, #function, textures),
#define FMR_MODULE_END \
    }                  \
    }                  \
    ;

#endif
