// Particle advance: the leapfrog push and the three particle boundary modes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "chunks.hpp"
#include "helpers.hpp"
#include "numerics.hpp"

namespace tarvo {
namespace {

using test::Sim;

struct PushCase {
  const char* name;
  float x;  // position, on a mesh of spacing 0.125
  float vx;
  std::int32_t bc_field;
  float exi;  // field the electron must feel
};

std::ostream& operator<<(std::ostream& os, const PushCase& c) {
  return os << c.name;
}

class Pusher : public ::testing::TestWithParam<PushCase> {};

TEST_P(Pusher, AcceleratesWithTheInterpolatedFieldThenMoves) {
  const PushCase& tc = GetParam();
  Sim sim;
  sim.mesh(80, 10.0F);
  sim->phys.ne = 1;
  Grid& g = sim->grid;
  // ex(j) = 1 + j on the interior; wall mode keeps ex(0) = 0.
  for (int j = 0; j <= 81; ++j) g.ex[j] = static_cast<float>(1 + j);
  if (tc.bc_field == 2) g.ex[0] = 0.0F;
  sim->part.x[1] = tc.x;
  sim->part.vx[1] = tc.vx;
  push(*sim);
  // q_over_me = -1 and dt = 0.2: a positive field lowers the velocity.
  const float vnew = f32(tc.vx + -1.0 * static_cast<double>(0.2F) * tc.exi);
  EXPECT_EQ(sim->part.vx[1], vnew) << tc.name;
  EXPECT_EQ(sim->part.x[1], f32(tc.x + static_cast<double>(vnew) * 0.2F)) << tc.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pusher,
    ::testing::Values(PushCase{"on node 3", 0.375F, 0.0F, 1, 4.0F},
                      PushCase{"quarter past node 3", 0.40625F, 0.5F, 1, 4.25F},
                      PushCase{"on node 0", 0.0F, -0.1F, 1, 1.0F},
                      PushCase{"wall cell next to node 0", 0.0625F, 0.0F, 2, 1.0F},
                      PushCase{"between nx and nx+1", 10.0625F, 0.0F, 1, 81.5F}));

TEST(Pusher, RestInZeroFieldStaysPut) {
  Sim sim;
  loadx(*sim);
  const ParticleArray x0 = sim->part.x;
  push(*sim);
  EXPECT_EQ(sim->part.x, x0);
  for (std::int32_t i = 1; i <= 5000; ++i) ASSERT_EQ(sim->part.vx[i], 0.0F);
}

TEST(Pusher, SignOfTheAcceleration) {
  Sim sim;
  sim->phys.ne = 1;
  sim->grid.ex.fill(0.5F);
  sim->part.x[1] = 5.0F;
  push(*sim);
  EXPECT_LT(sim->part.vx[1], 0.0F);  // electrons are pushed against the field
  EXPECT_LT(sim->part.x[1], 5.0F);
  sim->phys.q_over_me = 1.0F;
  sim->part.vx[1] = 0.0F;
  push(*sim);
  EXPECT_GT(sim->part.vx[1], 0.0F);
}

struct BoundaryCase {
  std::int32_t bc_particle;
  float x;
  float x_after;
  bool reversed;
};

std::ostream& operator<<(std::ostream& os, const BoundaryCase& c) {
  return os << "bc_particle=" << c.bc_particle << " x=" << c.x;
}

class Boundaries : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(Boundaries, BringsElectronsBack) {
  const BoundaryCase& tc = GetParam();
  Sim sim;
  sim->grid.bc_particle = tc.bc_particle;
  sim->phys.ne = 1;
  sim->phys.wall_left = tc.bc_particle == 2 ? 0.05F : 0.0F;
  sim->phys.wall_right = tc.bc_particle == 2 ? 9.95F : 10.0F;
  sim->part.x[1] = tc.x;
  sim->part.vx[1] = 0.25F;
  boundaries(*sim);
  EXPECT_EQ(sim->part.x[1], tc.x_after) << "from " << tc.x;
  EXPECT_EQ(sim->part.vx[1], tc.reversed ? -0.25F : 0.25F) << "from " << tc.x;
}

INSTANTIATE_TEST_SUITE_P(
    Periodic, Boundaries,
    ::testing::Values(BoundaryCase{1, -0.3F, 9.7F, false}, BoundaryCase{1, 10.0F, 0.0F, false},
                      BoundaryCase{1, 10.2F, 0.19999981F, false},
                      BoundaryCase{1, 0.0F, 0.0F, false},
                      // -1e-8 + 10 rounds to 10, and the second test sees the stored 10.
                      BoundaryCase{1, -1e-8F, 0.0F, false},
                      // Only one system length per step.
                      BoundaryCase{1, -10.5F, -0.5F, false}, BoundaryCase{1, 9.99F, 9.99F, false}));

INSTANTIATE_TEST_SUITE_P(
    Walls, Boundaries,
    ::testing::Values(BoundaryCase{2, 0.03F, f32(2 * 0.05 - 0.03F), true},
                      BoundaryCase{2, 9.99F, f32(2 * static_cast<double>(9.95F) - 9.99F), true},
                      // An electron exactly on a wall stays there, reversed.
                      BoundaryCase{2, 0.05F, 0.05F, true}, BoundaryCase{2, 9.95F, 9.95F, true},
                      BoundaryCase{2, 5.0F, 5.0F, false},
                      // Mode 3 reflects at the left wall, about 0.
                      BoundaryCase{3, -0.2F, 0.2F, true}, BoundaryCase{3, 0.0F, 0.0F, true},
                      BoundaryCase{3, 5.0F, 5.0F, false}));

TEST(Boundaries, ReflectedValuesAreTheMirrorImages) {
  EXPECT_FLOAT_EQ(f32(2 * static_cast<double>(0.05F) - 0.03F), 0.07F);
  EXPECT_FLOAT_EQ(f32(2 * static_cast<double>(9.95F) - 9.99F), 9.91F);
}

TEST(Boundaries, ReinjectionGivesFreshThermalVelocitiesIntoTheSystem) {
  Sim sim;
  sim->grid.bc_particle = 3;
  loadx(*sim);  // ne = 5000: walls at 0 and 10
  const float vmax = amplitude(1, 5000, 0.1F);
  std::set<float> seen;
  for (int call = 0; call < 200; ++call) {
    sim->part.x[1] = 10.3F;
    sim->part.vx[1] = 5.0F;
    sim->part.x[2] = 10.0F;  // exactly on the wall: re-injected too
    sim->part.vx[2] = 5.0F;
    boundaries(*sim);
    EXPECT_FLOAT_EQ(sim->part.x[1], 9.7F);
    EXPECT_EQ(sim->part.x[2], 10.0F);
    for (const int i : {1, 2}) {
      const float v = sim->part.vx[i];
      ASSERT_LE(v, 0.0F);
      ASSERT_LE(-v, vmax);
      seen.insert(v);
    }
  }
  // The draws continue from call to call instead of repeating one velocity.
  EXPECT_GT(seen.size(), 390U);
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

using test::Sim;

// The drive of the record's formula, amplitude a0, frequency w0 and wavelength xlam,
// switched on at once and held.
Las& sine_drive(Simulation& s, float a0, float w0, float xlam) {
  Las& l = s.las;
  l.ilas = 1;
  l.a0 = a0;
  l.w0 = w0;
  l.xlam = xlam;
  l.tp = 1e6F;
  return l;
}

// The drive's envelope: 0 before the delay, sin^2 up over trise, flat for tp, cos^2
// down, 0 after.
TEST(Drive, EnvelopeRisesHoldsAndFalls) {
  Las l{};
  l.tdel = 2.0F;
  l.trise = 4.0F;
  l.tp = 10.0F;
  const struct {
    double t, g;
  } table[] = {{0.0, 0.0},  {1.999, 0.0}, {2.0, 0.0},  {4.0, 0.5},  {6.0, 1.0},
               {11.0, 1.0}, {16.0, 1.0},  {18.0, 0.5}, {20.0, 0.0}, {30.0, 0.0}};
  for (const auto& row : table) EXPECT_NEAR(drive_envelope(l, row.t), row.g, 1e-6) << row.t;
  l.trise = 0.0F;  // switched on and off at once
  EXPECT_EQ(drive_envelope(l, 1.0), 0.0);
  EXPECT_EQ(drive_envelope(l, 2.0), 1.0);
  EXPECT_EQ(drive_envelope(l, 12.5), 0.0);
}

// An electron on node j of an empty field feels exactly the drive there, at the time
// of the field the push uses: t = (itime - 1) dt.
TEST(Drive, TheElectronFeelsTheDriveAtItsNode) {
  Sim sim;
  sim.mesh(80, 10.0F);
  sim->phys.ne = 1;
  sim->grid.ex.fill(0.0F);
  const Las& l = sine_drive(*sim, 0.5F, 1.3F, 5.0F);
  sim->grid.itime = 4;  // the push of step 4 uses the field of t = 3 dt
  const int j = 17;
  sim->part.x[1] = static_cast<float>(j) * sim->grid.dx;
  sim->part.vx[1] = 0.0F;
  push(*sim);
  const double t = 3.0 * sim->grid.dt;
  const double k = 2.0 * static_cast<double>(pi) / l.xlam;
  const float ed = f32(0.5 * std::sin(f32(k * j * sim->grid.dx - 1.3 * t)));
  EXPECT_EQ(sim->part.vx[1], f32(static_cast<double>(sim->phys.q_over_me) * sim->grid.dt * ed));
  EXPECT_NE(ed, 0.0F);
  // The self-consistent field is left as it was.
  for (float e : sim->grid.ex) ASSERT_EQ(e, 0.0F);
}

// A drive of amplitude 0 gives the bits of no drive, over whole runs in every mode.
TEST(Drive, AmplitudeZeroGivesTheBitsOfNoDrive) {
  for (const std::int32_t bc : {1, 2, 3}) {
    Sim plain;
    Sim zero;
    for (Sim* s : {&plain, &zero}) {
      (*s)->grid.bc_particle = bc;
      (*s)->grid.bc_field = bc == 1 ? 1 : 2;
      (*s)->grid.ntrun = 40;
      (*s)->phys.vte = 0.0F;  // cold: velocities of -0 and +0 both appear
    }
    zero->las.ilas = 1;
    zero->las.a0 = 0.0F;
    zero->las.xlam = 10.0F;
    for (Sim* s : {&plain, &zero}) {
      setup(**s);
      run(**s);
    }
    EXPECT_EQ(std::memcmp(plain->part.vx.data(), zero->part.vx.data(),
                          plain->part.vx.size() * sizeof(float)),
              0)
        << bc;
    EXPECT_EQ(plain->part.x, zero->part.x) << bc;
    EXPECT_EQ(plain->grid.ex, zero->grid.ex) << bc;
  }
}

// The drive's power over particles is the plain sum in particle order of the
// formula's terms, skipping those that feel no field, bit for bit on each copy of
// the kernels: with and without weights, with particles off the mesh, on its last
// node, not a number and infinite, and a count that leaves a part block.
TEST(Drive, PowerIsThePlainSumInParticleOrder) {
  Sim sim;
  sim.mesh(64, 6.4F);
  sim->phys.ne = 1;
  sine_drive(*sim, 0.7F, 0.9F, 2.1F);
  sim->grid.itime = 5;
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
  for (float& e : sim->grid.ex) e = uniform(gen);
  prepare_drive(*sim);
  constexpr std::int32_t n = 1000;
  std::vector<float> x(n);
  std::vector<float> vx(n);
  std::vector<float> w(n);
  // The arrays' last node begins no cell: beyond it a particle feels no field.
  const auto top = static_cast<std::int32_t>(sim->drive.size()) - 1;
  const float end = static_cast<float>(top) * sim->grid.dx;
  std::uniform_real_distribution<float> where(-0.5F, end + 1.0F);
  std::normal_distribution<float> thermal(0.0F, 1.0F);
  for (std::int32_t i = 0; i < n; ++i) {
    x[i] = where(gen);
    vx[i] = thermal(gen);
    w[i] = 0.5F + uniform(gen);
  }
  x[3] = std::numeric_limits<float>::quiet_NaN();
  x[4] = std::numeric_limits<float>::infinity();
  x[5] = end;
  vx[6] = std::numeric_limits<float>::quiet_NaN();
  x[6] = -1.0F;  // off the mesh, so its velocity is never read
  const float qm = -1.3F;
  const float* const weighted = w.data();
  for (const float* weight : {static_cast<const float*>(nullptr), weighted}) {
    const double half_qdt = 0.5 * static_cast<double>(qm) * sim->grid.dt;
    double plain = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
      const float xa = f32(static_cast<double>(x[i]) / sim->grid.dx);
      if (!(xa >= 0.0F) || !(xa < static_cast<float>(top))) continue;
      const Weights lw = linear_weights(xa);
      const double ed = static_cast<double>(lw.f1) * sim->drive[lw.j1] +
                        static_cast<double>(lw.f2) * sim->drive[lw.j1 + 1];
      const double both = static_cast<double>(lw.f1) * sim->driven[lw.j1] +
                          static_cast<double>(lw.f2) * sim->driven[lw.j1 + 1];
      const double share = weight == nullptr ? ed : static_cast<double>(weight[i]) * ed;
      plain += share * (static_cast<double>(vx[i]) + half_qdt * both);
    }
    ASSERT_TRUE(std::isfinite(plain));
    for (const Isa isa : {Isa::best, Isa::baseline}) {
      sim->rt.isa = isa;
      const double fast = drive_sum(*sim, x.data(), vx.data(), weight, n, qm);
      EXPECT_EQ(std::memcmp(&fast, &plain, sizeof(double)), 0)
          << fast << " against " << plain << (weight == nullptr ? "" : " (weights)")
          << (isa == Isa::baseline ? " (baseline)" : "");
    }
  }
}

// The power is the sum over the electrons' blocks of 256, in block order, each block
// in eight lanes of its electrons in order, times their charge, and then a species'
// charge times the same over its blocks: bit for bit on any thread count, at a mesh
// where the electrons make one chunk.
TEST(Drive, PowerAddsItsBlocksInOrderOnAnyThreadCount) {
  Sim sim;
  sim.mesh(8192, 6.4F);
  sim->phys.ne = 100003;  // one chunk; 391 blocks, the last of them short
  sine_drive(*sim, 0.7F, 0.9F, 2.1F);
  setup(*sim);
  sim->phys.qe = -1e-4F;  // the charge loadx would give them, near -L / ne
  sim->grid.itime = 5;
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
  for (float& e : sim->grid.ex) e = uniform(gen);
  prepare_drive(*sim);
  std::uniform_real_distribution<float> where(-0.2F, 6.6F);  // some off the mesh
  for (std::int32_t i = 1; i <= sim->phys.ne; ++i) {
    sim->part.x[i] = where(gen);
    sim->part.vx[i] = uniform(gen);
  }
  ASSERT_EQ(chunks_of(*sim).count, 1);
  // Ions of many weights, 71 blocks, the last of them short, whose power is most of
  // the sum's.
  Species ions;
  ions.n = 18001;
  ions.q = 5e-3F;
  ions.qm = 0.01F;
  ions.x = Array(ions.n);
  ions.vx = Array(ions.n);
  ions.w = Array(ions.n);
  for (std::int32_t i = 0; i < ions.n; ++i) {
    ions.x[i] = where(gen);
    ions.vx[i] = uniform(gen);
    ions.w[i] = 1.0F + 0.5F * uniform(gen);
  }
  // A block's sum: each particle's term (drive_sum of it alone) in lane k mod 8, in
  // order, the lanes added pairwise.
  const auto by_blocks = [&](const float* x, const float* vx, const float* w, std::int32_t n,
                             float qm) {
    double sum = 0.0;
    for (std::int32_t first = 0; first < n; first += kernels::block) {
      std::array<double, 8> lane{};
      for (std::int32_t k = first; k < std::min(first + kernels::block, n); ++k) {
        lane[(k - first) % 8] +=
            drive_sum(*sim, x + k, vx + k, w == nullptr ? nullptr : w + k, 1, qm);
      }
      sum +=
          ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    }
    return sum;
  };
  const double expected =
      static_cast<double>(sim->phys.qe) * by_blocks(sim->part.x.data() + 1, sim->part.vx.data() + 1,
                                                    nullptr, sim->phys.ne, sim->phys.q_over_me) +
      static_cast<double>(ions.q) *
          by_blocks(ions.x.data(), ions.vx.data(), ions.w.data(), ions.n, ions.qm);
  ASSERT_NE(expected, 0.0);
  sim->species.push_back(std::move(ions));
  for (const int threads : {1, 2, 3, 7}) {
    sim->rt.threads = threads;
    const double power = drive_power(*sim);
    EXPECT_EQ(std::memcmp(&power, &expected, sizeof(double)), 0)
        << power << " against " << expected << " on " << threads << " threads";
  }
}

// A caller that wants the drive's power of each step (the Python layer) gets from
// the step's pass the bits drive_power gives on the state before the step: up to the
// old capacities and above them, periodic, between walls and with re-injection (whose
// small runs take the stages one by one), with species beside the electrons, one of
// them absorbed by its walls; a step without the wish forms none.
TEST(Drive, TheStepsOwnPowerIsThePowerBeforeIt) {
  const struct {
    const char* what;
    std::int32_t ne;
    std::int32_t bc;
    bool species;
  } table[] = {
      {"periodic, few", 3000, 1, false},
      {"walls, many, species", 100003, 2, true},
      {"re-injection, few", 3000, 3, true},
      {"re-injection, many", 100003, 3, false},
  };
  for (const auto& row : table) {
    Sim sim;
    sim->grid.bc_particle = row.bc;
    sim->grid.bc_field = row.bc == 1 ? 1 : 2;
    sim->phys.ne = row.ne;
    sim->diag.igraph = 0;
    sim->rt.threads = 3;
    sine_drive(*sim, 0.3F, 1.1F, 5.0F);
    if (row.species) {
      const float L = sim->phys.grid_length;
      for (const std::int32_t bc : {row.bc == 1 ? 1 : 2, 4}) {
        Species sp;
        sp.n = 40001;
        sp.q = bc == 4 ? -1e-4F : 2e-4F;
        sp.qm = bc == 4 ? -1.0F : 0.01F;
        sp.bc_particle = bc;
        sp.x = Array(sp.n);
        sp.vx = Array(sp.n);
        sp.w = Array(sp.n);
        for (std::int32_t k = 0; k < sp.n; ++k) {
          sp.x[k] = f32(L * (k + 0.5) / sp.n);
          sp.vx[k] = f32((bc == 4 ? 0.5 : 0.01) * std::sin(0.7 * k));
          sp.w[k] = f32(1.0 + 0.5 * std::cos(0.3 * k));
        }
        sim->species.push_back(std::move(sp));
      }
    }
    setup(*sim);
    initial_pass(*sim);
    sim->power_wanted = true;
    for (std::int32_t it = 1; it <= 4; ++it) {
      sim->grid.itime = it;
      prepare_drive(*sim);
      const double before = drive_power(*sim);
      ASSERT_NE(before, 0.0) << row.what;
      step(*sim);
      ASSERT_EQ(sim->last_power_step, it) << row.what;
      EXPECT_EQ(std::memcmp(&sim->last_power, &before, sizeof(double)), 0)
          << row.what << ", step " << it << ": " << sim->last_power << " against " << before;
    }
    sim->power_wanted = false;
    sim->grid.itime = 5;
    step(*sim);
    EXPECT_EQ(sim->last_power_step, -1) << row.what;
  }
}

TEST(Drive, BadDriveParametersAreRefused) {
  Sim sim;
  sim->las.ilas = 1;
  sim->las.xlam = 0.0F;
  EXPECT_THROW(check_parameters(*sim), ParameterError);
  sim->las.xlam = 1.0F;
  sim->las.a0 = std::nanf("");
  EXPECT_THROW(check_parameters(*sim), ParameterError);
  sim->las.a0 = 0.1F;
  check_parameters(*sim);
  sim->las.ilas = 3;
  EXPECT_THROW(check_parameters(*sim), ParameterError);
}

}  // namespace
}  // namespace tarvo
