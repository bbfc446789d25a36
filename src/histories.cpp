// Energy history: one row of the time itime*dt and the total kinetic energy
// sum of vx^2 * (0.5*e_mass).
#include <vector>

#include "chunks.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

float float_baseline(const float* vx, std::int32_t ne, double half_mass) {
  return kernels::float_sum(0.0F, vx, ne, half_mass);
}

TARVO_TARGET_AVX2 float float_avx2(const float* vx, std::int32_t ne, double half_mass) {
  return kernels::float_sum(0.0F, vx, ne, half_mass);
}

double block_baseline(const float* vx, std::int32_t n, double half_mass) {
  return kernels::double_sum(vx, n, half_mass);
}

TARVO_TARGET_AVX2 double block_avx2(const float* vx, std::int32_t n, double half_mass) {
  return kernels::double_sum(vx, n, half_mass);
}

float sum_baseline(float uth, const float* vx, std::int32_t n, double half_mass) {
  return kernels::float_sum(uth, vx, n, half_mass);
}

TARVO_TARGET_AVX2 float sum_avx2(float uth, const float* vx, std::int32_t n, double half_mass) {
  return kernels::float_sum(uth, vx, n, half_mass);
}

}  // namespace

float block_float_sum(const Runtime& rt, float uth, const float* vx, std::int32_t n,
                      double half_mass) {
  return dispatch(rt, sum_avx2, sum_baseline, uth, vx, n, half_mass);
}

// Up to npm electrons the running sum is rounded to a float at every term, one long
// chain of roundings (taken a block at a time wherever the sum stays in one binade,
// which gives the plain loop's result bit for bit). Above npm that rule drifts (by
// -5e-4 relative at 10^6 electrons): there each chunk is summed in double and the
// chunks' sums are added in chunk order, rounded once.
namespace {

float electron_energy(const Simulation& s) {
  const double half_mass = 0.5 * static_cast<double>(s.phys.e_mass);
  const float* const vx = s.part.vx.data();
  const std::int32_t ne = s.phys.ne;
  if (ne <= npm) return dispatch(s.rt, float_avx2, float_baseline, vx + 1, ne, half_mass);
  const Chunks ch = chunks_of(s);
  // Each chunk's double sum is its blocks' double sums in block order.
  const std::vector<double> sums =
      chunk_sums_by_blocks(s, ch, [&](std::int32_t first, std::int32_t m) {
        return dispatch(s.rt, block_avx2, block_baseline, vx + first, m, half_mass);
      });
  return total_energy(s, 0.0F, sums.data(), ch.count);
}

}  // namespace

// With species: the electrons' sum by its rule, then each species' in order, in
// double, rounded once.
float kinetic_energy(const Simulation& s) {
  if (s.species.empty()) return electron_energy(s);
  double sum = electron_energy(s);
  for (const Species& sp : s.species) sum += species_energy(s, sp);
  return f32(sum);
}

void write_history(Simulation& s, float uth) {
  const float time = f32(static_cast<double>(s.grid.itime) * s.grid.dt);
  s.rt.hist.record(time, uth, 12, 6);
}

void histories(Simulation& s) {
  write_history(s, kinetic_energy(s));
}

}  // namespace tarvo
