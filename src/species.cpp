// Further particle kinds (Simulation::species): each is pushed with its own
// charge-to-mass ratio through the field the electrons feel, brought back by its own
// boundary mode, and deposited with its weights; its kinetic energy is the weighted
// sum. The species go in the order of the list and each in fixed chunks of its
// particles, whose partial sums are added in chunk order, so that the results are
// the same on any number of threads. Without species nothing here runs.
#include <algorithm>
#include <array>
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
// (node j of 0..top at acc[j + 1]), in particle order.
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

// The sum of w v^2 over n particles in a fixed order (eight running sums, added
// pairwise), as the electrons' double sum.
double weighted_squares(const float* vx, const float* w, std::int32_t n) {
  std::array<double, 8> lane{};
  add_squares(lane, vx, w, n);
  return kernels::pairwise(lane);
}

// A chunk's sums of w v^2 and of w v (the energy's and the momentum's).
struct ChunkSums {
  double squares;
  double weighted;
};

// One chunk of n particles through the step: a block at a time, the push and the
// boundary mode (move_body), the weighted deposit into acc (weighted_body) and, with
// `sums`, the chunk's sums of w v^2 and w v, while the block is in the caches. The
// same operations in the same order as the stages one by one and the sums after.
template <bool Avx2>
TARVO_KERNEL void chunk_pass(const Move& m, float dx, double re, std::int32_t top, std::int32_t n,
                             float* x, float* vx, const float* w, double* acc, ChunkSums* sums) {
  kernels::Cells cl;
  std::array<double, 8> squares{};
  std::array<double, 8> weighted{};
  for (std::int32_t k = 0; k < n; k += kernels::block) {
    const std::int32_t b = std::min(kernels::block, n - k);
    kernels::push_block<Avx2>(m.push, b, x + k, vx + k);
    kernels::bring_back(m.mode, m.xl, m.wl, m.wr, b, x + k, vx + k);
    weighted_block(x + k, w + k, dx, re, top, b, acc, cl);
    if (sums != nullptr) {
      add_squares(squares, vx + k, w + k, b);
      add_weighted(weighted, vx + k, w + k, b);
    }
  }
  if (sums != nullptr) *sums = {kernels::pairwise(squares), kernels::pairwise(weighted)};
}

void pass_baseline(const Move& m, float dx, double re, std::int32_t top, std::int32_t n, float* x,
                   float* vx, const float* w, double* acc, ChunkSums* sums) {
  chunk_pass<false>(m, dx, re, top, n, x, vx, w, acc, sums);
}

