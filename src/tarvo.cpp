// tarvo: one-dimensional electrostatic particle-in-cell simulation of electrons in
// front of an immobile ion background. Reads nothing; writes the run summary and
// progress lines, the snapshot files and "hist.data" into the working directory.
#include <cstdio>
#include <memory>

#include "stages.hpp"

int main() {
  // One simulation for the run; on the heap, as its arrays are large for a stack.
  const auto s = std::make_unique<tarvo::Simulation>();
  try {
    tarvo::init(*s);
    tarvo::run(*s);
    tarvo::finish_console(s->rt);
  } catch (const tarvo::FileError& e) {
    // Keep every complete record written so far, then fail loudly.
    s->rt.hist.abandon();
    std::fflush(stdout);
    std::fprintf(stderr, "tarvo: %s\n", e.what());
    return 1;
  }
  return 0;
}
