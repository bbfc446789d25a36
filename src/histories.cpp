// Energy history: one row of the time itime*dt and the total kinetic energy
// sum of vx^2 * (0.5*e_mass), the running sum rounded to a float at every term.
#include <bit>
#include <cfloat>
#include <cstdint>

#include "numerics.hpp"
#include "simd.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

// Terms of one block; a block that cannot be taken whole is summed plainly.
constexpr std::int32_t block = 32;

double term(float v, double half_mass) {
  return static_cast<double>(v) * v * half_mass;
}

// One block of the sum while it stays in the binade [base, 2 base) of a float sum
// s = base + k u, u = base 2^-23 the float spacing there. For a term t >= 0 with
// s + t still in the binade, rounding s + t to double and then to float gives
// s + n u, where n u is the same rounding done from the binade's base: s, base
// and every double in between are multiples of u, so both roundings see the same
// digits of t, and only an exact tie (where round-to-even looks at the parity of
// k) can tell them apart. n is read off the double base + t: its 52 mantissa bits
// m hold t in units of u 2^-29, so n = m/2^29 rounded, a tie when the low 29 bits
// are exactly 2^28. The block's sum is then s plus the sum of the n times u, in
// integers, in any order.
// Returns false, and the block is summed plainly, when a term ties, when base + t
// leaves the binade (also an infinite or NaN term) or the sum does; the terms are
// never negative (the caller sees to that).
TARVO_KERNEL bool binade_block(float& s, const float* __restrict vx, double half_mass) {
  constexpr std::uint64_t mantissa = (std::uint64_t{1} << 52) - 1;
  constexpr std::uint64_t half = std::uint64_t{1} << 28;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(s);
  const std::uint32_t exponent = bits & 0x7f800000U;
  const double base = std::bit_cast<float>(exponent);  // the power of two below s
  const std::uint64_t high = std::bit_cast<std::uint64_t>(base) >> 52;
  std::uint64_t units = 0;
  std::uint64_t faults = 0;
  for (std::int32_t k = 0; k < block; ++k) {
    const std::uint64_t d = std::bit_cast<std::uint64_t>(base + term(vx[k], half_mass));
    const std::uint64_t m = d & mantissa;
    units += (m + half) >> 29;
    // Another binade (sign and exponent differ), or a tie: z = 0 makes z - 1 wrap.
    const std::uint64_t z = (m & ((half << 1) - 1)) ^ half;
    faults += ((d >> 52) ^ high) | ((z - 1) >> 63);
  }
  const std::uint64_t k = (bits & 0x7fffffU) + units;
  if (faults != 0 || k >= (std::uint64_t{1} << 23)) return false;
  s = std::bit_cast<float>(exponent | static_cast<std::uint32_t>(k));
  return true;
}

TARVO_KERNEL float sum_kernel(const float* __restrict vx, std::int32_t ne, double half_mass) {
  // Negative terms (a negative mass) could take the sum below its binade.
  const bool blocks = half_mass >= 0.0;
  float uth = 0.0F;
  std::int32_t i = 1;
  while (i <= ne) {
    // Until the sum is a normal float, and for a short tail: the plain rounding.
    if (!blocks || !(uth >= FLT_MIN) || ne - i + 1 < block) {
      uth = f32(uth + term(vx[i], half_mass));
      ++i;
      continue;
    }
    if (!binade_block(uth, vx + i, half_mass)) {
      for (std::int32_t j = i; j < i + block; ++j) uth = f32(uth + term(vx[j], half_mass));
    }
    i += block;
  }
  return uth;
}

float sum_baseline(const float* vx, std::int32_t ne, double half_mass) {
  return sum_kernel(vx, ne, half_mass);
}

TARVO_TARGET_AVX2 float sum_avx2(const float* vx, std::int32_t ne, double half_mass) {
  return sum_kernel(vx, ne, half_mass);
}

}  // namespace

// The running sum is one long chain of roundings, one per term. It is taken here a
// block at a time wherever the sum stays within one binade (see binade_block),
// which gives the plain loop's result bit for bit.
float kinetic_energy(const Simulation& s) {
  const double half_mass = 0.5 * static_cast<double>(s.phys.e_mass);
  const float* const vx = s.part.vx.data();
  return dispatch(s.rt, sum_avx2, sum_baseline, vx, s.phys.ne, half_mass);
}

void histories(Simulation& s) {
  const float uth = kinetic_energy(s);
  const float time = f32(static_cast<double>(s.grid.itime) * s.grid.dt);
  s.rt.hist.record(time, uth, 12, 6);
}

}  // namespace tarvo
