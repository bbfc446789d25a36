// Energy history: one row of the time itime*dt and the total kinetic energy
// sum of vx^2 * (0.5*e_mass), the running sum rounded to a float at every term.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "numerics.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

// A double whose unit in the last place is the float spacing of the binade of r:
// for |r| in [2^e, 2^(e+1)), 1.5 * 2^(e+29) has ulp 2^(e-23). Subnormal floats
// share the spacing of the smallest normal binade.
double float_grid_bias(float r) {
  const int e = r == 0.0F ? -126 : std::max(std::ilogb(r), -126);
  return std::ldexp(1.5, e + 29);
}

}  // namespace

// The running sum is one long dependency chain, so its length per term decides the
// time. Written plainly, each term costs three dependent operations: widen the
// float sum, add the term in double, round back to float. Here the sum is carried
// biased, as U = C + uth with C = float_grid_bias(uth): a double whose last place is
// uth's float spacing, so that the single addition U + term already rounds to that
// spacing. That is the float rounding of the exact sum, which can differ from the
// prescribed rounding of the double sum (when the double sum lies exactly halfway
// between two floats) and is wrong once the sum enters the next binade. So every
// term is also rounded the prescribed way, beside the chain, and compared: where
// the two differ (a few times per sum), the prescribed value is taken and the bias
// set again. The result is bit for bit the plain loop's.
float kinetic_energy(const Simulation& s) {
  const double half_mass = 0.5 * static_cast<double>(s.phys.e_mass);
  const float* const vx = s.part.vx.data();
  const std::int32_t ne = s.phys.ne;

  float uth = 0.0F;
  double bias = float_grid_bias(uth);
  double biased = bias + uth;  // exact
  std::int32_t i = 1;
  for (; i <= ne; ++i) {
    const double v = vx[i];
    const double term = v * v * half_mass;
    const double next = biased + term;  // the chain: one addition per term
    // The prescribed rounding, from the current sum (biased - bias is exact).
    const float exact = f32((biased - bias) + term);
    // Compared bit for bit: a biased sum cannot hold a negative zero.
    if (std::bit_cast<std::uint64_t>(next - bias) ==
        std::bit_cast<std::uint64_t>(static_cast<double>(exact))) [[likely]] {
      biased = next;
    } else {
      if (!std::isfinite(exact) || std::signbit(exact)) break;
      bias = float_grid_bias(exact);
      biased = bias + exact;
    }
  }
  uth = f32(biased - bias);
  // Beyond a non-finite or negative sum the plain loop takes over.
  for (; i <= ne; ++i) {
    const double v = vx[i];
    uth = f32(uth + v * v * half_mass);
  }
  return uth;
}

void histories(Simulation& s) {
  const float uth = kinetic_energy(s);
  const float time = f32(static_cast<double>(s.grid.itime) * s.grid.dt);
  s.rt.hist.record(time, uth, 12, 6);
}

}  // namespace tarvo
