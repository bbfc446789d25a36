// The program end to end, run as a process in temporary directories: the default
// run, its reproducibility, and how file faults are reported.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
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
  const auto ra = run_program(a.path(), {.exe = exe_a});
  const auto rb = run_program(b.path(), {.exe = exe_b});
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
// single rounding, so an unoptimized build writes the same bytes; that build has
// the baseline code only, while this machine's program may run the AVX2 copies.
TEST(Program, UnoptimizedBaselineBuildWritesIdenticalFiles) {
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
  const auto r = run_program(dir.path(), {.out = "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarvo: cannot write standard output: No space left on device\n");
  // The data files are complete all the same.
  EXPECT_EQ(lines_of(read_file(dir / "hist.data")).size(), 201U);
}

// Every line of every data file in `dir` is a whole record: the history's of 24
// characters, a snapshot's of 20, each ended by a newline. Links (to devices put
// in the way) are not data files.
void expect_whole_records(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const std::size_t width = name == "hist.data" ? 24 : 20;
    const std::string text = read_file(entry.path());
    EXPECT_TRUE(text.empty() || text.back() == '\n') << name << " ends in a torn record";
    for (const auto& line : lines_of(text)) ASSERT_EQ(line.size(), width) << name << ": " << line;
  }
}

std::size_t rows_of(const fs::path& file) {
  return lines_of(read_file(file)).size();
}

// A fault in the file system: the program names the file and the reason on one
// line of standard error, exits with status 1, and every file it wrote ends at
// its last whole record.
struct FaultCase {
  const char* name;
  const char* blocked;  // the file that fails
  const char* reason;
  // kind of obstacle: 'r' read-only directory, 'f' a link to /dev/full, 'd' a
  // directory, 'l' a file-size limit of `limit` bytes (ulimit -f)
  char kind;
  long limit;
  std::size_t hist_rows;    // history rows left behind
  std::size_t edens0_rows;  // rows of the first density snapshot
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) {
  return os << c.name;
}

class FileFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FileFaults, ReportedWithFileAndReasonAndWholeRecordsKept) {
  const FaultCase& tc = GetParam();
  TempDir dir;
  if (tc.kind == 'r') {
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  } else if (tc.kind == 'f') {
    fs::create_symlink("/dev/full", dir / tc.blocked);
  } else if (tc.kind == 'd') {
    fs::create_directory(dir / tc.blocked);
  }
  // Permissions mean nothing to root, so the program runs as an unprivileged user.
  const auto r = run_program(dir.path(), {.unprivileged = tc.kind == 'r',
                                          .file_size_limit = tc.kind == 'l' ? tc.limit : -1});
  if (tc.kind == 'r' && geteuid() != 0) {
    ASSERT_NE(access(dir.path().c_str(), W_OK), 0);
  }
  EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
  EXPECT_EQ(r.status, 1) << r.err;
  const auto err = lines_of(r.err);
  ASSERT_EQ(err.size(), 1U) << r.err;
  EXPECT_EQ(err[0].rfind("tarvo: ", 0), 0U) << err[0];
  EXPECT_NE(err[0].find(std::string("'") + tc.blocked + "'"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find(tc.reason), std::string::npos) << err[0];

  if (tc.kind == 'r') return;
  expect_whole_records(dir.path());
  if (std::string(tc.blocked) != "hist.data" || tc.kind == 'l') {
    EXPECT_EQ(rows_of(dir / "hist.data"), tc.hist_rows);
  }
  if (std::string(tc.blocked) != "edens0.data" || tc.kind == 'l') {
    EXPECT_EQ(rows_of(dir / "edens0.data"), tc.edens0_rows);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileFaults,
    ::testing::Values(
        FaultCase{"ReadOnlyDirectory", "hist.data", "Permission denied", 'r', 0, 0, 0},
        FaultCase{"HistoryOnFullDisk", "hist.data", "No space left on device", 'f', 0, 0, 101},
        // Step 100: the history holds steps 0..99, written before the snapshot.
        FaultCase{"SnapshotIsADirectory", "field1.data", "Is a directory", 'd', 0, 100, 101},
        FaultCase{"SnapshotOnFullDisk", "edens2.data", "No space left on device", 'f', 0, 200, 101},
        // The history (201 rows of 25 bytes) is cut at 3010 bytes, inside its row
        // 121: the 120 rows before it stay, the torn one goes.
        FaultCase{"HistoryReachesFileSizeLimit", "hist.data", "File too large", 'l', 3010, 120,
                  101},
        // As `(ulimit -f 2; tarvo)` sets it, 2 KiB: the first snapshot (101 rows of 21
        // bytes) is cut inside its row 98.
        FaultCase{"SnapshotReachesFileSizeLimit", "edens0.data", "File too large", 'l', 2048, 0,
                  97}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// With standard output closed, the console's failure is reported as before, and no
// console text lands in a data file that took descriptor 1.
TEST(Program, ClosedStandardOutputIsReportedAndKeptOutOfTheFiles) {
  TempDir dir;
  const auto r = run_program(dir.path(), {.close_stdout = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarvo: cannot write standard output: Bad file descriptor\n");
  EXPECT_EQ(rows_of(dir / "hist.data"), 201U);
  expect_whole_records(dir.path());
}

// SIGINT or SIGTERM ends the run at the next step boundary: every record of the
// steps done is written, one line names the step, the status is 128 + the signal.
// The run is held at step 100 by a FIFO in place of a snapshot file (opening it
// waits for a reader), so that the signal surely arrives during the run.
struct InterruptCase {
  const char* name;
  // cppcheck-suppress unusedStructMember
  int sig;
  // cppcheck-suppress unusedStructMember
  bool full_stdout;  // standard output on /dev/full: its failure is said too
};

std::ostream& operator<<(std::ostream& os, const InterruptCase& c) {
  return os << c.name;
}

// Runs the program held at step 100 by a FIFO in place of a snapshot file (opening
// it waits for a reader), so that `sig` surely arrives during the run, then lets it
// through the FIFO and waits for its end.
test::ProcessResult signalled_while_held(const TempDir& dir, const test::ProcessOptions& opt,
                                         int sig) {
  EXPECT_EQ(mkfifo((dir / "edens1.data").c_str(), 0600), 0);
  test::Process p(dir.path(), opt);
  // The first snapshot is written after the handlers are in place.
  while (!fs::exists(dir / "field0.data") && !p.ended()) usleep(1000);
  EXPECT_FALSE(p.ended());
  EXPECT_EQ(kill(p.pid(), sig), 0);
  // Let it through the FIFO, if it got that far; a stopped run ends before step 101.
  const int fifo = open((dir / "edens1.data").c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_GE(fifo, 0);
  std::array<char, 4096> sink{};
  while (!p.ended()) {
    if (read(fifo, sink.data(), sink.size()) <= 0) usleep(1000);
  }
  close(fifo);
  return p.wait();
}

class Interrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupt, StopsAtAStepBoundaryWithWholeRecords) {
  const int sig = GetParam().sig;
  const bool full = GetParam().full_stdout;
  TempDir dir;
  const auto r = signalled_while_held(dir, {.out = full ? "/dev/full" : nullptr}, sig);
  EXPECT_EQ(r.status, 128 + sig);
  auto err = lines_of(r.err);
  if (full) {
    ASSERT_EQ(err.size(), 2U) << r.err;
    EXPECT_EQ(err[0], "tarvo: cannot write standard output: No space left on device");
    err.erase(err.begin());
  }
  ASSERT_EQ(err.size(), 1U) << r.err;
  const std::string name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
  const std::string prefix = "tarvo: interrupted by " + name + " after step ";
  ASSERT_EQ(err[0].rfind(prefix, 0), 0U) << err[0];
  const int reached = std::stoi(err[0].substr(prefix.size()));
  EXPECT_GE(reached, 0);
  EXPECT_LE(reached, 100);
  EXPECT_EQ(err[0].substr(prefix.size()), std::to_string(reached) + " of 200");
  // The history holds exactly the rows of steps 0..step.
  const auto rows = lines_of(read_file(dir / "hist.data"));
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(reached) + 1);
  char last[16];
  std::snprintf(last, sizeof last, "%12.6f",
                static_cast<double>(static_cast<float>(reached * 0.2)));
  EXPECT_EQ(rows.back().substr(0, 5), std::string(last).substr(0, 5));
  expect_whole_records(dir.path());
}

// SIGHUP is how a batch run ends when its terminal goes; with standard output on
// /dev/full the interrupt is still reported, after the console's failure.
INSTANTIATE_TEST_SUITE_P(Signals, Interrupt,
                         ::testing::Values(InterruptCase{"SIGINT", SIGINT, false},
                                           InterruptCase{"SIGTERM", SIGTERM, false},
                                           InterruptCase{"SIGHUP", SIGHUP, false},
                                           InterruptCase{"SIGINTWithFullOutput", SIGINT, true}),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) {
                           return std::string(info.param.name);
                         });

// The command line never costs a run: --help and --version print and write no file;
// anything else is refused with the usage and status 2 before a file is opened, so
// the run already in the directory stays as it was.
struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* out_starts;  // standard output begins with this
  const char* err_starts;  // standard error begins with this
};

std::ostream& operator<<(std::ostream& os, const ArgumentCase& c) {
  return os << c.name;
}

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, NeverTouchTheRunInTheDirectory) {
  const ArgumentCase& tc = GetParam();
  TempDir dir;
  const std::string old_history = "an earlier run's history\n";
  { std::ofstream(dir / "hist.data") << old_history; }
  const auto r = run_program(dir.path(), {.args = tc.args});
  EXPECT_EQ(r.status, tc.status) << r.err;
  EXPECT_EQ(r.out.rfind(tc.out_starts, 0), 0U) << r.out;
  EXPECT_EQ(r.err.rfind(tc.err_starts, 0), 0U) << r.err;
  EXPECT_EQ(read_file(dir / "hist.data"), old_history);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Arguments,
    ::testing::Values(
        ArgumentCase{"Help", {"--help"}, 0, "usage: tarvo [--help | --version]\n", ""},
        ArgumentCase{"ShortHelp", {"-h"}, 0, "usage: tarvo", ""},
        ArgumentCase{"Version", {"--version"}, 0, "tarvo 0.", ""},
        ArgumentCase{
            "Unknown", {"--steps=10"}, 2, "", "tarvo: unknown argument '--steps=10'\nusage:"},
        ArgumentCase{"File", {"deck.toml"}, 2, "", "tarvo: unknown argument 'deck.toml'\n"},
        ArgumentCase{"HelpAndMore", {"--help", "x"}, 2, "", "tarvo: unknown argument 'x'\n"}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) {
      return std::string(info.param.name);
    });

// nohup sets SIGHUP to be ignored: the run must then outlive the terminal's hang-up.
TEST(Program, AnIgnoredHangupStaysIgnored) {
  TempDir dir;
  const auto r = signalled_while_held(dir, {.ignore_hangup = true}, SIGHUP);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(rows_of(dir / "hist.data"), 201U);
}

}  // namespace
}  // namespace tarvo
