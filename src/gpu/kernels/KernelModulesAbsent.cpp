// Built where nvcc is absent: the plug-in carries no kernel modules.
namespace fmr::embedded {
extern const char* const fieldKernelsPTX;
extern const char* const fluidKernelsPTX;
const char* const fieldKernelsPTX = nullptr;
const char* const fluidKernelsPTX = nullptr;
}  // namespace fmr::embedded
