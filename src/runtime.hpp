// The runtime services: console records, named text files, fixed-point records
// and the seeded uniform draw. This is the one place that touches the operating
// system and the random engine; stages call it and never format or open anything
// themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// A file that could not be opened, written or closed. The message names the file
// and the system's reason; the main program turns it into an error line and a
// non-zero exit status.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest field width of a fixed-point record.
inline constexpr int max_field_width = 40;

// Writes `value` right-aligned in a field of `w` characters with `d` decimals
// (w <= max_field_width, d <= 20) and returns w. A value whose text needs more than
// w characters fills the field with asterisks. A negative value, or a zero with a
// negative sign, keeps its minus sign when it rounds to zero: -0.000001 with w = 10,
// d = 5 gives "  -0.00000". NaN and infinities are written as "NaN", "Inf", "-Inf".
std::size_t format_fixed(char* out, float value, int w, int d);

// One fixed-point record: two fields and a newline, no other separator. Returns
// the number of characters written, 2*w + 1.
std::size_t format_record(char* out, float a, float b, int w, int d);

// A parameter outside its limits, found before anything is opened. The message
// names the parameter, its value and its range.
class ParameterError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Memory for the arrays of the run's sizes that the system would not give. The
// message names the sizes and the amount.
class MemoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text file written record by record. Records are collected in a buffer and
// handed to the system whole; when the system takes only part of them (a full
// disk, a file-size limit), the file is cut back to its last whole record, so it
// never ends in half a line. The file never takes descriptors 0-2, which belong
// to the console even when they are closed. Every failure throws FileError.
class TextFile {
 public:
  TextFile() = default;
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  ~TextFile();

  // Creates the file or empties an existing one. With `lock`, the file is first
  // locked for this process (an advisory lock, released at close): a file that
  // another simulation or program holds is a FileError and is left as it is.
  void open(const std::string& path, bool lock = false);
  // Appends one fixed-point record of two reals.
  void record(float a, float b, int w, int d);
  // Hands the buffered records to the system and closes; reports any failure.
  void close();
  // Hands the buffered records to the system now; the file stays open.
  void flush();
  // Closes after a failure elsewhere: writes the whole records it can and reports
  // nothing.
  void abandon() noexcept;
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  // Writes the buffer; on a failure cuts the file back to its last whole record
  // and returns the error number, else 0.
  int write_buffer() noexcept;
  [[noreturn]] void fail(const char* what, int err);

  // Whether this process opened the file: a forked child must not write the
  // parent's buffered records.
  [[nodiscard]] bool ours() const;

  int fd_ = -1;
  long owner_ = 0;  // the process that opened it
  std::string path_;
  std::size_t used_ = 0;       // bytes in the buffer
  std::uint64_t written_ = 0;  // bytes the file holds, all of them whole records
  std::array<char, 16384> buffer_{};
};

// One stream of uniform draws, tied to one seed variable of a stage.
struct Stream {
  std::mt19937 engine;
  std::int32_t seed = 0;
  bool started = false;
  std::uint32_t run_seed = 0;  // the run's own seed, mixed into the stage's; 0: the stage's alone
};

// The largest 24-bit fraction below 1 built from the top bits of a raw draw: every
// result is a float r with 0 <= r < 1, also for the raw value 0xffffffff, which a
// plain conversion to float would round up to 1.
constexpr float unit_float(std::uint32_t bits) {
  return static_cast<float>(bits >> 8U) * 0x1p-24F;
}

// A uniform draw 0 <= r < 1 of 48 bits, from two successive raw draws of
// `stream` (24 bits each, the first the high ones), for random indices among more
// electrons than 24 bits tell apart evenly. The stream starts and continues as for
// urand.
double urand48(Stream& stream, std::int32_t seed);

// A uniform draw 0 <= r < 1 from `stream`. The stream starts from `seed` at its
// first draw; later draws with the same seed continue the same sequence (a stage
// that sets its seed variable to the same value at every call does not restart
// it), and a different seed restarts the stream from that seed.
float urand(Stream& stream, std::int32_t seed);

// The code the stages run: the best the processor and the build have (the step's
// pass for AVX-512 and the rest for AVX2 on an x86-64 processor that has them), at
// most AVX2, or the baseline x86-64 code. All give the same bits; the choice only
// exists so that tests can prove it.
enum class Isa : std::uint8_t { best, baseline, avx2 };

// Memory of std::aligned_alloc.
struct FreeMemory {
  void operator()(void* p) const noexcept { std::free(p); }
};
// One thread's integer partial density: whole cache lines of its own, so that no
// two threads' partials share a line whatever lies beside them.
using Partial = std::unique_ptr<std::int64_t[], FreeMemory>;

