// Small fixtures shared by the tests: temporary directories, fresh simulations
// with their output captured, and running the program as a process.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stages.hpp"

namespace tarvo::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "tarvo-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Whether two arrays hold the same floats, bit for bit.
inline bool same_bits(const Array& a, const Array& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A simulation with the default parameters and dx derived, writing its files into
// its own temporary directory and its console records into a temporary file.
// Nothing is opened: a test calls setup() or opens the history file itself.
struct Sim {
  std::unique_ptr<Simulation> s = std::make_unique<Simulation>();
  TempDir dir;
  std::FILE* console = std::tmpfile();

  Sim() {
    parameters(*s);
    s->grid.dx = static_cast<float>(static_cast<double>(s->phys.grid_length) / s->grid.nx);
    s->rt.console = console;
    s->rt.dir = dir.path().string();
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;
  ~Sim() {
    s->rt.console = stdout;
    std::fclose(console);
  }
  Simulation& operator*() { return *s; }
  Simulation* operator->() { return s.get(); }

  // Everything written to the console so far.
  std::string console_text() {
    std::fflush(console);
    std::rewind(console);
    std::string text;
    for (int ch; (ch = std::fgetc(console)) != EOF;) text += static_cast<char>(ch);
    return text;
  }

  // Loads ne electrons (positions and quiet-start velocities) for the given modes.
  void load(std::int32_t bc_particle, std::int32_t bc_field, std::int32_t ne) {
    s->grid.bc_particle = bc_particle;
    s->grid.bc_field = bc_field;
    s->phys.ne = ne;
    loadx(*s);
    loadv(*s);
  }

  // Sets the mesh to nx cells over `length` and re-derives dx.
  void mesh(std::int32_t nx, float length) {
    s->grid.nx = nx;
    s->phys.grid_length = length;
    s->grid.dx = static_cast<float>(static_cast<double>(length) / nx);
  }
};

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// How to start the program.
struct ProcessOptions {
  bool unprivileged = false;  // as nobody when the test runs as root (permissions apply)
  const char* exe = TARVO_EXE;
  const char* out = nullptr;           // standard output to this file instead of capturing it
  bool close_stdout = false;           // start with standard output closed
  long file_size_limit = -1;           // RLIMIT_FSIZE in bytes, as `ulimit -f` sets it
  std::vector<std::string> args = {};  // command-line arguments after the name
  bool ignore_hangup = false;          // start with SIGHUP ignored, as nohup does
};

// A started program whose streams are captured into files of their own, so that
// they neither appear among the outputs nor need a writable working directory.
class Process {
 public:
  Process(const fs::path& dir, const ProcessOptions& opt) : pid_(fork()) {
    if (pid_ != 0) return;
    const fs::path out_path = capture_ / "stdout";
    const fs::path err_path = capture_ / "stderr";
    if (std::freopen(opt.out != nullptr ? opt.out : out_path.c_str(), "w", stdout) == nullptr)
      _exit(126);
    if (std::freopen(err_path.c_str(), "w", stderr) == nullptr) _exit(126);
    if (opt.close_stdout) close(STDOUT_FILENO);
    if (opt.file_size_limit >= 0) {
      const rlimit lim{static_cast<rlim_t>(opt.file_size_limit),
                       static_cast<rlim_t>(opt.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
    }
    // Opened before dropping privileges, so that the build directory need not be
    // reachable by the unprivileged user.
    const int exe_fd = open(opt.exe, O_RDONLY | O_CLOEXEC);
    if (exe_fd < 0) _exit(126);
    if (opt.unprivileged && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    }
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (opt.ignore_hangup) std::signal(SIGHUP, SIG_IGN);
    std::vector<char*> argv = {const_cast<char*>("tarvo")};
    for (const auto& a : opt.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    fexecve(exe_fd, argv.data(), environ);
    _exit(127);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Whether it has ended, without waiting.
  bool ended() {
    if (done_) return true;
    if (pid_ > 0 && waitpid(pid_, &wstatus_, WNOHANG) == pid_) done_ = true;
    return done_;
  }

  ProcessResult wait() {
    if (!done_ && pid_ > 0 && waitpid(pid_, &wstatus_, 0) == pid_) done_ = true;
    ProcessResult r;
    if (done_ && WIFEXITED(wstatus_)) r.status = WEXITSTATUS(wstatus_);
    if (done_ && WIFSIGNALED(wstatus_)) r.signal = WTERMSIG(wstatus_);
    r.out = read_file(capture_ / "stdout");
    r.err = read_file(capture_ / "stderr");
    return r;
  }

 private:
  TempDir capture_;  // made before the fork, so that both sides know it
  pid_t pid_ = -1;
  int wstatus_ = 0;
  bool done_ = false;
};

inline ProcessResult run_program(const fs::path& dir, const ProcessOptions& opt = {}) {
  Process p(dir, opt);
  return p.wait();
}

}  // namespace tarvo::test
