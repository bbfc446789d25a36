// The external drive of record `las`, added to the field that the push gathers.
//
//   E_d(x, t) = a0 * g(t) * sin(k x - w0 t),   k = 2 pi / xlam,
//
// g(t) = 0 before tdel, sin^2(pi/2 (t - tdel)/trise) while it rises over trise, 1 for
// tp, cos^2 while it falls over trise, and 0 after (trise = 0: switched on and off at
// once). It is evaluated once per step on the nodes, at the time of the field the
// push uses (the end of the previous step), and added node by node to that field,
// so the electrons feel ex + E_d with the same linear weights as ex alone; `ex`
// itself, the self-consistent field, is not changed. ilas = 0: no drive, the push
// reads ex as it always did; 1: this formula; 2: the caller's field in s.drive.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "chunks.hpp"
#include "numerics.hpp"
#include "stages.hpp"

namespace tarvo {

double drive_envelope(const Las& l, double t) {
  const double tau = t - l.tdel;
  const double rise = l.trise;
  const double half_pi = 0.5 * static_cast<double>(pi);
  if (tau < 0.0) return 0.0;
  if (tau < rise) {
    const double s = std::sin(f32(half_pi * tau / rise));
    return s * s;
  }
  if (tau < rise + l.tp) return 1.0;
  if (tau < 2.0 * rise + l.tp) {
    const double fall = std::cos(f32(half_pi * (tau - rise - l.tp) / rise));
    return fall * fall;
  }
  return 0.0;
}

void prepare_drive(Simulation& s) {
  const std::size_t n = s.grid.ex.size();
  if (s.drive.size() != n) s.drive.resize(n);
  if (s.driven.size() != n) s.driven.resize(n);
  if (s.las.ilas == 1) {
    const Las& l = s.las;
    const double t = static_cast<double>(s.grid.itime - 1) * s.grid.dt;
    const double peak = static_cast<double>(l.a0) * drive_envelope(l, t);
    const double k = 2.0 * static_cast<double>(pi) / l.xlam;
    float* const own = s.drive.data();
    for_each_node(s.rt, static_cast<std::int64_t>(n), [&](std::int64_t j) {
      const double xj = static_cast<double>(j) * s.grid.dx;
      const float phase = f32(k * xj - static_cast<double>(l.w0) * t);
      own[j] = f32(peak * std::sin(phase));
    });
  }
  // Where the drive is exactly zero the field is taken as it is, so that a drive of
  // amplitude 0 gives the bits of no drive (a sum would turn -0 into +0).
  const float* ex = s.grid.ex.data();
  const float* ed = s.drive.data();
  float* both = s.driven.data();
  for_each_node(s.rt, static_cast<std::int64_t>(n), [&](std::int64_t j) {
    both[j] = ed[j] == 0.0F ? ex[j] : f32(static_cast<double>(ex[j]) + ed[j]);
  });
}

namespace {

#if TARVO_HAVE_AVX2
// The terms of four particles from the tables: the same products and sums in double
// as the loop below, so the same bits; +0 where `on` is 0.
TARVO_TARGET_AVX2 inline void terms_four(const DriveArgs& a, const std::int32_t* j1,
                                         const float* f1, const float* f2, const std::int32_t* on,
                                         const float* vx, const float* weight, double* term) {
  __m256d ed_right;
  const __m256d ed_left = kernels::pair_gather(a.ed_pairs, j1, ed_right);
  __m256d both_right;
  const __m256d both_left = kernels::pair_gather(a.both_pairs, j1, both_right);
  const __m256d w1 = _mm256_cvtps_pd(_mm_loadu_ps(f1));
  const __m256d w2 = _mm256_cvtps_pd(_mm_loadu_ps(f2));
  const __m256d e_drive = _mm256_add_pd(_mm256_mul_pd(w1, ed_left), _mm256_mul_pd(w2, ed_right));
  const __m256d e_total =
      _mm256_add_pd(_mm256_mul_pd(w1, both_left), _mm256_mul_pd(w2, both_right));
  const __m256d share =
      weight == nullptr ? e_drive : _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(weight)), e_drive);
  const __m256d mid = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(vx)),
                                    _mm256_mul_pd(_mm256_set1_pd(a.half_qdt), e_total));
  const __m128i off =
      _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(on)), _mm_setzero_si128());
  _mm256_storeu_pd(term, _mm256_andnot_pd(_mm256_castsi256_pd(_mm256_cvtepi32_epi64(off)),
                                          _mm256_mul_pd(share, mid)));
}
#endif

// The cells, weights and whether on the mesh of n particles, in a loop that
// vectorizes (the float quotient x/dx is the double quotient rounded).
struct DriveCells {
  std::array<std::int32_t, kernels::block> j1;
  std::array<float, kernels::block> f1;
  std::array<float, kernels::block> f2;
  std::array<std::int32_t, kernels::block> on;
};

