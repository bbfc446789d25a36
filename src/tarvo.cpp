// tarvo: one-dimensional electrostatic particle-in-cell simulation of electrons in
// front of an immobile ion background. Reads nothing; writes the run summary and
// progress lines, the snapshot files and "hist.data" into the working directory.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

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
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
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

}  // namespace

int main() {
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
  } catch (const tarvo::ParameterError& e) {
    std::fprintf(stderr, "tarvo: %s\n", e.what());
    return 1;
  }
  return 0;
}
