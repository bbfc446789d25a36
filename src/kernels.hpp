// The loops over a block of electrons that the particle stages are made of. Each is
// a body inlined into the baseline and the AVX2 copy of its caller (simd.hpp), so
// that a stage run on its own and the one pass of a whole step (particles.cpp)
// execute the same loops and give the same bits.
//
// A block is at most `block` electrons, small enough for its scratch arrays and
// its positions and velocities to stay in the first-level cache.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numerics.hpp"
#include "simd.hpp"

namespace tarvo::kernels {

inline constexpr std::int32_t block = 256;

// Asks for the cache lines of one block of floats from p ahead of their use (a
// hint: it changes no result). A pass over particles that stream from memory gains
// it where the hardware's own prefetch falls behind.
inline void prefetch_block(const float* p) {
  constexpr std::int32_t per_line = 64 / sizeof(float);
  for (std::int32_t k = 0; k < block; k += per_line) __builtin_prefetch(p + k, 1, 3);
}

// Blocks ahead of the one a pass moves whose memory it asks for.
inline constexpr std::int32_t ahead = 8;

// Whether a pass over `count` particles on `threads` threads asks for them ahead:
// where their arrays outgrow the caches many times and each thread has many. On a
// Zen 5 processor (32 MB of third-level cache), in settled plasmas of 10^7
// electrons, the step took 0.84 - 0.89 of its time on one thread at 1000 cells and
// 0.79 - 0.80 at 65536, 0.81 - 0.94 on two, 0.87 - 0.98 on four, 0.94 - 1.00 on
// eight; but 1.02 - 1.05 where the particles fit that cache (10^6 electrons), and
// nothing on fifteen threads.
inline bool prefetch_pays(std::int64_t count, int threads) {
  constexpr std::int64_t many = std::int64_t{1} << 23;        // 64 MB of positions and velocities
  constexpr std::int64_t per_thread = std::int64_t{1} << 20;  // 8 MB a thread
  return count >= many && count / std::max(threads, 1) >= per_thread;
}

// A kinetic-energy term v^2 m/2, in double.
TARVO_KERNEL double term(float v, double half_mass) {
  return static_cast<double>(v) * v * half_mass;
}

// Eight running sums added pairwise: the end of every double sum over a block.
TARVO_KERNEL double pairwise(const std::array<double, 8>& lane) {
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// ---- the deposit's integer shares, which the push's pass adds too ----

// The densities of a deposit are shifted by one node: acc[j + 1] is node j of
// 0..top, and acc[0] and acc[top + 2] take what falls beside the arrays, so that
// the deposit needs no test of its own.
struct Cells {
  std::array<std::int32_t, block> node;  // entry of the left node in acc
  std::array<float, block> f1;
  std::array<float, block> f2;
};

// An integer partial holds two sums for each entry e of the mesh: acc[2e] the left
// shares of the particles whose left node is e, acc[2e + 1] their right shares, which
// belong to entry e + 1. A particle's two shares are then one addition of two lanes
// into one place (one load and one store) rather than two into two; the density of
// entry e is acc[2e] + acc[2e - 1] (entry_sum). Integer sums: the same bits as any
// other order of the same shares.
using SharePair = std::uint64_t __attribute__((vector_size(16)));

TARVO_KERNEL SharePair load_pair(const std::uint64_t* p) {
  SharePair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

TARVO_KERNEL void store_pair(std::uint64_t* p, SharePair v) {
  std::memcpy(p, &v, sizeof v);
}

// The density of entry e of a partial of pairs.
inline std::uint64_t entry_sum(const std::uint64_t* acc, std::int64_t e) {
  return acc[2 * e] + (e > 0 ? acc[2 * e - 1] : 0);
}

// The densities of entries lo..hi-1 of a partial added to sum[0..hi-lo) (the last
// entry's right shares, beside the partial, are read by none): each sum is read for
// one entry alone, so that threads may take ranges of entries of one partial apart.
// One partial's range at a time, in order: a loop that went entry by entry through
// every thread's partial kept as many streams open as there are threads, and at
// 65536 cells on 15 threads took 0.3 ms a step.
inline void sum_entries(const std::uint64_t* acc, std::int64_t lo, std::int64_t hi,
                        std::uint64_t* __restrict sum) {
  if (lo >= hi) return;
  std::int64_t e = lo;
  if (e == 0) {
    sum[0] += acc[0];
    ++e;
  }
  for (; e < hi; ++e) sum[e - lo] += acc[2 * e] + acc[2 * e - 1];
}

// The entries of a partial's tile, the unit in which its sum skips what a thread did
// not touch (pack_entries) and in which the team sums it (take_partials).
constexpr std::int64_t partial_tile = 512;

// A partial of pairs packed in place into its entries' densities: word e becomes
// entry_sum(acc, e) for e = 0..entries-1 (word e is written after words 2e - 1 and
// 2e are read, and no later entry reads below word 2e + 1). used[t] says whether any
// word of tile t's pairs (entries t * partial_tile ...) was not zero: where neither
// it nor the tile before was, the tile's densities are all zero.
inline void pack_entries(std::uint64_t* acc, std::int64_t entries, std::uint8_t* used) {
  for (std::int64_t lo = 0; lo < entries; lo += partial_tile) {
    const std::int64_t hi = std::min(lo + partial_tile, entries);
    std::uint64_t any = 0;
    for (std::int64_t e = lo; e < hi; ++e) any |= acc[2 * e] | acc[2 * e + 1];
    for (std::int64_t e = std::max<std::int64_t>(lo, 1); e < hi; ++e)
      acc[e] = acc[2 * e] + acc[2 * e - 1];
    used[lo / partial_tile] = any != 0 ? 1 : 0;
  }
}

// Whether tile t of a partial packed by pack_entries may hold a density that is not
// zero: an entry's density takes the right share of the entry before.
inline bool tile_used(const std::uint8_t* used, std::int64_t t) {
  return used[t] != 0 || (t > 0 && used[t - 1] != 0);
}

// Clears a partial of `entries` pairs packed by pack_entries and summed: the packed
// words of the tiles that may hold a density, and the pairs' words above them of the
// tiles whose pairs were not zero. All else is zero already.
inline void clear_packed(std::uint64_t* acc, std::int64_t entries, const std::uint8_t* used) {
  for (std::int64_t lo = 0; lo < entries; lo += partial_tile) {
    const std::int64_t t = lo / partial_tile;
    const std::int64_t hi = std::min(lo + partial_tile, entries);
    if (tile_used(used, t)) std::fill(acc + lo, acc + hi, 0);
    if (used[t] != 0 && 2 * hi > entries)
      std::fill(acc + std::max(2 * lo, entries), acc + 2 * hi, 0);
  }
}

// The share pairs of n particles added into acc: pair k (share[2k], share[2k + 1])
// at the pair of entry node[k]. Four particles to a turn of the loop, so that its
// counting and branch weigh less beside the additions. Integer sums: their order
// changes nothing.
TARVO_KERNEL void add_shares(const std::int32_t* __restrict node,
                             const std::uint64_t* __restrict share, std::int32_t n,
                             std::uint64_t* __restrict acc) {
  const auto add = [&](std::int32_t k) {
    std::uint64_t* const at = acc + 2 * static_cast<std::ptrdiff_t>(node[k]);
    store_pair(at, load_pair(at) + load_pair(share + 2 * static_cast<std::ptrdiff_t>(k)));
  };
  std::int32_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (std::int32_t l = k; l < k + 4; ++l) add(l);
  }
  for (; k < n; ++k) add(k);
}

// A block's integer deposit, formed and not yet added: the one pass adds it into the
// mesh while the next block is pushed, so that the additions, bound by loads and
// stores, run beside the push's arithmetic. Integer sums: when they are added changes
// nothing. Unsigned, whose sums wrap: the bits of the electrons' signed sums, and a
// species' own (its partials are read as unsigned). Each particle's two shares are
// kept as the pair they are added as (an electron's right share is the rest of the
// one charge, a species' particle's the rest of its own).
struct Shares {
  std::array<std::int32_t, block> node;  // entry of the left node in acc
  // The left and the right share of each particle, the pair add_shares adds.
  alignas(64) std::array<std::uint64_t, std::size_t{2} * block> share;
  std::int32_t n = 0;  // pending, 0 when none
  std::uint64_t* acc = nullptr;
};

// The pending shares from..from+m-1.
TARVO_KERNEL void add_some(const Shares& sh, std::int32_t from, std::int32_t m) {
  add_shares(sh.node.data() + from, sh.share.data() + 2 * static_cast<std::ptrdiff_t>(from), m,
             sh.acc);
}

// Shares from..from+7 of the pending.
TARVO_KERNEL void add_eight(const Shares& sh, std::int32_t from) {
  add_some(sh, from, 8);
}

// The pending shares from `from` on; none is left pending.
TARVO_KERNEL void add_pending(Shares& sh, std::int32_t from) {
  if (from < sh.n) add_some(sh, from, sh.n - from);
  sh.n = 0;
}

// ---- push: dv/dt = q_over_me * E at the electron, then dx/dt = v ----

struct Gather {
  std::array<std::int32_t, block> j1;
  std::array<float, block> b1;
  std::array<float, block> b2;
  std::array<std::int32_t, block> on;  // 1 on the mesh, 0 off it
};

// The cell and the weights of n electrons; `top` is the highest grid index.
TARVO_KERNEL void locate(const float* __restrict x, float dx, std::int32_t top, std::int32_t n,
                         std::int32_t* __restrict j1, float* __restrict b1, float* __restrict b2,
                         std::int32_t* __restrict on) {
  for (std::int32_t k = 0; k < n; ++k) {
    const float xa = x[k] / dx;  // the float quotient is the double quotient rounded
    // Off the mesh (both nodes must lie in 0..top) an electron feels no field.
    const bool inside = (xa > -1.0F) & (xa < static_cast<float>(top));
    const Weights w = linear_weights(inside ? xa : 0.0F);
    j1[k] = w.j1;
    b1[k] = w.f1;
    b2[k] = w.f2;
    on[k] = inside ? 1 : 0;
  }
}

// locate() for the field by cells (PushArgs::pairs): an electron off the mesh is
// given the table's last cell, top + 1, whose two entries are +0, so that its field
// is the +0 that advance() gives it, with no test of its own.
TARVO_KERNEL void locate_table(const float* __restrict x, float dx, std::int32_t top,
                               std::int32_t n, std::int32_t* __restrict j1, float* __restrict b1,
                               float* __restrict b2) {
  for (std::int32_t k = 0; k < n; ++k) {
    const float xa = x[k] / dx;
    const bool inside = (xa > -1.0F) & (xa < static_cast<float>(top));
    const Weights w = linear_weights(inside ? xa : 0.0F);  // cell 0, weights 1 and 0 off it
    // All ones off the mesh, else zero: a mask rather than a select, which the loop
    // would not vectorize.
    const std::int32_t off = static_cast<std::int32_t>(inside) - 1;
    j1[k] = w.j1 + (off & (top + 1));
    b1[k] = w.f1;
    b2[k] = w.f2;
  }
}

// Accelerates and moves n electrons. Doing both in one pass gives the same result
// as accelerating all before moving any: an electron's acceleration reads only its
// own position and the field.
TARVO_KERNEL void advance(const float* __restrict ex, const std::int32_t* __restrict j1,
                          const float* __restrict b1, const float* __restrict b2,
                          const std::int32_t* __restrict on, std::int32_t n, double qdt, double dt,
                          float* __restrict x, float* __restrict vx) {
  for (std::int32_t k = 0; k < n; ++k) {
    const float e =
        f32(static_cast<double>(b1[k]) * ex[j1[k]] + static_cast<double>(b2[k]) * ex[j1[k] + 1]);
    const float exi = on[k] != 0 ? e : 0.0F;
    vx[k] = f32(vx[k] + qdt * exi);
    x[k] = f32(x[k] + static_cast<double>(vx[k]) * dt);
  }
}

// What the push of one block needs besides the electrons.
struct PushArgs {
  const float* ex;
  float dx;
  std::int32_t top;  // highest grid index
  double qdt;        // q_over_me * dt
  double dt;
  // The field by cells, in double: pairs[2j] = ex[j], pairs[2j + 1] = ex[j + 1]
  // (j < top), so that one load brings both nodes of an electron, and two +0 at
  // cell top + 1 for the electrons off the mesh (locate_table); null where the
  // table was not made, and the gather above is used.
  const double* pairs;
  // On fine meshes (node_table_cells) also the nodes in float, ex[0..top] and two +0
  // after them, so that nodes[j], nodes[j + 1] is one 8-byte load: a quarter of the
  // pairs' footprint in the caches. The vector pushes then read these and widen them
  // to the same doubles. Null elsewhere.
  const float* nodes = nullptr;
};

// The mesh from which the push reads the float nodes rather than the pairs. Below it
// the pairs fit a core's second-level cache beside the partial density and are as
// fast or faster (no conversions: at 8192 and 16384 cells the nodes took 0.95 – 1.14
// of the step's time); above, 10^7 electrons settled on 32768 and 65536 cells took
// 0.87 – 0.93 of it with the nodes (1, 8 and 15 threads; the AVX2 copy alike).
inline constexpr std::int32_t node_table_cells = 20480;

// The sums of a block of new velocities that the push can form on its way (double_sum
// and velocity_sum below, the same bits).
struct BlockSums {
  double energy;
  double velocity;
};

#if TARVO_HAVE_AVX2
// Both nodes of four electrons' cells j from the table: ex[j] and ex[j + 1].
TARVO_TARGET_AVX2 inline __m256d pair_gather(const double* pairs, const std::int32_t* j,
                                             __m256d& right) {
  const __m128d p0 = _mm_loadu_pd(pairs + 2 * static_cast<std::ptrdiff_t>(j[0]));
  const __m128d p1 = _mm_loadu_pd(pairs + 2 * static_cast<std::ptrdiff_t>(j[1]));
  const __m128d p2 = _mm_loadu_pd(pairs + 2 * static_cast<std::ptrdiff_t>(j[2]));
  const __m128d p3 = _mm_loadu_pd(pairs + 2 * static_cast<std::ptrdiff_t>(j[3]));
  const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(p0), p2, 1);  // l0 r0 | l2 r2
  const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(p1), p3, 1);  // l1 r1 | l3 r3
  right = _mm256_unpackhi_pd(a, b);
  return _mm256_unpacklo_pd(a, b);
}

