// Diagnostic schedule: three independent tests of itime against the intervals.
#include "stages.hpp"

namespace tarvo {

namespace {

// An interval below 1 switches its output off (a remainder by zero is undefined).
bool due(std::int32_t itime, std::int32_t interval) {
  return interval >= 1 && itime % interval == 0;
}

}  // namespace

void diagnostics(Simulation& s) {
  const std::int32_t itime = s.grid.itime;
  if (due(itime, s.diag.iout)) console(s.rt, "timestep: ", itime);
  if (due(itime, s.diag.igraph)) plots(s);
  if (due(itime, s.diag.ihist)) histories(s);
}

}  // namespace tarvo
