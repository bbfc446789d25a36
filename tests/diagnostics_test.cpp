// Diagnostics: the output schedule, the snapshot files and the energy history.
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"

namespace tarvo {
namespace {

using test::lines_of;
using test::read_file;
using test::Sim;

// Snapshot lines hold two ten-character fields, position and then value; a line shorter than ten
// characters makes substr throw.
std::string second_column(const std::string& line) {
  return line.substr(10, 10);
}

TEST(Schedule, EachOutputAtItsOwnInterval) {
  Sim sim;
  parameters(*sim);
  sim->grid.ntrun = 25;
  sim->diag.iout = 5;
  sim->diag.igraph = 30;  // beyond the run: step 0 only
  sim->diag.ihist = 3;
  setup(*sim);
  run(*sim);
  const auto out = lines_of(sim.console_text());
  // Ten lines precede the timestep records, which fall at steps 0, 5, ..., 25, both ends included.
  ASSERT_EQ(out.size(), 10U + 6U);
  for (int k = 0; k <= 5; ++k) EXPECT_EQ(out[10 + k], "timestep: " + std::to_string(5 * k));
  EXPECT_EQ(sim->isnap, 1);
  EXPECT_TRUE(std::filesystem::exists(sim.dir / "edens0.data"));
  EXPECT_FALSE(std::filesystem::exists(sim.dir / "edens1.data"));
  const auto rows = lines_of(read_file(sim.dir / "hist.data"));
  ASSERT_EQ(rows.size(), 9U);  // steps 0, 3, ..., 24
  // Row k belongs to step 3k, so with a time step of 0.2 row 1 shows 3 * 0.2 = 0.6 and row 8 shows
  // 24 * 0.2 = 4.8.
  EXPECT_EQ(rows[1].substr(0, 12), "    0.600000");
  EXPECT_EQ(rows[8].substr(0, 12), "    4.800000");
}

TEST(Schedule, IntervalBelowOneSwitchesTheOutputOff) {
  Sim sim;
  sim->diag.iout = 0;
  sim->diag.igraph = -1;
  sim->diag.ihist = 0;
  diagnostics(*sim);
  EXPECT_EQ(sim.console_text(), "");
  EXPECT_EQ(sim->isnap, 0);
}

TEST(Snapshots, NamesDigitsAndWholeReplacement) {
  Sim sim;
  Grid& g = sim->grid;
  for (int k = 0; k <= 10; ++k) {
    // Each pass fills in its own value, so a file's contents tell which call wrote it. The
    // snapshot negates rhoe: -9 is written as 9.00000.
    g.rhoe.fill(-static_cast<float>(k));
    g.ex.fill(0.5F * static_cast<float>(k));
    // Twenty cells over 10 give dx = 0.5 and 21 lines; leftovers of the earlier 101-line file
    // would show in the line count.
    if (k == 10) sim.mesh(20, 10.0F);  // the eleventh snapshot is shorter
    plots(*sim);
  }
  EXPECT_EQ(sim->isnap, 11);
  // The eleventh snapshot reused digit 0 and replaced the whole of both files.
  const auto dens0 = lines_of(read_file(sim.dir / "edens0.data"));
  ASSERT_EQ(dens0.size(), 21U);
  EXPECT_EQ(dens0[0], "   0.00000  10.00000");
  EXPECT_EQ(dens0[20], "  10.00000  10.00000");
  EXPECT_EQ(dens0[1], "   0.50000  10.00000");
  const auto field0 = lines_of(read_file(sim.dir / "field0.data"));
  ASSERT_EQ(field0.size(), 21U);
  EXPECT_EQ(second_column(field0[7]), "   5.00000");
  const auto dens9 = lines_of(read_file(sim.dir / "edens9.data"));
  ASSERT_EQ(dens9.size(), 101U);
  EXPECT_EQ(dens9[1], "   0.10000   9.00000");
  EXPECT_EQ(dens9[100], "  10.00000   9.00000");
}

TEST(Snapshots, PeriodicEndsAgreeAndWallNodeShowsNegativeZero) {
  {
    Sim sim;
    loadx(*sim);
    loadv(*sim);
    // Electron 17 is loaded near 0.033; moving it within the first cell shifts charge between
    // nodes 0 and 1, so the ends do not agree merely because the density is uniform.
    sim->part.x[17] = 0.004F;  // some structure in the field
    density(*sim);
    field(*sim);
    plots(*sim);
    for (const char* name : {"edens0.data", "field0.data"}) {
      const auto lines = lines_of(read_file(sim.dir / name));
      ASSERT_EQ(lines.size(), 101U);
      EXPECT_EQ(second_column(lines[0]), second_column(lines[100])) << name;
    }
  }
  {
    Sim sim;
    sim->grid.bc_field = 2;
    sim->grid.bc_particle = 2;
    loadx(*sim);
    density(*sim);
    field(*sim);
    plots(*sim);
    // The wall fold empties node 0 to +0.0, and negating that for output gives the minus sign.
    EXPECT_EQ(lines_of(read_file(sim.dir / "edens0.data"))[0], "   0.00000  -0.00000");
    EXPECT_EQ(second_column(lines_of(read_file(sim.dir / "field0.data"))[0]), "   0.00000");
  }
  {
    // A node that received no charge.
    Sim sim;
    sim->phys.ne = 0;
    density(*sim);
    plots(*sim);
    EXPECT_EQ(second_column(lines_of(read_file(sim.dir / "edens0.data"))[50]), "  -0.00000");
  }
}

TEST(History, TimeIsFormedAfreshAndEnergyOfRestIsZero) {
  Sim sim;
  loadx(*sim);  // electrons at rest
  sim->rt.hist.open(sim->rt.path("hist.data"));
  // The steps jump, so a time summed per call would be wrong. Rounding the product to float gives
  // 8.400001 at step 42 and 39.799999 at step 199.
  for (const std::int32_t it : {0, 1, 41, 42, 199, 200}) {
    sim->grid.itime = it;
    histories(*sim);
  }
  // Closing flushes the buffered rows before the file is read back.
  sim->rt.hist.close();
  EXPECT_EQ(read_file(sim.dir / "hist.data"),
            "    0.000000    0.000000\n"
            "    0.200000    0.000000\n"
            "    8.200000    0.000000\n"
            "    8.400001    0.000000\n"
            "   39.799999    0.000000\n"
            "   40.000000    0.000000\n");
}

TEST(History, KineticEnergySumsHalfMassTimesVelocitySquared) {
  Sim sim;
  sim->phys.ne = 3;
  sim->phys.e_mass = 2.0F;
  sim->part.vx[1] = 0.5F;
  sim->part.vx[2] = -1.5F;
  sim->part.vx[3] = 0.25F;
  // Including this entry would add 0.5 * 2 * 100^2 = 10000 to the sum.
  sim->part.vx[4] = 100.0F;  // not an electron of this run
  sim->rt.hist.open(sim->rt.path("hist.data"));
  histories(*sim);
  sim->rt.hist.close();
  // 0.5 * 2 * (0.25 + 2.25 + 0.0625) = 2.5625; the speeds are exact in binary, so the text can be
  // compared exactly.
  EXPECT_EQ(read_file(sim.dir / "hist.data"), "    0.000000    2.562500\n");
}

}  // namespace
}  // namespace tarvo