// The same from the float nodes (PushArgs::nodes): each electron's two nodes one
// 8-byte load, parted into the left and the right nodes and widened exactly to the
// doubles of the pairs table.
TARVO_TARGET_AVX2 inline __m256d node_gather(const float* nodes, const std::int32_t* j,
                                             __m256d& right) {
  const auto at = [&](std::int32_t l) {  // l: node j[l], r: j[l] + 1, in the low 8 bytes
    return _mm_loadl_epi64(reinterpret_cast<const __m128i_u*>(nodes + j[l]));
  };
  const __m128 q01 = _mm_castsi128_ps(_mm_unpacklo_epi64(at(0), at(1)));  // l0 r0 l1 r1
  const __m128 q23 = _mm_castsi128_ps(_mm_unpacklo_epi64(at(2), at(3)));
  right = _mm256_cvtps_pd(_mm_shuffle_ps(q01, q23, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_cvtps_pd(_mm_shuffle_ps(q01, q23, _MM_SHUFFLE(2, 0, 2, 0)));
}

// Four electrons of advance() with the field from the nodes (FromNodes) or the pairs
// table: the same operations in double, each rounded to a float where advance
// rounds, so the same bits. Returns their new velocities in double.
template <bool FromNodes>
TARVO_TARGET_AVX2 inline __m256d advance_four(const PushArgs& a, __m256d qdt, __m256d dt,
                                              const std::int32_t* __restrict j1,
                                              const float* __restrict b1,
                                              const float* __restrict b2, float* __restrict x,
                                              float* __restrict vx) {
  __m256d right;
  const __m256d left =
      FromNodes ? node_gather(a.nodes, j1, right) : pair_gather(a.pairs, j1, right);
  const __m256d w1 = _mm256_cvtps_pd(_mm_loadu_ps(b1));
  const __m256d w2 = _mm256_cvtps_pd(_mm_loadu_ps(b2));
  // Off the mesh, 1 * (+0) + 0 * (+0): the field is +0.
  const __m128 e =
      _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(w1, left), _mm256_mul_pd(w2, right)));
  const __m128 v = _mm256_cvtpd_ps(
      _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(vx)), _mm256_mul_pd(qdt, _mm256_cvtps_pd(e))));
  _mm_storeu_ps(vx, v);
  const __m256d vd = _mm256_cvtps_pd(v);
  const __m128 xn =
      _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(x)), _mm256_mul_pd(vd, dt)));
  _mm_storeu_ps(x, xn);
  return vd;
}

