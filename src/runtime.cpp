#include "runtime.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "chunks.hpp"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarvo {

std::size_t format_fixed(char* out, float value, int w, int d) {
  const auto width = static_cast<std::size_t>(w);
  // Room for the 39 integer digits of the largest float, a sign, a point and d decimals.
  std::array<char, 64> text{};
  std::size_t len = 0;
  if (std::isnan(value)) {
    len = 3;
    std::memcpy(text.data(), "NaN", len);
  } else if (std::isinf(value)) {
    const char* inf = value < 0 ? "-Inf" : "Inf";
    len = std::strlen(inf);
    std::memcpy(text.data(), inf, len);
  } else {
    // The float widens to double exactly, and to_chars rounds the exact value
    // correctly; the sign of a negative value that rounds to zero is kept.
    const auto res = std::to_chars(text.data(), text.data() + text.size(),
                                   static_cast<double>(value), std::chars_format::fixed, d);
    len = static_cast<std::size_t>(res.ptr - text.data());
  }
  if (len > width) {
    std::fill_n(out, width, '*');
  } else {
    std::fill_n(out, width - len, ' ');
    std::memcpy(out + (width - len), text.data(), len);
  }
  return width;
}

std::size_t format_record(char* out, float a, float b, int w, int d) {
  std::size_t n = format_fixed(out, a, w, d);
  n += format_fixed(out + n, b, w, d);
  out[n] = '\n';
  return n + 1;
}

TextFile::~TextFile() {
  abandon();
}

bool TextFile::ours() const {
  return owner_ == static_cast<long>(::getpid());
}

void TextFile::open(const std::string& path, bool lock) {
  abandon();
  path_ = path;
  used_ = 0;
  written_ = 0;
  // Emptied only once locked, so that a file in use keeps what it holds.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (lock ? 0 : O_TRUNC) | O_CLOEXEC, 0666);
  if (fd < 0) fail("open", errno);
  if (lock) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) {
        throw FileError("cannot open '" + path +
                        "': it is in use by another simulation or program (locked); give each "
                        "run a directory of its own");
      }
      fail("lock", err);
    }
    // Only a regular file is emptied (a device or a FIFO cannot be, nor needs it).
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
      const int err = errno;
      ::close(fd);
      fail("open", err);
    }
  }
  if (fd <= STDERR_FILENO) {
    // A closed standard stream would hand its number to the file, and console
    // text would land in it.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    ::close(fd);
    if (high < 0) fail("open", err);
    fd = high;
  }
  fd_ = fd;
  owner_ = static_cast<long>(::getpid());
}

void TextFile::record(float a, float b, int w, int d) {
  if (fd_ < 0) throw FileError("cannot write '" + path_ + "': the file is not open");
  const std::size_t need = 2 * static_cast<std::size_t>(w) + 1;
  if (used_ + need > buffer_.size()) flush();
  used_ += format_record(buffer_.data() + used_, a, b, w, d);
}

int TextFile::write_buffer() noexcept {
  if (!ours()) {  // a forked child: the records are the parent's to write
    used_ = 0;
    return 0;
  }
  std::size_t done = 0;
  while (done < used_) {
    const ssize_t k = ::write(fd_, buffer_.data() + done, used_ - done);
    if (k > 0) {
      done += static_cast<std::size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    const int err = k < 0 ? errno : ENOSPC;  // a write that takes nothing: no room
    // Keep the whole records of what the system took and cut off the rest. A
    // device or a pipe cannot be cut; nothing else can be done for it.
    const char* const first = buffer_.data();
    std::size_t whole = done;
    while (whole > 0 && first[whole - 1] != '\n') --whole;
    if (whole < done) (void)::ftruncate(fd_, static_cast<off_t>(written_ + whole));
    written_ += whole;
    used_ = 0;
    return err;
  }
  written_ += done;
  used_ = 0;
  return 0;
}

void TextFile::flush() {
  if (fd_ < 0 || used_ == 0) return;
  const int err = write_buffer();
  if (err != 0) fail("write", err);
}

void TextFile::close() {
  if (fd_ < 0) return;
  flush();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) fail("close", errno);
}

