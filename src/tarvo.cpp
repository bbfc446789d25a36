// tarvo: one-dimensional electrostatic particle-in-cell simulation of electrons in
// front of an immobile ion background. Reads no input; writes the run summary and
// progress lines, the snapshot files and "hist.data" into the working directory.
// `--help` and `--version` print and exit without touching a file; any other
// argument is refused before a file is opened, so a mistyped command line can never
// overwrite the run that is already in the directory.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "stages.hpp"

namespace {

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void request_stop(int sig) {
  stop_signal = sig;
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal, the usual end of a batch run on a
// remote machine) end the run at the next step boundary, with every record
// written. A file-size limit is a failed write (EFBIG) like a full disk, not a
// silent death.
void take_signals() {
  struct sigaction sa {};
  sa.sa_handler = request_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal that the caller set to be ignored stays ignored: `nohup tarvo` must
    // survive the terminal's hang-up.
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGHUP";
  }
}

#ifndef TARVO_VERSION
#define TARVO_VERSION "unknown"
#endif

constexpr const char* usage =
    "usage: tarvo [--help | --version]\n"
    "Runs the default simulation in the working directory: the run summary and progress\n"
    "lines on standard output; hist.data, edensD.data and fieldD.data in the directory.\n"
    "Exit status: 0 done, 1 a file, parameter or memory failure, 128 + N stopped by\n"
    "signal N (SIGINT, SIGTERM, SIGHUP) at a step boundary.\n";

// What the command line asks for: -1 to run, else the exit status.
int arguments(int argc, char** argv) {
  if (argc <= 1) return -1;
  const std::string_view a = argv[1];
  if (argc == 2 && (a == "--help" || a == "-h")) {
    std::fputs(usage, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  if (argc == 2 && a == "--version") {
    std::printf("tarvo %s\n", TARVO_VERSION);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  const bool known = a == "--help" || a == "-h" || a == "--version";
  std::fprintf(stderr, "tarvo: unknown argument '%s'\n%s", argv[known ? 2 : 1], usage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = arguments(argc, argv); status >= 0) return status;
  take_signals();
  // One simulation for the run; on the heap, as its arrays are large for a stack.
  const auto s = std::make_unique<tarvo::Simulation>();
  try {
    tarvo::init(*s);
    const bool ended = tarvo::run(*s, [] { return stop_signal != 0; });
    if (!ended) {
      // Both are said when the console failed too; the interrupt decides the status.
      try {
        tarvo::finish_console(s->rt);
      } catch (const tarvo::FileError& e) {
        std::fprintf(stderr, "tarvo: %s\n", e.what());
      }
      const int sig = stop_signal;
      std::fprintf(stderr, "tarvo: interrupted by %s after step %d of %d\n", signal_name(sig),
                   s->grid.itime, s->grid.ntrun);
      return 128 + sig;
    }
    tarvo::finish_console(s->rt);
  } catch (const tarvo::FileError& e) {
    // Keep every complete record written so far, then fail loudly.
    s->rt.hist.abandon();
    std::fflush(stdout);
    std::fprintf(stderr, "tarvo: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    // A parameter outside its limits, arrays the system will not give, or anything
    // else: one line and status 1, never an abort.
    std::fflush(stdout);
    std::fprintf(stderr, "tarvo: %s\n", e.what());
    return 1;
  }
  return 0;
}
