// Run-time sizes and threads: the same bytes for every thread count, the one-pass
// step equal to the stages one by one, sums that stay accurate at 10^7 electrons,
// and sizes that cannot be had refused cleanly.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "chunks.hpp"
#include "helpers.hpp"
#include "kernels.hpp"
#include "numerics.hpp"
#include "reference.hpp"

namespace tarvo {
namespace {

using test::read_file;
using test::same_bits;
using test::Sim;

struct Case {
  const char* name;
  std::int32_t bc_particle;
  std::int32_t bc_field;
  std::int32_t ne;
  std::int32_t nx;
  std::int32_t sort_every = 0;
};

std::ostream& operator<<(std::ostream& os, const Case& tc) {
  return os << tc.name;
}

// Everything a run leaves: its files and its arrays.
struct Outputs {
  std::vector<std::string> files;
  Array x, vx, rhoe, ex, phi;
};

Outputs run_case(const Case& tc, std::int32_t threads, std::int32_t steps) {
  Sim sim;
  sim->grid.bc_particle = tc.bc_particle;
  sim->grid.bc_field = tc.bc_field;
  sim->phys.ne = tc.ne;
  sim->grid.nx = tc.nx;
  sim->grid.ntrun = steps;
  sim->diag.igraph = steps / 2;
  sim->rt.threads = threads;
  sim->sort_every = tc.sort_every;
  setup(*sim);
  run(*sim);
  Outputs out;
  for (const char* name : {"hist.data", "edens0.data", "field0.data", "edens1.data", "field1.data",
                           "edens2.data", "field2.data"}) {
    out.files.push_back(read_file(sim.dir / name));
  }
  out.files.push_back(sim.console_text());
  out.x = sim->part.x;
  out.vx = sim->part.vx;
  out.rhoe = sim->grid.rhoe;
  out.ex = sim->grid.ex;
  out.phi = sim->grid.phi;
  return out;
}

class ThreadCounts : public ::testing::TestWithParam<Case> {};

// No result may depend on how many threads share the work, also with more threads
// than the machine has cores.
TEST_P(ThreadCounts, GiveTheSameBytes) {
  const Case& tc = GetParam();
  constexpr std::int32_t steps = 6;
  const Outputs one = run_case(tc, 1, steps);
  ASSERT_EQ(test::lines_of(one.files[0]).size(), static_cast<std::size_t>(steps) + 1);
  for (const std::int32_t threads : {2, 7, 15}) {
    const Outputs many = run_case(tc, threads, steps);
    for (std::size_t f = 0; f < one.files.size(); ++f)
      EXPECT_EQ(many.files[f], one.files[f]) << "output " << f << ", " << threads << " threads";
    EXPECT_TRUE(same_bits(many.x, one.x)) << threads << " threads";
    EXPECT_TRUE(same_bits(many.vx, one.vx)) << threads << " threads";
    EXPECT_TRUE(same_bits(many.rhoe, one.rhoe)) << threads << " threads";
    EXPECT_TRUE(same_bits(many.ex, one.ex)) << threads << " threads";
    EXPECT_TRUE(same_bits(many.phi, one.phi)) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ThreadCounts,
                         ::testing::Values(Case{"Periodic", 1, 1, 1000000, 1000},
                                           Case{"ReflectingWalls", 2, 2, 1000000, 1000},
                                           Case{"Reinjection", 3, 2, 1000000, 1000},
                                           Case{"PeriodicParticlesFieldWalls", 1, 2, 1000000, 1000},
                                           Case{"WallsPeriodicField", 2, 1, 1000000, 1000},
                                           Case{"ReinjectionPeriodicField", 3, 1, 1000000, 1000},
                                           Case{"FineMesh", 1, 1, 1000000, 1 << 16},
                                           // 2^14 blocks and more: the chunks' sums on the team.
                                           Case{"ManyBlocks", 1, 1, 4500000, 1000},
                                           // Re-injection draws in electron order.
                                           Case{"SortedReinjection", 3, 2, 1000000, 4096, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

class OnePassStep : public ::testing::TestWithParam<Case> {};

// step() runs the particle stages block by block in one pass; it must leave what
// push, boundaries, density, field and the history leave when called one by one.
TEST_P(OnePassStep, EqualsTheStagesOneByOne) {
  const Case& tc = GetParam();
  Sim fused;
  Sim staged;
  for (Sim* sim : {&fused, &staged}) {
    (*sim)->grid.bc_particle = tc.bc_particle;
    (*sim)->grid.bc_field = tc.bc_field;
    (*sim)->phys.ne = tc.ne;
    (*sim)->grid.nx = tc.nx;
    (*sim)->diag.igraph = 0;
    setup(**sim);
    initial_pass(**sim);
  }
  fused->rt.threads = 4;
  staged->rt.threads = 1;
  for (std::int32_t it = 1; it <= 4; ++it) {
    fused->grid.itime = it;
    step(*fused);
    staged->grid.itime = it;
    push(*staged);
    boundaries(*staged);
    density(*staged);
    field(*staged);
    histories(*staged);
    ASSERT_TRUE(same_bits(fused->part.x, staged->part.x)) << "step " << it;
    ASSERT_TRUE(same_bits(fused->part.vx, staged->part.vx)) << "step " << it;
    ASSERT_TRUE(same_bits(fused->grid.rhoe, staged->grid.rhoe)) << "step " << it;
    ASSERT_TRUE(same_bits(fused->grid.ex, staged->grid.ex)) << "step " << it;
  }
  fused->rt.hist.close();
  staged->rt.hist.close();
  EXPECT_EQ(read_file(fused.dir / "hist.data"), read_file(staged.dir / "hist.data"));
}

INSTANTIATE_TEST_SUITE_P(Modes, OnePassStep,
                         ::testing::Values(Case{"PeriodicSmall", 1, 1, 5000, 100},
                                           Case{"WallsSmall", 2, 2, 4999, 100},
                                           Case{"ReinjectionSmall", 3, 2, 5000, 100},
                                           Case{"Periodic", 1, 1, 300001, 700},
                                           Case{"Walls", 2, 2, 300001, 700},
                                           Case{"Reinjection", 3, 1, 300001, 700}),
                         [](const auto& info) { return std::string(info.param.name); });

// The one pass from any positions, on and off the mesh, beyond several lengths, and
// not a number or infinite, with each copy of the kernels and in every particle
// boundary mode (mode 3's re-injections included): the bits of the baseline stages,
// which gather the field node by node from no table (the vector copies read the
// field's pairs, and on a fine mesh its float nodes).
TEST(OnePass, FromAnyPositionsEqualsTheStagesOneByOne) {
  struct Size {
    std::int32_t ne;
    std::int32_t nx;
  };
  for (const Isa isa : {Isa::best, Isa::avx2, Isa::baseline}) {
    for (const auto [ne, nx] :
         {Size{5000, 100}, Size{20000, 100}, Size{40000, kernels::node_table_cells + 1}}) {
      for (const std::int32_t mode : {1, 2, 3}) {
        Sim fused;
        Sim staged;
        fused->grid.bc_particle = mode;
        fused->grid.bc_field = mode;
        fused->phys.ne = ne;
        fused->grid.nx = nx;
        fused->diag.igraph = 0;
        setup(*fused);
        initial_pass(*fused);
        std::mt19937 gen(static_cast<std::uint32_t>(ne + mode));
        std::uniform_real_distribution<float> inside(0.0F, fused->phys.grid_length);
        std::uniform_real_distribution<float> far(-40.0F, 50.0F);
        std::bernoulli_distribution away(0.05);
        std::normal_distribution<float> thermal(0.0F, 0.3F);
        for (std::int32_t i = 1; i <= ne; ++i) {
          fused->part.x[i] = away(gen) ? far(gen) : inside(gen);
          fused->part.vx[i] = thermal(gen);
        }
        fused->part.x[1] = std::numeric_limits<float>::quiet_NaN();
        fused->part.x[2] = std::numeric_limits<float>::infinity();
        fused->part.x[3] = -std::numeric_limits<float>::infinity();
        fused->part.vx[4] = -0.0F;  // off the mesh, its velocity keeps its sign
        fused->part.x[4] = -30.0F;
        density(*fused);
        field(*fused);
        setup(*staged);
        reference::copy_state(*fused, *staged);
        fused->rt.isa = isa;
        staged->rt.isa = Isa::baseline;
        fused->rt.threads = 3;
        for (std::int32_t it = 1; it <= 2; ++it) {
          const std::optional<float> energy = particles(*fused, true);
          push(*staged);
          boundaries(*staged);
          density(*staged);
          const std::string where = "ne " + std::to_string(ne) + " nx " + std::to_string(nx) +
                                    " mode " + std::to_string(mode) + " isa " +
                                    std::to_string(static_cast<int>(isa)) + " step " +
                                    std::to_string(it);
          ASSERT_TRUE(same_bits(fused->part.x, staged->part.x)) << where;
          ASSERT_TRUE(same_bits(fused->part.vx, staged->part.vx)) << where;
          ASSERT_TRUE(same_bits(fused->grid.rhoe, staged->grid.rhoe)) << where;
          ASSERT_TRUE(energy.has_value());
          const float staged_energy = kinetic_energy(*staged);
          EXPECT_EQ(std::memcmp(&*energy, &staged_energy, sizeof(float)), 0) << where;
          field(*fused);
          field(*staged);
        }
      }
    }
  }
}

// At 10^7 electrons a float running sum of the kinetic energy is about 1.5 % low;
// the chunked sums must stay within 1e-6 of a double sum, and the mesh must hold
// the deposited charge within 1e-6 too.
TEST(Accuracy, KineticEnergyAndChargeAtTenMillionElectrons) {
  Sim sim;
  sim->phys.ne = 10000000;
  sim->grid.nx = 1000;
  sim->diag.igraph = 0;
  setup(*sim);
  initial_pass(*sim);
  for (std::int32_t it = 1; it <= 2; ++it) {
    sim->grid.itime = it;
    step(*sim);
  }
  const Simulation& s = *sim;
  double energy = 0.0;
  double charge = 0.0;
  const double re = s.phys.qe / s.grid.dx;
  for (std::int32_t i = 1; i <= s.phys.ne; ++i) {
    energy += static_cast<double>(s.part.vx[i]) * s.part.vx[i] * (0.5 * s.phys.e_mass);
    const Weights w = linear_weights(s.part.x[i] / s.grid.dx);
    charge += re * (static_cast<double>(w.f1) + w.f2);
  }
  EXPECT_NEAR(kinetic_energy(s), energy, 1e-6 * energy);
  double mesh = 0.0;
  for (std::int32_t j = 0; j < s.grid.nx; ++j) mesh += s.grid.rhoe[j];  // node nx is node 0
  EXPECT_NEAR(mesh, charge, 1e-6 * std::fabs(charge));
  // The quiet start stays quiet at this size: the plasma is neutral node by node.
  EXPECT_NEAR(charge * s.grid.dx, -s.phys.rho0 * s.phys.grid_length, 1e-5);
}

// Above the old capacities the deposit is in fixed point: its sums are exact, so
// the density of the same electrons in another order has the same bits, and each
// node is the plain double sum of its contributions to within a float's rounding.
// The team's ranges of blocks hand every block to exactly one thread, also when
// threads run at very unequal speeds and take over each other's ranges, for teams
// larger than the blocks, counts that do not divide evenly, and fewer threads than
// ranges (a team that could not be had, or a step called inside a parallel region).
TEST(BlockRanges, EveryBlockGoesToOneThread) {
  struct Team {
    std::int32_t blocks;
    int threads;
    int ranges;
  };
  for (const Team t : {Team{0, 3, 3}, Team{1, 4, 4}, Team{7, 8, 8}, Team{1000, 3, 3},
                       Team{4097, 6, 6}, Team{1000, 2, 5}, Team{300, 1, 4}}) {
    BlockRanges ranges(t.blocks, t.ranges);
    std::vector<std::atomic<int>> taken(static_cast<std::size_t>(t.blocks));
    std::atomic<int> outside{0};
    std::vector<int> by_thread(static_cast<std::size_t>(t.threads), 0);
    int team = 0;
#pragma omp parallel num_threads(t.threads)
    {
      const int slot = omp_get_thread_num();
#pragma omp single
      team = omp_get_num_threads();
      ranges.take(slot, [&](std::int32_t b) {
        if (b < 0 || b >= t.blocks) {
          outside.fetch_add(1);
          return;
        }
        taken[static_cast<std::size_t>(b)].fetch_add(1, std::memory_order_relaxed);
        ++by_thread[static_cast<std::size_t>(slot)];
        // Thread 0 slow, so that the others take its range over.
        volatile double spin = 0.0;
        for (int k = 0; k < (slot == 0 ? 20000 : 200); ++k) spin = spin + 1.0;
      });
    }
    EXPECT_EQ(outside.load(), 0);
    for (std::int32_t b = 0; b < t.blocks; ++b) {
      EXPECT_EQ(taken[static_cast<std::size_t>(b)].load(), 1) << t.blocks << " blocks, block " << b;
    }
    // The slow thread's range went mostly to the others.
    if (t.blocks >= 1000 && team == t.threads && t.ranges == t.threads) {
      EXPECT_LT(by_thread[0], t.blocks / t.threads / 2) << t.blocks << " blocks";
    }
  }
}

// On a coarse mesh and on one whose partials the team packs before it sums them
// (packed_from).
TEST(Deposit, AboveTheOldCapacitiesDoesNotDependOnTheElectronsOrder) {
  for (const auto& [cells, threads] : {std::pair{64, 3}, std::pair{2 * packed_from, 7}}) {
    SCOPED_TRACE(cells);
    Sim sim;
    sim->phys.ne = 200000;
    sim->grid.nx = cells;
    sim->rt.threads = threads;
    setup(*sim);
    Simulation& s = *sim;
    loadx(s);  // the electrons' charge; their positions below
    std::uint64_t state = 12345;
    for (std::int32_t i = 1; i <= s.phys.ne; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      s.part.x[i] =
          static_cast<float>(static_cast<double>(state >> 11) * 0x1p-53 * s.phys.grid_length);
    }
    density(s);
    const Array forward = s.grid.rhoe;
    std::vector<double> plain(s.grid.rhoe.size(), 0.0);
    const double re = static_cast<double>(s.phys.qe / s.grid.dx);
    for (std::int32_t i = 1; i <= s.phys.ne; ++i) {
      const Weights w = linear_weights(s.part.x[i] / s.grid.dx);
      plain[static_cast<std::size_t>(w.j1)] += re * w.f1;
      plain[static_cast<std::size_t>(w.j1) + 1] += re * w.f2;
    }
    plain[0] += plain[static_cast<std::size_t>(s.grid.nx)];  // the periodic fold
    for (std::int32_t j = 0; j < s.grid.nx; ++j)
      EXPECT_NEAR(s.grid.rhoe[j], plain[static_cast<std::size_t>(j)],
                  1e-6 * std::fabs(plain[static_cast<std::size_t>(j)]));
    std::reverse(s.part.x.begin() + 1, s.part.x.begin() + s.phys.ne + 1);
    s.rt.threads = 1;
    density(s);
    EXPECT_TRUE(same_bits(forward, s.grid.rhoe));
    // Sorted, as a code keeping its electrons in cell order would hold them.
    std::sort(s.part.x.begin() + 1, s.part.x.begin() + s.phys.ne + 1);
    s.rt.threads = 7;
    density(s);
    EXPECT_TRUE(same_bits(forward, s.grid.rhoe));
    // The baseline copy of the kernels forms the same integers.
    s.rt.isa = Isa::baseline;
    density(s);
    EXPECT_TRUE(same_bits(forward, s.grid.rhoe));
  }
}

struct PackedWord {
  int slot;
  std::int64_t word;
  std::uint64_t value;
};

struct PackedCase {
  std::string name;
  std::vector<PackedWord> words;
};

// The packed sum leaves out the tiles of a partial that its deposit did not touch.
// Words where that can go wrong, each case alone in two partials of 8 tiles: the sums
// must be those of every entry of every partial, and the partials zero after them.
TEST(Deposit, PackedSumsLeaveOutOnlyTilesThatHoldNothing) {
  constexpr std::int64_t entries = 2 * packed_from;
  constexpr std::int64_t t = kernels::partial_tile;
  const std::vector<PackedCase> cases = {
      {"first entry", {{0, 0, 3}}},
      {"a right share across a tile's edge", {{0, 2 * (t - 1) + 1, 5}}},
      {"a right share alone", {{1, 2 * (3 * t + 70) + 1, 7}}},
      {"the last entry's two sums", {{1, 2 * entries - 2, 9}, {1, 2 * entries - 1, 4}}},
      {"sums that cancel", {{1, 2 * 1500, 3}, {1, 2 * 1499 + 1, ~std::uint64_t{2}}}},
      {"two partials, one tile", {{0, 2 * (5 * t + 1), 11}, {1, 2 * (5 * t + 2) + 1, 13}}},
  };
  for (const PackedCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::vector<std::uint64_t>> acc(2, std::vector<std::uint64_t>(2 * entries, 0));
    std::vector<std::vector<std::uint8_t>> used(2, std::vector<std::uint8_t>(entries / t, 0xff));
    for (const PackedWord& w : tc.words) acc[w.slot][w.word] = w.value;
    std::vector<std::uint64_t> expected(entries, 0);
    for (const auto& a : acc) {
      for (std::int64_t e = 0; e < entries; ++e) expected[e] += kernels::entry_sum(a.data(), e);
    }
    const auto part = [&](int k) { return acc[k].data(); };
    const auto marks = [&](int k) { return used[k].data(); };
    std::vector<std::uint64_t> got(entries, ~std::uint64_t{0});
    pack_partials(2, entries, part, marks);
    take_partials(2, entries, part, marks,
                  [&](std::int32_t first, const std::uint64_t* sum, std::int32_t m) {
                    std::copy_n(sum, m, got.begin() + first);
                  });
    EXPECT_EQ(got, expected);
    for (const auto& a : acc) EXPECT_EQ(std::count(a.begin(), a.end(), 0U), 2 * entries);
  }
}

// An electron's charge is a whole number of units, shared by its two nodes: the
// entries hold exactly the electrons' count times it, also for electrons at or
// beyond the ends, and each node is within a unit per electron of the exact share
// (in the first cell within 2^-24 of a charge).
TEST(Deposit, FixedPointKeepsEveryElectronsChargeWhole) {
  constexpr std::int32_t top = 50;
  constexpr std::int32_t n = kernels::block;
  const float dx = 0.1F;
  const float re = -0.37F;
  const double scale = 0x1p40;
  std::vector<float> x(n);
  std::uint64_t state = 7;
  for (float& xi : x) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    xi = static_cast<float>(static_cast<double>(state >> 11) * 0x1p-53 * 6.0 - 0.5);
  }
  x[0] = 0.0F;
  x[1] = 1e-30F;  // the first cell, where f1 is 1 - f2 rounded
  x[2] = std::numeric_limits<float>::quiet_NaN();
  // Two sums an entry: its left shares and the right shares for the entry after it.
  std::vector<std::int64_t> pairs(2 * (top + 3), 0);
  kernels::deposit_fixed(x.data(), dx, re, top, n, scale, pairs.data());
  std::vector<std::int64_t> acc(top + 3);
  for (std::size_t e = 0; e < acc.size(); ++e)
    acc[e] = static_cast<std::int64_t>(kernels::entry_sum(
        reinterpret_cast<const std::uint64_t*>(pairs.data()), static_cast<std::int64_t>(e)));
  EXPECT_EQ(pairs.back(), 0) << "a share beside the last entry";
  const double q = static_cast<double>(re) * scale;
  std::int64_t total = 0;
  for (const std::int64_t a : acc) total += a;
  EXPECT_EQ(total, static_cast<std::int64_t>(q) * n);
  std::vector<double> exact(acc.size(), 0.0);
  std::vector<int> count(acc.size(), 0);
  for (const float xi : x) {
    const float xa = xi / dx;
    if (!(xa > -2.0F && xa < static_cast<float>(top + 1))) {
      exact[0] += q;
      ++count[0];
      continue;
    }
    const Weights w = linear_weights(xa);
    exact[static_cast<std::size_t>(w.j1 + 1)] += q * w.f1;
    exact[static_cast<std::size_t>(w.j1 + 2)] += q * w.f2;
    ++count[static_cast<std::size_t>(w.j1 + 1)];
    ++count[static_cast<std::size_t>(w.j1 + 2)];
  }
  // A unit of rounding, and in the first cell the 2^-24 of a charge by which the
  // rounded f1 leaves 1 - f2.
  const double slack = 1.0 + std::fabs(q) * 0x1p-24;
  for (std::size_t j = 0; j < acc.size(); ++j)
    EXPECT_LE(std::fabs(static_cast<double>(acc[j]) - exact[j]), count[j] * slack + 0.5)
        << "entry " << j;
}

// A contribution is rounded to the nearest unit, ties to even, exactly for every
// magnitude the deposit can meet (the scale keeps each within 2^50 units).
TEST(Deposit, FixedPointRoundsToNearestTiesToEven) {
  const struct {
    double value;
    std::int64_t units;
  } cases[] = {{0.0, 0},
               {-0.0, 0},
               {0.25, 0},
               {0.5, 0},
               {0.75, 1},
               {1.5, 2},
               {2.5, 2},
               {-0.5, 0},
               {-1.5, -2},
               {-2.75, -3},
               {0x1p50 + 0.5, (std::int64_t{1} << 50)},
               {0x1p50 + 1.5, (std::int64_t{1} << 50) + 2},
               {-(0x1p51 - 1.0), -((std::int64_t{1} << 51) - 1)},
               {0x1p51 - 1.0, (std::int64_t{1} << 51) - 1},
               {12345678.499999999, 12345678}};
  for (const auto& one : cases) EXPECT_EQ(kernels::fixed_point(one.value), one.units) << one.value;
}

#if TARVO_HAVE_AVX2
TARVO_TARGET_AVX2 void push_summed_avx2(const kernels::PushArgs& a, double half_mass,
                                        std::int32_t n, float* x, float* vx,
                                        kernels::BlockSums& sums) {
  kernels::push_block_summed<true>(a, half_mass, n, x, vx, sums);
}
#endif

// The push that forms the block's energy and velocity sums on its way moves the
// electrons as the push alone does and gives the bits of the sums taken after it,
// for every block length (each tail after the whole fours and eights), with
// electrons off the mesh and velocities of either sign and zero.
TEST(Push, TheSumsItFormsAreTheSumsTakenAfterIt) {
#if TARVO_HAVE_AVX2
  if (__builtin_cpu_supports("avx2") == 0) GTEST_SKIP() << "no AVX2 on this processor";
  constexpr std::int32_t top = 40;
  const float dx = 0.1F;
  std::vector<float> ex(top + 1);
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> field(-2.0F, 2.0F);
  for (float& e : ex) e = field(gen);
  std::vector<double> pairs;
  pair_table(Runtime{}, ex.data(), top, 0, pairs);
  const kernels::PushArgs a{ex.data(), dx, top, -0.731, 0.2, pairs.data()};
  const double half_mass = 0.5 * 1.3;
  std::uniform_real_distribution<float> where(-0.5F, 4.5F);  // partly off the mesh
  std::normal_distribution<float> thermal(0.0F, 1.0F);
  for (std::int32_t n = 1; n <= kernels::block; ++n) {
    std::vector<float> x(n);
    std::vector<float> vx(n);
    for (std::int32_t k = 0; k < n; ++k) {
      x[k] = where(gen);
      vx[k] = k % 13 == 5 ? -0.0F : thermal(gen);
    }
    std::vector<float> x2 = x;
    std::vector<float> vx2 = vx;
    kernels::BlockSums sums{};
    push_summed_avx2(a, half_mass, n, x.data(), vx.data(), sums);
    kernels::push_block<false>(a, n, x2.data(), vx2.data());
    ASSERT_EQ(std::memcmp(x.data(), x2.data(), x.size() * sizeof(float)), 0) << n;
    ASSERT_EQ(std::memcmp(vx.data(), vx2.data(), vx.size() * sizeof(float)), 0) << n;
    const double energy = kernels::double_sum(vx2.data(), n, half_mass);
    const double velocity = kernels::velocity_sum(vx2.data(), n);
    EXPECT_EQ(std::memcmp(&sums.energy, &energy, sizeof(double)), 0) << n;
    EXPECT_EQ(std::memcmp(&sums.velocity, &velocity, sizeof(double)), 0) << n;
  }
#else
  GTEST_SKIP() << "built without the AVX2 copies";
#endif
}

// Sizes beyond the old capacities load evenly: positions in double steps, levels
// in double, every index draw within 1..n.
TEST(LargeLoads, PositionsAndVelocitiesStaySound) {
  Sim sim;
  sim->phys.ne = 3000001;
  sim->grid.nx = 2000;
  setup(*sim);
  sim->rt.hist.close();
  loadx(*sim);
  loadv(*sim);
  const auto& x = sim->part.x;
  const double spacing = 10.0 / 3000001;
  for (const std::int32_t i : {1, 2, 1500000, 3000000, 3000001})
    EXPECT_EQ(x[i], static_cast<float>((i - 0.5) * spacing)) << i;
  double sum2 = 0.0;
  float vmax = 0.0F;
  for (std::int32_t i = 1; i <= sim->phys.ne; ++i) {
    sum2 += static_cast<double>(sim->part.vx[i]) * sim->part.vx[i];
    vmax = std::max(vmax, std::fabs(sim->part.vx[i]));
  }
  // The quiet start's mean square velocity: vte^2 up to the discreteness of the levels.
  EXPECT_NEAR(sum2 / sim->phys.ne, 0.01, 1e-4);
  EXPECT_LE(vmax, amplitude(1, sim->phys.ne, 0.1F));
}

// A caller may borrow one of the stages' threads (rt.lend_thread); one is always kept.
TEST(Threads, ALentThreadLeavesTheTeamOneShortAndNeverEmpty) {
#ifndef _OPENMP
  GTEST_SKIP() << "built without OpenMP: one thread";
#endif
  for (const auto& [asked, lent, team] :
       {std::tuple{3, false, 3}, std::tuple{3, true, 2}, std::tuple{1, true, 1}}) {
    Runtime rt;
    rt.threads = asked;
    rt.lend_thread = lent;
    EXPECT_EQ(thread_count(rt), team) << asked << (lent ? " lent" : "");
  }
}

// The default team's watch, fed passes of a team of `team` threads at `at` ms that
// took `work` ms until the first thread was done and ended `late` ms after it.
struct Watched {
  TeamWatch w;
  void pass(int team, double at, double work, double late) {
    const auto ns = [](double ms) { return static_cast<std::int64_t>(ms * 1e6); };
    w.note(team, 15, ns(at), ns(at + work), ns(at + work + late));
  }
  // n passes a ms apart from `at` on, held up (5 ms late) or not.
  double passes(int team, double at, int n, bool held) {
    for (int k = 0; k < n; ++k) pass(team, at + k, 0.1, held ? 5.0 : 0.01);
    return at + n;
  }
};

TEST(TeamWatch, HiccupsAndShortDelaysKeepTheWholeTeam) {
  Watched a;
  a.pass(15, 0.0, 0.1, 20.0);  // a team's first pass makes its threads
  double at = a.passes(15, 1.0, 3, true);
  at = a.passes(15, at, 5, false);
  at = a.passes(15, at, 1, true);  // three of the last eight
  EXPECT_EQ(a.w.cap, 0);
  // Late, but within half a millisecond, or within a quarter of the first one's time.
  for (int k = 0; k < 8; ++k) a.pass(15, at + 10 * k, 0.1, 0.4);
  for (int k = 0; k < 8; ++k) a.pass(15, at + 100 + 10 * k, 4.0, 0.9);
  EXPECT_EQ(a.w.cap, 0);
  Watched one;
  one.passes(1, 0.0, 10, true);  // one thread waits for no other
  EXPECT_EQ(one.w.cap, 0);
}

TEST(TeamWatch, ATeamHeldUpKeepsToAThreadFewerAndTriesOneMoreLater) {
  Watched a;
  double at = a.passes(15, 0.0, 4, true);  // the first is the team's first
  EXPECT_EQ(a.w.cap, 0);
  at = a.passes(15, at, 1, true);
  EXPECT_EQ(a.w.cap, 14);
  at = a.passes(14, at, 10, false);
  a.pass(14, 999.0, 0.1, 0.01);  // within a second of the change
  EXPECT_EQ(a.w.cap, 14);
  a.pass(14, 1000.0 + at, 0.1, 0.01);  // the whole team again
  EXPECT_EQ(a.w.cap, 0);
  // That try failed: held up again at once, the next waits two seconds.
  at = a.passes(15, 1001.0 + at, 5, true);
  EXPECT_EQ(a.w.cap, 14);
  a.pass(14, at + 1500.0, 0.1, 0.01);
  EXPECT_EQ(a.w.cap, 14);
  a.pass(14, at + 2010.0, 0.1, 0.01);
  EXPECT_EQ(a.w.cap, 0);
  // Held up on 13 of 15 processors: two threads fewer, one after the other.
  Watched b;
  at = b.passes(15, 0.0, 5, true);
  at = b.passes(14, at, 5, true);
  EXPECT_EQ(b.w.cap, 13);
  b.pass(13, at + 1010.0, 0.1, 0.01);
  EXPECT_EQ(b.w.cap, 14);
}

// The cap limits the default team alone: a count the caller gave is kept.
TEST(TeamWatch, ACapLimitsOnlyTheDefaultTeam) {
#ifndef _OPENMP
  GTEST_SKIP() << "built without OpenMP: one thread";
#endif
  Runtime rt;
  rt.watch.cap = 2;
  rt.threads = 4;
  EXPECT_EQ(thread_count(rt), 4);
  rt.threads = 0;
  if (watched(rt))
    EXPECT_EQ(thread_count(rt), std::min(2, default_threads()));
  else
    EXPECT_EQ(thread_count(rt), default_threads());  // OMP_NUM_THREADS gave the count
}

// The watch changes the default team's size between steps: a run whose team changes
// so (its partials and tables made again for each size) leaves the bytes of a run on
// one thread throughout. Where OMP_NUM_THREADS gives the count, the caller's count
// changes instead, the same sizes.
TEST(TeamWatch, ATeamThatChangesBetweenStepsLeavesTheBytesOfOneThread) {
  Sim one;
  Sim changing;
  for (Sim* sim : {&one, &changing}) {
    (*sim)->phys.ne = 300001;
    (*sim)->grid.nx = 700;
    (*sim)->diag.igraph = 0;
    setup(**sim);
    initial_pass(**sim);
  }
  one->rt.threads = 1;
  const bool caps = watched(changing->rt);
  for (std::int32_t it = 1; it <= 6; ++it) {
    const int size = std::array{3, 1, 2, 0, 3, 2}[static_cast<std::size_t>(it - 1)];
    if (caps)
      changing->rt.watch.cap = size;
    else
      changing->rt.threads = size;
    for (Sim* sim : {&one, &changing}) {
      (*sim)->grid.itime = it;
      step(**sim);
    }
    ASSERT_TRUE(same_bits(changing->part.x, one->part.x)) << "step " << it;
    ASSERT_TRUE(same_bits(changing->part.vx, one->part.vx)) << "step " << it;
    ASSERT_TRUE(same_bits(changing->grid.rhoe, one->grid.rhoe)) << "step " << it;
    ASSERT_TRUE(same_bits(changing->grid.ex, one->grid.ex)) << "step " << it;
  }
  one->rt.hist.close();
  changing->rt.hist.close();
  EXPECT_EQ(read_file(changing.dir / "hist.data"), read_file(one.dir / "hist.data"));
}

TEST(Sizes, ArraysFollowTheSizesAndStagesRefuseSizesTheyDoNotHave) {
  Sim sim;
  setup(*sim);
  EXPECT_EQ(sim->part.x.size(), 5001U);  // the old capacities, up to them
  EXPECT_EQ(sim->grid.rhoe.size(), 501U);
  sim->rt.hist.close();
  sim->phys.ne = 20000;
  sim->grid.nx = 1500;
  try {
    check_state(*sim);
    FAIL() << "a size larger than the arrays passed";
  } catch (const ParameterError& e) {
    EXPECT_STREQ(e.what(),
                 "parameter nx = 1500 is larger than the grid arrays sized by setup; call setup "
                 "again");
  }
  setup(*sim);
  EXPECT_EQ(sim->part.x.size(), 20001U);
  EXPECT_EQ(sim->grid.rhoe.size(), 1502U);
  sim->grid.dx = static_cast<float>(10.0 / 1500);
  EXPECT_NO_THROW(check_state(*sim));
  sim->rt.hist.close();
}

// Arrays whose memory the system will not give are a clear error, not a crash.
TEST(Sizes, MemoryThatCannotBeHadIsAClearError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit lim{rlim_t{2} << 30U, rlim_t{2} << 30U};  // 2 GiB of address space
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    int code = 1;  // setup accepted it
    {
      Sim sim;
      sim->phys.ne = 1 << 30;  // 8 GiB of particle arrays
      try {
        setup(*sim);
      } catch (const MemoryError& e) {
        const std::string msg = e.what();
        const bool named = msg.find("ne = 1073741824 electrons") != std::string::npos &&
                           msg.find("8.0 GiB") != std::string::npos;
        code = named && !std::filesystem::exists(sim.dir / "hist.data") ? 0 : 2;
      }
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace tarvo
