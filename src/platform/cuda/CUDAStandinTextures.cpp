// The stand-in driver's texture references: linear memory of single floats read by
// integer index (no flags, one float component), bound at the texture alignment.
// A launch reads what a reference is bound to (CUDAStandinLaunch.cpp).

#include <string>

#include "platform/cuda/CUDAStandinControl.h"
#include "platform/cuda/CUDAStandinDriver.h"
#include "platform/cuda/CUDAStandinHandles.h"

using namespace fmr::cudastandin;

FMR_STANDIN_EXPORT CUresult cuTexRefSetFlags(CUtexref texRef, unsigned int flags) {
    STANDIN_ENTER_IN_CONTEXT("cuTexRefSetFlags");
    if (!liveTexture(s, texRef)) return CUDA_ERROR_INVALID_HANDLE;
    // Linear memory read by integer index, as unnormalised element reads.
    return flags == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

FMR_STANDIN_EXPORT CUresult cuTexRefSetFormat(CUtexref texRef, CUarray_format format,
                                              int components) {
    STANDIN_ENTER_IN_CONTEXT("cuTexRefSetFormat");
    if (!liveTexture(s, texRef)) return CUDA_ERROR_INVALID_HANDLE;
    return format == CU_AD_FORMAT_FLOAT && components == 1 ? CUDA_SUCCESS
                                                           : CUDA_ERROR_INVALID_VALUE;
}

// Binds at the texture alignment: an address off it binds at the aligned address
// below and reports the difference as the offset.
FMR_STANDIN_EXPORT CUresult cuTexRefSetAddress_v2(std::size_t* byteOffset, CUtexref texRef,
                                                  CUdeviceptr data, std::size_t bytes) {
    STANDIN_ENTER_IN_CONTEXT("cuTexRefSetAddress");
    if (!liveTexture(s, texRef)) return CUDA_ERROR_INVALID_HANDLE;
    record(s,
           std::string("cuTexRefSetAddress ") + texRef->slot->name + " " + std::to_string(bytes));
    if (!byteOffset || !findRange(s, data, bytes)) return CUDA_ERROR_INVALID_VALUE;
    const std::size_t offset = std::size_t(data % kCUDAStandinTextureAlignment);
    texRef->base = data - offset;
    texRef->bytes = bytes + offset;
    texRef->bound = true;
    *byteOffset = offset;
    return CUDA_SUCCESS;
}