// Electrons k..n-1 of a block one by one, with the field from the pairs table: the
// rest after the last whole vector of the vector loops below.
TARVO_KERNEL void advance_rest(const PushArgs& a, const std::int32_t* __restrict j1,
                               const float* __restrict b1, const float* __restrict b2,
                               std::int32_t k, std::int32_t n, float* __restrict x,
                               float* __restrict vx) {
  for (std::int32_t i = k; i < n; ++i) {
    const double* const p = a.pairs + 2 * static_cast<std::ptrdiff_t>(j1[i]);
    const float e = f32(static_cast<double>(b1[i]) * p[0] + static_cast<double>(b2[i]) * p[1]);
    vx[i] = f32(vx[i] + a.qdt * e);
    x[i] = f32(x[i] + static_cast<double>(vx[i]) * a.dt);
  }
}

// A block's sums from the eight lanes of each, electrons k..n-1 added into their
// lanes first.
TARVO_KERNEL void finish_sums(std::array<double, 8>& e, std::array<double, 8>& v,
                              const float* __restrict vx, std::int32_t k, std::int32_t n,
                              double half_mass, BlockSums& sums) {
  for (; k < n; ++k) {
    e[k % 8] += term(vx[k], half_mass);
    v[k % 8] += vx[k];
  }
  sums.energy = pairwise(e);
  sums.velocity = pairwise(v);
}