TARVO_KERNEL void drive_cells(const DriveArgs& a, const float* __restrict x, std::int32_t n,
                              DriveCells& cl) {
  const float dx = a.dx;
  const auto top = static_cast<float>(a.top);
  for (std::int32_t i = 0; i < n; ++i) {
    const float xa = x[i] / dx;
    const bool inside = (xa >= 0.0F) & (xa < top);
    const Weights w = linear_weights(inside ? xa : 0.0F);
    cl.j1[i] = w.j1;
    cl.f1[i] = w.f1;
    cl.f2[i] = w.f2;
    cl.on[i] = inside ? 1 : 0;
  }
}

// The terms of particles from..n-1 with their gathers node by node: the formula of
// the plain loop.
TARVO_KERNEL void plain_terms(const DriveArgs& a, const DriveCells& cl, const float* __restrict vx,
                              const float* __restrict weight, std::int32_t from, std::int32_t n,
                              double* __restrict term) {
  const float* __restrict const ed = a.ed;
  const float* __restrict const both = a.both;
  const double half_qdt = a.half_qdt;
  for (std::int32_t i = from; i < n; ++i) {
    const double w1 = cl.f1[i];
    const double w2 = cl.f2[i];
    const std::int32_t j = cl.j1[i];
    const double e_drive = w1 * ed[j] + w2 * ed[j + 1];
    const double e_total = w1 * both[j] + w2 * both[j + 1];
    const double share = weight == nullptr ? e_drive : static_cast<double>(weight[i]) * e_drive;
    const double t = share * (static_cast<double>(vx[i]) + half_qdt * e_total);
    term[i] = cl.on[i] != 0 ? t : 0.0;
  }
}

// The terms of n particles, E_d(x) w (v + (q/m) dt (ex + E_d)(x) / 2), into term,
// +0 for one that feels no field (off the mesh); the gathers go four particles at a
// time from the tables where the AVX2 copy (Avx2) has them, else particle by
// particle.
template <bool Avx2>
TARVO_KERNEL void drive_terms(const DriveArgs& a, const float* __restrict x,
                              const float* __restrict vx, const float* __restrict weight,
                              std::int32_t n, double* __restrict term) {
  DriveCells cl;
  drive_cells(a, x, n, cl);
  std::int32_t i = 0;
#if TARVO_HAVE_AVX2
  if constexpr (Avx2) {
    if (a.ed_pairs != nullptr && a.both_pairs != nullptr) {
      for (; i + 4 <= n; i += 4) {
        terms_four(a, cl.j1.data() + i, cl.f1.data() + i, cl.f2.data() + i, cl.on.data() + i,
                   vx + i, weight == nullptr ? nullptr : weight + i, term + i);
      }
    }
  }
#endif
  plain_terms(a, cl, vx, weight, i, n, term);
}

void terms_baseline(const DriveArgs& a, const float* x, const float* vx, const float* weight,
                    std::int32_t n, double* term) {
  drive_terms<false>(a, x, vx, weight, n, term);
}

TARVO_TARGET_AVX2 void terms_avx2(const DriveArgs& a, const float* x, const float* vx,
                                  const float* weight, std::int32_t n, double* term) {
  drive_terms<true>(a, x, vx, weight, n, term);
}

// The sum of the terms of n particles in their order.
double ordered_sum(const Simulation& s, const DriveArgs& a, const float* x, const float* vx,
                   const float* weight, std::int32_t n) {
  std::array<double, kernels::block> term;
  double sum = 0.0;
  for (std::int32_t k = 0; k < n; k += kernels::block) {
    const std::int32_t m = std::min(kernels::block, n - k);
    dispatch(s.rt, terms_avx2, terms_baseline, a, x + k, vx + k,
             weight == nullptr ? nullptr : weight + k, m, term.data());
    // A particle that feels no field adds +0, which changes no sum (one that starts
    // at +0 never becomes -0).
    for (std::int32_t i = 0; i < m; ++i) sum += term[i];
  }
  return sum;
}

}  // namespace

DriveArgs drive_args(const Simulation& s, float qm) {
  const auto top = static_cast<std::int32_t>(std::min(s.drive.size(), s.driven.size())) - 1;
  return {s.drive.data(), s.driven.data(), s.grid.dx, top,
          0.5 * static_cast<double>(qm) * s.grid.dt};
}

DriveArgs power_args(Simulation& s) {
  DriveArgs a = drive_args(s, s.phys.q_over_me);
  std::int64_t movers = std::max(s.phys.ne, 0);
  for (const Species& sp : s.species) movers += std::max(sp.n, 0);
  if (use_avx2(s.rt) && movers > a.top && a.top >= 1) {
    // Worth making where the particles outnumber the nodes, as the push's, whose
    // table of the same field it takes where the push has made it.
    pair_table(s.rt, a.ed, a.top, movers, s.rt.drive_pairs);
    a.ed_pairs = s.rt.drive_pairs.data();
    if (s.rt.pairs_ready) {
      a.both_pairs = s.rt.pairs.data();
    } else {
      pair_table(s.rt, a.both, a.top, movers, s.rt.driven_pairs);
      a.both_pairs = s.rt.driven_pairs.data();
    }
  }
  return a;
}

