// Further particle kinds (Simulation::species): each is pushed with its own
// charge-to-mass ratio through the field the electrons feel, brought back by its own
// boundary mode, and deposited with its weights; its kinetic energy is the weighted
// sum. The species go in the order of the list; each one's density is exact in any
// order of its particles (fixed point) and its sums go by blocks of its particles,
// added in block order, so that the results are the same on any number of threads.
// Without species nothing here runs.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "chunks.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

// Chunks of a species of n particles: the electrons' rule, for its own count.
Chunks species_chunks(const Simulation& s, std::int32_t n) {
  const auto nodes = static_cast<std::int64_t>(s.grid.rhoe.size()) + 2;
  const std::int64_t count_n = std::max(n, 0);
  std::int64_t size = std::max({std::int64_t{8192}, 16 * nodes, (count_n + 255) / 256});
  size = (size + kernels::block - 1) / kernels::block * kernels::block;
  const std::int64_t count = (count_n + size - 1) / size;
  return {static_cast<std::int32_t>(size), static_cast<std::int32_t>(count),
          static_cast<std::int32_t>(nodes)};
}

kernels::PushArgs species_push_args(const Simulation& s, const Species& sp) {
  kernels::PushArgs a = push_args(s);
  a.qdt = static_cast<double>(sp.qm) * s.grid.dt;
  return a;
}

// Modes 1 and 2 as the electrons' (kernels::bring_back); 4 absorbs, after the move.
struct Move {
  kernels::PushArgs push;
  std::int32_t mode;
  float xl;
  float wl;
  float wr;
};

// The push (the AVX2 copy's where Avx2), then the boundary mode, a block at a time.
template <bool Avx2>
TARVO_KERNEL void move_body(const kernels::PushArgs& push, std::int32_t mode, float xl, float wl,
                            float wr, std::int32_t n, float* x, float* vx) {
  for (std::int32_t k = 0; k < n; k += kernels::block) {
    const std::int32_t b = std::min(kernels::block, n - k);
    kernels::push_block<Avx2>(push, b, x + k, vx + k);
    kernels::bring_back(mode, xl, wl, wr, b, x + k, vx + k);
  }
}

void move_baseline(const Move& m, std::int32_t n, float* x, float* vx) {
  move_body<false>(m.push, m.mode, m.xl, m.wl, m.wr, n, x, vx);
}

TARVO_TARGET_AVX2 void move_avx2(const Move& m, std::int32_t n, float* x, float* vx) {
  move_body<true>(m.push, m.mode, m.xl, m.wl, m.wr, n, x, vx);
}

// The weighted deposit of a block of b particles into the double densities acc
// (node j of 0..top at acc[j + 1]), in particle order: the rule where a weight is
// not a finite number, which the fixed point cannot hold (the NaN or the infinity
// reaches the nodes of that particle, as it always did).
TARVO_KERNEL void weighted_block(const float* x, const float* w, float dx, double re,
                                 std::int32_t top, std::int32_t b, double* acc,
                                 kernels::Cells& cl) {
  kernels::cells(x, dx, top, b, cl);
  for (std::int32_t i = 0; i < b; ++i) {
    const double q = re * w[i];
    acc[cl.node[i]] += q * cl.f1[i];
    acc[cl.node[i] + 1] += q * cl.f2[i];
  }
}

// The same for n particles, a block at a time.
TARVO_KERNEL void weighted_body(const float* x, const float* w, float dx, double re,
                                std::int32_t top, std::int32_t n, double* acc) {
  kernels::Cells cl;
  for (std::int32_t k = 0; k < n; k += kernels::block) {
    weighted_block(x + k, w + k, dx, re, top, std::min(kernels::block, n - k), acc, cl);
  }
}

void weighted_baseline(const float* x, const float* w, float dx, double re, std::int32_t top,
                       std::int32_t n, double* acc) {
  weighted_body(x, w, dx, re, top, n, acc);
}

