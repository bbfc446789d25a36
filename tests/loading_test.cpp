// Particle loading: even positions with neutralizing charge, quiet-start velocities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "helpers.hpp"
#include "numerics.hpp"

namespace tarvo {
namespace {

using test::Sim;

struct LoadCase {
  std::int32_t bc_particle;
  std::int32_t ne;
  float wall_left;
  float wall_right;
  float x_first;
  float x_last;
};

std::ostream& operator<<(std::ostream& os, const LoadCase& c) {
  return os << "bc_particle=" << c.bc_particle << " ne=" << c.ne;
}

class PositionLoader : public ::testing::TestWithParam<LoadCase> {};

TEST_P(PositionLoader, WallsChargeMassAndEvenPositions) {
  const LoadCase& tc = GetParam();
  Sim sim;
  sim->grid.bc_particle = tc.bc_particle;
  sim->phys.ne = tc.ne;
  loadx(*sim);
  const Phys& p = sim->phys;
  EXPECT_FLOAT_EQ(p.wall_left, tc.wall_left);
  EXPECT_FLOAT_EQ(p.wall_right, tc.wall_right);
  EXPECT_FLOAT_EQ(p.xload, tc.wall_right - tc.wall_left);
  const float dpx = p.xload / static_cast<float>(tc.ne);
  EXPECT_FLOAT_EQ(p.qe, -dpx);     // rho0 = 1
  EXPECT_FLOAT_EQ(p.e_mass, dpx);  // q_over_me = -1
  EXPECT_NEAR(tc.ne * static_cast<double>(p.qe), -p.rho0 * static_cast<double>(p.xload),
              1e-6 * p.xload);  // the electrons neutralize the ions of the loaded region
  EXPECT_FLOAT_EQ(sim->part.x[1], tc.x_first);
  EXPECT_FLOAT_EQ(sim->part.x[tc.ne], tc.x_last);
  for (std::int32_t i = 2; i <= tc.ne; ++i) {
    ASSERT_NEAR(sim->part.x[i] - sim->part.x[i - 1], dpx, 1e-5) << "electron " << i;
  }
  EXPECT_EQ(sim->part.x[0], 0.0F);  // entry 0 is never used
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PositionLoader,
    ::testing::Values(LoadCase{1, 5000, 0.0F, 10.0F, 0.001F, 9.9990005F},
                      LoadCase{2, 5000, 0.05F, 9.95F, 0.05099F, 9.94901F},
                      LoadCase{3, 5000, 0.0F, 10.0F, 0.001F, 9.9990005F},
                      // A single electron sits in the middle of the loaded region.
                      LoadCase{1, 1, 0.0F, 10.0F, 5.0F, 5.0F},
                      LoadCase{2, 1, 0.05F, 9.95F, 5.0F, 5.0F}));

// The velocities before the shuffle, from an independent stream with the loader's
// phase seed: level i has amplitude vm(i) and a phase drawn in order.
std::vector<float> unshuffled(std::int32_t ne, float vte) {
  Stream st;
  std::vector<float> v(static_cast<std::size_t>(ne) + 1, 0.0F);
  for (std::int32_t i = 1; i <= ne; ++i) {
    const float theta = f32(static_cast<double>(twopi) * urand(st, 76523));
    v[i] = f32(static_cast<double>(amplitude(i, ne, vte)) * sinf(theta));
  }
  return v;
}

TEST(VelocityLoader, AmplitudeLevels) {
  // vte*(2 ln 10000)^0.5 and vte*(-2 ln 0.9999)^0.5
  EXPECT_NEAR(amplitude(1, 5000, 0.1F), 0.42919, 1e-4);
  EXPECT_NEAR(amplitude(5000, 5000, 0.1F), 0.0014143, 1e-6);
  for (std::int32_t k = 2; k <= 5000; ++k)
    ASSERT_LT(amplitude(k, 5000, 0.1F), amplitude(k - 1, 5000, 0.1F));
  // ne = 1: vte*(2 ln 2)^0.5
  EXPECT_NEAR(amplitude(1, 1, 0.1F), 0.117741, 1e-6);
}

TEST(VelocityLoader, DefaultLoadIsAShuffledQuietStart) {
  Sim sim;
  loadx(*sim);
  loadv(*sim);
  const auto& vx = sim->part.vx;
  const float vmax = amplitude(1, 5000, 0.1F);
  for (std::int32_t i = 1; i <= 5000; ++i) ASSERT_LE(std::fabs(vx[i]), vmax) << i;

  // The shuffle permutes the loaded values and really moves them.
  std::vector<float> before = unshuffled(5000, 0.1F);
  std::vector<float> after(vx.begin(), vx.begin() + 5001);
  int moved = 0;
  for (std::size_t i = 1; i <= 5000; ++i) moved += before[i] != after[i] ? 1 : 0;
  EXPECT_GT(moved, 4900);
  std::sort(before.begin() + 1, before.end());
  std::sort(after.begin() + 1, after.end());
  EXPECT_EQ(before, after);

  // Kinetic energy near ne*e_mass*vte^2/2 = 0.05; the random phases spread it by ~1.4 %.
  double ke = 0.0;
  for (std::int32_t i = 1; i <= 5000; ++i) ke += 0.5 * sim->phys.e_mass * vx[i] * vx[i];
  EXPECT_NEAR(ke, 0.05, 0.05 * 0.05);
}

TEST(VelocityLoader, SmallPopulations) {
  {
    // ne = 1: no shuffle.
    Sim sim;
    sim->phys.ne = 1;
    loadv(*sim);
    EXPECT_EQ(sim->part.vx[1], unshuffled(1, 0.1F)[1]);
    EXPECT_EQ(sim->part.vx[2], 0.0F);
  }
  {
    // ne = 3: only the first two take part in the shuffle.
    Sim sim;
    sim->phys.ne = 3;
    loadv(*sim);
    std::vector<float> ref = unshuffled(3, 0.1F);
    EXPECT_EQ(sim->part.vx[3], ref[3]);
    std::vector<float> got{sim->part.vx[1], sim->part.vx[2]};
    std::vector<float> want{ref[1], ref[2]};
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(sim->part.vx[4], 0.0F);
  }
}

}  // namespace
}  // namespace tarvo
