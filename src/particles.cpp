// The particle part of a step in one pass over the electrons' memory: a block of
// electrons small enough for the first-level cache is accelerated, moved, brought
// back (modes 1 and 2), deposited and, when the history is due, summed for its
// kinetic energy while it is there. Every loop is the one the stage itself runs
// (kernels.hpp), on the same electrons in the same order, so the result equals
// push, boundaries, density and kinetic_energy called one by one, bit for bit.
#include <vector>

#include "chunks.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

struct Pass {
  kernels::PushArgs push;
  std::int32_t mode;  // particle boundary mode, 1 or 2 (else no change)
  float xl;
  float wl;
  float wr;
  bool energy;
  bool float_energy;  // the float running sum (up to npm electrons), else double
  double half_mass;
};

struct Energy {
  float single;
  double sum;
  double velocity;  // the sum of the velocities, block by block (the momentum's)
};

// One block through every particle stage. Each stage's loop is called as its own
// function, compiled as in the stage run alone (the push and the boundaries for
// AVX2 where the processor has it, the deposit for the baseline, where it is
// fastest), so that the one pass costs what the stages cost, less their traffic.
TARVO_KERNEL void move_block(const Pass& p, std::int32_t m, float* x, float* vx) {
  kernels::push_block(p.push, m, x, vx);
  kernels::bring_back(p.mode, p.xl, p.wl, p.wr, m, x, vx);
}

void move_baseline(const Pass& p, std::int32_t m, float* x, float* vx) {
  move_block(p, m, x, vx);
}

TARVO_TARGET_AVX2 void move_avx2(const Pass& p, std::int32_t m, float* x, float* vx) {
  move_block(p, m, x, vx);
}

Energy pass_chunk(Simulation& s, const Pass& p, const DepositArgs& d, const Chunks& ch,
                  std::int32_t chunk) {
  const Span sp = span_of(ch, chunk, s.phys.ne);
  float* const x = s.part.x.data() + sp.first;
  float* const vx = s.part.vx.data() + sp.first;
  clear_partial(s, ch, chunk);
  Energy e{0.0F, 0.0, 0.0};
  for (std::int32_t k = 0; k < sp.n; k += kernels::block) {
    const std::int32_t m = std::min(kernels::block, sp.n - k);
    dispatch(s.rt, move_avx2, move_baseline, p, m, x + k, vx + k);
    deposit_block(s, d, ch, chunk, x + k, m);
    if (!p.energy) continue;
    e.velocity += kernels::velocity_sum(vx + k, m);
    if (p.float_energy) {
      e.single = block_float_sum(s.rt, e.single, vx + k, m, p.half_mass);
    } else {
      e.sum += block_double_sum(s.rt, vx + k, m, p.half_mass);
    }
  }
  return e;
}

}  // namespace

std::optional<float> particles(Simulation& s, bool energy) {
  if (s.grid.bc_particle == 3) {
    // The re-injection draws go in electron order, after every electron has moved.
    push(s);
    boundaries(s);
    density(s);
    return energy ? std::optional<float>(kinetic_energy(s)) : std::nullopt;
  }
  if (s.las.ilas != 0) prepare_drive(s);
  const Pass p{push_args(s),       s.grid.bc_particle,
               s.phys.grid_length, s.phys.wall_left,
               s.phys.wall_right,  energy,
               s.phys.ne <= npm,   0.5 * static_cast<double>(s.phys.e_mass)};
  const Chunks ch = chunks_of(s);
  const DepositArgs d = deposit_args(s);
  size_partials(s, ch);
  if (ch.count == 0) clear_partial(s, ch, 0);  // no program electrons beside species
  std::vector<double> sums(static_cast<std::size_t>(ch.count));
  std::vector<double> velocities(static_cast<std::size_t>(ch.count));
  float single = 0.0F;
#pragma omp parallel for num_threads(thread_count(s.rt)) schedule(static) if (ch.count > 1)
  for (std::int32_t k = 0; k < ch.count; ++k) {
    const Energy e = pass_chunk(s, p, d, ch, k);
    sums[k] = e.sum;
    velocities[k] = e.velocity;
    if (k == 0) single = e.single;  // the float rule holds for one chunk only
  }
  if (!s.species.empty()) push_species(s, true);
  finish_density(s, ch);
  if (!energy) return std::nullopt;
  // The velocities' sum of this step, in chunk order, for the momentum of its record.
  double velocity = 0.0;
  for (const double v : velocities) velocity += v;
  s.last_velocity_sum = velocity;
  s.last_velocity_step = s.grid.itime;
  const float electrons = total_energy(s, single, sums.data(), ch.count);
  if (s.species.empty()) return electrons;
  double sum = electrons;
  for (const Species& sp : s.species) sum += species_energy(s, sp);
  return f32(sum);
}

}  // namespace tarvo