// Four lanes of the energy's and the velocities' double sums.
TARVO_TARGET_AVX2 inline void add_lanes(__m256d vd, __m256d h, __m256d& energy, __m256d& velocity) {
  energy = _mm256_add_pd(energy, _mm256_mul_pd(_mm256_mul_pd(vd, vd), h));
  velocity = _mm256_add_pd(velocity, vd);
}

// advance() with the field from the pairs table, after locate_table, four
// electrons at a time; the rest of n after the last whole four one by one, from the
// same table. With Sum, also the block's kinetic-energy and velocity sums of the new
// velocities, lane by lane as double_sum and velocity_sum form them (electron k in
// lane k mod 8, in order), from the doubles the position update uses: no second
// pass over the block, nor a second conversion.
// With `pending`, the shares it holds are added on the way, eight after every eight
// electrons, and the rest after the last; it is left empty.
template <bool Sum, bool FromNodes>
TARVO_TARGET_AVX2 inline void advance_fours(const PushArgs& table, std::int32_t n,
                                            float* __restrict x, float* __restrict vx,
                                            double half_mass, BlockSums* sums, Shares* pending) {
  std::array<std::int32_t, block> j1;
  std::array<float, block> b1;
  std::array<float, block> b2;
  // A local copy: the stores into x and vx could, for all the compiler knows, change
  // the table's pointers, which it would then load again for every four electrons.
  const PushArgs a = table;
  locate_table(x, a.dx, a.top, n, j1.data(), b1.data(), b2.data());
  const __m256d qdt = _mm256_set1_pd(a.qdt);
  const __m256d dt = _mm256_set1_pd(a.dt);
  const __m256d h = _mm256_set1_pd(half_mass);
  // Lanes 0-3 and 4-7 of both sums.
  __m256d energy_low = _mm256_setzero_pd();
  __m256d energy_high = _mm256_setzero_pd();
  __m256d velocity_low = _mm256_setzero_pd();
  __m256d velocity_high = _mm256_setzero_pd();
  // The pending shares added in the loop: whole eights, up to the loop's end.
  const std::int32_t eights = pending != nullptr ? pending->n / 8 * 8 : 0;
  std::int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256d low = advance_four<FromNodes>(a, qdt, dt, &j1[k], &b1[k], &b2[k], x + k, vx + k);
    const __m256d high = advance_four<FromNodes>(a, qdt, dt, &j1[k + 4], &b1[k + 4], &b2[k + 4],
                                                 x + k + 4, vx + k + 4);
    if constexpr (Sum) {
      add_lanes(low, h, energy_low, velocity_low);
      add_lanes(high, h, energy_high, velocity_high);
    }
    if (k + 8 <= eights) add_eight(*pending, k);
  }
  if (pending != nullptr) add_pending(*pending, std::min(k, eights));
  if (k + 4 <= n) {
    const __m256d low = advance_four<FromNodes>(a, qdt, dt, &j1[k], &b1[k], &b2[k], x + k, vx + k);
    if constexpr (Sum) add_lanes(low, h, energy_low, velocity_low);
    k += 4;
  }
  advance_rest(a, j1.data(), b1.data(), b2.data(), k, n, x, vx);
  if constexpr (Sum) {
    std::array<double, 8> e;
    std::array<double, 8> v;
    _mm256_storeu_pd(e.data(), energy_low);
    _mm256_storeu_pd(e.data() + 4, energy_high);
    _mm256_storeu_pd(v.data(), velocity_low);
    _mm256_storeu_pd(v.data() + 4, velocity_high);
    finish_sums(e, v, vx, k, n, half_mass, *sums);
  }
}

