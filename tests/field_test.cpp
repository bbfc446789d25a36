// Field solution: charge assignment with its boundary folds, and Gauss's law.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "helpers.hpp"

namespace tarvo {
namespace {

using test::Sim;

// One electron of charge -1 on a mesh of spacing 0.125 (exact in binary).
struct OneElectron : ::testing::Test {
  Sim sim;
  void SetUp() override {
    sim.mesh(80, 10.0F);
    sim->phys.ne = 1;
    sim->phys.qe = -1.0F;
    sim->grid.bc_field = 0;  // no folding
  }
};

TEST_F(OneElectron, OnANodeAllChargeGoesToThatNode) {
  sim->part.x[1] = 3 * 0.125F;
  density(*sim);
  EXPECT_EQ(sim->grid.rhoe[3], -8.0F);  // qe/dx
  EXPECT_EQ(sim->grid.rhoe[4], 0.0F);
  EXPECT_EQ(sim->grid.rhoe[2], 0.0F);
}

TEST_F(OneElectron, BetweenNodesChargeIsSharedByCloseness) {
  sim->part.x[1] = 3.25F * 0.125F;
  density(*sim);
  EXPECT_EQ(sim->grid.rhoe[3], -6.0F);
  EXPECT_EQ(sim->grid.rhoe[4], -2.0F);
}

TEST_F(OneElectron, ReachingTheLastNodeDepositsBeyondIt) {
  sim->grid.bc_field = 1;
  sim->part.x[1] = 80.5F * 0.125F;
  density(*sim);
  EXPECT_EQ(sim->grid.rhoe[80], -4.0F);
  EXPECT_EQ(sim->grid.rhoe[81], -4.0F);  // the periodic fold leaves node nx+1 alone
  EXPECT_EQ(sim->grid.rhoe[0], -4.0F);
}

TEST_F(OneElectron, PositionsOffTheArraysWriteNothingOutsideThem) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float cases[] = {-1e30F, -0.5F, -inf,   inf,  std::numeric_limits<float>::quiet_NaN(),
                         1e30F,  62.5F, 62.49F, 3e9F, -3e9F};
  for (const float x : cases) {
    Grid& g = sim->grid;
    g.ex.fill(7.0F);
    g.phi.fill(7.0F);
    g.a.fill(7.0F);
    sim->part.x[1] = x;
    density(*sim);
    // Writing past the ends of rhoe would land in its neighbours.
    for (std::size_t j = 0; j <= nxm; ++j) {
      ASSERT_EQ(g.ex[j], 7.0F) << x;
      ASSERT_EQ(g.phi[j], 7.0F) << x;
      ASSERT_EQ(g.a[j], 7.0F) << x;
    }
    double total = 0.0;
    for (const float r : g.rhoe) total += r;
    if (x == 62.49F) {
      // xa = 499.92: both nodes exist.
      EXPECT_NEAR(total, -8.0, 1e-4);
    } else if (x == 62.5F) {
      // xa = 500: only node 500 exists; the weight 0 goes to node 501, which is not written.
      EXPECT_EQ(g.rhoe[nxm], -8.0F);
    } else {
      EXPECT_EQ(total, 0.0) << x;
    }
  }
}

TEST(Density, DefaultLoadNeutralizesTheIonsAtEveryNode) {
  Sim sim;
  loadx(*sim);
  density(*sim);
  const Grid& g = sim->grid;
  EXPECT_EQ(g.rhoe[0], g.rhoe[100]);
  double total = 0.0;
  for (int j = 0; j < 100; ++j) total += g.rhoe[j];
  EXPECT_NEAR(total, 5000.0 * sim->phys.qe / g.dx, 1e-3);
  for (int j = 0; j <= 100; ++j) EXPECT_NEAR(-g.rhoe[j], 1.0, 1e-5) << j;
  for (int j = 102; j <= nxm; ++j) EXPECT_EQ(g.rhoe[j], 0.0F) << j;
}

// The wall fold moves the charge of the outer nodes onto the inner ones: iwl = 0,
// and iwr = 99 both for walls at 0.05/9.95 and for walls at 0/10 (the quotient
// 10/0.1f lies just below 100).
TEST(Density, WallFoldAtNodesZeroAndNinetyNine) {
  for (const std::int32_t bc_particle : {1, 2}) {
    Sim sim;
    sim->grid.bc_particle = bc_particle;
    loadx(*sim);
    sim->grid.bc_field = 0;
    density(*sim);
    const GridArray open = sim->grid.rhoe;
    sim->grid.bc_field = 2;
    density(*sim);
    const GridArray& r = sim->grid.rhoe;
    EXPECT_EQ(r[0], 0.0F);
    EXPECT_TRUE(std::signbit(-r[0]));  // written as -0.00000 in the snapshot
    EXPECT_EQ(r[1], static_cast<float>(static_cast<double>(open[1]) + open[0]));
    EXPECT_EQ(r[99], static_cast<float>(static_cast<double>(open[99]) + open[100]));
    EXPECT_EQ(r[100], r[99]);
    EXPECT_EQ(r[101], open[101]);
    for (int j = 2; j < 99; ++j) ASSERT_EQ(r[j], open[j]) << j;
  }
}

// Total density A cos(k x) on a periodic mesh: Gauss's law with zero mean field gives
// ex = (A/k) sin(k x); the trapezoidal rule is second order in dx.
double sinusoid_field_error(std::int32_t nx) {
  Sim sim;
  sim.mesh(nx, 10.0F);
  const double k = 2.0 * std::numbers::pi / 10.0;
  constexpr double amp = 0.01;
  Grid& g = sim->grid;
  for (int j = 0; j <= nx; ++j) {
    g.rhoe[j] = static_cast<float>(-1.0 + amp * std::cos(k * j * g.dx));
  }
  field(*sim);
  double worst = 0.0;
  for (int j = 0; j <= nx; ++j) {
    worst = std::max(worst, std::fabs(g.ex[j] - amp / k * std::sin(k * j * g.dx)));
  }
  return worst / (amp / k);
}

TEST(Field, GaussLawForASinusoidIsSecondOrder) {
  const double coarse = sinusoid_field_error(100);
  const double fine = sinusoid_field_error(200);
  EXPECT_LT(coarse, 1e-3);  // (k dx)^2/12 = 3.3e-4, plus float rounding
  EXPECT_GT(coarse / fine, 3.0);
  EXPECT_LT(coarse / fine, 5.0);
}

TEST(Field, PotentialIsMinusTheIntegralOfTheField) {
  Sim sim;
  const double k = 2.0 * std::numbers::pi / 10.0;
  Grid& g = sim->grid;
  for (int j = 0; j <= 100; ++j)
    g.rhoe[j] = static_cast<float>(-1.0 + 0.01 * std::cos(k * j * g.dx));
  field(*sim);
  EXPECT_EQ(g.phi[0], 0.0F);
  EXPECT_EQ(g.phi[101], 0.0F);
  for (int j = 2; j < 100; ++j) {
    const double e = -(g.phi[j + 1] - g.phi[j - 1]) / (2.0 * g.dx);
    ASSERT_NEAR(e, g.ex[j], 2e-5) << j;
  }
}

TEST(Field, NeutralPlasmaHasNoField) {
  for (const std::int32_t bc : {1, 2}) {
    Sim sim;
    sim->grid.bc_field = bc;
    sim->grid.rhoe.fill(-1.0F);
    sim->grid.ex.fill(5.0F);
    sim->grid.phi.fill(5.0F);
    sim->grid.ex[0] = 0.0F;
    sim->grid.phi[0] = 0.0F;
    field(*sim);
    for (int j = 0; j <= 101; ++j) {
      ASSERT_EQ(sim->grid.ex[j], 0.0F) << j;
      ASSERT_EQ(sim->grid.phi[j], 0.0F) << j;
    }
  }
}

TEST(Field, PeriodicMeanRemovalAndWallEnd) {
  // A lopsided density: all excess charge on one side.
  Sim sim;
  Grid& g = sim->grid;
  for (int j = 0; j <= 100; ++j) g.rhoe[j] = j < 30 ? -1.2F : -0.9F;
  field(*sim);
  double mean = 0.0;
  for (int j = 1; j <= 100; ++j) mean += g.ex[j];
  EXPECT_NEAR(mean / 100, 0.0, 1e-6);
  EXPECT_EQ(g.ex[0], g.ex[100]);
  EXPECT_NE(g.ex[50], 0.0F);

  g.bc_field = 2;
  g.ex[0] = 0.0F;
  field(*sim);
  EXPECT_EQ(g.ex[0], 0.0F);
  EXPECT_NE(g.ex[1], 0.0F);
  // Without mean removal ex(1) is minus the trapezoidal integral of rhot from node 1
  // to node nx+1: -dx*(29*(-0.2) + 71*0.1 - 0.5*(-0.2)) = -0.14.
  EXPECT_NEAR(g.ex[1], -0.14, 1e-5);
}

// Above the old capacities the running integrals are carried in double and each node
// is rounded once: a float running integral over 2^16 nodes rounds at every node, and
// its roundings add up to tens of a float's steps. A density with shot noise, as
// electrons deposit it; the references integrate the same nodes in long double.
TEST(Field, OnLargeMeshesEveryNodeIsRoundedOnce) {
  constexpr std::int32_t nx = 1 << 16;
  for (const std::int32_t bc : {1, 2}) {
    Sim sim;
    sim.mesh(nx, 1000.0F);
    Grid& g = sim->grid;
    g.bc_field = bc;
    for (GridArray* a : {&g.rhoe, &g.ex, &g.phi}) a->resize(nx + 2);
    std::uint32_t r = 12345;
    for (std::int32_t j = 0; j <= nx; ++j) {
      r = r * 1664525U + 1013904223U;
      const double noise = (static_cast<double>(r >> 8U) / (1U << 24U) - 0.5) * 0.05;
      g.rhoe[j] = static_cast<float>(-1.0 + 0.01 * std::cos(0.01 * j) + noise);
    }
    field(*sim);
    const long double dx = g.dx;
    const long double rho0 = sim->phys.rho0;
    std::vector<long double> ex(nx + 2, 0.0L);
    long double sum = 0.0L;
    for (std::int32_t j = nx; j >= 1; --j) {
      const long double above = j < nx ? g.rhoe[j + 1] + rho0 : 0.0L;
      ex[j] = ex[j + 1] - 0.5L * (g.rhoe[j] + rho0 + above) * dx;
      sum += static_cast<float>(ex[j]);
    }
    long double top = 0.0L;
    for (std::int32_t j = 1; j <= nx; ++j) {
      // The mean comes off the rounded nodes, and is rounded again.
      if (bc == 1) ex[j] = static_cast<float>(ex[j]) - sum / nx;
      top = std::max(top, std::fabs(ex[j]));
    }
    // Half a float's step of the largest field, twice with the mean's removal.
    const long double tolerance = (bc == 1 ? 1.0L : 0.5L) * 0x1p-23L * top;
    long double phi = 0.0L;
    long double phi_top = 0.0L;
    long double worst = 0.0L;
    for (std::int32_t j = nx; j >= 1; --j) worst = std::max(worst, std::fabs(g.ex[j] - ex[j]));
    EXPECT_LE(worst, tolerance) << bc;
    for (std::int32_t j = nx; j >= 1; --j) {
      phi += 0.5L * (static_cast<long double>(g.ex[j]) + g.ex[j + 1]) * dx;
      phi_top = std::max(phi_top, std::fabs(phi));
      ASSERT_LE(std::fabs(g.phi[j] - phi), 0x1p-24L * phi_top) << bc << " " << j;
    }
    EXPECT_EQ(g.ex[nx + 1], 0.0F);
    EXPECT_EQ(g.phi[nx + 1], 0.0F);
  }
}

}  // namespace
}  // namespace tarvo
