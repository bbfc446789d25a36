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
  float re;  // density of one electron, qe/dx
  bool energy;
  bool float_energy;  // the float running sum (up to npm electrons), else double
  double half_mass;
};

struct Energy {
  float single;
  double sum;
};

TARVO_KERNEL Energy pass_chunk(const Pass& p, std::int32_t n, float* x, float* vx, float* acc) {
  Energy e{0.0F, 0.0};
  for (std::int32_t k = 0; k < n; k += kernels::block) {
    const std::int32_t m = std::min(kernels::block, n - k);
    kernels::push_block(p.push, m, x + k, vx + k);
    kernels::bring_back(p.mode, p.xl, p.wl, p.wr, m, x + k, vx + k);
    kernels::deposit(x + k, p.push.dx, p.re, p.push.top, m, acc);
    if (!p.energy) continue;
    if (p.float_energy) {
      e.single = kernels::float_sum(e.single, vx + k, m, p.half_mass);
    } else {
      e.sum += kernels::double_sum(vx + k, m, p.half_mass);
    }
  }
  return e;
}

Energy pass_baseline(const Pass& p, std::int32_t n, float* x, float* vx, float* acc) {
  return pass_chunk(p, n, x, vx, acc);
}

TARVO_TARGET_AVX2 Energy pass_avx2(const Pass& p, std::int32_t n, float* x, float* vx, float* acc) {
  return pass_chunk(p, n, x, vx, acc);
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
  const Pass p{push_args(s),
               s.grid.bc_particle,
               s.phys.grid_length,
               s.phys.wall_left,
               s.phys.wall_right,
               s.phys.qe / s.grid.dx,  // the float quotient is the double quotient rounded
               energy,
               s.phys.ne <= npm,
               0.5 * static_cast<double>(s.phys.e_mass)};
  const Chunks c = chunks_of(s);
  float* const partial = clear_partials(s, c);
  float* const x = s.part.x.data();
  float* const vx = s.part.vx.data();
  const std::int32_t ne = s.phys.ne;
  std::vector<double> sums(static_cast<std::size_t>(c.count));
  float single = 0.0F;
#pragma omp parallel for num_threads(thread_count(s.rt)) schedule(static) if (c.count > 1)
  for (std::int32_t k = 0; k < c.count; ++k) {
    const Span sp = span_of(c, k, ne);
    float* const acc = partial + static_cast<std::size_t>(k) * c.nodes;
    std::fill_n(acc, c.nodes, 0.0F);
    const Energy e =
        dispatch(s.rt, pass_avx2, pass_baseline, p, sp.n, x + sp.first, vx + sp.first, acc);
    sums[k] = e.sum;
    if (k == 0) single = e.single;  // the float rule holds for one chunk only
  }
  finish_density(s, c);
  if (!energy) return std::nullopt;
  return total_energy(s, single, sums.data(), c.count);
}

}  // namespace tarvo