template <bool Sum>
TARVO_TARGET_AVX2 inline void advance_pairs(const PushArgs& a, std::int32_t n, float* __restrict x,
                                            float* __restrict vx, double half_mass = 0.0,
                                            BlockSums* sums = nullptr, Shares* pending = nullptr) {
  if (a.nodes != nullptr) {
    advance_fours<Sum, true>(a, n, x, vx, half_mass, sums, pending);
  } else {
    advance_fours<Sum, false>(a, n, x, vx, half_mass, sums, pending);
  }
}

// The same for AVX-512: eight electrons to a vector of doubles, the same operations
// (and so the same bits) as advance_four's, electron k's sums in lane k mod 8 as
// there. The conversions and unpacks are their zero-masked forms with every lane
// kept, the same instructions: GCC 12 warns of the unmasked forms' undefined source.
inline constexpr __mmask8 every = 0xFF;

TARVO_TARGET_AVX512 inline __m512d widen(__m256 v) {
  return _mm512_maskz_cvtps_pd(every, v);
}

TARVO_TARGET_AVX512 inline __m256 narrow(__m512d v) {
  return _mm512_maskz_cvtpd_ps(every, v);
}

TARVO_TARGET_AVX512 inline __m512d pair_gather_eight(const double* pairs, const std::int32_t* j,
                                                     __m512d& right) {
  const auto at = [&](std::int32_t l) {
    return _mm_loadu_pd(pairs + 2 * static_cast<std::ptrdiff_t>(j[l]));
  };
  __m512d even = _mm512_zextpd128_pd512(at(0));  // l0 r0 | l2 r2 | l4 r4 | l6 r6
  even = _mm512_insertf64x2(even, at(2), 1);
  even = _mm512_insertf64x2(even, at(4), 2);
  even = _mm512_insertf64x2(even, at(6), 3);
  __m512d odd = _mm512_zextpd128_pd512(at(1));  // l1 r1 | l3 r3 | ...
  odd = _mm512_insertf64x2(odd, at(3), 1);
  odd = _mm512_insertf64x2(odd, at(5), 2);
  odd = _mm512_insertf64x2(odd, at(7), 3);
  right = _mm512_maskz_unpackhi_pd(every, even, odd);
  return _mm512_maskz_unpacklo_pd(every, even, odd);
}

// The same from the float nodes (PushArgs::nodes): each electron's two nodes one
// 8-byte load, the eight pairs parted into the left and the right nodes and widened
// exactly to the doubles of the pairs table.
TARVO_TARGET_AVX512 inline __m512d node_gather_eight(const float* nodes, const std::int32_t* j,
                                                     __m512d& right) {
  const auto at = [&](std::int32_t l) {  // l: node j[l], r: j[l] + 1, in the low 8 bytes
    return _mm_loadl_epi64(reinterpret_cast<const __m128i_u*>(nodes + j[l]));
  };
  const __m128i q01 = _mm_unpacklo_epi64(at(0), at(1));  // l0 r0 l1 r1
  const __m128i q23 = _mm_unpacklo_epi64(at(2), at(3));
  const __m128i q45 = _mm_unpacklo_epi64(at(4), at(5));
  const __m128i q67 = _mm_unpacklo_epi64(at(6), at(7));
  const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(q01), q23, 1);
  const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(q45), q67, 1);
  const __m512 all =
      _mm512_castsi512_ps(_mm512_maskz_inserti64x4(every, _mm512_castsi256_si512(low), high, 1));
  const __m512i part = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  const __m512 parted = _mm512_maskz_permutexvar_ps(0xFFFF, part, all);  // l0 .. l7 | r0 .. r7
  right = widen(_mm512_maskz_extractf32x8_ps(every, parted, 1));
  return widen(_mm512_maskz_extractf32x8_ps(every, parted, 0));
}

