// Charge assignment: each electron's charge qe is shared between the two nodes that
// bracket it with the linear weights, as a density qe/dx per node; then the ends
// are folded for the field boundary mode. After the periodic fold rhoe[0] and
// rhoe[nx] hold the same value.
//
// Up to npm electrons the deposit is exactly the serial sum of every contribution
// in electron order, rounded to a float at every one. Above npm it is in fixed
// point (kernels::deposit_fixed): each contribution rounded once to a multiple of
// a power of two, and summed in 64-bit integers, which is exact, so the density is
// the same bits whichever thread deposits which electrons. Each thread of the team
// deposits its share of the blocks into an integer partial of its own, and the
// partials are added node by node.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "chunks.hpp"
#include "stages.hpp"

namespace tarvo {

int thread_index() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

int team_size() {
#ifdef _OPENMP
  return omp_get_num_threads();
#else
  return 1;
#endif
}

std::int32_t block_count(const Simulation& s) {
  const std::int64_t ne = std::max(s.phys.ne, 0);
  return static_cast<std::int32_t>((ne + kernels::block - 1) / kernels::block);
}

int team_for(const Runtime& rt, std::int32_t blocks) {
  // The whole team or none: a team of another size than the other stages' costs
  // more, each time the size changes, than the step of a run this small.
  constexpr std::int32_t least = 32;
  return blocks >= least ? thread_count(rt) : 1;
}

void size_partials(Simulation& s, const Chunks& ch, int slots) {
  if (s.phys.ne <= npm) {
    if (s.rt.partial.size() < static_cast<std::size_t>(ch.nodes)) s.rt.partial.resize(ch.nodes);
    return;
  }
  size_fixed_partials(s.rt, slots, static_cast<std::size_t>(ch.nodes));
}

void size_fixed_partials(Runtime& rt, int slots, std::size_t entries) {
  const auto team = static_cast<std::size_t>(std::max(slots, 1));
  if (rt.fixed.size() >= team && rt.fixed_entries >= entries) return;
  constexpr std::size_t line = 64;
  // Two sums an entry (kernels::add_shares), then a byte a tile (partial_used).
  const std::size_t tiles = (entries + kernels::partial_tile - 1) / kernels::partial_tile;
  const std::size_t bytes = (2 * entries * sizeof(std::int64_t) + tiles + line - 1) / line * line;
  const auto make = [bytes] {
    Partial p(static_cast<std::int64_t*>(std::aligned_alloc(line, bytes)));
    if (p) std::memset(p.get(), 0, bytes);
    return p;
  };
  std::vector<Partial> made(team);
#pragma omp parallel num_threads(static_cast <int>(team))
  {
    const auto slot = static_cast<std::size_t>(thread_index());
    if (slot < team) made[slot] = make();
  }
  // A smaller team than asked for (inside another team's region): the rest here.
  for (Partial& p : made) {
    if (!p) p = make();
    if (!p) throw std::bad_alloc();
  }
  rt.fixed = std::move(made);
  rt.fixed_entries = entries;
}

DepositArgs deposit_args(const Simulation& s) {
  // The float quotient qe/dx is the double quotient rounded.
  const float re = s.phys.qe / s.grid.dx;
  // A power of two, so that units convert exactly, as large as keeps every node's
  // sum within 2^62 (each of the ne electrons adds at most |re| to a node) and one
  // electron's charge within the 2^51 that kernels::fixed_point rounds exactly; the
  // first bound is the tighter one above npm electrons, where it makes the charge of
  // one electron a whole number of at least 2^31 units.
  double scale = 1.0;
  const double one = std::fabs(static_cast<double>(re));
  const double most = static_cast<double>(std::max(s.phys.ne, 1)) * one;
  if (std::isfinite(most) && most > 0.0)
    scale = std::ldexp(1.0, std::min(61 - std::ilogb(most), 50 - std::ilogb(one)));
  return {s.grid.dx, re, static_cast<std::int32_t>(s.grid.rhoe.size()) - 1, s.phys.ne <= npm,
          scale};
}

namespace {

void float_baseline(const DepositArgs& a, const float* x, std::int32_t m, float* acc) {
  kernels::deposit(x, a.dx, a.re, a.top, m, acc);
}

TARVO_TARGET_AVX2 void float_avx2(const DepositArgs& a, const float* x, std::int32_t m,
                                  float* acc) {
  kernels::deposit(x, a.dx, a.re, a.top, m, acc);
}

void fixed_baseline(const DepositArgs& a, const float* x, std::int32_t m, std::int64_t* acc) {
  kernels::deposit_fixed(x, a.dx, a.re, a.top, m, a.scale, acc);
}

// Eight cells and four integers per instruction.
TARVO_TARGET_AVX2 void fixed_avx2(const DepositArgs& a, const float* x, std::int32_t m,
                                  std::int64_t* acc) {
  kernels::deposit_fixed(x, a.dx, a.re, a.top, m, a.scale, acc);
}

// The shares of the step's pass, for AVX-512: double-to-integer conversions in vector.
TARVO_TARGET_AVX512 void shares_avx512(const DepositArgs& a, const float* x, std::int32_t m,
                                       std::uint64_t* acc, kernels::Shares& sh) {
  kernels::fixed_shares(x, a.dx, a.re, a.top, m, a.scale, acc, sh);
}

void shares_baseline(const DepositArgs& a, const float* x, std::int32_t m, std::uint64_t* acc,
                     kernels::Shares& sh) {
  kernels::fixed_shares(x, a.dx, a.re, a.top, m, a.scale, acc, sh);
}

TARVO_TARGET_AVX2 void shares_avx2(const DepositArgs& a, const float* x, std::int32_t m,
                                   std::uint64_t* acc, kernels::Shares& sh) {
  kernels::fixed_shares(x, a.dx, a.re, a.top, m, a.scale, acc, sh);
}

}  // namespace

void clear_partial(Simulation& s, const Chunks& ch) {
  std::fill_n(s.rt.partial.data(), ch.nodes, 0.0F);
}

void deposit_block(Simulation& s, const DepositArgs& a, int slot, const float* x, std::int32_t m) {
  if (a.single) {
    dispatch(s.rt, float_avx2, float_baseline, a, x, m, s.rt.partial.data());
  } else {
    dispatch(s.rt, fixed_avx2, fixed_baseline, a, x, m,
             s.rt.fixed[static_cast<std::size_t>(slot)].get());
  }
}

void pending_block(Simulation& s, const DepositArgs& a, int slot, const float* x, std::int32_t m,
                   kernels::Shares& sh) {
  kernels::add_pending(sh, 0);  // anything still pending goes first
  // The partial's sums read as unsigned, as the language allows: the same bits.
  auto* const acc =
      reinterpret_cast<std::uint64_t*>(s.rt.fixed[static_cast<std::size_t>(slot)].get());
  dispatch_wide(s.rt, shares_avx512, shares_avx2, shares_baseline, a, x, m, acc, sh);
}

void pack_partials(Simulation& s, const Chunks& ch, int slots) {
  const std::vector<Partial>& fixed = s.rt.fixed;
  pack_partials(
      slots, ch.nodes,
      [&](int k) {
        return reinterpret_cast<std::uint64_t*>(fixed[static_cast<std::size_t>(k)].get());
      },
      [&](int k) { return partial_used(s.rt, k); });
}

void reduce_partials(Simulation& s, const Chunks& ch, const DepositArgs& a, int slots) {
  float* const rhoe = s.grid.rhoe.data();
  const auto nodes = static_cast<std::int32_t>(s.grid.rhoe.size());
  const double unit = 1.0 / a.scale;  // a power of two: exact
  const std::vector<Partial>& fixed = s.rt.fixed;
  take_partials(
      slots, ch.nodes,
      [&](int k) {
        return reinterpret_cast<std::uint64_t*>(fixed[static_cast<std::size_t>(k)].get());
      },
      [&](int k) { return partial_used(s.rt, k); },
      [&](std::int32_t first, const std::uint64_t* sum, std::int32_t m) {
        // Node j of a partial is entry j + 1; entries 0 and nodes + 1 take what fell
        // beside the arrays.
        for (std::int32_t j = std::max(first, 1); j < std::min(first + m, nodes + 1); ++j)
          rhoe[j - 1] = f32(static_cast<double>(static_cast<std::int64_t>(sum[j - first])) * unit);
      });
}

void finish_density(Simulation& s, bool species_deposited) {
  Grid& g = s.grid;
  auto& rhoe = g.rhoe;
  const auto nodes = static_cast<std::int32_t>(rhoe.size());
  // Node j of the float partial is entry j + 1; above npm, reduce_partials has
  // written rhoe.
  if (s.phys.ne <= npm) std::copy_n(s.rt.partial.data() + 1, nodes, rhoe.data());
  if (!s.species.empty()) {
    // The species' charge, summed in double, added to the electrons' once per node.
    if (!species_deposited) species_density(s);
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
  const float* const x = s.part.x.data();
  const std::int32_t ne = s.phys.ne;
  if (a.single) {
    size_partials(s, ch, 1);
    clear_partial(s, ch);
    for (std::int32_t b = 0; b < ne; b += kernels::block)
      deposit_block(s, a, 0, x + 1 + b, std::min(kernels::block, ne - b));
    finish_density(s);
    return;
  }
  deposit_blocks(s, ch, a, [&](int slot, std::int32_t b) {
    const std::int32_t first = b * kernels::block;
    deposit_block(s, a, slot, x + 1 + first, std::min(kernels::block, ne - first));
  });
  finish_density(s);
}

}  // namespace tarvo