TARVO_TARGET_AVX2 void pass_avx2(const Move& m, float dx, double re, std::int32_t top,
                                 std::int32_t n, float* x, float* vx, const float* w, double* acc,
                                 ChunkSums* sums) {
  chunk_pass<true>(m, dx, re, top, n, x, vx, w, acc, sums);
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
  const Chunks ch = species_chunks(s, sp.n);
  float* const x = sp.x.data();
  float* const vx = sp.vx.data();
  for_each_chunk_kept(thread_count(s.rt), ch.count, [&](std::int32_t k) {
    const std::int32_t first = k * ch.size;
    const std::int32_t n = std::min(ch.size, sp.n - first);
    dispatch(s.rt, move_avx2, move_baseline, m, n, x + first, vx + first);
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
    const Chunks ch = species_chunks(s, sp.n);
    float* const x = sp.x.data();
    float* const vx = sp.vx.data();
    const float xl = s.phys.grid_length;
    const float wl = s.phys.wall_left;
    const float wr = s.phys.wall_right;
    for_each_chunk_kept(thread_count(s.rt), ch.count, [&](std::int32_t k) {
      const std::int32_t first = k * ch.size;
      const std::int32_t n = std::min(ch.size, sp.n - first);
      kernels::bring_back(mode, xl, wl, wr, n, x + first, vx + first);
    });
  }
}

namespace {

// Room for the partial densities of a species' chunks (each chunk clears its own).
double* species_partials(Simulation& s, const Chunks& ch) {
  std::vector<double>& part = s.rt.weighted;
  const auto entries = static_cast<std::size_t>(ch.nodes);
  if (part.size() < static_cast<std::size_t>(ch.count) * entries)
    part.resize(static_cast<std::size_t>(ch.count) * entries);
  return part.data();
}

// The chunks' partials added into rho in chunk order.
void add_partials(const double* part, const Chunks& ch, std::vector<double>& rho) {
  const auto nodes = static_cast<std::int32_t>(rho.size());
  for (std::int32_t k = 0; k < ch.count; ++k) {
    const double* const acc = part + static_cast<std::size_t>(k) * ch.nodes;
    for (std::int32_t j = 0; j < nodes; ++j) rho[j] += acc[j + 1];
  }
}

void deposit_species(Simulation& s, const Species& sp, std::vector<double>& rho) {
  const Chunks ch = species_chunks(s, sp.n);
  double* const part = species_partials(s, ch);
  const auto top = static_cast<std::int32_t>(s.grid.rhoe.size()) - 1;
  const float dx = s.grid.dx;
  const double re = static_cast<double>(sp.q) / dx;
  for_each_chunk_kept(thread_count(s.rt), ch.count, [&](std::int32_t k) {
    double* const acc = part + static_cast<std::size_t>(k) * ch.nodes;
    std::fill_n(acc, ch.nodes, 0.0);
    const std::int32_t first = k * ch.size;
    const std::int32_t n = std::min(ch.size, sp.n - first);
    dispatch(s.rt, weighted_avx2, weighted_baseline, sp.x.data() + first, sp.w.data() + first, dx,
             re, top, n, acc);
  });
  add_partials(part, ch, rho);
}

}  // namespace

void species_density(Simulation& s) {
  std::vector<double>& rho = s.rt.species_rho;
  rho.assign(s.grid.rhoe.size(), 0.0);
  for (const Species& sp : s.species) deposit_species(s, sp, rho);
}

std::vector<double> species_pass(Simulation& s, bool energy) {
  std::vector<double> energies;
  std::vector<double>& rho = s.rt.species_rho;
  rho.assign(s.grid.rhoe.size(), 0.0);
  const auto top = static_cast<std::int32_t>(s.grid.rhoe.size()) - 1;
  const float dx = s.grid.dx;
  for (Species& sp : s.species) {
    sp.last_step = -1;
    if (sp.bc_particle == 4) {
      // Absorbing walls reorder the particles after the move: the stages one by one.
      move_species(s, sp, true);
      deposit_species(s, sp, rho);
      if (energy) energies.push_back(species_energy(s, sp));
      continue;
    }
    const Move m{species_push_args(s, sp), sp.bc_particle, s.phys.grid_length, s.phys.wall_left,
                 s.phys.wall_right};
    const Chunks ch = species_chunks(s, sp.n);
    double* const part = species_partials(s, ch);
    const double re = static_cast<double>(sp.q) / dx;
    std::vector<ChunkSums> sums(static_cast<std::size_t>(ch.count));
    for_each_chunk(thread_count(s.rt), ch.count, [&](std::int32_t k) {
      double* const acc = part + static_cast<std::size_t>(k) * ch.nodes;
      std::fill_n(acc, ch.nodes, 0.0);
      const std::int32_t first = k * ch.size;
      const std::int32_t n = std::min(ch.size, sp.n - first);
      dispatch(s.rt, pass_avx2, pass_baseline, m, dx, re, top, n, sp.x.data() + first,
               sp.vx.data() + first, sp.w.data() + first, acc,
               energy ? &sums[static_cast<std::size_t>(k)] : nullptr);
    });
    add_partials(part, ch, rho);
    if (energy) {
      // In chunk order, as species_energy and species_momentum add them.
      double squares = 0.0;
      double weighted = 0.0;
      for (const ChunkSums& chunk : sums) {
        squares += chunk.squares;
        weighted += chunk.weighted;
      }
      sp.last_energy = kinetic_of(sp, squares);
      sp.last_momentum = static_cast<double>(sp.q) / sp.qm * weighted;
      sp.last_step = s.grid.itime;
      energies.push_back(sp.last_energy);
    }
  }
  return energies;
}

namespace {

// A sum over a species' particles: f(vx, w, n) of each chunk, on the threads, added
// in chunk order.
template <typename F>
double chunk_sum(const Simulation& s, const Species& sp, F f) {
  const Chunks ch = species_chunks(s, sp.n);
  std::vector<double> sums(static_cast<std::size_t>(ch.count));
  for_each_chunk_kept(thread_count(s.rt), ch.count, [&](std::int32_t k) {
    const std::int32_t first = k * ch.size;
    const std::int32_t n = std::min(ch.size, sp.n - first);
    sums[k] = f(sp.vx.data() + first, sp.w.data() + first, n);
  });
  double sum = 0.0;
  for (const double v : sums) sum += v;
  return sum;
}

}  // namespace

double species_energy(const Simulation& s, const Species& sp) {
  return kinetic_of(sp, chunk_sum(s, sp, weighted_squares));
}

namespace {

// The sum of w v over n particles in a fixed order: eight running sums, added
// pairwise, so that the adds do not wait on each other.
double lane_sum(const float* v, const float* w, std::int32_t n) {
  std::array<double, 8> lane{};
  add_weighted(lane, v, w, n);
  return kernels::pairwise(lane);
}

}  // namespace

double electron_velocity_sum(const Simulation& s) {
  // The step's own sum, formed in its one pass, when it is of this step.
  if (s.last_velocity_step >= 0 && s.last_velocity_step == s.grid.itime) return s.last_velocity_sum;
  const Chunks ch = chunks_of(s);
  std::vector<double> sums(static_cast<std::size_t>(ch.count));
  const float* const vx = s.part.vx.data();
  for_each_chunk(thread_count(s.rt), ch.count, [&](std::int32_t k) {
    const Span sp = span_of(ch, k, s.phys.ne);
    double sum = 0.0;
    for (std::int32_t b = 0; b < sp.n; b += kernels::block)
      sum += kernels::velocity_sum(vx + sp.first + b, std::min(kernels::block, sp.n - b));
    sums[k] = sum;
  });
  double sum = 0.0;
  for (const double v : sums) sum += v;
  return sum;
}

double species_momentum(const Simulation& s, const Species& sp) {
  return static_cast<double>(sp.q) / sp.qm * chunk_sum(s, sp, lane_sum);
}

double species_drive_power(const Simulation& s) {
  double power = 0.0;
  for (const Species& sp : s.species) {
    power += static_cast<double>(sp.q) *
             drive_sum(s, sp.x.data(), sp.vx.data(), sp.w.data(), sp.n, sp.qm);
  }
  return power;
}

}  // namespace tarvo