// Eight cells per instruction; the additions stay in particle order.
TARVO_TARGET_AVX2 void weighted_avx2(const float* x, const float* w, float dx, double re,
                                     std::int32_t top, std::int32_t n, double* acc) {
  weighted_body(x, w, dx, re, top, n, acc);
}

// Particle k's term w v^2 in lane k mod 8 of the running sums, in the order of k: n
// particles, the first of them in lane 0 (a block starts at a multiple of eight).
TARVO_KERNEL void add_squares(std::array<double, 8>& lane, const float* vx, const float* w,
                              std::int32_t n) {
  std::int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::int32_t l = 0; l < 8; ++l) {
      lane[l] += static_cast<double>(w[k + l]) * vx[k + l] * static_cast<double>(vx[k + l]);
    }
  }
  for (std::int32_t l = 0; k + l < n; ++l) {
    lane[l] += static_cast<double>(w[k + l]) * vx[k + l] * static_cast<double>(vx[k + l]);
  }
}

// Particle k's term w v in lane k mod 8, as add_squares: the momentum's sum.
TARVO_KERNEL void add_weighted(std::array<double, 8>& lane, const float* vx, const float* w,
                               std::int32_t n) {
  std::int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::int32_t l = 0; l < 8; ++l) lane[l] += static_cast<double>(w[k + l]) * vx[k + l];
  }
  for (std::int32_t l = 0; k + l < n; ++l) lane[l] += static_cast<double>(w[k + l]) * vx[k + l];
}

// A species' kinetic energy from its sum of w v^2.
double kinetic_of(const Species& sp, double squares) {
  return 0.5 * static_cast<double>(sp.q) / sp.qm * squares;
}

// The sum of w v^2 over a block of n particles: eight running sums, added pairwise.
TARVO_KERNEL double weighted_squares(const float* vx, const float* w, std::int32_t n) {
  std::array<double, 8> lane{};
  add_squares(lane, vx, w, n);
  return kernels::pairwise(lane);
}

// The sum of w v over a block of n particles, as weighted_squares.
TARVO_KERNEL double lane_sum(const float* v, const float* w, std::int32_t n) {
  std::array<double, 8> lane{};
  add_weighted(lane, v, w, n);
  return kernels::pairwise(lane);
}

// A species' sums of w v^2 and w v (the energy's and the momentum's).
struct Totals {
  double squares;
  double weighted;
};

// ---- the deposit in fixed point ----
//
// A species' density is exact in any order, as the electrons' above npm
// (kernels::deposit_fixed): particle k's charge re*w_k*scale is rounded once to a
// whole number Q_k of units 1/scale, its left node gets Q_k f1 rounded to a whole
// number of units, its right node the rest of Q_k, and the sums are 64-bit
// integers. So threads share a species' particles block by block at any mesh and
// the density has the same bits on any thread count and in any particle order.
// The sums are unsigned, whose overflow wraps: a unit too fine for the weights
// (see species_team) gives a wrong but defined sum, which is then thrown away.

// The unit's scale for n particles whose largest |w| is `most` (the bits of a
// float at or above +0): a power of two, so that units convert exactly, as large as
// keeps every node's sum within 2^62 and one particle's charge within the 2^51 that
// kernels::fixed_point rounds exactly. 0 where a weight (or re) is not finite: the
// double deposit in particle order (weighted_body) then.
double species_scale(double re, std::uint32_t most, std::int32_t n) {
  constexpr std::uint32_t infinite = 0x7f800000U;
  if (most >= infinite) return 0.0;
  const double one = std::fabs(re) * static_cast<double>(std::bit_cast<float>(most));
  const double all = one * static_cast<double>(std::max(n, 1));
  if (!std::isfinite(all)) return 0.0;
  if (all == 0.0) return 1.0;  // no charge: every unit gives zeros
  return std::ldexp(1.0, std::min(61 - std::ilogb(all), 50 - std::ilogb(one)));
}

