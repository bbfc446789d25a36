// Further particle kinds beside the program's electrons: a species that is those
// electrons moves as they do, a run with several gives the same bytes on any thread
// count, absorbing walls keep every charge accounted for, and bad species are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "chunks.hpp"
#include "helpers.hpp"
#include "numerics.hpp"

namespace tarvo {
namespace {

using test::same_bits;
using test::Sim;

// n particles of weight w over [lo, hi), velocities v0 + a sin of their index.
Species make_species(std::int32_t n, float q, float qm, std::int32_t bc, float lo, float hi,
                     float v0, float spread, float w) {
  Species sp;
  sp.n = n;
  sp.q = q;
  sp.qm = qm;
  sp.bc_particle = bc;
  sp.x = Array(n);
  sp.vx = Array(n);
  sp.w = Array(n);
  for (std::int32_t k = 0; k < n; ++k) {
    sp.x[k] = f32(lo + (hi - lo) * (k + 0.5) / n);
    sp.vx[k] = f32(v0 + spread * std::sin(0.7 * k));
    sp.w[k] = f32(w * (1.0 + 0.5 * std::cos(0.3 * k)));
  }
  return sp;
}

// Both copies of the kernels give a species' density the same bits, also for
// particles beyond the ends of the mesh.
TEST(Species, DensityIsTheSameOnEitherCopyOfTheKernels) {
  Sim sim;
  sim->diag.igraph = 0;
  setup(*sim);
  sim->species.push_back(
      make_species(30001, 1.0F, 0.01F, 1, -3.0F, sim->phys.grid_length + 3.0F, 0.0F, 0.1F, 0.7F));
  std::vector<double> rho[2];
  for (const Isa isa : {Isa::best, Isa::baseline}) {
    sim->rt.isa = isa;
    species_density(*sim);
    rho[isa == Isa::best ? 0 : 1] = sim->rt.species_rho;
  }
  ASSERT_EQ(rho[0].size(), rho[1].size());
  EXPECT_EQ(std::memcmp(rho[0].data(), rho[1].data(), rho[0].size() * sizeof(double)), 0);
}

// A species holding the program's own electrons (weight 1, their charge and
// charge-to-mass ratio) moves as they do: the same push and boundaries, and a
// deposit summed in double where the electrons' is rounded to floats.
TEST(Species, TheProgramsElectronsAsASpeciesMoveAsThey) {
  Sim program;
  Sim species;
  for (Sim* s : {&program, &species}) {
    (*s)->diag.igraph = 0;
    (*s)->diag.ihist = 0;
    setup(**s);
    (*s)->grid.itime = 0;
    loadx(**s);
    loadv(**s);
  }
  const std::int32_t ne = species->phys.ne;
  Species sp;
  sp.n = ne;
  sp.q = species->phys.qe;
  sp.qm = species->phys.q_over_me;
  sp.x = Array(ne);
  sp.vx = Array(ne);
  sp.w = Array(ne);
  for (std::int32_t i = 0; i < ne; ++i) {
    sp.x[i] = species->part.x[i + 1];
    sp.vx[i] = species->part.vx[i + 1];
    sp.w[i] = 1.0F;
  }
  species->species.push_back(std::move(sp));
  species->phys.ne = 0;
  const float e0 = kinetic_energy(*program);
  EXPECT_NEAR(kinetic_energy(*species), e0, 1e-5 * e0);
  for (Sim* s : {&program, &species}) {
    density(**s);
    field(**s);
  }
  for (std::int32_t it = 1; it <= 50; ++it) {
    for (Sim* s : {&program, &species}) {
      (*s)->grid.itime = it;
      particles(**s, false);
      field(**s);
    }
  }
  const Species& moved = species->species[0];
  double dx_max = 0.0;
  for (std::int32_t i = 0; i < ne; ++i) {
    dx_max = std::max(dx_max, std::fabs(static_cast<double>(moved.x[i]) - program->part.x[i + 1]));
  }
  EXPECT_LT(dx_max, 1e-4);
  for (std::int32_t j = 0; j <= program->grid.nx; ++j)
    ASSERT_NEAR(species->grid.ex[j], program->grid.ex[j], 1e-5) << j;
  const float e1 = kinetic_energy(*program);
  EXPECT_NEAR(kinetic_energy(*species), e1, 1e-4 * e1);
}

// A species' density depends on its particles alone: the same bits in any order of
// them, on any thread count, and whatever unit the deposit starts from (the last
// deposit's, kept as a hint: here wrong in both directions, and one so fine that
// the sums overflow). A weight that is not a finite number reaches the nodes of its
// particle alone, and once it is finite again the density is what it was.
TEST(Species, DensityDependsOnTheParticlesAlone) {
  Sim sim;
  sim->diag.igraph = 0;
  setup(*sim);
  const float L = sim->phys.grid_length;
  sim->species.push_back(make_species(50001, 1.0F, 0.01F, 1, -2.0F, L + 2.0F, 0.0F, 0.1F, 0.7F));
  Species& sp = sim->species[0];
  species_density(*sim);
  const std::vector<double> fresh = sim->rt.species_rho;
  const double right = sim->rt.species_scales.at(0);
  ASSERT_GT(right, 0.0);
  const auto same = [&](const std::vector<double>& rho) {
    return rho.size() == fresh.size() &&
           std::memcmp(rho.data(), fresh.data(), rho.size() * sizeof(double)) == 0;
  };
  for (const double hint : {0.0, right * 2.0, right / 2.0, std::ldexp(right, 40), 1e-30}) {
    sim->rt.species_scales[0] = hint;
    species_density(*sim);
    EXPECT_TRUE(same(sim->rt.species_rho)) << "starting from " << hint;
    EXPECT_EQ(sim->rt.species_scales[0], right) << "starting from " << hint;
  }
  // Reversed, and each block's particles interleaved with another's.
  for (std::int32_t i = 0, j = sp.n - 1; i < j; ++i, --j) {
    std::swap(sp.x[i], sp.x[j]);
    std::swap(sp.w[i], sp.w[j]);
  }
  for (std::int32_t i = 0; i + 300 < sp.n; i += 2) {
    std::swap(sp.x[i], sp.x[i + 300]);
    std::swap(sp.w[i], sp.w[i + 300]);
  }
  for (const int threads : {1, 4}) {
    sim->rt.threads = threads;
    species_density(*sim);
    EXPECT_TRUE(same(sim->rt.species_rho)) << threads << " threads";
  }
  // Particle k's nodes: the cell of its position, inside the mesh.
  const std::int32_t k = 20000;
  ASSERT_GT(sp.x[k], 0.0F);
  const auto node = static_cast<std::size_t>(std::floor(sp.x[k] / sim->grid.dx));
  const float kept = sp.w[k];
  for (const float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    sp.w[k] = bad;
    species_density(*sim);
    const std::vector<double>& rho = sim->rt.species_rho;
    for (std::size_t j = 0; j < rho.size(); ++j) {
      EXPECT_EQ(std::isfinite(rho[j]), j != node && j != node + 1) << bad << " at node " << j;
    }
  }
  sp.w[k] = kept;
  species_density(*sim);
  EXPECT_TRUE(same(sim->rt.species_rho));
}

// Weights over nine decades: each node's density is within its particles' count of
// units of the exact sum of their shares, and a unit is at most 2^-60 of the count
// times the largest charge (what the guide promises of light particles).
TEST(Species, WidelySpreadWeightsKeepTheirShareToAUnit) {
  Sim sim;
  sim->diag.igraph = 0;
  setup(*sim);
  const float dx = sim->grid.dx;
  const std::int32_t n = 40000;
  // Inside the mesh, past its first cell (where f1 + f2 may differ from 1).
  Species sp =
      make_species(n, 1.0F, 0.01F, 1, 1.5F * dx, sim->phys.grid_length - dx, 0.0F, 0.1F, 1.0F);
  for (std::int32_t k = 0; k < n; ++k) sp.w[k] = f32(std::pow(10.0, -9.0 * ((k * 7919) % n) / n));
  sim->species.push_back(std::move(sp));
  species_density(*sim);
  const Species& kind = sim->species[0];
  const double re = 1.0 / static_cast<double>(dx);
  std::vector<long double> exact(sim->rt.species_rho.size(), 0.0L);
  std::vector<std::int32_t> count(exact.size(), 0);
  for (std::int32_t k = 0; k < n; ++k) {
    const Weights lw = linear_weights(f32(static_cast<double>(kind.x[k]) / dx));
    const long double q = static_cast<long double>(re) * kind.w[k];
    exact[lw.j1] += q * lw.f1;
    exact[lw.j1 + 1] += q * lw.f2;
    ++count[lw.j1];
    ++count[lw.j1 + 1];
  }
  const double unit = 1.0 / sim->rt.species_scales.at(0);
  EXPECT_LE(unit, std::ldexp(static_cast<double>(n) * re, -60));  // the largest weight is 1
  for (std::size_t j = 0; j < exact.size(); ++j) {
    const long double off = std::fabs(static_cast<long double>(sim->rt.species_rho[j]) - exact[j]);
    EXPECT_LE(off, count[j] * unit + 1e-15L * std::fabs(exact[j])) << "node " << j;
  }
}

// Electrons and ions in several species, with reflecting and absorbing walls and a
// drive: the same bytes for 1, 2 and 7 threads, through the one-pass step and the
// stages one by one.
TEST(Species, SeveralSpeciesGiveTheSameBytesOnAnyThreadCount) {
  struct Out {
    std::vector<Array> arrays;
    std::vector<std::int32_t> counts;
    std::vector<double> absorbed;
    Array ex;
    float energy;
  };
  const auto run_with = [](int threads) {
    Sim sim;
    sim->rt.threads = threads;
    sim->diag.igraph = 0;
    sim->diag.ihist = 0;
    sim->grid.bc_particle = 2;
    sim->grid.bc_field = 3;
    sim->phys.ne = 0;
    sim->phys.rho0 = 0.0F;
    sim->las.ilas = 1;
    sim->las.a0 = 0.01F;
    sim->las.w0 = 1.1F;
    sim->las.xlam = 5.0F;
    sim->las.tp = 1e6F;
    const float L = sim->phys.grid_length;
    sim->species.push_back(make_species(150000, -L / 150000, -1.0F, 4, 0.0F, L, 0.0F, 0.3F, 1.0F));
    sim->species.push_back(make_species(60000, L / 60000, 0.01F, 2, 0.0F, L, 0.0F, 0.03F, 1.0F));
    sim->species.push_back(
        make_species(30000, -0.1F * L / 30000, -1.0F, 1, 0.0F, L, 0.5F, 0.05F, 1.0F));
    setup(*sim);
    loadx(*sim);
    density(*sim);
    field(*sim);
    for (std::int32_t it = 1; it <= 8; ++it) {
      sim->grid.itime = it;
      if (it % 2 == 0) {
        particles(*sim, false);
      } else {
        push(*sim);
        boundaries(*sim);
        density(*sim);
      }
      field(*sim);
    }
    Out out;
    for (const Species& sp : sim->species) {
      out.arrays.insert(out.arrays.end(), {sp.x, sp.vx, sp.w});
      out.counts.push_back(sp.n);
      out.absorbed.insert(out.absorbed.end(), {sp.absorbed_left, sp.absorbed_right});
    }
    out.ex = sim->grid.ex;
    out.energy = kinetic_energy(*sim);
    return out;
  };
  const Out one = run_with(1);
  EXPECT_LT(one.counts[0], 150000);  // electrons were absorbed
  for (const int threads : {2, 7}) {
    const Out many = run_with(threads);
    EXPECT_EQ(many.counts, one.counts) << threads;
    EXPECT_EQ(many.absorbed, one.absorbed) << threads;
    for (std::size_t k = 0; k < one.arrays.size(); ++k)
      EXPECT_TRUE(same_bits(many.arrays[k], one.arrays[k])) << k << ", " << threads;
    EXPECT_TRUE(same_bits(many.ex, one.ex)) << threads;
    EXPECT_EQ(std::memcmp(&many.energy, &one.energy, sizeof(float)), 0) << threads;
  }
}

// The step's pass over the species leaves the bits that the stages leave one by one:
// particles, charge density, field and kinetic energy, for species of several
// chunks between reflecting walls, periodic, and between absorbing walls, beside the
// program's electrons.
TEST(Species, TheOnePassEqualsTheStagesOneByOne) {
  Sim fused;
  Sim staged;
  for (Sim* sim : {&fused, &staged}) {
    Simulation& s = **sim;
    s.diag.igraph = 0;
    s.diag.ihist = 0;
    s.grid.bc_particle = 2;
    s.grid.bc_field = 2;
    s.phys.ne = 20000;
    const float L = s.phys.grid_length;
    s.species.push_back(make_species(70001, L / 70001, 0.02F, 2, 0.0F, L, 0.0F, 0.04F, 1.0F));
    s.species.push_back(
        make_species(30000, -0.1F * L / 30000, -1.0F, 1, 0.0F, L, 0.4F, 0.2F, 1.0F));
    s.species.push_back(
        make_species(20000, -0.1F * L / 20000, -1.0F, 4, 0.0F, L, 0.0F, 0.5F, 1.0F));
    setup(s);
    initial_pass(s);
  }
  fused->rt.threads = 3;
  staged->rt.threads = 1;
  for (std::int32_t it = 1; it <= 4; ++it) {
    fused->grid.itime = it;
    staged->grid.itime = it;
    if (it == 3) {
      // Heavier particles: the pass finds its unit too fine once it has moved them and
      // deposits again; the stages start from none, so the two meet only if the
      // density is that of the particles alone.
      for (Sim* sim : {&fused, &staged}) {
        for (Species& sp : (*sim)->species)
          for (std::int32_t i = 0; i < sp.n; ++i) sp.w[i] *= 4096.0F;
      }
      staged->rt.species_scales.clear();
    }
    const std::optional<float> energy = particles(*fused, true);
    push(*staged);
    boundaries(*staged);
    density(*staged);
    const float staged_energy = kinetic_energy(*staged);
    ASSERT_TRUE(energy.has_value());
    EXPECT_EQ(std::memcmp(&*energy, &staged_energy, sizeof(float)), 0) << "step " << it;
    ASSERT_TRUE(same_bits(fused->grid.rhoe, staged->grid.rhoe)) << "step " << it;
    for (std::size_t k = 0; k < fused->species.size(); ++k) {
      const Species& a = fused->species[k];
      const Species& b = staged->species[k];
      ASSERT_EQ(a.n, b.n) << "species " << k << " step " << it;
      ASSERT_TRUE(same_bits(a.x, b.x) && same_bits(a.vx, b.vx) && same_bits(a.w, b.w))
          << "species " << k << " step " << it;
      // The pass's own energy and momentum, which the record takes: those of the
      // passes after it, bit for bit; none where the stages ran (absorbing walls).
      if (a.bc_particle == 4) {
        EXPECT_EQ(a.last_step, -1);
        continue;
      }
      ASSERT_EQ(a.last_step, it) << "species " << k;
      const double energy_k = species_energy(*fused, a);
      const double momentum_k = species_momentum(*fused, a);
      EXPECT_EQ(std::memcmp(&a.last_energy, &energy_k, sizeof(double)), 0) << "species " << k;
      EXPECT_EQ(std::memcmp(&a.last_momentum, &momentum_k, sizeof(double)), 0) << "species " << k;
    }
    field(*fused);
    field(*staged);
  }
  EXPECT_LT(fused->species[2].n, 20000);  // the absorbing walls took some
  // A step without a history row leaves no sums that could be taken for its own.
  fused->grid.itime = 5;
  particles(*fused, false);
  for (const Species& sp : fused->species) EXPECT_EQ(sp.last_step, -1);
}

// Absorbing walls: every particle left is inside, and the charge of those that left
// is on the walls, the right amount on each.
TEST(Species, AbsorbingWallsAccountForEveryCharge) {
  Sim sim;
  sim->grid.bc_particle = 2;
  sim->grid.bc_field = 3;
  sim->phys.ne = 0;
  sim->phys.rho0 = 1.0F;
  sim->diag.ihist = 0;
  sim->diag.igraph = 0;
  const float L = sim->phys.grid_length;
  // Fast electrons, most of them drifting right.
  sim->species.push_back(make_species(4000, -L / 4000, -1.0F, 4, 0.0F, L, 0.4F, 0.6F, 1.0F));
  setup(*sim);
  loadx(*sim);
  const Species& sp = sim->species[0];
  const auto charge = [&] {
    double q = 0.0;
    for (std::int32_t k = 0; k < sp.n; ++k) q += static_cast<double>(sp.q) * sp.w[k];
    return q;
  };
  const double before = charge();
  density(*sim);
  field(*sim);
  for (std::int32_t it = 1; it <= 60; ++it) {
    sim->grid.itime = it;
    particles(*sim, false);
    field(*sim);
  }
  ASSERT_LT(sp.n, 4000);
  for (std::int32_t k = 0; k < sp.n; ++k) {
    ASSERT_GT(sp.x[k], sim->phys.wall_left);
    ASSERT_LT(sp.x[k], sim->phys.wall_right);
  }
  EXPECT_NEAR(charge() + sp.absorbed_left + sp.absorbed_right, before, 1e-9 * std::fabs(before));
  EXPECT_LT(sp.absorbed_right, sp.absorbed_left);  // more (negative) charge to the right
  EXPECT_LT(sp.absorbed_left, 0.0);
}

TEST(Species, BadSpeciesAreRefused) {
  const struct {
    const char* what;
    void (*spoil)(Species&);
  } table[] = {
      {"q", [](Species& sp) { sp.q = 0.0F; }},
      {"qm", [](Species& sp) { sp.qm = 0.0F; }},
      {"qm", [](Species& sp) { sp.qm = std::nanf(""); }},
      {"bc_particle", [](Species& sp) { sp.bc_particle = 3; }},
      {"n", [](Species& sp) { sp.n = 11; }},  // beyond its arrays
      {"n", [](Species& sp) { sp.n = -1; }},
  };
  for (const auto& row : table) {
    Sim sim;
    sim->phys.ne = 0;
    sim->species.push_back(make_species(10, -1.0F, -1.0F, 1, 0.0F, 1.0F, 0.0F, 0.0F, 1.0F));
    setup(*sim);
    row.spoil(sim->species[0]);
    try {
      check_state(*sim);
      ADD_FAILURE() << row.what << " was accepted";
    } catch (const ParameterError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("species[0].") + row.what),
                std::string::npos)
          << e.what();
    }
  }
  // Without species the program's electrons are needed, and a positive background.
  Sim plain;
  plain->phys.ne = 0;
  EXPECT_THROW(check_parameters(*plain), ParameterError);
  plain->phys.ne = 10;
  plain->phys.rho0 = 0.0F;
  EXPECT_THROW(check_parameters(*plain), ParameterError);
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// A plasma of ne electrons (on nx cells; 0: the program's) three steps after its
// load, on three threads, with no snapshots.
void three_steps(Simulation& s, std::int32_t ne, std::int32_t nx, std::int32_t bc_particle,
                 std::int32_t bc_field) {
  s.phys.ne = ne;
  if (nx > 0) s.grid.nx = nx;
  s.grid.bc_particle = bc_particle;
  s.grid.bc_field = bc_field;
  s.diag.igraph = 0;
  s.rt.threads = 3;
  setup(s);
  initial_pass(s);
  for (std::int32_t it = 1; it <= 3; ++it) {
    s.grid.itime = it;
    step(s);
  }
}

// The velocities' sum and the kinetic energy that the one-pass step forms equal the
// sums over the electrons formed afresh, bit for bit, at sizes of one chunk and of
// many and at a fine mesh, periodic and between reflecting walls (which turn
// velocities after the push).
TEST(Momentum, TheStepsVelocitySumIsTheSumFormedAfresh) {
  const struct {
    std::int32_t ne;
    std::int32_t nx;                                      // 0: the program's
  } sizes[] = {{4000, 0}, {300003, 0}, {300003, 16384}};  // the last: two chunks
  for (const std::int32_t mode : {1, 2}) {
    for (const auto& size : sizes) {
      const std::int32_t ne = size.ne;
      Sim sim;
      three_steps(*sim, ne, size.nx, mode, mode);
      ASSERT_EQ(sim->last_velocity_step, 3);
      const double fused = electron_velocity_sum(*sim);
      sim->last_velocity_step = -1;  // formed afresh
      EXPECT_EQ(electron_velocity_sum(*sim), fused) << ne << " mode " << mode;
      // And the kinetic energy, formed afresh block by block on the threads.
      ASSERT_EQ(sim->last_energy_step, 3);
      const float energy = kinetic_energy(*sim);
      EXPECT_EQ(std::memcmp(&energy, &sim->last_energy, sizeof(float)), 0)
          << ne << " mode " << mode;
      double plain = 0.0;
      for (std::int32_t i = 1; i <= ne; ++i) plain += sim->part.vx[i];
      EXPECT_NEAR(fused, plain, 1e-9 * ne) << ne;
      EXPECT_NE(fused, 0.0);
    }
  }
}

// A beam's sums over a range of the electrons: the same bits from the step's own
// block sums and formed afresh, whether a range ends inside a block or on its edge;
// together the plasma's momentum, and each range its own plain sums. Periodic,
// between reflecting walls and re-injecting (which change velocities after the
// push), above npm and at it and below.
TEST(Momentum, ARangesSumsAreTheSameFromTheStepAndAfresh) {
  for (const std::int32_t mode : {1, 2, 3}) {
    for (const std::int32_t ne : {4000, 100003}) {
      Sim sim;
      three_steps(*sim, ne, 0, mode, mode == 1 ? 1 : 2);
      // Bounds inside a block, on a block's edge, an empty range, and the last block.
      const std::vector<std::int32_t> bounds{0, 1000, 1024, 1024, ne / 2 + 7, ne};
      const std::vector<ElectronSums> own = electron_range_sums(*sim, bounds);
      const double total = electron_velocity_sum(*sim);
      sim->last_velocity_step = -1;  // formed afresh
      const std::vector<ElectronSums> fresh = electron_range_sums(*sim, bounds);
      double velocity = 0.0;
      for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        EXPECT_EQ(own[k].energy, fresh[k].energy) << ne << " mode " << mode << " range " << k;
        EXPECT_EQ(own[k].velocity, fresh[k].velocity) << ne << " mode " << mode << " range " << k;
        double squares = 0.0;
        double plain = 0.0;
        for (std::int32_t i = bounds[k]; i < bounds[k + 1]; ++i) {
          const double v = sim->part.vx[static_cast<std::size_t>(i) + 1];
          squares += v * v;
          plain += v;
        }
        EXPECT_NEAR(own[k].energy, 0.5 * static_cast<double>(sim->phys.e_mass) * squares,
                    1e-12 * std::abs(own[k].energy) + 1e-300);
        EXPECT_NEAR(own[k].velocity, plain, 1e-9 * ne);
        velocity += own[k].velocity;
      }
      EXPECT_EQ(own[2].energy, 0.0);  // the empty range
      EXPECT_NEAR(velocity, total, 1e-9 * ne);
    }
  }
  Sim sim;
  setup(*sim);
  const std::int32_t ne = sim->phys.ne;
  for (const std::vector<std::int32_t>& bad :
       {std::vector<std::int32_t>{0}, {1, ne}, {0, ne - 1}, {0, 10, 5, ne}}) {
    EXPECT_THROW(electron_range_sums(*sim, bad), std::invalid_argument);
  }
}

// The passes of the default team report to its watch over processors that other work
// holds (TeamWatch), the electrons' deposit and a species' alike; a team of a size
// the caller gave is not watched.
TEST(TeamWatch, TheDefaultTeamsPassesAreWatched) {
  for (const int threads : {0, 2}) {
    Sim sim;
    sim->diag.igraph = 0;
    sim->phys.ne = 20000;
    sim->rt.threads = threads;
    setup(*sim);
    loadx(*sim);
    const int noted = threads == 0 && watched(sim->rt) ? thread_count(sim->rt) : 0;
    density(*sim);
    EXPECT_EQ(sim->rt.watch.last_team, noted) << threads << " threads";
    sim->rt.watch.last_team = 0;
    sim->species.push_back(
        make_species(30001, 1.0F, 0.01F, 1, 0.0F, sim->phys.grid_length, 0.0F, 0.1F, 0.7F));
    species_density(*sim);
    EXPECT_EQ(sim->rt.watch.last_team, noted) << threads << " threads, a species";
    sim->rt.hist.close();
  }
}

}  // namespace
}  // namespace tarvo
