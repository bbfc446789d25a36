// Runtime services and run control: fixed-point records, the random draw, the
// run summary and the history file of a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "helpers.hpp"

namespace tarvo {
namespace {

using test::Sim;

struct FixedCase {
  float value;
  int w;
  int d;
  const char* text;
};

std::ostream& operator<<(std::ostream& os, const FixedCase& c) {
  return os << c.value << " w=" << c.w << " d=" << c.d;
}

class FixedPoint : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedPoint, RendersRightAlignedWithSign) {
  const FixedCase& tc = GetParam();
  std::string out(static_cast<std::size_t>(tc.w), '?');
  EXPECT_EQ(format_fixed(out.data(), tc.value, tc.w, tc.d), static_cast<std::size_t>(tc.w));
  EXPECT_EQ(out, tc.text) << "value " << tc.value;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixedPoint,
    ::testing::Values(
        FixedCase{0.1F, 10, 5, "   0.10000"}, FixedCase{1.0F, 10, 5, "   1.00000"},
        FixedCase{10.0F, 10, 5, "  10.00000"}, FixedCase{0.0F, 10, 5, "   0.00000"},
        // Negative values and negative zeros keep their sign when they round to zero.
        FixedCase{-0.0F, 10, 5, "  -0.00000"}, FixedCase{-0.000001F, 10, 5, "  -0.00000"},
        FixedCase{-0.25F, 10, 5, "  -0.25000"},
        // Rounding at the last digit works on the float's exact value.
        FixedCase{0.000006F, 10, 5, "   0.00001"}, FixedCase{0.000004F, 10, 5, "   0.00000"},
        FixedCase{0.999996F, 10, 5, "   1.00000"}, FixedCase{1.999995F, 10, 5, "   1.99999"},
        // Largest fitting and first overflowing values.
        FixedCase{9999.999F, 10, 5, "9999.99902"}, FixedCase{10000.0F, 10, 5, "**********"},
        FixedCase{-999.99994F, 10, 5, "-999.99994"}, FixedCase{-1000.0F, 10, 5, "**********"},
        FixedCase{0.2F, 12, 6, "    0.200000"}, FixedCase{40.0F, 12, 6, "   40.000000"},
        FixedCase{99999.99F, 12, 6, "99999.992188"}, FixedCase{100000.0F, 12, 6, "************"},
        FixedCase{-9999.999F, 12, 6, "-9999.999023"}, FixedCase{-10000.0F, 12, 6, "************"},
        FixedCase{-0.0000004F, 12, 6, "   -0.000000"},
        FixedCase{std::numeric_limits<float>::max(), 12, 6, "************"},
        FixedCase{std::numeric_limits<float>::quiet_NaN(), 10, 5, "       NaN"},
        FixedCase{-std::numeric_limits<float>::infinity(), 10, 5, "      -Inf"}));

TEST(FixedPointRecord, TwoFieldsAndANewline) {
  std::string out(64, '?');
  const std::size_t n = format_record(out.data(), 0.1F, 1.0F, 10, 5);
  EXPECT_EQ(out.substr(0, n), "   0.10000   1.00000\n");
  const float t42 = static_cast<float>(42 * static_cast<double>(0.2F));
  const std::size_t m = format_record(out.data(), t42, 0.05F, 12, 6);
  EXPECT_EQ(out.substr(0, m), "    8.400001    0.050000\n");
}

TEST(Urand, UnitFloatStaysBelowOne) {
  EXPECT_EQ(unit_float(0U), 0.0F);
  // The raw value that a plain conversion would round up to exactly 1.
  EXPECT_EQ(static_cast<float>(0xffffffffU) / 4294967296.0F, 1.0F);
  EXPECT_LT(unit_float(0xffffffffU), 1.0F);
  EXPECT_EQ(unit_float(0xffffffffU), 1.0F - 0x1p-24F);
}

TEST(Urand, DrawsAreUniformInHalfOpenUnitInterval) {
  Stream st;
  double sum = 0.0;
  constexpr int n = 200000;
  for (int i = 0; i < n; ++i) {
    const float r = urand(st, 137);
    ASSERT_GE(r, 0.0F);
    ASSERT_LT(r, 1.0F);
    sum += r;
  }
  // Mean 1/2 with a standard error of 1/sqrt(12 n) = 0.00065.
  EXPECT_NEAR(sum / n, 0.5, 0.004);
}

TEST(Urand, StreamsAreSeededIndependentAndNotRestarted) {
  Stream a;
  Stream b;
  Stream alone;
  for (int i = 0; i < 50; ++i) {
    const float ra = urand(a, 76523);
    // Draws from another stream in between leave this one's sequence alone.
    urand(b, 137);
    EXPECT_EQ(ra, urand(alone, 76523)) << "draw " << i;
  }
  // Passing the same seed again continues the sequence instead of restarting it.
  Stream cont;
  const float first = urand(cont, 28631);
  const float second = urand(cont, 28631);
  Stream fresh;
  EXPECT_EQ(first, urand(fresh, 28631));
  EXPECT_NE(first, second);
  // A different seed restarts from that seed.
  Stream d;
  EXPECT_EQ(urand(cont, 1631), urand(d, 1631));
  // Different seeds give different sequences.
  Stream e;
  Stream f;
  EXPECT_NE(urand(e, 28631), urand(f, 1631));
}

TEST(RunControl, DefaultSummary) {
  Sim sim;
  init(*sim);
  EXPECT_EQ(sim.console_text(),
            "# particles = 5000\n"
            "# mesh points = 100\n"
            "# particles/cell = 50\n"
            "grid length = 10\n"
            "thermal velocity: 0.1\n"
            "mesh size = 0.1\n"
            "Debye length = 0.1\n"
            "timestep = 0.2\n"
            "# timesteps = 200\n"
            "run time = 40\n");
  EXPECT_EQ(sim->grid.dx, 0.1F);
  EXPECT_EQ(sim->grid.itime, 0);
  EXPECT_EQ(sim->las.a0, 0.1F);
  EXPECT_EQ(sim->las.w0, 1.0F);
  // The history file exists from setup on, before any particle is loaded.
  EXPECT_TRUE(std::filesystem::exists(sim.dir / "hist.data"));
  sim->rt.hist.close();
}

TEST(RunControl, ParticlesPerCellTruncates) {
  Sim sim;
  parameters(*sim);
  sim->phys.ne = 4999;
  setup(*sim);
  EXPECT_EQ(test::lines_of(sim.console_text()).at(2), "# particles/cell = 49");
  sim->rt.hist.close();
}

TEST(RunControl, ZeroStepsRunOnlyTheInitialPass) {
  Sim sim;
  parameters(*sim);
  sim->grid.ntrun = 0;
  setup(*sim);
  run(*sim);
  EXPECT_FALSE(sim->rt.hist.is_open());
  const auto rows = test::lines_of(test::read_file(sim.dir / "hist.data"));
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].substr(0, 12), "    0.000000");
  const auto out = test::lines_of(sim.console_text());
  ASSERT_EQ(out.size(), 11U);
  EXPECT_EQ(out[10], "timestep: 0");
}

