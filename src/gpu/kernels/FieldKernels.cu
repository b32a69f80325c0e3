// The field-kernel module: element-wise arithmetic, border clamps, the masked set,
// the separable convolution and the maximum-absolute-value reduction on pitched
// float grids. Element-wise kernels run one thread per float over the padded count.
// Written in the dialect of KernelPortability.h: nvcc builds it to PTX, the host
// compiler into the CPU kernel library.

#include "gpu/kernels/KernelPortability.h"

FMR_KERNELS_BEGIN

FMR_TEXTURE(texParam1)
FMR_TEXTURE(texParam2)

FMR_DEVICE int elementIndex() { return int(blockIdx.x * blockDim.x + threadIdx.x); }

// The larger of two magnitudes; a NaN wins, so it survives the reduction.
FMR_DEVICE float maxKeepNaN(float a, float b) { return (b > a || b != b) ? b : a; }

// One pass of the reduction: thread t of block b looks at elements b * N + t,
// stepping by N * blocks, and the block's largest magnitude goes to out[b].
template <unsigned N>
FMR_BARRIER_KERNEL dAbsMaxReduce(const float* in, float* out, unsigned n) {
    FMR_DYNAMIC_SHARED(float, partial);
    const unsigned t = threadIdx.x;
    const unsigned stride = N * gridDim.x;
    float m = 0.0f;
    for (unsigned i = blockIdx.x * N + t; i < n; i += stride) m = maxKeepNaN(m, FMR_FABS(in[i]));
    partial[t] = m;
    FMR_SYNCTHREADS();
    for (unsigned half = N / 2; half > 0; half >>= 1) {
        if (t < half) partial[t] = maxKeepNaN(partial[t], partial[t + half]);
        FMR_SYNCTHREADS();
    }
    if (t == 0) out[blockIdx.x] = partial[0];
}

FMR_KERNEL dax(int n, float* y, float a, const float* x) {
    const int i = elementIndex();
    if (i < n) y[i] = a * x[i];
}

FMR_KERNEL daxpy(int n, float* out, float a, const float* x, const float* y) {
    const int i = elementIndex();
    if (i < n) out[i] = a * x[i] + y[i];
}

FMR_KERNEL daxpbypz(int n, float* z, float a, float* x, float b, float* y) {
    const int i = elementIndex();
    if (i < n) z[i] = a * x[i] + b * y[i] + z[i];
}

FMR_KERNEL dSetMax(int n, float* p, float value) {
    const int i = elementIndex();
    if (i < n && p[i] < value) p[i] = value;
}

FMR_KERNEL dSetMaxF(int n, float* p, float* q) {
    const int i = elementIndex();
    if (i < n && p[i] < q[i]) p[i] = q[i];
}

FMR_KERNEL dSetMin(int n, float* p, float value) {
    const int i = elementIndex();
    if (i < n && value < p[i]) p[i] = value;
}

// max(min(p, hi), lo): lo wins when lo > hi.
FMR_KERNEL dClamp(int n, float* p, float lo, float hi) {
    const int i = elementIndex();
    if (i < n) {
        const float limited = hi < p[i] ? hi : p[i];
        p[i] = limited < lo ? lo : limited;
    }
}

// dst := src (texParam2) where mask > threshold; dst (texParam1) elsewhere.
FMR_KERNEL dSetMasked(int n, float* dst, const float* mask, float threshold) {
    const int i = elementIndex();
    if (i < n) dst[i] = mask[i] > threshold ? FMR_FETCH(texParam2, i) : FMR_FETCH(texParam1, i);
}

// Column 0 of every row (p is row 0's first float) := min(., value).
FMR_KERNEL dSetMinXBorder(int stride, int rows, float* p, float value) {
    const int row = elementIndex();
    if (row < rows) {
        float* cell = p + row * stride;
        if (value < *cell) *cell = value;
    }
}

// The column p points at, in every row, := max(., value).
FMR_KERNEL dSetMaxXBorder(int stride, int rows, float* p, float value) {
    const int row = elementIndex();
    if (row < rows) {
        float* cell = p + row * stride;
        if (*cell < value) *cell = value;
    }
}

// The taps (texParam2, centre first) over the grid (texParam1) along one line through
// a cell at place i of the line's n: the line's samples are at base + j * step. The
// window is cut at the field's edge without renormalising and summed from the line's
// start to its end, as the CPU convolution sums.
FMR_DEVICE float convolveLine(int i, int n, int radius, int base, int step) {
    const int first = i - radius > 0 ? i - radius : 0;
    const int last = i + radius < n - 1 ? i + radius : n - 1;
    float sum = 0.0f;
    for (int j = first; j <= last; ++j) {
        const int d = i > j ? i - j : j - i;
        sum += FMR_FETCH(texParam2, d) * FMR_FETCH(texParam1, base + j * step);
    }
    return sum;
}

