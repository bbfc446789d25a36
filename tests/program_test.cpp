// The program end to end, run as a process in temporary directories: the default
// run, its reproducibility, and how file faults are reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers.hpp"

namespace tarvo {
namespace {

using test::lines_of;
using test::read_file;
using test::run_program;
using test::TempDir;
namespace fs = std::filesystem;

const std::vector<std::string> output_files = {"hist.data",   "edens0.data", "field0.data",
                                               "edens1.data", "field1.data", "edens2.data",
                                               "field2.data"};

TEST(Program, DefaultRun) {
  TempDir dir;
  const auto r = run_program(dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 31U);
  EXPECT_EQ(out[0], "# particles = 5000");
  EXPECT_EQ(out[9], "run time = 40");
  for (int k = 0; k <= 20; ++k) EXPECT_EQ(out[10 + k], "timestep: " + std::to_string(10 * k));

  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, output_files.size());
  for (std::size_t f = 1; f < output_files.size(); ++f) {
    const auto lines = lines_of(read_file(dir / output_files[f]));
    ASSERT_EQ(lines.size(), 101U) << output_files[f];
    EXPECT_EQ(lines[0].substr(0, 10), "   0.00000");
    EXPECT_EQ(lines[1].substr(0, 10), "   0.10000");
    EXPECT_EQ(lines[100].substr(0, 10), "  10.00000");
    for (const auto& line : lines) ASSERT_EQ(line.size(), 20U) << output_files[f];
  }

  const auto rows = lines_of(read_file(dir / "hist.data"));
  ASSERT_EQ(rows.size(), 201U);
  EXPECT_EQ(rows[0].substr(0, 12), "    0.000000");
  EXPECT_EQ(rows[1].substr(0, 12), "    0.200000");
  EXPECT_EQ(rows[42].substr(0, 12), "    8.400001");
  EXPECT_EQ(rows[199].substr(0, 12), "   39.799999");
  EXPECT_EQ(rows[200].substr(0, 12), "   40.000000");
  for (const auto& row : rows) ASSERT_EQ(row.size(), 24U);
  // The thermal plasma's kinetic energy, 0.05 within the spread of the random phases.
  EXPECT_NEAR(std::stod(rows[0].substr(12)), 0.05, 0.0025);
}

// Runs two programs in fresh directories and compares every output byte for byte.
void expect_identical_runs(const char* exe_a, const char* exe_b) {
  TempDir a;
  TempDir b;
  const auto ra = run_program(a.path(), false, exe_a);
  const auto rb = run_program(b.path(), false, exe_b);
  ASSERT_EQ(ra.status, 0);
  ASSERT_EQ(rb.status, 0);
  EXPECT_EQ(ra.out, rb.out);
  for (const auto& name : output_files) {
    EXPECT_EQ(read_file(a / name), read_file(b / name)) << name;
  }
}

TEST(Program, TwoRunsWriteIdenticalFiles) {
  expect_identical_runs(TARVO_EXE, TARVO_EXE);
}

// No fused multiply-add contraction and no fast-math: the optimizer may not change a
// single rounding, so an unoptimized build writes the same bytes.
TEST(Program, UnoptimizedBuildWritesIdenticalFiles) {
  expect_identical_runs(TARVO_EXE, TARVO_EXE_O0);
}

TEST(Program, RerunReplacesItsFiles) {
  TempDir dir;
  const auto plain = run_program(dir.path());
  ASSERT_EQ(plain.status, 0);
  const std::string hist = read_file(dir / "hist.data");
  // Run again over the previous files: every file is replaced, nothing appended.
  const auto again = run_program(dir.path());
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(read_file(dir / "hist.data"), hist);
}

// A full standard output loses the summary and the progress lines: a failure too.
TEST(Program, UnwritableStandardOutputIsAFailure) {
  TempDir dir;
  const auto r = run_program(dir.path(), false, TARVO_EXE, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarvo: cannot write standard output: No space left on device\n");
  // The data files are complete all the same.
  EXPECT_EQ(lines_of(read_file(dir / "hist.data")).size(), 201U);
}

// A fault in the file system: the program names the file and the reason on one
// line of standard error, exits with status 1, and the files it wrote before keep
// complete records.
struct FaultCase {
  const char* name;
  const char* blocked;  // file name put in the way
  const char* reason;
  // kind of obstacle: 'r' read-only directory, 'f' a link to /dev/full, 'd' a directory
  char kind;
  std::size_t hist_rows;  // complete history rows left behind
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) {
  return os << c.name;
}

class FileFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FileFaults, ReportedWithFileAndReason) {
  const FaultCase& tc = GetParam();
  TempDir dir;
  if (tc.kind == 'r') {
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  } else if (tc.kind == 'f') {
    fs::create_symlink("/dev/full", dir / tc.blocked);
  } else {
    fs::create_directory(dir / tc.blocked);
  }
  const auto r = run_program(dir.path(), tc.kind == 'r');
  // Permissions mean nothing to root, so run_program drops to an unprivileged user.
  if (tc.kind == 'r' && geteuid() != 0) {
    ASSERT_NE(access(dir.path().c_str(), W_OK), 0);
  }
  EXPECT_EQ(r.status, 1) << r.err;
  const auto err = lines_of(r.err);
  ASSERT_EQ(err.size(), 1U) << r.err;
  EXPECT_EQ(err[0].rfind("tarvo: ", 0), 0U) << err[0];
  EXPECT_NE(err[0].find(std::string("'") + tc.blocked + "'"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find(tc.reason), std::string::npos) << err[0];

  if (tc.kind != 'r' && std::string(tc.blocked) != "hist.data") {
    const auto rows = lines_of(read_file(dir / "hist.data"));
    EXPECT_EQ(rows.size(), tc.hist_rows);
    for (const auto& row : rows) ASSERT_EQ(row.size(), 24U);
    // Snapshots written before the fault are complete.
    const auto dens0 = lines_of(read_file(dir / "edens0.data"));
    EXPECT_EQ(dens0.size(), 101U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileFaults,
    ::testing::Values(
        FaultCase{"ReadOnlyDirectory", "hist.data", "Permission denied", 'r', 0},
        FaultCase{"HistoryOnFullDisk", "hist.data", "No space left on device", 'f', 0},
        // Step 100: the history holds steps 0..99, written before the snapshot.
        FaultCase{"SnapshotIsADirectory", "field1.data", "Is a directory", 'd', 100},
        FaultCase{"SnapshotOnFullDisk", "edens2.data", "No space left on device", 'f', 200}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
