// States that leave the mesh: positions and velocities far outside the system,
// infinite or NaN, in every boundary mode. The stages must write only their own
// ranges (x, vx of electrons 1..ne; rhoe) and never index outside the arrays; the
// sanitizer build turns any out-of-range access or undefined conversion into a
// failure.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <random>

#include "helpers.hpp"

namespace tarvo {
namespace {

using test::Sim;

constexpr float canary = 12345.0F;

float hostile_value(std::mt19937& gen, float length) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {inf,     -inf,   std::numeric_limits<float>::quiet_NaN(),
                            0.0F,    -0.0F,  length,
                            -length, 3e38F,  -3e38F,
                            1e-45F,  2.2e9F, -2.2e9F};
  std::uniform_int_distribution<int> kind(0, 3);
  switch (kind(gen)) {
    case 0:
      return specials[std::uniform_int_distribution<std::size_t>(0, std::size(specials) - 1)(gen)];
    case 1:  // several system lengths away
      return std::uniform_real_distribution<float>(-8.0F * length, 8.0F * length)(gen);
    case 2:  // just around the ends
      return std::uniform_real_distribution<float>(-0.2F, 0.2F)(gen) +
             (std::bernoulli_distribution(0.5)(gen) ? length : 0.0F);
    default:  // inside, as usual
      return std::uniform_real_distribution<float>(0.0F, length)(gen);
  }
}

TEST(HostileStates, StagesStayInsideTheirArrays) {
  std::mt19937 gen(20261221);
  constexpr std::int32_t ne = 3000;
  for (const std::int32_t bc_particle : {1, 2, 3, 0}) {
    for (const std::int32_t bc_field : {1, 2, 0}) {
      Sim sim;
      sim.load(bc_particle, bc_field, ne);
      Grid& g = sim->grid;
      Part& p = sim->part;
      for (int round = 0; round < 20; ++round) {
        for (std::int32_t i = 1; i <= ne; ++i) {
          p.x[i] = hostile_value(gen, 10.0F);
          p.vx[i] = hostile_value(gen, 10.0F);
        }
        for (std::int32_t i = ne + 1; i <= npm; ++i) p.x[i] = p.vx[i] = canary;
        p.x[0] = p.vx[0] = canary;
        g.ex.fill(0.0F);
        for (int j = 0; j <= 101; ++j) g.ex[j] = hostile_value(gen, 1.0F);
        g.phi.fill(canary);
        g.a.fill(canary);
        const GridArray ex = g.ex;

        push(*sim);
        boundaries(*sim);
        density(*sim);
        // push only reads the field (compared bit for bit: NaN is not equal to itself)
        ASSERT_EQ(g.ex.size(), ex.size());
        EXPECT_EQ(std::memcmp(g.ex.data(), ex.data(), ex.size() * sizeof(float)), 0);
        for (std::int32_t i = ne + 1; i <= npm; ++i) {
          ASSERT_EQ(p.x[i], canary);
          ASSERT_EQ(p.vx[i], canary);
        }
        ASSERT_EQ(p.x[0], canary);
        ASSERT_EQ(p.vx[0], canary);
        for (int j = 0; j <= nxm; ++j) {
          ASSERT_EQ(g.phi[j], canary);
          ASSERT_EQ(g.a[j], canary);
        }
        field(*sim);  // whatever the density, the solver stays on its nodes
        ASSERT_EQ(g.phi[0], canary);
        for (int j = g.nx + 2; j <= nxm; ++j) ASSERT_EQ(g.phi[j], canary) << j;
      }
    }
  }
}

}  // namespace
}  // namespace tarvo