// Horizontal pass, left to right.
FMR_KERNEL dConvolveX(int stride, int width, int height, int radius, float* out) {
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= width || y >= height) return;
    out[y * stride + x] = convolveLine(x, width, radius, y * stride, 1);
}

// Vertical pass, top to bottom.
FMR_KERNEL dConvolveY(int stride, int width, int height, int radius, float* out) {
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= width || y >= height) return;
    out[y * stride + x] = convolveLine(y, height, radius, x, stride);
}

FMR_CUDA_ONLY(template __global__ void dAbsMaxReduce<512>(const float*, float*, unsigned);)
FMR_CUDA_ONLY(template __global__ void dAbsMaxReduce<256>(const float*, float*, unsigned);)
FMR_CUDA_ONLY(template __global__ void dAbsMaxReduce<128>(const float*, float*, unsigned);)
FMR_CUDA_ONLY(template __global__ void dAbsMaxReduce<64>(const float*, float*, unsigned);)
FMR_CUDA_ONLY(template __global__ void dAbsMaxReduce<32>(const float*, float*, unsigned);)
FMR_CUDA_ONLY(template __global__ void dAbsMaxReduce<16>(const float*, float*, unsigned);)
FMR_CUDA_ONLY(template __global__ void dAbsMaxReduce<8>(const float*, float*, unsigned);)
FMR_CUDA_ONLY(template __global__ void dAbsMaxReduce<4>(const float*, float*, unsigned);)
FMR_CUDA_ONLY(template __global__ void dAbsMaxReduce<2>(const float*, float*, unsigned);)
FMR_CUDA_ONLY(template __global__ void dAbsMaxReduce<1>(const float*, float*, unsigned);)

FMR_MODULE_BEGIN(fieldKernels)
FMR_MODULE_TEXTURE(texParam1)
FMR_MODULE_TEXTURE(texParam2)
FMR_MODULE_KERNEL(dAbsMaxReduce<512>, "_Z13dAbsMaxReduceILj512EEvPKfPfj", "")
FMR_MODULE_KERNEL(dAbsMaxReduce<256>, "_Z13dAbsMaxReduceILj256EEvPKfPfj", "")
FMR_MODULE_KERNEL(dAbsMaxReduce<128>, "_Z13dAbsMaxReduceILj128EEvPKfPfj", "")
FMR_MODULE_KERNEL(dAbsMaxReduce<64>, "_Z13dAbsMaxReduceILj64EEvPKfPfj", "")
FMR_MODULE_KERNEL(dAbsMaxReduce<32>, "_Z13dAbsMaxReduceILj32EEvPKfPfj", "")
FMR_MODULE_KERNEL(dAbsMaxReduce<16>, "_Z13dAbsMaxReduceILj16EEvPKfPfj", "")
FMR_MODULE_KERNEL(dAbsMaxReduce<8>, "_Z13dAbsMaxReduceILj8EEvPKfPfj", "")
FMR_MODULE_KERNEL(dAbsMaxReduce<4>, "_Z13dAbsMaxReduceILj4EEvPKfPfj", "")
FMR_MODULE_KERNEL(dAbsMaxReduce<2>, "_Z13dAbsMaxReduceILj2EEvPKfPfj", "")
FMR_MODULE_KERNEL(dAbsMaxReduce<1>, "_Z13dAbsMaxReduceILj1EEvPKfPfj", "")
FMR_MODULE_KERNEL(dax, "_Z3daxiPffPKf", "")
FMR_MODULE_KERNEL(daxpy, "_Z5daxpyiPffPKfS1_", "")
FMR_MODULE_KERNEL(daxpbypz, "_Z8daxpbypziPffS_fS_", "")
FMR_MODULE_KERNEL(dSetMax, "_Z7dSetMaxiPff", "")
FMR_MODULE_KERNEL(dSetMaxF, "_Z8dSetMaxFiPfS_", "")
FMR_MODULE_KERNEL(dSetMin, "_Z7dSetMiniPff", "")
FMR_MODULE_KERNEL(dClamp, "_Z6dClampiPfff", "")
FMR_MODULE_KERNEL(dSetMasked, "_Z10dSetMaskediPfPKff", "texParam1,texParam2")
FMR_MODULE_KERNEL(dSetMinXBorder, "_Z14dSetMinXBorderiiPff", "")
FMR_MODULE_KERNEL(dSetMaxXBorder, "_Z14dSetMaxXBorderiiPff", "")
FMR_MODULE_KERNEL(dConvolveX, "_Z10dConvolveXiiiiPf", "texParam1,texParam2")
FMR_MODULE_KERNEL(dConvolveY, "_Z10dConvolveYiiiiPf", "texParam1,texParam2")
FMR_MODULE_END

FMR_KERNELS_END
