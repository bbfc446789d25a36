// Setup: the compiled-in parameters, the history file and the run summary.
#include <cmath>

#include "numerics.hpp"
#include "stages.hpp"

namespace tarvo {

void parameters(Simulation& s) {
  s.grid.ntrun = 200;
  s.grid.nx = 100;
  s.phys.ne = 5000;
  s.phys.grid_length = 10.0F;
  s.grid.dt = 0.2F;
  s.phys.q_over_me = -1.0F;
  s.phys.rho0 = 1.0F;
  s.phys.vte = 0.1F;
  s.las.ilas = 0;
  s.las.w0 = 1.0F;
  s.las.a0 = 0.1F;
  s.grid.bc_field = 1;
  s.grid.bc_particle = 1;
  s.diag.ihist = 1;
  s.diag.igraph = 100;
  s.diag.iout = 10;
  s.grid.itime = 0;
}

void init(Simulation& s) {
  parameters(s);
  setup(s);
}

void setup(Simulation& s) {
  s.rt.hist.open(s.rt.path("hist.data"));

  s.grid.dx = f32(static_cast<double>(s.phys.grid_length) / s.grid.nx);
  const float omega_p = sqrtf(s.phys.rho0);  // plasma frequency in these units
  const float x_debye = f32(static_cast<double>(s.phys.vte) / omega_p);
  const std::int32_t ncell = s.phys.ne / s.grid.nx;  // particles per cell, truncated

  console(s.rt, "# particles = ", s.phys.ne);
  console(s.rt, "# mesh points = ", s.grid.nx);  // the number of cells, under this label
  console(s.rt, "# particles/cell = ", ncell);
  console(s.rt, "grid length = ", s.phys.grid_length);
  console(s.rt, "thermal velocity: ", s.phys.vte);
  console(s.rt, "mesh size = ", s.grid.dx);
  console(s.rt, "Debye length = ", x_debye);
  console(s.rt, "timestep = ", s.grid.dt);
  console(s.rt, "# timesteps = ", s.grid.ntrun);
  console(s.rt, "run time = ", f32(s.grid.ntrun * static_cast<double>(s.grid.dt)));
}

}  // namespace tarvo