void TextFile::abandon() noexcept {
  if (fd_ < 0) return;
  (void)write_buffer();
  ::close(fd_);
  fd_ = -1;
}

void TextFile::fail(const char* what, int err) {
  std::string msg = "cannot ";
  msg += what;
  msg += " '";
  msg += path_;
  msg += "': ";
  msg += err != 0 ? std::strerror(err) : "unknown error";
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  used_ = 0;
  throw FileError(msg);
}

namespace {

void start(Stream& stream, std::int32_t seed) {
  if (!stream.started || stream.seed != seed) {
    // A run's seed moves every stream to a sequence of its own; 0 leaves the stage's.
    std::seed_seq mixed{static_cast<std::uint32_t>(seed), stream.run_seed};
    if (stream.run_seed == 0) {
      stream.engine.seed(static_cast<std::uint32_t>(seed));
    } else {
      stream.engine.seed(mixed);
    }
    stream.seed = seed;
    stream.started = true;
  }
}

}  // namespace

float urand(Stream& stream, std::int32_t seed) {
  start(stream, seed);
  return unit_float(static_cast<std::uint32_t>(stream.engine()));
}

double urand48(Stream& stream, std::int32_t seed) {
  start(stream, seed);
  const std::uint64_t high = static_cast<std::uint32_t>(stream.engine()) >> 8U;
  const std::uint64_t low = static_cast<std::uint32_t>(stream.engine()) >> 8U;
  return static_cast<double>((high << 24U) | low) * 0x1p-48;
}

#ifdef _OPENMP
namespace {

// OpenMP's thread team does not survive a fork: in the child its threads are gone,
// and a parallel region of more than one thread waits for them for ever. A child
// forked after a team was started therefore runs every stage on one thread, which
// gives the same bits.
std::atomic<bool> team_started{false};
std::atomic<bool> forked_child{false};

extern "C" void note_fork_in_child() {
  forked_child.store(team_started.load());
}

// Registered when the library is loaded, before any fork can happen.
[[maybe_unused]] const bool fork_noted = pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;

// libgomp ends the process when it cannot create a member of a team (under a memory
// limit, say). So a team larger than any before is tried first: threads of the size
// libgomp gives its own (OMP_STACKSIZE, else the system's default) are created and
// ended at once, and the team is cut to the number that could be made. Results do not
// depend on the thread count, so a smaller team changes nothing but the time.
std::atomic<int> team_known{1};  // the most threads a team can have, as far as known
std::atomic<int> team_tried{1};  // the largest team asked for so far
std::mutex team_probe;

extern "C" void* idle_thread(void* /*unused*/) {
  return nullptr;
}

std::size_t omp_stack_size() {
  const char* text = std::getenv("OMP_STACKSIZE");
  if (text == nullptr) text = std::getenv("GOMP_STACKSIZE");
  if (text == nullptr) return 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  unsigned long long unit = 1024;  // kilobytes unless said otherwise
  switch (end != nullptr ? *end : '\0') {
    case 'B':
    case 'b':
      unit = 1;
      break;
    case 'M':
    case 'm':
      unit = 1024ULL * 1024;
      break;
    case 'G':
    case 'g':
      unit = 1024ULL * 1024 * 1024;
      break;
    default:
      break;
  }
  return static_cast<std::size_t>(value * unit);
}

int creatable_team(int n) {
  if (n <= team_tried.load(std::memory_order_relaxed)) {
    return std::min(n, team_known.load(std::memory_order_relaxed));
  }
  const std::lock_guard<std::mutex> lock(team_probe);
  if (n <= team_tried.load()) return std::min(n, team_known.load());
  pthread_attr_t attr;
  int count = 1;  // this thread
  if (pthread_attr_init(&attr) == 0) {
    if (const std::size_t size = omp_stack_size(); size > 0) {
      pthread_attr_setstacksize(&attr, size);
    }
    std::array<pthread_t, 1024> made{};
    while (count < n && count <= static_cast<int>(made.size()) &&
           pthread_create(&made[static_cast<std::size_t>(count - 1)], &attr, idle_thread,
                          nullptr) == 0) {
      ++count;
    }
    for (int k = 0; k + 1 < count; ++k) pthread_join(made[static_cast<std::size_t>(k)], nullptr);
    pthread_attr_destroy(&attr);
  }
  // Threads libgomp holds already count too: a team once made stays makeable.
  team_known.store(std::max(count, team_known.load()));
  team_tried.store(n);
  return std::min(n, team_known.load());
}

}  // namespace
#endif

