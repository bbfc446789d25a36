// Particle boundaries: bring back every electron that the pusher moved past an
// end. One small rule per mode; the second test of each rule sees the position
// the first one stored.
//
// Wrapping and mirroring are single float operations (x + xl, x - xl, 2w - x with
// 2w exact), which double evaluation rounds to exactly the float result, so they
// run as branch-free float selects.
#include <bit>
#include <cmath>
#include <cstdint>

#include "numerics.hpp"
#include "simd.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

constexpr std::int32_t iseed1 = 28631;
constexpr std::int32_t iseed2 = 1631;

// -v when `negate`, else v: the sign bit flipped, as a plain negation does, but in
// a form the compiler vectorizes.
TARVO_KERNEL float negate_if(float v, bool negate) {
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^
                              (static_cast<std::uint32_t>(negate) << 31U));
}

// Mode 1: wrap by one system length; 0 is inside, xl is not.
TARVO_KERNEL void wrap(float* __restrict x, std::int32_t ne, float xl) {
  for (std::int32_t i = 1; i <= ne; ++i) {
    float xi = x[i];
    xi = xi < 0.0F ? xi + xl : xi;
    xi = xi >= xl ? xi - xl : xi;
    x[i] = xi;
  }
}

// Specular reflection at the left wall wl; an electron on the wall is reflected too.
TARVO_KERNEL void reflect_left(float* __restrict x, float* __restrict vx, std::int32_t ne,
                               float wl) {
  const float w2 = 2.0F * wl;
  for (std::int32_t i = 1; i <= ne; ++i) {
    const float xi = x[i];
    const float vi = vx[i];
    const bool out = xi <= wl;
    x[i] = out ? w2 - xi : xi;
    vx[i] = negate_if(vi, out);
  }
}

// The same at the right wall wr.
TARVO_KERNEL void reflect_right(float* __restrict x, float* __restrict vx, std::int32_t ne,
                                float wr) {
  const float w2 = 2.0F * wr;
  for (std::int32_t i = 1; i <= ne; ++i) {
    const float xi = x[i];
    const float vi = vx[i];
    const bool out = xi >= wr;
    x[i] = out ? w2 - xi : xi;
    vx[i] = negate_if(vi, out);
  }
}

// Mode 3 at the right wall: mirror the position and give the electron a fresh
// thermal velocity directed into the system, at a random quiet-start level. The
// draws go electron by electron, index first, then phase.
void reinject(Simulation& s, float& x, float& vx, float wr) {
  x = f32(2.0 * wr - x);
  const std::int32_t i_inject = random_index(s.phys.ne, urand(s.rt.iseed1, iseed1));
  const float vm = amplitude(i_inject, s.phys.ne, s.phys.vte);
  const float theta = f32(static_cast<double>(twopi) * urand(s.rt.iseed2, iseed2));
  vx = f32(-(static_cast<double>(fabsf(cosf(theta))) * vm));
}

TARVO_KERNEL void boundaries_kernel(Simulation& s) {
  float* const x = s.part.x.data();
  float* const vx = s.part.vx.data();
  const std::int32_t ne = s.phys.ne;
  const float wr = s.phys.wall_right;

  switch (s.grid.bc_particle) {
    case 1:
      wrap(x, ne, s.phys.grid_length);
      break;
    case 2:
      // Each electron is tested at the left wall first; the two passes are
      // independent per electron, so their order over electrons does not matter.
      reflect_left(x, vx, ne, s.phys.wall_left);
      reflect_right(x, vx, ne, wr);
      break;
    case 3:
      reflect_left(x, vx, ne, s.phys.wall_left);
      for (std::int32_t i = 1; i <= ne; ++i) {
        if (x[i] >= wr) reinject(s, x[i], vx[i], wr);
      }
      break;
    default:
      break;
  }
}

void boundaries_baseline(Simulation& s) {
  boundaries_kernel(s);
}

// Eight floats per instruction for the selects.
TARVO_TARGET_AVX2 void boundaries_avx2(Simulation& s) {
  boundaries_kernel(s);
}

}  // namespace

void boundaries(Simulation& s) {
  dispatch(s.rt, boundaries_avx2, boundaries_baseline, s);
}

}  // namespace tarvo