// Eight electrons pushed with the field gathered from the nodes (FromNodes) or the
// pairs: the same doubles either way.
template <bool FromNodes>
TARVO_TARGET_AVX512 inline __m512d advance_eight(const PushArgs& a, __m512d qdt, __m512d dt,
                                                 const std::int32_t* __restrict j1,
                                                 const float* __restrict b1,
                                                 const float* __restrict b2, float* __restrict x,
                                                 float* __restrict vx) {
  __m512d right;
  const __m512d left =
      FromNodes ? node_gather_eight(a.nodes, j1, right) : pair_gather_eight(a.pairs, j1, right);
  const __m512d w1 = widen(_mm256_loadu_ps(b1));
  const __m512d w2 = widen(_mm256_loadu_ps(b2));
  const __m256 e = narrow(_mm512_add_pd(_mm512_mul_pd(w1, left), _mm512_mul_pd(w2, right)));
  const __m256 v = narrow(_mm512_add_pd(widen(_mm256_loadu_ps(vx)), _mm512_mul_pd(qdt, widen(e))));
  _mm256_storeu_ps(vx, v);
  const __m512d vd = widen(v);
  _mm256_storeu_ps(x, narrow(_mm512_add_pd(widen(_mm256_loadu_ps(x)), _mm512_mul_pd(vd, dt))));
  return vd;
}

template <bool Sum, bool FromNodes>
TARVO_TARGET_AVX512 inline void advance_eights(const PushArgs& table, std::int32_t n,
                                               float* __restrict x, float* __restrict vx,
                                               double half_mass, BlockSums* sums, Shares* pending) {
  std::array<std::int32_t, block> j1;
  std::array<float, block> b1;
  std::array<float, block> b2;
  const PushArgs a = table;  // a local copy, as in advance_fours
  locate_table(x, a.dx, a.top, n, j1.data(), b1.data(), b2.data());
  const __m512d qdt = _mm512_set1_pd(a.qdt);
  const __m512d dt = _mm512_set1_pd(a.dt);
  const __m512d h = _mm512_set1_pd(half_mass);
  __m512d energy = _mm512_setzero_pd();
  __m512d velocity = _mm512_setzero_pd();
  const std::int32_t eights = pending != nullptr ? pending->n / 8 * 8 : 0;
  std::int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m512d vd = advance_eight<FromNodes>(a, qdt, dt, &j1[k], &b1[k], &b2[k], x + k, vx + k);
    if constexpr (Sum) {
      energy = _mm512_add_pd(energy, _mm512_mul_pd(_mm512_mul_pd(vd, vd), h));
      velocity = _mm512_add_pd(velocity, vd);
    }
    if (k + 8 <= eights) add_eight(*pending, k);
  }
  if (pending != nullptr) add_pending(*pending, std::min(k, eights));
  advance_rest(a, j1.data(), b1.data(), b2.data(), k, n, x, vx);
  if constexpr (Sum) {
    std::array<double, 8> e;
    std::array<double, 8> v;
    _mm512_storeu_pd(e.data(), energy);
    _mm512_storeu_pd(v.data(), velocity);
    finish_sums(e, v, vx, k, n, half_mass, *sums);
  }
}

template <bool Sum>
TARVO_TARGET_AVX512 inline void advance_pairs_wide(const PushArgs& a, std::int32_t n,
                                                   float* __restrict x, float* __restrict vx,
                                                   double half_mass = 0.0,
                                                   BlockSums* sums = nullptr,
                                                   Shares* pending = nullptr) {
  if (a.nodes != nullptr) {
    advance_eights<Sum, true>(a, n, x, vx, half_mass, sums, pending);
  } else {
    advance_eights<Sum, false>(a, n, x, vx, half_mass, sums, pending);
  }
}
#endif

// The push of one block; Avx2 is true only in the copy compiled for AVX2, where
// the pairs table, when there is one, replaces the gather (the same bits).
// With `pending`, its shares are added too (on the push's way in the AVX2 copy with
// the table, else before it), and it is left empty.
template <bool Avx2, bool Wide = false>
TARVO_KERNEL void push_block(const PushArgs& a, std::int32_t n, float* __restrict x,
                             float* __restrict vx, Shares* pending = nullptr) {
#if TARVO_HAVE_AVX2
  if constexpr (Avx2) {
    if (a.pairs != nullptr) {
      if constexpr (Wide) {
        advance_pairs_wide<false>(a, n, x, vx, 0.0, nullptr, pending);
      } else {
        advance_pairs<false>(a, n, x, vx, 0.0, nullptr, pending);
      }
      return;
    }
  }
#endif
  if (pending != nullptr) add_pending(*pending, 0);
  Gather w;
  locate(x, a.dx, a.top, n, w.j1.data(), w.b1.data(), w.b2.data(), w.on.data());
  advance(a.ex, w.j1.data(), w.b1.data(), w.b2.data(), w.on.data(), n, a.qdt, a.dt, x, vx);
}

// ---- boundaries: one small rule per mode ----
//
// Wrapping and mirroring are single float operations (x + xl, x - xl, 2w - x with
// 2w exact), which double evaluation rounds to exactly the float result, so they
// run as branch-free float selects. The second test of each rule sees the
// position the first one stored.

// -v when `negate`, else v: the sign bit flipped, as a plain negation does, but in
// a form the compiler vectorizes.
TARVO_KERNEL float negate_if(float v, bool negate) {
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^
                              (static_cast<std::uint32_t>(negate) << 31U));
}

// Mode 1: wrap by one system length; 0 is inside, xl is not.
TARVO_KERNEL void wrap(float* __restrict x, std::int32_t n, float xl) {
  for (std::int32_t k = 0; k < n; ++k) {
    float xi = x[k];
    xi = xi < 0.0F ? xi + xl : xi;
    xi = xi >= xl ? xi - xl : xi;
    x[k] = xi;
  }
}

