// Charge assignment: each electron's charge qe is shared between the two nodes that
// bracket it with the linear weights, as a density qe/dx per node; then the ends
// are folded for the field boundary mode. After the periodic fold rhoe[0] and
// rhoe[nx] hold the same value.
//
// Each chunk of electrons deposits into partial densities of its own, in electron
// order, and the partials are added node by node in chunk order: the same bits on
// any number of threads. Up to npm electrons (one chunk) this is exactly the serial
// sum of every contribution in electron order, rounded to a float at every one.
// Above npm a chunk deposits into kernels::lanes interleaved partials, so that
// neighbouring electrons, which mostly share their nodes, add at once.
#include <algorithm>
#include <array>
#include <vector>

#include "chunks.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

std::size_t lane_entries(const Chunks& ch) {
  return static_cast<std::size_t>(kernels::lanes) * static_cast<std::size_t>(ch.nodes);
}

}  // namespace

void size_partials(Simulation& s, const Chunks& ch) {
  if (s.phys.ne <= npm) {
    if (s.rt.partial.size() < static_cast<std::size_t>(ch.nodes)) s.rt.partial.resize(ch.nodes);
    return;
  }
  const std::size_t need = static_cast<std::size_t>(ch.count) * lane_entries(ch);
  if (s.rt.lanes.size() < need) s.rt.lanes.resize(need);
}

DepositArgs deposit_args(const Simulation& s) {
  // The float quotient qe/dx is the double quotient rounded.
  return {s.grid.dx, s.phys.qe / s.grid.dx, static_cast<std::int32_t>(s.grid.rhoe.size()) - 1,
          s.phys.ne <= npm};
}

void clear_partial(Simulation& s, const Chunks& ch, std::int32_t k) {
  if (s.phys.ne <= npm) {
    std::fill_n(s.rt.partial.data(), ch.nodes, 0.0F);
  } else {
    std::fill_n(s.rt.lanes.data() + static_cast<std::size_t>(k) * lane_entries(ch),
                lane_entries(ch), 0.0F);
  }
}

void deposit_block(Simulation& s, const DepositArgs& a, const Chunks& ch, std::int32_t k,
                   const float* x, std::int32_t m) {
  if (a.single) {
    kernels::deposit(x, a.dx, a.re, a.top, m, s.rt.partial.data());
  } else {
    kernels::deposit_lanes(x, a.dx, a.re, a.top, m, ch.nodes,
                           s.rt.lanes.data() + static_cast<std::size_t>(k) * lane_entries(ch));
  }
}

void finish_density(Simulation& s, const Chunks& ch) {
  Grid& g = s.grid;
  auto& rhoe = g.rhoe;
  const auto nodes = static_cast<std::int32_t>(rhoe.size());
  if (s.phys.ne <= npm) {
    // Node j of a partial is entry j + 1.
    std::copy_n(s.rt.partial.data() + 1, nodes, rhoe.data());
  } else {
    const float* const lanes = s.rt.lanes.data();
    const std::int32_t count = ch.count * kernels::lanes;  // every lane of every chunk, in order
    constexpr std::int32_t span = 256;
#pragma omp parallel for num_threads(thread_count(s.rt)) schedule(static)
    for (std::int32_t jb = 0; jb < nodes; jb += span) {
      const std::int32_t nb = std::min(span, nodes - jb);
      std::array<double, span> sum{};
      for (std::int32_t k = 0; k < count; ++k) {
        const float* const a = lanes + static_cast<std::size_t>(k) * ch.nodes + 1 + jb;
        for (std::int32_t l = 0; l < nb; ++l) sum[l] += a[l];
      }
      for (std::int32_t l = 0; l < nb; ++l) rhoe[jb + l] = f32(sum[l]);
    }
  }
  if (!s.species.empty()) {
    // The species' charge, summed in double, added to the electrons' once per node.
    species_density(s);
    const std::vector<double>& rho = s.rt.species_rho;
    for (std::int32_t j = 0; j < nodes; ++j) rhoe[j] = f32(static_cast<double>(rhoe[j]) + rho[j]);
  }

  if (g.bc_field == 1) {
    // Node 0 and node nx are the same point.
    rhoe[0] = f32(static_cast<double>(rhoe[0]) + rhoe[g.nx]);
    rhoe[g.nx] = rhoe[0];
  } else if (g.bc_field == 2 || g.bc_field == 3) {
    // The wall quotients are truncated as computed, in double: for a wall at 10 and
    // the float dx (just above 0.1) iwr is 99. check_state keeps both nodes and the
    // ones beside them on the arrays; a wall that a stage moved since (loadx, from
    // a box changed after the check) is not folded rather than written outside.
    const auto on = [nodes](double q) { return q > -1.0 && q < nodes - 1; };
    const double ql = static_cast<double>(s.phys.wall_left) / g.dx;
    if (on(ql)) {
      const auto iwl = static_cast<std::int32_t>(ql);
      rhoe[iwl + 1] = f32(static_cast<double>(rhoe[iwl + 1]) + rhoe[iwl]);
      rhoe[iwl] = 0.0F;
    }
    const double qr = static_cast<double>(s.phys.wall_right) / g.dx;
    if (on(qr)) {
      const auto iwr = static_cast<std::int32_t>(qr);
      rhoe[iwr] = f32(static_cast<double>(rhoe[iwr]) + rhoe[iwr + 1]);
      // The program's walls leave the outer node equal to the folded one; conducting
      // walls (3) count the wall's charge once, as on the left.
      rhoe[iwr + 1] = g.bc_field == 3 ? 0.0F : rhoe[iwr];
    }
  }
}

void density(Simulation& s) {
  const Chunks ch = chunks_of(s);
  const DepositArgs a = deposit_args(s);
  size_partials(s, ch);
  const float* const x = s.part.x.data();
  const std::int32_t ne = s.phys.ne;
  if (ch.count == 0) clear_partial(s, ch, 0);
#pragma omp parallel for num_threads(thread_count(s.rt)) schedule(static) if (ch.count > 1)
  for (std::int32_t k = 0; k < ch.count; ++k) {
    const Span sp = span_of(ch, k, ne);
    clear_partial(s, ch, k);
    for (std::int32_t b = 0; b < sp.n; b += kernels::block)
      deposit_block(s, a, ch, k, x + sp.first + b, std::min(kernels::block, sp.n - b));
  }
  finish_density(s, ch);
}

}  // namespace tarvo