// The default team's watch over processors that other work holds. A thread whose
// processor another program holds finishes its share a time slice late
// (milliseconds), and the whole team waits for it at every step: with one busy
// process beside 15 threads on 15 processors a step took 60 - 160 times as long as
// on 14. Where one of its threads held up four of the team's last eight passes over
// the particles, the team keeps to a thread fewer; a second later it tries one more
// again (after a try that failed, twice as long later). Every team gives the same
// bits.
struct TeamWatch {
  // A pass held up: it ended this long after the first of its threads was done, and
  // a quarter of that one's time after it. The team's threads take each other's
  // blocks, so they otherwise end within microseconds.
  static constexpr std::int64_t held_ns = 500'000;
  // From a change of the cap to a try of one more thread, at first; doubled after
  // each try that failed, up to retry_most_ns.
  static constexpr std::int64_t retry_ns = 1'000'000'000;
  static constexpr std::int64_t retry_most_ns = 16'000'000'000;
  int cap = 0;                    // the most threads of the default team, 0: no limit
  std::int64_t changed_ns = -1;   // when cap last changed (steady clock)
  int last_team = 0;              // the team of the last pass noted
  std::int64_t retry = retry_ns;  // the wait for the next try
  bool tried = false;             // whether the cap's last change was a try of one more
  std::uint8_t held = 0;  // whether each of the last eight passes was held up (bit 0 the last)

  // After a pass of a team of `team` threads from `start` to `end`, the first of
  // which was done at `first` (steady clock, ns), of at most `most` threads: the cap
  // of the passes after it.
  void note(int team, int most, std::int64_t start, std::int64_t first, std::int64_t end);
};

// What the stages need from the platform, one per simulation.
struct Runtime {
  Isa isa = Isa::best;          // which compiled copy of the kernels runs
  std::int32_t threads = 0;     // threads of the stages; 0: as OpenMP gives (OMP_NUM_THREADS)
  bool lend_thread = false;     // the stages leave one of them to the caller (at least one kept)
  TeamWatch watch;              // where neither threads nor OMP_NUM_THREADS is given
  std::uint32_t seed = 0;       // the run's seed, given to the random streams by setup; 0: the
                                // stages' own seeds alone
  std::FILE* console = stdout;  // where console records go
  std::string dir;              // directory of the output files; empty: the working directory
  TextFile hist;                // "hist.data", open from setup to the end of the run
  TextFile snapshot;            // the one snapshot file being written
  Stream iseed;                 // velocity loader, phases
  Stream idum1;                 // velocity loader, shuffle partners
  Stream iseed1;                // re-injection, amplitude levels
  Stream iseed2;                // re-injection, phases
  std::vector<float> partial;   // scratch: the partial density of one chunk of electrons
  // scratch: the fixed-point partial densities of the threads, fixed_entries each,
  // each made by the thread that deposits into it (size_fixed_partials)
  std::vector<Partial> fixed;
  std::size_t fixed_entries = 0;
  std::vector<double> weighted;     // scratch: a species' double partials (weights not finite)
  std::vector<double> species_rho;  // scratch: the species' density, added to rhoe
  std::vector<float> nodes;         // scratch: the same field on the nodes in float, on fine meshes
  std::vector<double> pairs;        // scratch: the field by cells for the push (prepare_push)
  // scratch: each thread's own copy of it (own_push_args), and the pass it was made for
  std::vector<std::vector<double>> own_pairs;
  std::vector<std::uint64_t> own_made;
  std::uint64_t own_passes = 0;  // the passes that made own copies, this one the last
  bool own_now = false;          // whether the passes' threads make and read their own now
  // Scratch of the step's one pass: each block's energy and velocity sums. Kept from
  // step to step: at 10^7 electrons fresh ones cost 0.5 ms a step in page faults.
  std::vector<double> block_energy;
  std::vector<double> block_velocity;
  std::vector<double> block_power;  // the drive's, where the caller wants its power
  // Of a species' pass: each block's sums of w v^2 and w v; and each species' unit of
  // its deposit at its last one, where the next one starts (a hint: a wrong one costs
  // a second deposit, never a bit).
  std::vector<double> species_squares;
  std::vector<double> species_weighted;
  std::vector<double> species_scales;
  // Scratch of the field between conducting walls, and the drive's and the gathered
  // field's tables by cells for the drive's power, kept for the same reason.
  std::vector<double> walls;
  std::vector<double> drive_pairs;
  std::vector<double> driven_pairs;
  // Scratch of the sort by cell (order.cpp): each thread's counts of the cells, each
  // particle's cell and then its place, and one array moved there.
  std::vector<std::int32_t> sort_counts;
  std::vector<std::int32_t> sort_place;
  std::vector<float> sort_moved;
  bool pairs_ready = false;  // whether pairs holds this push's field
  // Set over a loop of steps that read no potential between them (DeferredPotential):
  // field then leaves phi to owed_potential, which solves the last field's at its end.
  bool defer_potential = false;
  bool potential_owed = false;  // whether phi is still that of an earlier field

  // `name` inside `dir`.
  [[nodiscard]] std::string path(std::string_view name) const;
};

// Console records: a label followed by one value on one line. Integers are written
// plainly, reals in the shortest form that reads back as the same float.
void console(Runtime& rt, std::string_view label, std::int32_t value);
void console(Runtime& rt, std::string_view label, float value);

// Reports a console that could not be written (a closed or full standard output).
void finish_console(Runtime& rt);

}  // namespace tarvo