// Specular reflection at the left wall wl; an electron on the wall is reflected too.
TARVO_KERNEL void reflect_left(float* __restrict x, float* __restrict vx, std::int32_t n,
                               float wl) {
  const float w2 = 2.0F * wl;
  for (std::int32_t k = 0; k < n; ++k) {
    const float xi = x[k];
    const bool out = xi <= wl;
    x[k] = out ? w2 - xi : xi;
    vx[k] = negate_if(vx[k], out);
  }
}

// The same at the right wall wr.
TARVO_KERNEL void reflect_right(float* __restrict x, float* __restrict vx, std::int32_t n,
                                float wr) {
  const float w2 = 2.0F * wr;
  for (std::int32_t k = 0; k < n; ++k) {
    const float xi = x[k];
    const bool out = xi >= wr;
    x[k] = out ? w2 - xi : xi;
    vx[k] = negate_if(vx[k], out);
  }
}

// Modes 1 and 2 of one block; any mode other than 1, 2 and 3 changes nothing, and
// mode 3 (its re-injection draws go in electron order) is not handled here.
TARVO_KERNEL void bring_back(std::int32_t mode, float xl, float wl, float wr, std::int32_t n,
                             float* __restrict x, float* __restrict vx) {
  if (mode == 1) {
    wrap(x, n, xl);
  } else if (mode == 2) {
    reflect_left(x, vx, n, wl);
    reflect_right(x, vx, n, wr);
  }
}

// ---- charge assignment ----

// The nodes and weights of n electrons, in a vectorized loop, all in single
// precision.
TARVO_KERNEL void cells(const float* __restrict x, float dx, std::int32_t top, std::int32_t n,
                        std::int32_t* __restrict node, float* __restrict f1, float* __restrict f2) {
  for (std::int32_t k = 0; k < n; ++k) {
    const float xa = x[k] / dx;  // the float quotient is the double quotient rounded
    // Only nodes 0..top exist: a position reaching none of them is taken to -1,
    // which deposits re (f1 = 1) beside the arrays and +0 (f2 = 0) on node 0; that
    // changes no sum (a sum that starts at +0 never becomes -0, and adding a zero to
    // it changes nothing). One select, so that the loop vectorizes for AVX2 too.
    const bool on = (xa > -2.0F) & (xa < static_cast<float>(top + 1));
    const Weights w = linear_weights(on ? xa : -1.0F);
    node[k] = w.j1 + 1;
    f1[k] = w.f1;
    f2[k] = w.f2;
  }
}

TARVO_KERNEL void cells(const float* __restrict x, float dx, std::int32_t top, std::int32_t n,
                        Cells& cl) {
  cells(x, dx, top, n, cl.node.data(), cl.f1.data(), cl.f2.data());
}

// Deposits n electrons in their order into the float densities acc, every
// contribution rounded to a float as it is added: every node sums its
// contributions in the same order and with the same roundings as a plain loop.
// The products re*f1 and re*f2 (exact in double) are formed there, off the chain of
// additions, so that the scratch arrays hold floats rather than doubles.
TARVO_KERNEL void deposit(const float* __restrict x, float dx, float re, std::int32_t top,
                          std::int32_t n, float* __restrict acc) {
  Cells cl;
  cells(x, dx, top, n, cl);
  const double q = re;
  for (std::int32_t k = 0; k < n; ++k) {
    float& a1 = acc[cl.node[k]];
    a1 = f32(a1 + q * cl.f1[k]);
    float& a2 = acc[cl.node[k] + 1];
    a2 = f32(a2 + q * cl.f2[k]);
  }
}

// The deposit above npm electrons, in fixed point: an electron's charge re*scale
// is a whole number Q of units 1/scale (the caller makes it one, a power of two
// times the float re, at least 2^31); its left node gets re*f1 rounded once to a
// whole number of units, ties to even, and its right node the rest of Q. The sums
// are 64-bit integers, so that a node's density does not depend on the order of
// its contributions: electrons may be split among threads, or reordered, at will,
// and the density has the same bits. The mesh and the entries beside it hold
// exactly ne Q. Where f1 + f2 = 1 exactly (everywhere but in the first cell, where
// f1 is 1 - f2 rounded) the right node's share is re*f2 rounded as the left one's.
// The caller picks scale so that no sum can leave 62 bits.
//
// The rounding is the double addition of 1.5 * 2^52, which leaves the integer in
// the low bits of the sum (exact while |v| < 2^51 - 1/2), so that the integers of
// a block are formed in a vectorized loop and only the additions into the
// densities go one electron at a time.
inline constexpr double round_shift = 0x1.8p52;

TARVO_KERNEL std::int64_t fixed_point(double v) {
  return static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(v + round_shift) -
                                   std::bit_cast<std::uint64_t>(round_shift));
}