void TeamWatch::note(int team, int most, std::int64_t start, std::int64_t first, std::int64_t end) {
  // A team's first pass makes its threads and their partials: no measure of a hold-up.
  const bool judged = team == last_team;
  if (!judged) {
    last_team = team;
    held = 0;
  }
  const bool late = judged && team > 1 && end - first > std::max(held_ns, (first - start) / 4);
  held = static_cast<std::uint8_t>(held << 1U | (late ? 1U : 0U));
  // Most of the last passes: a processor that other work holds (which holds up nearly
  // every pass), not the hiccups of a start.
  if (std::popcount(held) >= 4) {
    // A try of one more that failed waits twice as long for the next; one that held
    // for a whole wait, as long as the first.
    if (tried) retry = end - changed_ns < retry ? std::min(2 * retry, retry_most_ns) : retry_ns;
    tried = false;
    cap = team - 1;
    changed_ns = end;
    held = 0;
  } else if (cap > 0 && end - changed_ns >= retry) {
    if (tried) retry = retry_ns;  // the last try held
    cap = cap + 1 >= most ? 0 : cap + 1;
    tried = true;
    changed_ns = end;
  }
}

bool watched(const Runtime& rt) {
  // Read once, as libgomp reads it once: a count the user gave is kept as given.
  static const bool given = std::getenv("OMP_NUM_THREADS") != nullptr;
  return rt.threads <= 0 && !given;
}

int default_threads() {
#ifdef _OPENMP
  return omp_get_max_threads();
#else
  return 1;
#endif
}

int thread_count(const Runtime& rt) {
#ifdef _OPENMP
  if (forked_child.load(std::memory_order_relaxed)) return 1;
  const int asked = rt.threads > 0 ? rt.threads : omp_get_max_threads();
  int wanted = rt.lend_thread && asked > 1 ? asked - 1 : asked;
  if (rt.watch.cap > 0 && watched(rt)) wanted = std::min(wanted, rt.watch.cap);
  const int n = wanted > 1 ? creatable_team(wanted) : 1;
  if (n > 1 && !team_started.load(std::memory_order_relaxed)) team_started.store(true);
  return n;
#else
  (void)rt;
  return 1;
#endif
}

std::string Runtime::path(std::string_view name) const {
  std::string p;
  if (!dir.empty()) {
    p = dir;
    if (p.back() != '/') p += '/';
  }
  p += name;
  return p;
}

namespace {

void console_line(Runtime& rt, std::string_view label, const char* first, const char* last) {
  std::fwrite(label.data(), 1, label.size(), rt.console);
  std::fwrite(first, 1, static_cast<std::size_t>(last - first), rt.console);
  std::fputc('\n', rt.console);
}

}  // namespace

void console(Runtime& rt, std::string_view label, std::int32_t value) {
  std::array<char, 16> text{};
  const auto res = std::to_chars(text.data(), text.data() + text.size(), value);
  console_line(rt, label, text.data(), res.ptr);
}

void console(Runtime& rt, std::string_view label, float value) {
  std::array<char, 32> text{};
  const auto res = std::to_chars(text.data(), text.data() + text.size(), value);
  console_line(rt, label, text.data(), res.ptr);
}

void finish_console(Runtime& rt) {
  errno = 0;
  if (std::fflush(rt.console) != 0 || std::ferror(rt.console) != 0) {
    const int err = errno;
    throw FileError(std::string("cannot write standard output: ") +
                    (err != 0 ? std::strerror(err) : "unknown error"));
  }
}

}  // namespace tarvo
