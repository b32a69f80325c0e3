// The force, combustion, cooling and obstacle launchers of the fluid-kernel module.

#include "gpu/CUDAFluidKernels.h"
#include "gpu/CUDAFluidModule.h"

namespace fmr {

using namespace fluidmodule;

// Temperature goes to texQ and density to texP, both rebound here; each coefficient is halved
// before it goes in, so buoyancy 2 and gravity 9.8 reach the kernel as 1 and 4.9.
bool CUDAaddPropertyForces(CUDAFloatGrid& rateV, const CUDAFloatGrid& temperature,
                           const CUDAFloatGrid& density, float buoyancy, float gravity) {
    State& s = state();
    const char* prefix = "CUDAaddPropertyForces";
    if (!bind(temperature, s.texQ, prefix) || !bind(density, s.texP, prefix)) return false;
    CUDAKernel& f = kernel(AddPropertyForces);
    f.begin();
    setShape(f, rateV);
    f.setPointer(rateV.data);
    f.setFloat(0.5f * buoyancy);
    f.setFloat(0.5f * gravity);
    f.finishParams();
    f.attach(s.texQ);
    f.attach(s.texP);
    return launch2D(f, rateV, prefix);
}

bool CUDAVorticityConfinement(CUDAFloatGrid& u, CUDAFloatGrid& v, CUDAFloatGrid& w,
                              CUDAFloatGrid& fx, CUDAFloatGrid& fy, float h, float strength) {
    State& s = state();
    const char* prefix = "CUDAVorticityConfinement";
    // Each stage combines as launch && launched with the launch on the left, so a failed stage
    // never skips the later launches and the result still reports it.
    bool launched = true;

    // The curl reads u and v through texU and texV, which nothing here binds, and writes w with
    // coefficient 0.25/h, so h 0.5 gives 0.5.
    CUDAKernel& curl = kernel(Vorticity);
    curl.begin();
    setShape(curl, w);
    curl.setPointer(w.data);
    curl.setFloat(0.25f / h);
    curl.finishParams();
    curl.attach(s.texU);
    curl.attach(s.texV);
    launched = launch2D(curl, w, "dVorticity") && launched;

    if (!bind(w, s.texQ, prefix)) return false;
    CUDAKernel& force = kernel(VortConfForce);
    force.begin();
    setShape(force, w);
    // This kernel takes its float 0.5/h before its two pointers; the set calls follow the kernel's
    // parameter order, so the float sits at 12 and the pointers at 16 and 24.
    force.setFloat(0.5f / h);
    force.setPointer(fx.data);
    force.setPointer(fy.data);
    force.finishParams();
    force.attach(s.texQ);
    launched = launch2D(force, w, "dVortConfForce") && launched;

    // fx and fy, just written by the force kernel, take over texQ and texP so the last kernel can
    // add them to u and v, scaled by 0.5 * strength.
    if (!bind(fx, s.texQ, prefix) || !bind(fy, s.texP, prefix)) return false;
    CUDAKernel& apply = kernel(AddVortConf);
    apply.begin();
    setShape(apply, w);
    apply.setPointer(u.data);
    apply.setPointer(v.data);
    apply.setFloat(0.5f * strength);
    apply.finishParams();
    apply.attach(s.texQ);
    apply.attach(s.texP);
    return launch2D(apply, w, "dAddVortConf") && launched;
}

namespace {

// The burn constants in single precision; a largest amount per step that is not
// positive burns nothing and forms no quotient by it.
struct Burn {
    // maxBurn is dt * burnRate, 0 when not positive; expansionOverDt and heatPerBurnt are 0
    // whenever their divisor is not positive.
    float maxBurn, expansionOverDt, heatPerBurnt;
};

// With dt 0.1, burnRate 2, expansion 0.3 and heatCreation 5 this gives maxBurn 0.2,
// expansionOverDt 3 and heatPerBurnt 25.
Burn burnConstants(float burnRate, float expansion, float heatCreation, float dt) {
    Burn b;
    b.maxBurn = dt * burnRate;
    const bool burns = b.maxBurn > 0.0f;
    b.expansionOverDt = dt > 0.0f ? expansion / dt : 0.0f;
    b.heatPerBurnt = burns ? heatCreation / b.maxBurn : 0.0f;
    if (!burns) b.maxBurn = 0.0f;
    return b;
}

// The arguments both combustion kernels take after their shape, in their order.
void setBurnArguments(CUDAKernel& f, const Burn& b, float sootCreation, CUDAFloatGrid& fuel,
                      CUDAFloatGrid& divergence, CUDAFloatGrid& density,
                      CUDAFloatGrid& temperature) {
    // After the 1-D count the floats sit at 4 to 16 and the pointers, aligned up from 20, at 24 to
    // 48; after the 2-D shape the floats sit at 12 to 24 and the pointers at 32 to 56.
    f.setFloat(b.maxBurn);
    f.setFloat(b.expansionOverDt);
    f.setFloat(sootCreation);
    f.setFloat(b.heatPerBurnt);
    f.setPointer(fuel.data);
    f.setPointer(divergence.data);
    f.setPointer(density.data);
    f.setPointer(temperature.data);
}

}  // namespace

bool CUDACombustOxidized(CUDAFloatGrid& fuel, CUDAFloatGrid& divergence, CUDAFloatGrid& density,
                         CUDAFloatGrid& temperature, float burnRate, float expansion,
                         float heatCreation, float sootCreation, float dt) {
    const Burn b = burnConstants(burnRate, expansion, heatCreation, dt);
    CUDAKernel& f = kernel(CombustOxidized);
    // A 1-D launch over fuel's paddedCount, narrowed to 32 bits: the kernel takes the count in
    // place of a shape and no texture is attached.
    const std::uint64_t n = fuel.paddedCount();
    f.begin();
    f.setInt(std::int32_t(n));
    setBurnArguments(f, b, sootCreation, fuel, divergence, density, temperature);
    f.finishParams();
    return launch1D(f, n, "CUDACombustOxidized");
}

bool CUDACombustUnoxidized(CUDAFloatGrid& fuel, CUDAFloatGrid& divergence, CUDAFloatGrid& density,
                           CUDAFloatGrid& temperature, const CUDAFloatGrid& oxygen, float burnRate,
                           float expansion, float heatCreation, float sootCreation, float dt) {
    State& s = state();
    const char* prefix = "CUDACombustUnoxidized";
    // A failed oxygen binding returns false before any parameter is set or kernel launched.
    if (!bind(oxygen, s.texQ, prefix)) return false;
    const Burn b = burnConstants(burnRate, expansion, heatCreation, dt);
    CUDAKernel& f = kernel(CombustUnoxidized);
    f.begin();
    setShape(f, fuel);
    setBurnArguments(f, b, sootCreation, fuel, divergence, density, temperature);
    f.finishParams();
    f.attach(s.texQ);
    return launch2D(f, fuel, prefix);
}

bool CUDACooling(CUDAFloatGrid& rate, CUDAFloatGrid& temperature, float maxTemperature,
                 float cooling, float dt) {
    CUDAKernel& f = kernel(Cooling);
    const std::uint64_t n = temperature.paddedCount();
    f.begin();
    f.setInt(std::int32_t(n));
    f.setPointer(rate.data);
    f.setPointer(temperature.data);
    f.setFloat(maxTemperature);
    f.setFloat(cooling);
    // The last float is 1/dt, so dt 0.05 passes 20.
    f.setFloat(1.0f / dt);
    f.finishParams();
    return launch1D(f, n, "CUDACooling");
}

bool CUDASetSolidProperty(const CUDAFloatGrid& obstacle, CUDAFloatGrid& property) {
    State& s = state();
    const char* prefix = "CUDASetSolidProperty";
    if (!bind(property, s.texQ, prefix)) return false;
    CUDAKernel& f = kernel(SetSolidProperty);
    const std::uint64_t n = property.paddedCount();
    f.begin();
    f.setInt(std::int32_t(n));
    f.setPointer(property.data);
    f.setPointer(obstacle.data);
    f.finishParams();
    f.attach(s.texQ);
    return launch1D(f, n, prefix);
}

bool CUDASetSolidVelocity(CUDAFloatGrid& u, CUDAFloatGrid& v, const CUDAFloatGrid& obstacle,
                          const CUDAFloatGrid* obstacleU, const CUDAFloatGrid* obstacleV) {
    State& s = state();
    const char* prefix = "CUDASetSolidVelocity";
    // obstacle always goes to texR; only the moving variant also reads obstacleU through texP and
    // obstacleV through texQ.
    if (!bind(obstacle, s.texR, prefix)) return false;
    // One missing velocity grid counts as none: still obstacles.
    const bool moving = obstacleU && obstacleV && !obstacleU->empty() && !obstacleV->empty();
    if (moving && (!bind(*obstacleU, s.texP, prefix) || !bind(*obstacleV, s.texQ, prefix)))
        return false;
    // The attach list below follows the same choice: both variants get texU, texV and texR, and
    // only the moving one texP and texQ.
    CUDAKernel& f = kernel(moving ? SetMovingSolidVelocity : SetSolidVelocity);
    f.begin();
    setShape(f, u);
    f.setPointer(u.data);
    f.setPointer(v.data);
    f.finishParams();
    f.attach(s.texU);
    f.attach(s.texV);
    f.attach(s.texR);
    if (moving) {
        f.attach(s.texP);
        f.attach(s.texQ);
    }
    return launch2D(f, u, prefix);
}

}  // namespace fmr
