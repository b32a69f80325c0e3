#include "gpu/CUDADevice.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "runtime/Log.h"

namespace fmr {

namespace {

std::atomic<CUDADevice*> theDevice{nullptr};

// Logs a failed driver call with its code; true when the call succeeded.
bool succeeded(const char* entry, CUresult result) {
    if (result == CUDA_SUCCESS) return true;
    logCUDAResult(entry, result);
    return false;
}

}  // namespace

CUDADevice* CUDADevice::instance() {
    CUDADevice* device = theDevice.load(std::memory_order_acquire);
    if (device) return device;
    // The first use normally comes from the host's main thread before any worker
    // exists; the lock makes a racing first use safe all the same.
    static std::mutex creation;
    std::lock_guard<std::mutex> lock(creation);
    device = theDevice.load(std::memory_order_relaxed);
    if (!device) {
        device = new CUDADevice;  // lives until the process ends
        theDevice.store(device, std::memory_order_release);
    }
    return device;
}

CUDADevice::CUDADevice() {
    try {
        probe();
    } catch (...) {
        available = false;
        logLineNoThrow(logInfo, "No CUDA device found");
    }
}

void CUDADevice::probe() {
    const auto notFound = [] { logLine(logInfo, "No CUDA device found"); };
    if (!loadCUDADriver()) return notFound();

    const CUresult initResult = CUDADriverTable.cuInit(0);
    if (initResult != CUDA_SUCCESS) {
        logCUDAResult("cuInit", initResult);
        logLine(logDebug, "cuInit failed");
        return notFound();
    }

    int count = 0;
    if (!succeeded("cuDeviceGetCount", CUDADriverTable.cuDeviceGetCount(&count)) || count < 1)
        return notFound();

    // Device 0 is always the one used, whatever the count.
    CUdevice device = 0;
    if (!succeeded("cuDeviceGet", CUDADriverTable.cuDeviceGet(&device, 0))) return notFound();

    constexpr int kNameLength = 4096;
    std::unique_ptr<char[]> name(new char[kNameLength]());
    if (!succeeded("cuDeviceGetName",
                   CUDADriverTable.cuDeviceGetName(name.get(), kNameLength, device)))
        return notFound();
    name[kNameLength - 1] = '\0';  // a driver that fills the buffer still leaves a text

    int major = 0;
    int minor = 0;
    if (!succeeded("cuDeviceComputeCapability",
                   CUDADriverTable.cuDeviceComputeCapability(&major, &minor, device)))
        return notFound();

    logLine(logInfo, "Using CUDA device ", name.get(), " of compute capability ", major, ".",
            minor);
    available = true;
}

bool CUDADevice::hasCurrentContext() {
    const CUDADevice* device = instance();
    if (!device->available || !device->enabled) return false;
    CUdevice current = 0;
    return CUDADriverTable.cuCtxGetDevice(&current) == CUDA_SUCCESS;
}

unsigned CUDADevice::currentContextGeneration() { return instance()->contextGeneration; }

void CUDADevice::renewLostContext() {
    if (!available || !context) return;
    if (!releaseContextLeftCurrent()) return;
    // Floating between runs: made current here only to be asked.
    if (!succeeded("cuCtxPushCurrent", CUDADriverTable.cuCtxPushCurrent(context))) return;
    const CUresult probe = CUDADriverTable.cuCtxSynchronize();
    CUcontext popped = nullptr;
    const CUresult pop = CUDADriverTable.cuCtxPopCurrent(&popped);
    if (pop != CUDA_SUCCESS) {
        logCUDAResult("cuCtxPopCurrent", pop);
        contextLeftCurrent_ = true;
    }
    if (probe == CUDA_SUCCESS) {
        if (pop != CUDA_SUCCESS)
            runOnTheCPU("could not be released after its check", "cuCtxPopCurrent", pop);
        return;
    }
    // Destroyed where it is current, or where it is current nowhere.
    const CUresult destroyed = CUDADriverTable.cuCtxDestroy(context);
    if (destroyed != CUDA_SUCCESS) {
        // Its memory and modules are still the driver's: kept, so that the next run
        // tries again, and no new context is made beside it meanwhile.
        logCUDAResult("cuCtxDestroy", destroyed);
        const std::string why = "was lost (cuCtxSynchronize returned " +
                                std::to_string(static_cast<long long>(probe)) +
                                ") and could not be destroyed";
        runOnTheCPU(why.c_str(), "cuCtxDestroy", destroyed);
        return;
    }
    logLineNoThrow(logWarning, "The GPU context was lost (cuCtxSynchronize returned ",
                   static_cast<long long>(probe), ") - a new one is made");
    contextLeftCurrent_ = false;
    context = nullptr;
    ++contextGeneration;
}

bool CUDADevice::releaseContextLeftCurrent() {
    if (!contextLeftCurrent_) return true;
    CUcontext popped = nullptr;
    const CUresult pop = CUDADriverTable.cuCtxPopCurrent(&popped);
    if (pop != CUDA_SUCCESS) {
        logCUDAResult("cuCtxPopCurrent", pop);
        runOnTheCPU("could not be released after its check", "cuCtxPopCurrent", pop);
        return false;
    }
    contextLeftCurrent_ = false;
    return true;
}

void CUDADevice::runOnTheCPU(const char* why, const char* entry, CUresult result) {
    logLineNoThrow(logWarning, "The GPU context ", why, " (", entry, " returned ",
                   static_cast<long long>(result),
                   ") - this run simulates on the CPU, the next one tries the GPU again");
    enabled = false;
}

CUDAContextGuard::CUDAContextGuard() {
    try {
        acquire(false);
    } catch (...) {
        // Only logging can throw here (out of memory); whatever was made current
        // is recorded in the fields and undone by the destructor.
    }
}

CUDAContextGuard::CUDAContextGuard(EvenWhenDisabled) {
    try {
        acquire(true);
    } catch (...) {
        // As above.
    }
}

void CUDAContextGuard::acquire(bool evenWhenDisabled) {
    CUDADevice* device = CUDADevice::instance();
    if (!device->available) return;
    if (!device->enabled && !(evenWhenDisabled && device->context)) return;

    CUdevice current = 0;
    if (CUDADriverTable.cuCtxGetDevice(&current) == CUDA_SUCCESS) {
        // A context is current already (an outer guard's or the host's): share it.
        CUcontext context = nullptr;
        if (succeeded("cuCtxAttach", CUDADriverTable.cuCtxAttach(&context, 0))) {
            attached = context;
        } else {
            logLine(logError, "Failed to attach to CUDA context");
        }
        return;
    }

    if (device->context) {
        if (succeeded("cuCtxPushCurrent", CUDADriverTable.cuCtxPushCurrent(device->context))) {
            pushed = true;
        } else {
            logLine(logError, "Failed to push CUDA context");
        }
        return;
    }

    CUdevice ordinal0 = 0;
    CUcontext created = nullptr;
    if (succeeded("cuDeviceGet", CUDADriverTable.cuDeviceGet(&ordinal0, 0)) &&
        succeeded("cuCtxCreate", CUDADriverTable.cuCtxCreate(&created, 0, ordinal0))) {
        // The new context is current on this thread now.
        device->context = created;
        pushed = true;
    } else {
        logLine(logError, "Failed to create CUDA context");
    }
}

CUDAContextGuard::~CUDAContextGuard() {
    try {
        if (pushed) {
            CUcontext popped = nullptr;
            if (!succeeded("cuCtxPopCurrent", CUDADriverTable.cuCtxPopCurrent(&popped)))
                logLine(logWarning, "Failed to pop CUDA context");
        }
        if (attached) {
            if (!succeeded("cuCtxDetach", CUDADriverTable.cuCtxDetach(attached)))
                logLine(logWarning, "Failed to detach from CUDA context");
        }
    } catch (...) {
        // Logging can only fail by running out of memory; a destructor must not throw.
    }
}

}  // namespace fmr
