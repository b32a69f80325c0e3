#include "render/MotionBlur.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "render/BilinearSample.h"
#include "runtime/Parallel.h"

namespace {

struct Sums {
    float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f, w = 0.0f;

    void add(const RGBA& c, float weight) {
        r += weight * c.a * c.r;
        g += weight * c.a * c.g;
        b += weight * c.a * c.b;
        a += weight * c.a;
        w += weight;
    }
    void addWhole(const RGBA& c) {
        r += c.a * c.r;
        g += c.a * c.g;
        b += c.a * c.b;
        a += c.a;
        w += 1.0f;
    }
};

// The streak of one pixel with velocity (cu, cv) and length `length` (> 1, finite,
// at most the diagonal): ceil(length) samples one pixel apart from the start, plus
// the end point with the weight of the part left over.
void streak(const ImageBuffer& source, float x, float y, float cu, float cv, float half,
            float length, float* out) {
    float px = x - cu * half;
    float py = y - cv * half;
    const float dx = (x + cu * half) - px;
    const float dy = (y + cv * half) - py;
    const float inverse = 1.0f / std::sqrt(dx * dx + dy * dy + 1e-30f);
    const float nx = dx * inverse;
    const float ny = dy * inverse;
    Sums sums;
    std::uint32_t k = 0;
    do {
        sums.addWhole(sampleBilinear(source, px, py));
        px += nx;
        py += ny;
        ++k;
    } while (length > float(k));
    const float rest = float(k) - length;
    if (rest > 0.0f && rest < 1.0f) {
        px -= rest * nx;
        py -= rest * ny;
        sums.add(sampleBilinear(source, px, py), 1.0f - rest);
    }
    // No alpha to speak of: transparent black. A trace of alpha that the division by
    // the weight rounds to 0 would otherwise make every colour 0 / 0; a negative one
    // (the texture modes pass a float layer's alpha through) covers nothing either.
    const float alpha = sums.a / sums.w;
    if (!(alpha > 0.0f)) {
        out[0] = out[1] = out[2] = out[3] = 0.0f;
        return;
    }
    out[0] = (sums.r / sums.w) / alpha;
    out[1] = (sums.g / sums.w) / alpha;
    out[2] = (sums.b / sums.w) / alpha;
    out[3] = alpha;
}

}  // namespace

void applyMotionBlur(ImageBuffer& destination, const ImageBuffer& source,
                     const fmr::FloatGrid& velocityU, const fmr::FloatGrid& velocityV,
                     float amount) {
    destination.resize(source.width, source.height, 16);
    const std::int64_t rows = source.height;
    const std::uint32_t width = source.width;
    if (rows == 0 || width == 0) return;
    // Grids that do not cover the image's cells leave it unblurred rather than read
    // past their ends.
    const std::uint64_t columns = std::uint64_t(width) + 1, cellRows = std::uint64_t(rows) + 1;
    if (velocityU.nx < columns || velocityU.ny < cellRows || velocityV.nx < columns ||
        velocityV.ny < cellRows || !velocityU.data || !velocityV.data) {
        for (std::int64_t y = 0; y < rows; ++y)
            std::memcpy(destination.floatRow(std::uint32_t(y)), source.floatRow(std::uint32_t(y)),
                        std::size_t(width) * 16);
        return;
    }
    const double diagonal = std::sqrt(double(width) * width + double(rows) * rows);
    const float half = 0.5f * amount;
    fmr::forEachRow(0, rows, std::size_t(width) * 4,
                    [=, &velocityU, &velocityV, &source, &destination](std::int64_t yy) {
                        const std::uint32_t y = std::uint32_t(yy);
                        const float* u = velocityU.data + std::size_t(y + 1) * velocityU.nx;
                        const float* v = velocityV.data + std::size_t(y + 1) * velocityV.nx;
                        const float* in = source.floatRow(y);
                        float* out = destination.floatRow(y);
                        for (std::uint32_t x = 0; x < width; ++x) {
                            float cu = (u[x] + u[x + 1]) * 0.5f;
                            float cv = (v[x] + v[x + 1]) * 0.5f;
                            const double exact =
                                std::sqrt(double(cu) * cu + double(cv) * cv) * amount;
                            float length = float(exact);
                            float* pixel = out + 4 * std::size_t(x);
                            if (!(length > 1.0f) || !std::isfinite(exact)) {
                                std::memcpy(pixel, in + 4 * std::size_t(x), 16);
                                continue;
                            }
                            if (exact > diagonal) {
                                const double shorten = diagonal / exact;
                                cu = float(cu * shorten);
                                cv = float(cv * shorten);
                                length = float(diagonal);
                            }
                            streak(source, float(x), float(y), cu, cv, half, length, pixel);
                        }
                    });
}
