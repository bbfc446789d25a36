// Diagnostic schedule: three independent tests of itime against the intervals.
#include "stages.hpp"

namespace tarvo {

bool due(std::int32_t itime, std::int32_t interval) {
  return interval >= 1 && itime % interval == 0;
}

void diagnostics(Simulation& s, std::optional<float> uth) {
  const std::int32_t itime = s.grid.itime;
  if (due(itime, s.diag.iout)) console(s.rt, "timestep: ", itime);
  if (due(itime, s.diag.igraph)) plots(s);
  // Kept for a caller that records the same step (the Python layer), so that it
  // need not sum the particles again.
  if (uth) {
    s.last_energy = *uth;
    s.last_energy_step = itime;
  }
  if (due(itime, s.diag.ihist)) {
    const float energy = uth ? *uth : kinetic_energy(s);
    write_history(s, energy);
    s.last_energy = energy;
    s.last_energy_step = itime;
  }
}

void diagnostics(Simulation& s) {
  diagnostics(s, std::nullopt);
}

}  // namespace tarvo
