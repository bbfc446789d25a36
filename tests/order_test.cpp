// Sorting the particles by cell: a stable permutation whose order depends on the
// positions alone, and, above the old capacities, a run that sorts moves every
// electron and ion as the run that does not, with the same density and field bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "helpers.hpp"

namespace tarvo {
namespace {

using test::read_file;
using test::same_bits;
using test::Sim;

// The sort's key as its users see it: below the mesh, each cell j = floor(x/dx),
// from the mesh's end on.
std::int32_t key(float x, float dx, std::int32_t nx) {
  const float xa = x / dx;
  if (!(xa >= 0.0F)) return -1;
  return xa < static_cast<float>(nx) ? static_cast<std::int32_t>(std::floor(xa)) : nx;
}

// Scattered positions, some beyond both ends; each particle's index in its velocity
// (exact below 2^24), so that the sorted arrays show where every particle went.
void scatter(float* x, float* v, float* w, std::int32_t n, float length, std::uint64_t seed) {
  for (std::int32_t k = 0; k < n; ++k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>(seed >> 11) * 0x1p-53;
    x[k] = static_cast<float>((1.2 * u - 0.1) * length);
    v[k] = static_cast<float>(k);
    if (w != nullptr) w[k] = static_cast<float>(0.5 + u);
  }
}

// Whether particles 0..n-1 (x, v, w) are those of `before` in cell order, equal
// cells in their order before.
void expect_sorted(const float* x, const float* v, const float* w, const std::vector<float>& x0,
                   const std::vector<float>& w0, std::int32_t n, float dx, std::int32_t nx) {
  std::vector<bool> seen(static_cast<std::size_t>(n), false);
  for (std::int32_t k = 0; k < n; ++k) {
    const auto from = static_cast<std::int32_t>(v[k]);
    ASSERT_TRUE(from >= 0 && from < n && !seen[static_cast<std::size_t>(from)]) << k;
    seen[static_cast<std::size_t>(from)] = true;
    ASSERT_EQ(x[k], x0[static_cast<std::size_t>(from)]) << k;
    if (w != nullptr) {
      ASSERT_EQ(w[k], w0[static_cast<std::size_t>(from)]) << k;
    }
    if (k == 0) continue;
    const std::int32_t before = key(x[k - 1], dx, nx);
    const std::int32_t here = key(x[k], dx, nx);
    ASSERT_LE(before, here) << k;
    if (before == here) {
      ASSERT_LT(v[k - 1], v[k]) << k;  // stable
    }
  }
}

TEST(SortByCell, IsAStablePermutationTheSameOnAnyThreadCount) {
  constexpr std::int32_t ne = 100003;
  constexpr std::int32_t ns = 70001;
  std::vector<Array> first;
  for (const std::int32_t threads : {1, 2, 7}) {
    Sim sim;
    sim->grid.nx = 1000;
    sim->phys.ne = ne;
    sim->rt.threads = threads;
    setup(*sim);  // sizes the arrays
    Simulation& s = *sim;
    scatter(s.part.x.data() + 1, s.part.vx.data() + 1, nullptr, ne, 10.0F, 7);
    Species sp;
    sp.n = ns;
    sp.x = Array(ns);
    sp.vx = Array(ns);
    sp.w = Array(ns);
    scatter(sp.x.data(), sp.vx.data(), sp.w.data(), ns, 10.0F, 11);
    s.species.push_back(std::move(sp));
    const std::vector<float> x0(s.part.x.data() + 1, s.part.x.data() + 1 + ne);
    const Species& kind = s.species[0];
    const std::vector<float> sx0(kind.x.data(), kind.x.data() + ns);
    const std::vector<float> sw0(kind.w.data(), kind.w.data() + ns);

    sort_particles(s);

    expect_sorted(s.part.x.data() + 1, s.part.vx.data() + 1, nullptr, x0, {}, ne, s.grid.dx, 1000);
    expect_sorted(kind.x.data(), kind.vx.data(), kind.w.data(), sx0, sw0, ns, s.grid.dx, 1000);
    const std::vector<Array> now = {s.part.x, s.part.vx, kind.x, kind.vx, kind.w};
    if (first.empty()) {
      first = now;
      continue;
    }
    for (std::size_t a = 0; a < now.size(); ++a)
      EXPECT_TRUE(same_bits(now[a], first[a])) << "array " << a << ", " << threads << " threads";
  }
}

// Everything a run leaves that the sort may touch.
struct Outcome {
  std::string history;
  Array x, vx, rhoe, ex, phi;
  std::vector<std::array<float, 3>> ions;  // (x, v, w) of the species, in one order
};

Outcome run_sorted(std::int32_t bc, std::int32_t threads, std::int32_t sort_every) {
  Sim sim;
  sim->grid.bc_particle = bc;
  sim->grid.bc_field = bc;
  sim->phys.ne = 200000;
  sim->grid.nx = 4096;
  sim->grid.ntrun = 12;
  sim->diag.igraph = 0;
  sim->rt.threads = threads;
  sim->sort_every = sort_every;
  // Mobile ions of many weights, in no order, by the same walls.
  constexpr std::int32_t ni = 30000;
  Species ions;
  ions.n = ni;
  ions.q = -0.1F * sim->phys.qe;
  ions.qm = -0.01F * sim->phys.q_over_me;
  ions.bc_particle = bc;
  ions.x = Array(ni);
  ions.vx = Array(ni);
  ions.w = Array(ni);
  scatter(ions.x.data(), ions.vx.data(), ions.w.data(), ni, sim->phys.grid_length, 5);
  for (std::int32_t k = 0; k < ni; ++k) {
    ions.x[k] = std::clamp(ions.x[k], 0.01F, sim->phys.grid_length - 0.01F);
    ions.vx[k] = 1e-3F * std::sin(static_cast<float>(k));
  }
  sim->species.push_back(std::move(ions));
  setup(*sim);
  tarvo::run(*sim);
  const Species& kind = sim->species[0];
  std::vector<std::array<float, 3>> triples;
  for (std::int32_t k = 0; k < kind.n; ++k) triples.push_back({kind.x[k], kind.vx[k], kind.w[k]});
  std::sort(triples.begin(), triples.end());
  return {read_file(sim.dir / "hist.data"),
          sim->part.x,
          sim->part.vx,
          sim->grid.rhoe,
          sim->grid.ex,
          sim->grid.phi,
          triples};
}

// The (x, v) pairs of electrons 1..ne in one order.
std::vector<std::pair<float, float>> pairs_of(const Outcome& r) {
  std::vector<std::pair<float, float>> p;
  for (std::size_t k = 1; k < r.x.size() && k <= 200000; ++k) p.emplace_back(r.x[k], r.vx[k]);
  std::sort(p.begin(), p.end());
  return p;
}

// Above the old capacities each electron's path depends on its own position and
// velocity and the field, whose density is exact in any order, as a species' is at
// any count: sorting changes the particles' order and, in the last bits, the kinetic
// energy's sum, nothing else.
TEST(SortByCell, ARunThatSortsMovesEveryElectronAsOneThatDoesNot) {
  for (const std::int32_t bc : {1, 2}) {
    const Outcome plain = run_sorted(bc, 3, 0);
    const Outcome sorted = run_sorted(bc, 3, 5);
    EXPECT_FALSE(same_bits(plain.x, sorted.x)) << "mode " << bc << ": nothing was sorted";
    EXPECT_EQ(pairs_of(plain), pairs_of(sorted)) << "mode " << bc;
    EXPECT_TRUE(plain.ions == sorted.ions) << "mode " << bc;
    EXPECT_TRUE(same_bits(plain.rhoe, sorted.rhoe)) << "mode " << bc;
    EXPECT_TRUE(same_bits(plain.ex, sorted.ex)) << "mode " << bc;
    EXPECT_TRUE(same_bits(plain.phi, sorted.phi)) << "mode " << bc;
    const auto a = test::lines_of(plain.history);
    const auto b = test::lines_of(sorted.history);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      float ta = 0, ea = 0, tb = 0, eb = 0;
      ASSERT_EQ(std::sscanf(a[k].c_str(), "%f %f", &ta, &ea), 2);
      ASSERT_EQ(std::sscanf(b[k].c_str(), "%f %f", &tb, &eb), 2);
      EXPECT_EQ(ta, tb);
      EXPECT_NEAR(ea, eb, 1e-6 * std::fabs(ea)) << "row " << k;
    }
    // A run that sorts is itself the same on any thread count.
    const Outcome again = run_sorted(bc, 1, 5);
    EXPECT_EQ(again.history, sorted.history);
    EXPECT_TRUE(same_bits(again.x, sorted.x));
    EXPECT_TRUE(same_bits(again.vx, sorted.vx));
  }
}

}  // namespace
}  // namespace tarvo
