// Energy history: one row of the time itime*dt and the total kinetic energy
// sum of vx^2 * (0.5*e_mass), the running sum rounded to a float at every term.
#include "numerics.hpp"
#include "stages.hpp"

namespace tarvo {

void histories(Simulation& s) {
  const double half_mass = 0.5 * static_cast<double>(s.phys.e_mass);
  float uth = 0.0F;
  for (std::int32_t i = 1; i <= s.phys.ne; ++i) {
    const double v = s.part.vx[i];
    uth = f32(uth + v * v * half_mass);
  }
  const float time = f32(static_cast<double>(s.grid.itime) * s.grid.dt);
  s.rt.hist.record(time, uth, 12, 6);
}

}  // namespace tarvo
