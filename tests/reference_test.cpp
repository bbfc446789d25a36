// The optimized stages against the plain rendering of their formulas, on
// randomized states: every bit of every result must agree.
#include "reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "helpers.hpp"
#include "simd.hpp"

namespace tarvo {
namespace {

using reference::copy_state;
using test::Sim;

bool same_bits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_bits(const Array& a, const Array& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool same_bits(const Part& a, const Part& b) {
  return same_bits(a.x, b.x) && same_bits(a.vx, b.vx);
}

// The arrays bit for bit; the scalars are the same by construction (copied).
bool same_bits(const Grid& a, const Grid& b) {
  return same_bits(a.rhoe, b.rhoe) && same_bits(a.ex, b.ex) && same_bits(a.phi, b.phi) &&
         same_bits(a.a, b.a);
}

struct Layout {
  const char* name;
  // cppcheck-suppress unusedStructMember
  bool sorted;  // positions in increasing order, as after loading
  // cppcheck-suppress unusedStructMember
  double outside;  // share of positions beyond the ends (up to several lengths, inf, NaN)
};

std::ostream& operator<<(std::ostream& os, const Layout& l) {
  return os << l.name;
}

class AgainstPlainFormulas
    : public ::testing::TestWithParam<std::tuple<std::int32_t, std::int32_t, Layout>> {};

TEST_P(AgainstPlainFormulas, EveryStageAgreesBitForBit) {
  const auto [bc_particle, bc_field, layout] = GetParam();
  std::mt19937 gen(static_cast<std::uint32_t>(1000 * bc_particle + 10 * bc_field));
  // The processor-specific and the baseline code, each against the plain formulas.
  for (const auto& [isa, ne] :
       {std::pair{Isa::best, 5000}, std::pair{Isa::best, 4999}, std::pair{Isa::best, 1},
        std::pair{Isa::best, 17}, std::pair{Isa::baseline, 5000}, std::pair{Isa::baseline, 4999},
        std::pair{Isa::baseline, 17}}) {
    Sim fast;
    Sim plain;
    fast.load(bc_particle, bc_field, ne);
    std::uniform_real_distribution<float> inside(0.0F, 10.0F);
    std::uniform_real_distribution<float> far(-40.0F, 50.0F);
    std::bernoulli_distribution away(layout.outside);
    std::normal_distribution<float> thermal(0.0F, 0.3F);
    auto& x = fast->part.x;
    for (std::int32_t i = 1; i <= ne; ++i) {
      x[i] = away(gen) ? far(gen) : inside(gen);
      fast->part.vx[i] = thermal(gen);
    }
    if (layout.sorted) std::sort(x.begin() + 1, x.begin() + ne + 1);
    if (layout.outside > 0.0 && ne > 3) {
      x[1] = std::numeric_limits<float>::quiet_NaN();
      x[2] = std::numeric_limits<float>::infinity();
      x[3] = -std::numeric_limits<float>::infinity();
    }
    // A field with structure, from the state itself.
    density(*fast);
    field(*fast);
    copy_state(*fast, *plain);
    fast->rt.isa = isa;

    for (int round = 0; round < 3; ++round) {
      push(*fast);
      reference::push(*plain);
      ASSERT_TRUE(same_bits(fast->part, plain->part))
          << "push, ne " << ne << " round " << round << " isa " << static_cast<int>(isa);
      boundaries(*fast);
      reference::boundaries(*plain);
      ASSERT_TRUE(same_bits(fast->part, plain->part)) << "boundaries, ne " << ne;
      density(*fast);
      reference::density(*plain);
      ASSERT_TRUE(same_bits(fast->grid.rhoe, plain->grid.rhoe)) << "density, ne " << ne;
      // The field solver is the plain loop itself; it runs on both to go on.
      field(*fast);
      field(*plain);
      ASSERT_TRUE(same_bits(fast->grid, plain->grid)) << "field, ne " << ne;
      const float ke_fast = kinetic_energy(*fast);
      const float ke_plain = reference::kinetic_energy(*plain);
      ASSERT_TRUE(same_bits(ke_fast, ke_plain)) << "kinetic energy, ne " << ne;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(States, AgainstPlainFormulas,
                         ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Values(1, 2),
                                            ::testing::Values(Layout{"Sorted", true, 0.0},
                                                              Layout{"Shuffled", false, 0.0},
                                                              Layout{"ShuffledOutside", false,
                                                                     0.05},
                                                              Layout{"SortedOutside", true, 0.05})),
                         [](const auto& info) {
                           return "Particles" + std::to_string(std::get<0>(info.param)) + "Field" +
                                  std::to_string(std::get<1>(info.param)) +
                                  std::get<2>(info.param).name;
                         });

// Where the build and the processor have AVX2, the stages run its copies: the
// comparisons above then cover both paths.
TEST(Isa, BestIsTheWidestCodeTheProcessorHas) {
  Runtime rt;
#if TARVO_HAVE_AVX2
  const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  const bool avx512 =
      avx2 && __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
      __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  EXPECT_EQ(use_avx2(rt), avx2);
  EXPECT_EQ(use_avx512(rt), avx512);
  rt.isa = Isa::avx2;
  EXPECT_EQ(use_avx2(rt), avx2);
  EXPECT_FALSE(use_avx512(rt));
#else
  EXPECT_FALSE(use_avx2(rt));
  EXPECT_FALSE(use_avx512(rt));
#endif
  rt.isa = Isa::baseline;
  EXPECT_FALSE(use_avx2(rt));
  EXPECT_FALSE(use_avx512(rt));
}

// The kinetic-energy sum must round the double sum of every term to a float, also
// where that differs from rounding the exact sum once, and through non-finite and
// negative terms.
float plain_sum_of(const std::vector<float>& v, float e_mass) {
  Sim sim;
  sim->phys.e_mass = e_mass;
  sim->phys.ne = static_cast<std::int32_t>(v.size());
  std::copy(v.begin(), v.end(), sim->part.vx.begin() + 1);
  const float plain = reference::kinetic_energy(*sim);
  for (const Isa isa : {Isa::best, Isa::baseline}) {
    sim->rt.isa = isa;
    const float fast = kinetic_energy(*sim);
    EXPECT_TRUE(same_bits(fast, plain))
        << "fast " << fast << " plain " << plain << (isa == Isa::baseline ? " (baseline)" : "");
  }
  return plain;
}

// Inside a block: after a first term of 1, every term 2^-24 is exactly half the
// float spacing of the sum, a tie that rounds to even, down, every time; rounded
// from the binade's base without the tie seen, each would count a whole spacing.
TEST(KineticEnergy, TiesInsideABlock) {
  std::vector<float> v(100, 0x1p-12F);
  v[0] = 1.0F;
  EXPECT_EQ(plain_sum_of(v, 2.0F), 1.0F);
}

TEST(KineticEnergy, DoubleRoundingHalfwayCase) {
  // With h = 0.5*e_mass chosen so that v*v*h = 2^p (1 + d), 0 < d < 2^-30, the
  // electron 4096*v makes the sum exactly 2^(p+24); the next term then brings the
  // double sum to exactly the midpoint 2^(p+24) + 2^p, which rounds to even, down
  // to 2^(p+24), while the exact sum lies above the midpoint and would round up.
  constexpr int power = -20;
  const double target = std::ldexp(1.0, power);
  for (int k = 1; k < 1 << 20; ++k) {
    const float v = 1.0F + static_cast<float>(k) * 0x1p-23F;
    const double p = static_cast<double>(v) * v;  // exact
    const auto h = static_cast<float>(target / p);
    const double q = p * h;
    const double err = std::fma(p, static_cast<double>(h), -q);  // p*h = q + err exactly
    const double excess = (q - target) + err;                    // q - target is exact
    if (!(excess > 0.0 && excess < std::ldexp(target, -30) && q >= target)) continue;
    const float sum = plain_sum_of({4096.0F * v, v}, 2.0F * h);
    EXPECT_EQ(sum, std::ldexp(1.0F, power + 24));  // rounded to even, not up
    return;
  }
  FAIL() << "no halfway case found";
}

TEST(KineticEnergy, SpecialTerms) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> cases = {
      {},
      {0.0F, -0.0F, 0.0F},
      {1e-30F, 1e-20F, 1e-10F, 1.0F, 1e10F, 1e19F},  // through many binades
      {3e19F, 3e19F, 1.0F},                          // overflow to infinity
      {0.1F, nan, 0.2F},
      {0.1F, inf, 0.2F},
      {1e-23F, 1e-23F, 1e-23F},  // subnormal terms
  };
  for (const auto& v : cases) {
    for (const float e_mass : {0.002F, -0.002F, 0.0F, 1e-40F}) plain_sum_of(v, e_mass);
  }
  std::mt19937 gen(7);
  std::lognormal_distribution<float> spread(0.0F, 8.0F);
  std::vector<float> wide(5000);
  for (float& v : wide) v = spread(gen);
  plain_sum_of(wide, 0.002F);
}

}  // namespace
}  // namespace tarvo
