// Leapfrog pusher: dv/dt = q_over_me * E at the electron, then dx/dt = v with the
// new velocity. The field is interpolated with the same linear weights that
// charge assignment uses.
#include <algorithm>
#include <array>

#include "numerics.hpp"
#include "simd.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

// Electrons are handled in blocks small enough for the scratch arrays to stay in
// the first-level cache.
constexpr std::int32_t block = 256;

struct Gather {
  std::array<std::int32_t, block> j1;
  std::array<float, block> b1;
  std::array<float, block> b2;
  std::array<std::int32_t, block> on;  // 1 on the mesh, 0 off it
};

// The cell and the weights of n electrons.
TARVO_KERNEL void locate(const float* __restrict x, float dx, std::int32_t n,
                         std::int32_t* __restrict j1, float* __restrict b1, float* __restrict b2,
                         std::int32_t* __restrict on) {
  for (std::int32_t k = 0; k < n; ++k) {
    const float xa = x[k] / dx;  // the float quotient is the double quotient rounded
    // Off the mesh (both nodes must lie in 0..nxm) an electron feels no field.
    const bool inside = (xa > -1.0F) & (xa < static_cast<float>(nxm));
    const Weights w = linear_weights(inside ? xa : 0.0F);
    j1[k] = w.j1;
    b1[k] = w.f1;
    b2[k] = w.f2;
    on[k] = inside ? 1 : 0;
  }
}

// Accelerates and moves n electrons. Doing both in one pass gives the same result
// as accelerating all before moving any: an electron's acceleration reads only its
// own position and the field.
TARVO_KERNEL void advance(const float* __restrict ex, const std::int32_t* __restrict j1,
                          const float* __restrict b1, const float* __restrict b2,
                          const std::int32_t* __restrict on, std::int32_t n, double qdt, double dt,
                          float* __restrict x, float* __restrict vx) {
  for (std::int32_t k = 0; k < n; ++k) {
    const float e =
        f32(static_cast<double>(b1[k]) * ex[j1[k]] + static_cast<double>(b2[k]) * ex[j1[k] + 1]);
    const float exi = on[k] != 0 ? e : 0.0F;
    vx[k] = f32(vx[k] + qdt * exi);
    x[k] = f32(x[k] + static_cast<double>(vx[k]) * dt);
  }
}

TARVO_KERNEL void push_kernel(Simulation& s) {
  const double qdt = static_cast<double>(s.phys.q_over_me) * s.grid.dt;
  Gather w;
  for (std::int32_t first = 1; first <= s.phys.ne; first += block) {
    const std::int32_t n = std::min(block, s.phys.ne - first + 1);
    float* const x = s.part.x.data() + first;
    locate(x, s.grid.dx, n, w.j1.data(), w.b1.data(), w.b2.data(), w.on.data());
    advance(s.grid.ex.data(), w.j1.data(), w.b1.data(), w.b2.data(), w.on.data(), n, qdt, s.grid.dt,
            x, s.part.vx.data() + first);
  }
}

void push_baseline(Simulation& s) {
  push_kernel(s);
}

// Twice as many doubles per instruction for the interpolation and both updates.
TARVO_TARGET_AVX2 void push_avx2(Simulation& s) {
  push_kernel(s);
}

}  // namespace

void push(Simulation& s) {
  dispatch(s.rt, push_avx2, push_baseline, s);
}

}  // namespace tarvo