// A block of b particles' shares into sh, pending for the integer partial acc (node
// j of 0..top at acc[j + 1]) with units of 1/scale (rs = re*scale), and the largest
// |w| met into `most`, compared as the bits of |w|, which order as the values do (a
// NaN's bits lie above the infinity's).
TARVO_KERNEL void fixed_block(const float* x, const float* w, float dx, double rs, std::int32_t top,
                              std::int32_t b, std::uint64_t* acc, std::uint32_t& most,
                              kernels::Shares& sh) {
  std::array<float, kernels::block> f1;
  std::array<float, kernels::block> f2;
  kernels::cells(x, dx, top, b, sh.node.data(), f1.data(), f2.data());
  constexpr double shift = kernels::round_shift;
  const auto base = std::bit_cast<std::uint64_t>(shift);
  std::uint32_t m = most;
  for (std::int32_t k = 0; k < b; ++k) {
    m = std::max(m, std::bit_cast<std::uint32_t>(w[k]) & 0x7fffffffU);
    const double v = rs * w[k] + shift;
    // Q_k itself, a double: exact while it stays within 2^51.
    const double q = v - shift;
    const std::uint64_t l = std::bit_cast<std::uint64_t>(q * f1[k] + shift) - base;
    const auto at = 2 * static_cast<std::size_t>(k);
    sh.share[at] = l;
    sh.share[at + 1] = std::bit_cast<std::uint64_t>(v) - base - l;
  }
  most = m;
  sh.n = b;
  sh.acc = acc;
}

// What a block of a species' pass does: with `move`, the push and the boundary
// mode; the deposit; with `squares` and `weighted`, the block's sums of w v^2 and
// of w v, while the block is in the caches.
struct BlockArgs {
  const Move* move;
  float dx;
  double rs;
  std::int32_t top;
};

// With `pending` (and `move`), the thread's block before's shares are added by the
// push, as the electrons' are (kernels::Shares), and this block's are left there.
template <bool Avx2, bool Wide = false>
TARVO_KERNEL void block_body(const Move* move, float dx, double rs, std::int32_t top,
                             std::int32_t b, float* x, float* vx, const float* w,
                             std::uint64_t* acc, std::uint32_t& most, double* squares,
                             double* weighted, kernels::Shares* pending) {
  if (move != nullptr) {
    kernels::push_block<Avx2, Wide>(move->push, b, x, vx, pending);
    kernels::bring_back(move->mode, move->xl, move->wl, move->wr, b, x, vx);
  }
  if (pending != nullptr) {
    kernels::add_pending(*pending, 0);  // anything the push did not add
    fixed_block(x, w, dx, rs, top, b, acc, most, *pending);
  } else {
    kernels::Shares sh;
    fixed_block(x, w, dx, rs, top, b, acc, most, sh);
    kernels::add_pending(sh, 0);
  }
  if (squares != nullptr) {
    *squares = weighted_squares(vx, w, b);
    *weighted = lane_sum(vx, w, b);
  }
}

void block_baseline(const BlockArgs& a, std::int32_t b, float* x, float* vx, const float* w,
                    std::uint64_t* acc, std::uint32_t& most, double* squares, double* weighted,
                    kernels::Shares* pending) {
  block_body<false>(a.move, a.dx, a.rs, a.top, b, x, vx, w, acc, most, squares, weighted, pending);
}

TARVO_TARGET_AVX2 void block_avx2(const BlockArgs& a, std::int32_t b, float* x, float* vx,
                                  const float* w, std::uint64_t* acc, std::uint32_t& most,
                                  double* squares, double* weighted, kernels::Shares* pending) {
  block_body<true>(a.move, a.dx, a.rs, a.top, b, x, vx, w, acc, most, squares, weighted, pending);
}

