// Charge assignment: each electron's charge qe is shared between the two nodes that
// bracket it with the linear weights, as a density qe/dx per node; then the ends
// are folded for the field boundary mode. After the periodic fold rhoe[0] and
// rhoe[nx] hold the same value.
//
// Each chunk of electrons deposits into a partial density of its own, in electron
// order, and the partials are added node by node in chunk order: the same bits on
// any number of threads, and for one chunk (up to 8192 electrons) exactly the
// serial sum of every contribution in electron order.
#include <algorithm>
#include <array>

#include "chunks.hpp"
#include "stages.hpp"

namespace tarvo {

float* clear_partials(Simulation& s, const Chunks& c) {
  const auto need =
      static_cast<std::size_t>(std::max(c.count, 1)) * static_cast<std::size_t>(c.nodes);
  if (s.rt.partial.size() < need) s.rt.partial.resize(need);
  return s.rt.partial.data();
}

void finish_density(Simulation& s, const Chunks& c) {
  Grid& g = s.grid;
  auto& rhoe = g.rhoe;
  const float* const partial = s.rt.partial.data();
  const auto nodes = static_cast<std::int32_t>(rhoe.size());
  constexpr std::int32_t span = 256;
#pragma omp parallel for num_threads(thread_count(s.rt)) schedule(static) if (c.count > 1)
  for (std::int32_t jb = 0; jb < nodes; jb += span) {
    const std::int32_t nb = std::min(span, nodes - jb);
    std::array<double, span> sum{};
    for (std::int32_t k = 0; k < c.count; ++k) {
      // Node j of a partial is entry j + 1.
      const float* const a = partial + static_cast<std::size_t>(k) * c.nodes + 1 + jb;
      for (std::int32_t l = 0; l < nb; ++l) sum[l] += a[l];
    }
    for (std::int32_t l = 0; l < nb; ++l) rhoe[jb + l] = f32(sum[l]);
  }

  if (g.bc_field == 1) {
    // Node 0 and node nx are the same point.
    rhoe[0] = f32(static_cast<double>(rhoe[0]) + rhoe[g.nx]);
    rhoe[g.nx] = rhoe[0];
  } else if (g.bc_field == 2) {
    // The wall quotients are truncated as computed, in double: for a wall at 10 and
    // the float dx (just above 0.1) iwr is 99.
    const auto iwl = static_cast<std::int32_t>(static_cast<double>(s.phys.wall_left) / g.dx);
    rhoe[iwl + 1] = f32(static_cast<double>(rhoe[iwl + 1]) + rhoe[iwl]);
    rhoe[iwl] = 0.0F;
    const auto iwr = static_cast<std::int32_t>(static_cast<double>(s.phys.wall_right) / g.dx);
    rhoe[iwr] = f32(static_cast<double>(rhoe[iwr]) + rhoe[iwr + 1]);
    rhoe[iwr + 1] = rhoe[iwr];
  }
}

void density(Simulation& s) {
  const float re = s.phys.qe / s.grid.dx;  // the float quotient is the double quotient rounded
  const Chunks c = chunks_of(s);
  float* const partial = clear_partials(s, c);
  const float* const x = s.part.x.data();
  const float dx = s.grid.dx;
  const auto top = static_cast<std::int32_t>(s.grid.rhoe.size()) - 1;
  const std::int32_t ne = s.phys.ne;
#pragma omp parallel for num_threads(thread_count(s.rt)) schedule(static) if (c.count > 1)
  for (std::int32_t k = 0; k < c.count; ++k) {
    const Span sp = span_of(c, k, ne);
    float* const acc = partial + static_cast<std::size_t>(k) * c.nodes;
    std::fill_n(acc, c.nodes, 0.0F);
    kernels::deposit_chunk(x + sp.first, dx, re, top, sp.n, acc);
  }
  if (c.count == 0) std::fill_n(partial, c.nodes, 0.0F);
  finish_density(s, {c.size, std::max(c.count, 1), c.nodes});
}

}  // namespace tarvo
