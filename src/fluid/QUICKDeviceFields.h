#pragma once

// The QUICK solver's fields on the GPU: a device twin of every host role, reached
// through a table of pointers that the GPU steps exchange as the host steps exchange
// theirs, plus the grids only the device path has (the obstacle mask, two upload
// scratch grids for sources, the new-rate scratch, the reduction scratch and the
// heat-diffusion taps). All grids are (nx+2) x (ny+2) except the taps and the
// reduction scratch. Beside them, host grids that the state's copy back lands in
// before it replaces the host's state, so that a copy that fails half-way leaves the
// host's state whole, and the host grids a device step's step limit is computed
// from. Created by the GPU set-up inside a context guard; freeing it needs the
// context current too.

#include "fluid/QUICKKernels2D.h"
#include "gpu/CUDAFloatGrid.h"

namespace fmr {

struct QUICKKernels2D::DeviceFields {
    CUDAFloatGrid storage[GridCount];
    CUDAFloatGrid* grid[GridCount];
    CUDAFloatGrid obstacle;
    CUDAFloatGrid upload[2];
    CUDAFloatGrid rateStorage;
    CUDAFloatGrid* rate = &rateStorage;  // receives a new advection rate
    CUDAFloatGrid reductionScratch;
    CUDAFloatGrid heatKernel;
    // The host taps' version that heatKernel holds (0: none yet).
    std::uint64_t heatKernelVersion = 0;
    // The context the grids were allocated in (quickgpu::contextGeneration).
    unsigned contextGeneration = 0;
    // Host grids of the state roles the copy back lands in (see bringStateToHost).
    FloatGrid arrived[GridCount];
    // Host copies of a device step's u and v for its step limit: never the state's
    // grids, which the host reads as the state it last held.
    FloatGrid stepLimitU, stepLimitV;

    DeviceFields() {
        for (unsigned i = 0; i < GridCount; ++i) grid[i] = &storage[i];
    }
    // Allocates every W x H grid and clears it (row padding included); false when
    // one allocation fails.
    bool allocate(std::uint32_t W, std::uint32_t H) {
        for (CUDAFloatGrid& g : storage)
            if (!g.resize(W, H) || !g.clear()) return false;
        for (CUDAFloatGrid* g : {&obstacle, &upload[0], &upload[1], &rateStorage})
            if (!g->resize(W, H) || !g->clear()) return false;
        return reductionScratch.resize(260, 1) && reductionScratch.clear();
    }
    // Clears every record without freeing: the context the memory was made in is gone.
    void forget() {
        for (CUDAFloatGrid& g : storage) g.forget();
        for (CUDAFloatGrid* g :
             {&obstacle, &upload[0], &upload[1], &rateStorage, &reductionScratch, &heatKernel})
            g->forget();
    }
    // Byte clear of every allocated grid.
    void clear() {
        for (CUDAFloatGrid& g : storage)
            if (!g.empty()) g.clear();
        for (CUDAFloatGrid* g : {&obstacle, &upload[0], &upload[1], &rateStorage})
            if (!g->empty()) g->clear();
    }
    void exchange(Grid a, Grid b) { std::swap(grid[a], grid[b]); }
};

}  // namespace fmr