TARVO_TARGET_AVX512 void block_avx512(const BlockArgs& a, std::int32_t b, float* x, float* vx,
                                      const float* w, std::uint64_t* acc, std::uint32_t& most,
                                      double* squares, double* weighted, kernels::Shares* pending) {
  block_body<true, true>(a.move, a.dx, a.rs, a.top, b, x, vx, w, acc, most, squares, weighted,
                         pending);
}

// Absorbing walls: every particle at or beyond a wall leaves; its charge is counted
// on that wall and the last particle still inside takes its place. In particle order,
// so the same particles end in the same places on any thread count.
void absorb(Species& sp, float wl, float wr) {
  float* const x = sp.x.data();
  float* const vx = sp.vx.data();
  float* const w = sp.w.data();
  const auto out = [&](std::int32_t k) { return !(x[k] > wl && x[k] < wr); };
  const double half_mass = 0.5 * static_cast<double>(sp.q) / sp.qm;
  const auto count = [&](std::int32_t k) {
    const double q = static_cast<double>(sp.q) * w[k];
    const double e = half_mass * w[k] * vx[k] * static_cast<double>(vx[k]);
    // A position that is not a number is taken out on the right.
    if (x[k] <= wl) {
      sp.absorbed_left += q;
      sp.energy_left += e;
    } else {
      sp.absorbed_right += q;
      sp.energy_right += e;
    }
  };
  std::int32_t n = sp.n;
  std::int32_t k = 0;
  while (k < n) {
    if (!out(k)) {
      ++k;
      continue;
    }
    count(k);
    // The last particle inside moves into place k; those beyond it that left are
    // counted on the way.
    while (n - 1 > k && out(n - 1)) {
      count(n - 1);
      --n;
    }
    --n;
    if (n > k) {
      x[k] = x[n];
      vx[k] = vx[n];
      w[k] = w[n];
      ++k;
    }
  }
  sp.n = n;
}

}  // namespace

namespace {

// One species pushed (and with `bring_back` brought back by its mode as well).
void move_species(Simulation& s, Species& sp, bool bring_back) {
  const Move m{species_push_args(s, sp), bring_back ? sp.bc_particle : 0, s.phys.grid_length,
               s.phys.wall_left, s.phys.wall_right};
  float* const x = sp.x.data();
  float* const vx = sp.vx.data();
  for_each_run_kept(s.rt, sp.n, [&](std::int32_t first, std::int32_t n) {
    Move mine = m;  // with this thread's own table, where the particle stage makes them
    mine.push = own_push_args(s, thread_index(), m.push);
    dispatch(s.rt, move_avx2, move_baseline, mine, n, x + first, vx + first);
  });
  if (bring_back && sp.bc_particle == 4) absorb(sp, s.phys.wall_left, s.phys.wall_right);
}

}  // namespace

void push_species(Simulation& s, bool bring_back) {
  for (Species& sp : s.species) move_species(s, sp, bring_back);
}

void species_boundaries(Simulation& s) {
  for (Species& sp : s.species) {
    const std::int32_t mode = sp.bc_particle;
    if (mode == 4) {
      absorb(sp, s.phys.wall_left, s.phys.wall_right);
      continue;
    }
    float* const x = sp.x.data();
    float* const vx = sp.vx.data();
    const float xl = s.phys.grid_length;
    const float wl = s.phys.wall_left;
    const float wr = s.phys.wall_right;
    for_each_run_kept(s.rt, sp.n, [&](std::int32_t first, std::int32_t n) {
      kernels::bring_back(mode, xl, wl, wr, n, x + first, vx + first);
    });
  }
}