double drive_block(const Simulation& s, const DriveArgs& a, const float* x, const float* vx,
                   const float* weight, std::int32_t m) {
  std::array<double, kernels::block> term;
  dispatch(s.rt, terms_avx2, terms_baseline, a, x, vx, weight, m, term.data());
  // Term i in lane i mod 8, each lane in particle order, the lanes added pairwise: a
  // fixed order for each m, whose additions do not wait on each other one by one (a
  // single chain of 256 took 1.3 ns a particle on one thread).
  std::array<double, 8> lane{};
  std::int32_t i = 0;
  for (; i + 8 <= m; i += 8) {
    for (std::int32_t l = 0; l < 8; ++l) lane[l] += term[i + l];
  }
  for (std::int32_t l = 0; i + l < m; ++l) lane[l] += term[i + l];
  return kernels::pairwise(lane);
}

double drive_sum(const Simulation& s, const float* x, const float* vx, const float* weight,
                 std::int32_t n, float qm) {
  return ordered_sum(s, drive_args(s, qm), x, vx, weight, n);
}

double sine_envelope(const SineDrive& d, double t) {
  // As Drive.envelope: the same operations in the same order, so the same doubles.
  const double tau = t - d.delay;
  const double rise = d.rise;
  const double flat = d.duration;
  constexpr double quarter = 0.5 * std::numbers::pi;
  if (!(tau >= 0.0)) return 0.0;
  if (tau < rise) {
    const double u = std::sin(quarter * std::clamp(tau / rise, 0.0, 1.0));
    return u * u;
  }
  if (tau < rise + flat) return 1.0;
  if (tau < 2.0 * rise + flat) {
    const double fall = std::cos(quarter * std::clamp((tau - rise - flat) / rise, 0.0, 1.0));
    return fall * fall;
  }
  return 0.0;
}

void add_sine_drives(const Runtime& rt, const SineDrive* drives, std::size_t count, double t,
                     float dx, std::int32_t n, double* out) {
  const auto spacing = static_cast<double>(dx);
  for (std::size_t d = 0; d < count; ++d) {
    const SineDrive& drive = drives[d];
    const double peak = drive.amplitude * sine_envelope(drive, t);
    const double phase = drive.omega * t;
    const double k = drive.k;
    for_each_node(rt, n, [&](std::int64_t j) {
      out[j] += peak * std::sin(k * (spacing * static_cast<double>(j)) - phase);
    });
  }
}

namespace {

// The sum over particles 0..n-1 of x, vx (and weight): the sums of their blocks of
// kernels::block (drive_block), added in block order, so the same for any thread
// count. The blocks go to the threads in runs.
double blocks_sum(const Simulation& s, const DriveArgs& a, const float* x, const float* vx,
                  const float* weight, std::int32_t n) {
  n = std::max(n, 0);
  std::vector<double> sums(static_cast<std::size_t>((n + kernels::block - 1) / kernels::block));
  for_each_run(s.rt, n, [&](std::int32_t first, std::int32_t m) {
    for (std::int32_t k = 0; k < m; k += kernels::block) {
      sums[static_cast<std::size_t>((first + k) / kernels::block)] = drive_block(
          s, a, x + first + k, vx + first + k, weight == nullptr ? nullptr : weight + first + k,
          std::min(kernels::block, m - k));
    }
  });
  double sum = 0.0;
  for (const double v : sums) sum += v;
  return sum;
}

}  // namespace

double add_species_power(const Simulation& s, const DriveArgs& a, double power) {
  for (const Species& sp : s.species) {
    DriveArgs b = drive_args(s, sp.qm);
    b.ed_pairs = a.ed_pairs;
    b.both_pairs = a.both_pairs;
    power +=
        static_cast<double>(sp.q) * blocks_sum(s, b, sp.x.data(), sp.vx.data(), sp.w.data(), sp.n);
  }
  return power;
}

double drive_power(Simulation& s) {
  // P = sum over particles of q E_d(x_i) w_i v_i at mid-push, v_i + (q/m) dt (ex + E_d)(x_i)/2:
  // the drive's share of the push's change of kinetic energy, m v_mid dv. In double: the
  // electrons' blocks_sum times qe, then each species' times its charge, in the order of
  // the list.
  const DriveArgs a = power_args(s);
  const double electrons =
      static_cast<double>(s.phys.qe) *
      blocks_sum(s, a, s.part.x.data() + 1, s.part.vx.data() + 1, nullptr, s.phys.ne);
  return add_species_power(s, a, electrons);
}

}  // namespace tarvo
