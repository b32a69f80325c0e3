// The interior loops compute both upwind candidates and select one; letting the
// compiler treat float operations as free of side effects lets it turn those
// selects into vector blends. The arithmetic, and so every result bit, is unchanged.
#pragma GCC optimize("no-trapping-math")

#include "fluid/QUICKAdvection.h"
#include "fluid/QUICKAdvectionRows.h"

#include <cstddef>
#include <type_traits>

namespace fmr {

AdamsBashforthCoefficients scalarAdamsBashforthCoefficients(float dt, float dtPrev) {
    if (dtPrev > 0.0f) {
        AdamsBashforthCoefficients k;
        k.a = dt / dtPrev;
        k.b = static_cast<float>(double(dtPrev) + double(dt) / 2.0);
        k.c = static_cast<float>(double(dt) / 2.0);
        return k;
    }
    // This is also reached for a NaN dtPrev, because the > test fails.
    return {1.0f, dt, 0.0f};
}

template <class Range, class Term>
void advectScalarQUICK(const ScalarAdvectionFields& fields, FloatGrid& prevRate, const FloatGrid& u,
                       const FloatGrid& v, const FloatGrid* obstacle, float inverseCellSize,
                       float dt, float dtPrev) {
    using namespace quickrows;
    const Index W = u.nx;
    const Index H = u.ny;
    // A too-small grid returns without touching out or prevRate.
    if (W < 3 || H < 3) return;

    // The constants are computed once per call and shared by every row.
    const ScalarConstants k = scalarConstants<Range>(fields, inverseCellSize, dt, dtPrev);
    const float* q = fields.q->data;
    const float* uData = u.data;
    const float* vData = v.data;
    // std::is_same_v is a constant, so fields.source is dereferenced only for source members and
    // may be null for the others.
    const float* src = std::is_same_v<Term, quick::source> ? fields.source->data : nullptr;
    float* out = fields.out->data;
    float* prev = prevRate.data;
    const float* mask = obstacle ? obstacle->data : nullptr;
    forRows(1, std::size_t(H - 1), std::size_t(W), [=](std::size_t first, std::size_t end) {
        for (Index y = Index(first); y < Index(end); ++y) {
            const ScalarRow r = scalarRowAt(q, uData, vData, src, out, prev, y, W, H);
            // The mask test is made per row, choosing the obstacle kernel for the whole row.
            if (mask) {
                obstacleRow<Range, Term>(r, y, W, H, mask, k);
            } else {
                advectRow<Range, Term>(r, y, W, H, k);
            }
        }
    });
}

#define FMR_INSTANTIATE_ADVECT(RANGE, TERM)                                           \
    template void advectScalarQUICK<quick::RANGE, quick::TERM>(                       \
        const ScalarAdvectionFields&, FloatGrid&, const FloatGrid&, const FloatGrid&, \
        const FloatGrid*, float, float, float);

// These must match the extern declarations in the header; a new (Range, Term) pair needs a line in
// both places.
FMR_INSTANTIATE_ADVECT(positive, source)
FMR_INSTANTIATE_ADVECT(positive, plain)
FMR_INSTANTIATE_ADVECT(smoke, source)
FMR_INSTANTIATE_ADVECT(smoke, decay)
FMR_INSTANTIATE_ADVECT(unit, nonConservative)
FMR_INSTANTIATE_ADVECT(unit, source)
FMR_INSTANTIATE_ADVECT(unit, plain)
FMR_INSTANTIATE_ADVECT(temperature, plain)
FMR_INSTANTIATE_ADVECT(temperature, source)

#undef FMR_INSTANTIATE_ADVECT

}  // namespace fmr