namespace {

// The double deposit of a species whose weights are not all finite: each chunk into
// a partial of its own in particle order, the partials added into rho in chunk order.
void deposit_double(Simulation& s, const Species& sp, std::vector<double>& rho) {
  const Chunks ch = species_chunks(s, sp.n);
  std::vector<double>& part = s.rt.weighted;
  if (part.size() < static_cast<std::size_t>(ch.count) * ch.nodes)
    part.resize(static_cast<std::size_t>(ch.count) * ch.nodes);
  const auto top = static_cast<std::int32_t>(s.grid.rhoe.size()) - 1;
  const float dx = s.grid.dx;
  const double re = static_cast<double>(sp.q) / dx;
  for_each_chunk(thread_count(s.rt), ch.count, [&](std::int32_t k) {
    double* const acc = part.data() + static_cast<std::size_t>(k) * ch.nodes;
    std::fill_n(acc, ch.nodes, 0.0);
    const std::int32_t first = k * ch.size;
    const std::int32_t n = std::min(ch.size, sp.n - first);
    dispatch(s.rt, weighted_avx2, weighted_baseline, sp.x.data() + first, sp.w.data() + first, dx,
             re, top, n, acc);
  });
  const auto nodes = static_cast<std::int32_t>(rho.size());
  for (std::int32_t k = 0; k < ch.count; ++k) {
    const double* const acc = part.data() + static_cast<std::size_t>(k) * ch.nodes;
    for (std::int32_t j = 0; j < nodes; ++j) rho[j] += acc[j + 1];
  }
}

// Species k's blocks on the stages' team: each block through block_body (with
// `move`, the push and the boundary mode first; with `sums`, its sums of w v^2 and
// w v by the block's index into rt.species_squares and rt.species_weighted), its
// charge into the thread's integer partial, then the partials' exact sum into rho.
//
// The unit depends on the largest |w|, which the deposit meets as it goes: the
// blocks go with the unit that was right at the species' last deposit (kept in
// rt.species_scales; found first where there is none), and where the weights met
// ask for another, the partials are cleared and every block deposited again with
// it. So the density depends on the particles alone, never on the steps before.
void species_team(Simulation& s, std::size_t k, const Move* move, bool sums,
                  std::vector<double>& rho) {
  Species& sp = s.species[k];
  Runtime& rt = s.rt;
  const std::int32_t n = std::max(sp.n, 0);
  const std::int32_t blocks = (n + kernels::block - 1) / kernels::block;
  const int team = team_for(rt, blocks);
  const auto nodes = static_cast<std::int32_t>(rho.size()) + 2;
  // The electrons' integer partials, cleared by their sum, are this deposit's too
  // (read as unsigned, which the language allows).
  size_fixed_partials(rt, team, static_cast<std::size_t>(nodes));
  const auto part = [&rt](int t) {
    return reinterpret_cast<std::uint64_t*>(rt.fixed[static_cast<std::size_t>(t)].get());
  };
  if (sums && rt.species_squares.size() < static_cast<std::size_t>(blocks)) {
    rt.species_squares.resize(static_cast<std::size_t>(blocks));
    rt.species_weighted.resize(static_cast<std::size_t>(blocks));
  }
  if (rt.species_scales.size() <= k) rt.species_scales.resize(k + 1, 0.0);
  const double re = static_cast<double>(sp.q) / s.grid.dx;
  double scale = rt.species_scales[k];
  if (scale <= 0.0) {
    std::uint32_t most = 0;
    for (std::int32_t i = 0; i < n; ++i)
      most = std::max(most, std::bit_cast<std::uint32_t>(sp.w[i]) & 0x7fffffffU);
    scale = species_scale(re, most, n);
  }
  BlockArgs a{move, s.grid.dx, re * scale, static_cast<std::int32_t>(rho.size()) - 1};
  float* const x = sp.x.data();
  float* const vx = sp.vx.data();
  const float* const w = sp.w.data();
  std::vector<std::uint32_t> met(static_cast<std::size_t>(team), 0);
  double right = 0.0;
  const bool prefetch = kernels::prefetch_pays(n, team);
  BlockRanges ranges(blocks, team);
  PassClock clock(rt);
#pragma omp parallel num_threads(team)
  {
    const int slot = thread_index();
    std::uint64_t* const acc = part(slot);
    std::uint32_t most = 0;
    // The push with this thread's own table, where the passes' threads make them.
    Move own_move{};
    BlockArgs mine = a;
    if (move != nullptr) {
      own_move = *move;
      own_move.push = own_push_args(s, slot, move->push);
      mine.move = &own_move;
    }
    // With a push, each block's shares wait for the push of the thread's next block.
    kernels::Shares pending;
    ranges.take(slot, [&](std::int32_t b) {
      const std::int32_t first = b * kernels::block;
      if (prefetch && first + (kernels::ahead + 1) * kernels::block <= n) {
        const std::int32_t at = first + kernels::ahead * kernels::block;
        kernels::prefetch_block(x + at);
        kernels::prefetch_block(vx + at);
        kernels::prefetch_block(w + at);
      }
      dispatch_wide(rt, block_avx512, block_avx2, block_baseline, mine,
                    std::min(kernels::block, n - first), x + first, vx + first, w + first, acc,
                    most, sums ? &rt.species_squares[b] : nullptr,
                    sums ? &rt.species_weighted[b] : nullptr, move != nullptr ? &pending : nullptr);
    });
    kernels::add_pending(pending, 0);  // before the unit is checked and the partials summed
    met[static_cast<std::size_t>(slot)] = most;
    clock.done();
#pragma omp barrier
#pragma omp single
    {
      std::uint32_t all = 0;
      for (const std::uint32_t m : met) all = std::max(all, m);
      right = species_scale(re, all, n);
    }
    if (right != scale) {
#pragma omp for schedule(static)
      for (int t = 0; t < team; ++t) std::fill_n(part(t), 2 * nodes, 0);
      if (right > 0.0) {
        const BlockArgs again{nullptr, a.dx, re * right, a.top};
        std::uint32_t unused = 0;
#pragma omp for schedule(dynamic, run_blocks(blocks, team))
        for (std::int32_t b = 0; b < blocks; ++b) {
          const std::int32_t first = b * kernels::block;
          dispatch_wide(rt, block_avx512, block_avx2, block_baseline, again,
                        std::min(kernels::block, n - first), x + first, vx + first, w + first, acc,
                        unused, nullptr, nullptr, nullptr);
        }
      }
    }
    if (right > 0.0) {
      const double unit = 1.0 / right;  // a power of two: exact
      const auto used = [&rt](int t) { return partial_used(rt, t); };
      pack_partials(team, nodes, part, used);
#pragma omp barrier
      // Node j of a partial is entry j + 1; entries 0 and nodes - 1 take what fell
      // beside the arrays.
      take_partials(
          team, nodes, part, used,
          [&](std::int32_t first, const std::uint64_t* sum, std::int32_t m) {
            for (std::int32_t j = std::max(first, 1); j < std::min(first + m, nodes - 1); ++j)
              rho[j - 1] += static_cast<double>(static_cast<std::int64_t>(sum[j - first])) * unit;
          });
    }
  }
  // (A second deposit, at a new unit, is no thread held up.)
  if (right == scale) clock.note(rt, team);
  rt.species_scales[k] = right;
  if (right == 0.0) {
    for (int t = 0; t < team; ++t) std::fill_n(part(t), 2 * nodes, 0);
    deposit_double(s, sp, rho);
  }
}

// The blocks' sums, rt.species_squares and rt.species_weighted, added in block order.
Totals block_totals(const Runtime& rt, std::int32_t n) {
  const std::int32_t blocks = (std::max(n, 0) + kernels::block - 1) / kernels::block;
  Totals t{0.0, 0.0};
  for (std::int32_t b = 0; b < blocks; ++b) {
    t.squares += rt.species_squares[b];
    t.weighted += rt.species_weighted[b];
  }
  return t;
}

}  // namespace