// The shares of n electrons into sh, pending for acc (which must hold none yet):
// the left node's q*f1 rounded to whole units, the right node's the rest of q.
TARVO_KERNEL void fixed_shares(const float* __restrict x, float dx, float re, std::int32_t top,
                               std::int32_t n, double scale, std::uint64_t* acc, Shares& sh) {
  std::array<float, block> f1;
  std::array<float, block> f2;
  cells(x, dx, top, n, sh.node.data(), f1.data(), f2.data());
  const double q = static_cast<double>(re) * scale;
  const auto whole = static_cast<std::uint64_t>(fixed_point(q));  // q itself: an integer
  std::uint64_t* __restrict const share = sh.share.data();
  for (std::int32_t k = 0; k < n; ++k) {
    const auto left = static_cast<std::uint64_t>(fixed_point(q * f1[k]));
    const std::ptrdiff_t at = 2 * static_cast<std::ptrdiff_t>(k);
    share[at] = left;
    share[at + 1] = whole - left;
  }
  sh.n = n;
  sh.acc = acc;
}

// The fixed-point deposit of n electrons into acc, a partial of pairs (add_shares;
// the sums' bits, read as unsigned).
TARVO_KERNEL void deposit_fixed(const float* __restrict x, float dx, float re, std::int32_t top,
                                std::int32_t n, double scale, std::int64_t* __restrict acc) {
  Shares sh;
  fixed_shares(x, dx, re, top, n, scale, reinterpret_cast<std::uint64_t*>(acc), sh);
  add_pending(sh, 0);
}

// ---- kinetic energy ----

inline constexpr std::int32_t sum_block = 32;

// One block of the float running sum while it stays in the binade [base, 2 base) of
// the sum s = base + k u, u = base 2^-23 the float spacing there. For a term t >= 0
// with s + t still in the binade, rounding s + t to double and then to float gives
// s + n u, where n u is the same rounding done from the binade's base: s, base and
// every double in between are multiples of u, so both roundings see the same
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
  for (std::int32_t k = 0; k < sum_block; ++k) {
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

// The running sum uth + vx[0]^2 h + ... + vx[n-1]^2 h, rounded to a float at every
// term, taken a block at a time wherever the sum stays within one binade: the plain
// loop's result bit for bit, however the electrons are split into calls.
TARVO_KERNEL float float_sum(float uth, const float* __restrict vx, std::int32_t n,
                             double half_mass) {
  // Negative terms (a negative mass) could take the sum below its binade.
  const bool blocks = half_mass >= 0.0;
  std::int32_t i = 0;
  while (i < n) {
    // Until the sum is a normal float, and for a short tail: the plain rounding.
    if (!blocks || !(uth >= FLT_MIN) || n - i < sum_block) {
      uth = f32(uth + term(vx[i], half_mass));
      ++i;
      continue;
    }
    if (!binade_block(uth, vx + i, half_mass)) {
      for (std::int32_t j = i; j < i + sum_block; ++j) uth = f32(uth + term(vx[j], half_mass));
    }
    i += sum_block;
  }
  return uth;
}

// The sum of the terms in double, in a fixed order that depends on n alone: eight
// running sums over the electrons k = l mod 8, added pairwise at the end; the rest
// of n after the last whole eight goes into the first sums. Eight independent
// chains keep the adder busy and vectorize; the order never depends on anything
// but n.
TARVO_KERNEL double double_sum(const float* __restrict vx, std::int32_t n, double half_mass) {
  std::array<double, 8> lane{};
  std::int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::int32_t l = 0; l < 8; ++l) lane[l] += term(vx[k + l], half_mass);
  }
  for (std::int32_t l = 0; k + l < n; ++l) lane[l] += term(vx[k + l], half_mass);
  return pairwise(lane);
}

// The sum of n velocities in double, in a fixed order that depends on n alone (eight
// running sums added pairwise, as double_sum): the momentum's sum.
TARVO_KERNEL double velocity_sum(const float* __restrict vx, std::int32_t n) {
  std::array<double, 8> lane{};
  std::int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::int32_t l = 0; l < 8; ++l) lane[l] += vx[k + l];
  }
  for (std::int32_t l = 0; k + l < n; ++l) lane[l] += vx[k + l];
  return pairwise(lane);
}

// The push of one block and the sums of its new velocities (double_sum's and
// velocity_sum's): in the AVX2 copy with the pairs table formed on the push's way,
// else taken after it; the same bits. `pending` as for push_block.
template <bool Avx2, bool Wide = false>
TARVO_KERNEL void push_block_summed(const PushArgs& a, double half_mass, std::int32_t n,
                                    float* __restrict x, float* __restrict vx, BlockSums& sums,
                                    Shares* pending = nullptr) {
#if TARVO_HAVE_AVX2
  if constexpr (Avx2) {
    if (a.pairs != nullptr) {
      if constexpr (Wide) {
        advance_pairs_wide<true>(a, n, x, vx, half_mass, &sums, pending);
      } else {
        advance_pairs<true>(a, n, x, vx, half_mass, &sums, pending);
      }
      return;
    }
  }
#endif
  push_block<Avx2, Wide>(a, n, x, vx, pending);
  sums = {double_sum(vx, n, half_mass), velocity_sum(vx, n)};
}

// ---- whole chunks, a block at a time from the chunk's start ----

template <bool Avx2>
TARVO_KERNEL void push_chunk(const PushArgs& a, std::int32_t n, float* x, float* vx) {
  for (std::int32_t k = 0; k < n; k += block)
    push_block<Avx2>(a, std::min(block, n - k), x + k, vx + k);
}

}  // namespace tarvo::kernels