TEST(RunControl, FileErrorNamesTheFileAndReason) {
  Sim sim;
  sim->rt.dir = (sim.dir / "missing").string();
  try {
    setup(*sim);
    FAIL() << "setup succeeded without a directory for hist.data";
  } catch (const FileError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("hist.data"), std::string::npos) << msg;
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
  }
}

// A parameter outside its documented limits is refused by setup, before
// "hist.data" is opened, with the parameter, its value and its range named.
struct LimitCase {
  const char* name;
  void (*spoil)(Simulation&);
  const char* message;
};

std::ostream& operator<<(std::ostream& os, const LimitCase& c) {
  return os << c.name;
}

class ParameterLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ParameterLimits, SetupRefusesBeforeOpeningAnything) {
  const LimitCase& tc = GetParam();
  Sim sim;
  tc.spoil(*sim);
  try {
    setup(*sim);
    FAIL() << "setup accepted " << tc.name;
  } catch (const ParameterError& e) {
    EXPECT_STREQ(e.what(), tc.message);
  }
  EXPECT_FALSE(std::filesystem::exists(sim.dir / "hist.data"));
  EXPECT_EQ(sim.console_text(), "");
}

constexpr float inf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterLimits,
    ::testing::Values(
        LimitCase{"TooManyElectrons", [](Simulation& s) { s.phys.ne = (1 << 30) + 1; },
                  "parameter ne = 1073741825 is outside its range 1..1073741824"},
        LimitCase{"NoElectrons", [](Simulation& s) { s.phys.ne = 0; },
                  "parameter ne = 0 is outside its range 1..1073741824"},
        LimitCase{"MeshTooFine", [](Simulation& s) { s.grid.nx = (1 << 17) + 1; },
                  "parameter nx = 131073 is outside its range 1..131072"},
        LimitCase{"NegativeMesh", [](Simulation& s) { s.grid.nx = -7; },
                  "parameter nx = -7 is outside its range 1..131072"},
        LimitCase{"ZeroLength", [](Simulation& s) { s.phys.grid_length = 0.0F; },
                  "parameter grid_length = 0 is outside its range (0, inf), finite"},
        LimitCase{"InfiniteLength", [](Simulation& s) { s.phys.grid_length = inf; },
                  "parameter grid_length = inf is outside its range (0, inf), finite"},
        LimitCase{"NegativeStep", [](Simulation& s) { s.grid.dt = -0.2F; },
                  "parameter dt = -0.2 is outside its range (0, inf), finite"},
        LimitCase{"NaNStep",
                  [](Simulation& s) { s.grid.dt = std::numeric_limits<float>::quiet_NaN(); },
                  "parameter dt = nan is outside its range (0, inf), finite"}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(ParameterLimits, EdgesOfTheRangesAndSwitchedOffOutputPass) {
  Sim sim;
  sim->grid.nx = 1 << 17;
  sim->phys.ne = 1;
  sim->diag.iout = 0;  // an interval below 1 only switches its output off
  sim->diag.igraph = -3;
  EXPECT_NO_THROW(setup(*sim));
  sim->rt.hist.close();
}

// What the stages index with, beyond the parameters: the derived dx and, with
// field walls, the wall nodes that charge assignment folds.
TEST(StateLimits, DerivedValuesAreChecked) {
  Sim sim;
  sim.load(2, 2, 1000);
  EXPECT_NO_THROW(check_state(*sim));
  sim->phys.wall_right = 49.9F;  // node 499: the fold reaches node 500, the last
  EXPECT_NO_THROW(check_state(*sim));
  sim->phys.wall_right = 50.1F;
  EXPECT_THROW(check_state(*sim), ParameterError);
  sim->phys.wall_right = 9.95F;
  sim->phys.wall_left = -0.2F;
  EXPECT_THROW(check_state(*sim), ParameterError);
  sim->grid.bc_field = 1;  // periodic: the walls are not folded, so not checked
  EXPECT_NO_THROW(check_state(*sim));
  for (const float dx : {0.0F, -0.1F, inf, std::numeric_limits<float>::quiet_NaN()}) {
    sim->grid.dx = dx;
    EXPECT_THROW(check_state(*sim), ParameterError) << dx;
  }
}

TEST(RunControl, StopRequestEndsTheRunAtAStepBoundary) {
  Sim sim;
  init(*sim);
  const bool ended = run(*sim, [&] { return sim->grid.itime == 57; });
  EXPECT_FALSE(ended);
  EXPECT_EQ(sim->grid.itime, 57);
  EXPECT_FALSE(sim->rt.hist.is_open());
  const auto rows = test::lines_of(test::read_file(sim.dir / "hist.data"));
  ASSERT_EQ(rows.size(), 58U);
  EXPECT_EQ(rows.back().substr(0, 12), "   11.400001");
}

struct PotentialCase {
  const char* name;
  std::int32_t bc_field;
  std::int32_t nx;
  std::int32_t ntrun;
  std::int32_t stop_at;  // 0: none
  bool stop_throws;      // the stop request fails there instead
};

std::ostream& operator<<(std::ostream& os, const PotentialCase& c) {
  return os << c.name;
}

class RunPotential : public ::testing::TestWithParam<PotentialCase> {};

// run solves the potential of its last field only, however the loop ends: it must
// leave the field and potential that the initial pass and the steps called one by
// one leave, and field must solve phi again afterwards.
TEST_P(RunPotential, IsThatOfTheLastStepAsTheStepsLeaveIt) {
  const PotentialCase& tc = GetParam();
  const auto prepare = [&](Sim& sim) {
    sim->grid.bc_field = tc.bc_field;
    sim.mesh(tc.nx, sim->phys.grid_length);
    sim->grid.ntrun = tc.ntrun;
    sim->diag.igraph = 0;
    setup(*sim);
  };
  const std::int32_t last = tc.stop_at > 0 ? tc.stop_at : tc.ntrun;
  Sim steps;
  prepare(steps);
  initial_pass(*steps);
  for (std::int32_t it = 1; it <= last; ++it) {
    steps->grid.itime = it;
    step(*steps);
  }
  Sim ran;
  prepare(ran);
  const auto stop = [&] {
    if (tc.stop_at == 0 || ran->grid.itime != tc.stop_at) return false;
    if (tc.stop_throws) throw std::runtime_error("stop failed");
    return true;
  };
  if (tc.stop_throws) {
    EXPECT_THROW(run(*ran, stop), std::runtime_error);
  } else {
    EXPECT_EQ(run(*ran, stop), tc.stop_at == 0);
  }
  ASSERT_EQ(ran->grid.itime, last);
  EXPECT_TRUE(test::same_bits(ran->grid.ex, steps->grid.ex));
  EXPECT_TRUE(test::same_bits(ran->grid.phi, steps->grid.phi));
  std::fill(ran->grid.phi.begin(), ran->grid.phi.end(), 0.0F);
  field(*ran);
  EXPECT_TRUE(test::same_bits(ran->grid.phi, steps->grid.phi)) << "field after the run";
}

INSTANTIATE_TEST_SUITE_P(Loops, RunPotential,
                         ::testing::Values(PotentialCase{"Periodic", 1, 100, 5, 0, false},
                                           PotentialCase{"FieldWalls", 2, 100, 5, 0, false},
                                           PotentialCase{"FineMeshPeriodic", 1, 2048, 5, 0, false},
                                           PotentialCase{"FineMeshFieldWalls", 2, 2048, 5, 0,
                                                         false},
                                           PotentialCase{"InitialPassOnly", 1, 100, 0, 0, false},
                                           PotentialCase{"Stopped", 1, 2048, 5, 3, false},
                                           PotentialCase{"StopFailed", 2, 100, 5, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A standard stream that is closed must not hand its descriptor to a data file:
// console text would be written into it.
TEST(RunControl, DataFilesNeverTakeTheStandardDescriptors) {
  Sim sim;
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  close(STDOUT_FILENO);
  TextFile f;
  f.open((sim.dir / "hist.data").string());
  const bool took_stdout = fcntl(STDOUT_FILENO, F_GETFD) != -1;
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_FALSE(took_stdout);
  f.close();
}

TEST(RunControl, RecordOnAClosedFileIsAFileError) {
  Sim sim;
  EXPECT_THROW(histories(*sim), FileError);
}

}  // namespace
}  // namespace tarvo