void species_density(Simulation& s) {
  std::vector<double>& rho = s.rt.species_rho;
  rho.assign(s.grid.rhoe.size(), 0.0);
  for (std::size_t k = 0; k < s.species.size(); ++k) species_team(s, k, nullptr, false, rho);
}

std::vector<double> species_pass(Simulation& s, bool energy) {
  std::vector<double> energies;
  std::vector<double>& rho = s.rt.species_rho;
  rho.assign(s.grid.rhoe.size(), 0.0);
  for (std::size_t k = 0; k < s.species.size(); ++k) {
    Species& sp = s.species[k];
    sp.last_step = -1;
    if (sp.bc_particle == 4) {
      // Absorbing walls reorder the particles after the move: the stages one by one.
      move_species(s, sp, true);
      species_team(s, k, nullptr, false, rho);
      if (energy) energies.push_back(species_energy(s, sp));
      continue;
    }
    const Move m{species_push_args(s, sp), sp.bc_particle, s.phys.grid_length, s.phys.wall_left,
                 s.phys.wall_right};
    species_team(s, k, &m, energy, rho);
    if (energy) {
      const Totals t = block_totals(s.rt, sp.n);
      sp.last_energy = kinetic_of(sp, t.squares);
      sp.last_momentum = static_cast<double>(sp.q) / sp.qm * t.weighted;
      sp.last_step = s.grid.itime;
      energies.push_back(sp.last_energy);
    }
  }
  return energies;
}

