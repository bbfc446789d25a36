// Energy history: one row of the time itime*dt and the total kinetic energy
// sum of vx^2 * (0.5*e_mass).
#include <algorithm>
#include <stdexcept>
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

std::vector<ElectronSums> electron_range_sums(const Simulation& s,
                                              const std::vector<std::int32_t>& bounds) {
  const std::int32_t ne = std::max(s.phys.ne, 0);
  if (bounds.size() < 2 || bounds.front() != 0 || bounds.back() != ne ||
      !std::is_sorted(bounds.begin(), bounds.end()))
    throw std::invalid_argument("electron ranges: bounds rising from 0 to ne are needed");
  const double half_mass = 0.5 * static_cast<double>(s.phys.e_mass);
  const float* const vx = s.part.vx.data() + 1;  // electron i at vx[i]
  const std::int32_t blocks = block_count(s);
  // The step's block sums are of its velocities where its pass formed them at this
  // step (above npm; at npm and below the pass keeps a float sum alone).
  const bool own = ne > npm && s.last_velocity_step >= 0 && s.last_velocity_step == s.grid.itime &&
                   s.rt.block_energy.size() >= static_cast<std::size_t>(blocks) &&
                   s.rt.block_velocity.size() >= static_cast<std::size_t>(blocks);
  const double* const energies = s.rt.block_energy.data();
  const double* const velocities = s.rt.block_velocity.data();
  std::vector<ElectronSums> out(bounds.size() - 1, ElectronSums{0.0, 0.0});
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const std::int32_t lo = bounds[k];
    const std::int32_t hi = bounds[k + 1];
    double energy = 0.0;
    double velocity = 0.0;
    const auto piece = [&](std::int32_t first, std::int32_t end) {
      energy += dispatch(s.rt, block_avx2, block_baseline, vx + first, end - first, half_mass);
      velocity += kernels::velocity_sum(vx + first, end - first);
    };
    // The blocks wholly inside the range, between a piece of a block at either end.
    const std::int32_t inner_lo = (lo + kernels::block - 1) / kernels::block;
    const std::int32_t inner_hi =
        hi == ne ? (ne + kernels::block - 1) / kernels::block : hi / kernels::block;
    if (!own || inner_lo >= inner_hi) {
      for (std::int32_t first = lo; first < hi;) {
        const std::int32_t end = std::min(hi, (first / kernels::block + 1) * kernels::block);
        piece(first, end);
        first = end;
      }
    } else {
      if (lo < inner_lo * kernels::block) piece(lo, inner_lo * kernels::block);
      for (std::int32_t b = inner_lo; b < inner_hi; ++b) {
        energy += energies[b];
        velocity += velocities[b];
      }
      if (inner_hi * kernels::block < hi) piece(inner_hi * kernels::block, hi);
    }
    out[k] = ElectronSums{energy, velocity};
  }
  return out;
}

void write_history(Simulation& s, float uth) {
  const float time = f32(static_cast<double>(s.grid.itime) * s.grid.dt);
  s.rt.hist.record(time, uth, 12, 6);
}

void histories(Simulation& s) {
  write_history(s, kinetic_energy(s));
}

}  // namespace tarvo