namespace {

// Sums over a species' particles, one for each f: f(vx, w, m) of each block, all of
// them while the block is in the caches, on the threads, added in block order, as
// the step's pass adds its blocks' sums.
template <typename... F>
std::array<double, sizeof...(F)> block_sums(const Simulation& s, const Species& sp, F... f) {
  const std::int32_t n = std::max(sp.n, 0);
  const auto blocks = static_cast<std::size_t>((n + kernels::block - 1) / kernels::block);
  // Each block's sums by its index, one array for each f.
  std::array<std::vector<double>, sizeof...(F)> sums;
  for (std::vector<double>& v : sums) v.resize(blocks);
  for_each_run(s.rt, n, [&](std::int32_t first, std::int32_t m) {
    for (std::int32_t b = 0; b < m; b += kernels::block) {
      const auto k = static_cast<std::size_t>((first + b) / kernels::block);
      const std::int32_t count = std::min(kernels::block, m - b);
      std::size_t i = 0;
      ((sums[i++][k] = f(sp.vx.data() + first + b, sp.w.data() + first + b, count)), ...);
    }
  });
  std::array<double, sizeof...(F)> totals{};
  for (std::size_t i = 0; i < sizeof...(F); ++i)
    for (const double v : sums[i]) totals[i] += v;
  return totals;
}

double block_squares(const float* vx, const float* w, std::int32_t n) {
  return weighted_squares(vx, w, n);
}

double block_weighted(const float* vx, const float* w, std::int32_t n) {
  return lane_sum(vx, w, n);
}

}  // namespace

double species_energy(const Simulation& s, const Species& sp) {
  return kinetic_of(sp, block_sums(s, sp, block_squares)[0]);
}

double electron_velocity_sum(const Simulation& s) {
  // The step's own sum, formed in its one pass, when it is of this step.
  if (s.last_velocity_step >= 0 && s.last_velocity_step == s.grid.itime) return s.last_velocity_sum;
  const float* const vx = s.part.vx.data();
  const std::vector<double> sums = chunk_sums_by_blocks(
      s, chunks_of(s),
      [&](std::int32_t first, std::int32_t m) { return kernels::velocity_sum(vx + first, m); });
  double sum = 0.0;
  for (const double v : sums) sum += v;
  return sum;
}

double species_momentum(const Simulation& s, const Species& sp) {
  return static_cast<double>(sp.q) / sp.qm * block_sums(s, sp, block_weighted)[0];
}

SpeciesSums species_sums(const Simulation& s, const Species& sp) {
  // Both while each block is in the caches.
  const std::array<double, 2> t = block_sums(s, sp, block_squares, block_weighted);
  return {kinetic_of(sp, t[0]), static_cast<double>(sp.q) / sp.qm * t[1]};
}

}  // namespace tarvo
