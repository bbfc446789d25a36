// Setup: the compiled-in parameters, the history file and the run summary.
#include <array>
#include <charconv>
#include <cmath>
#include <string>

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

namespace {

template <typename T>
void require(bool ok, const char* name, T value, const char* range) {
  if (ok) return;
  std::array<char, 32> text{};
  const auto res = std::to_chars(text.data(), text.data() + text.size(), value);
  std::string msg = "parameter ";
  msg += name;
  msg += " = ";
  msg.append(text.data(), res.ptr);
  msg += " is outside its range ";
  msg += range;
  throw ParameterError(msg);
}

bool positive_finite(float v) {
  return std::isfinite(v) && v > 0.0F;
}

// A wall's mesh node, truncated as charge assignment computes it, must leave room
// for the node beside it: 0 <= node and node + 1 <= nxm.
void require_wall_node(const char* name, float wall, float dx) {
  const double q = static_cast<double>(wall) / dx;
  require(q > -1.0 && q < nxm, name, wall, "(-dx, 500*dx) with field walls");
}

}  // namespace

void check_parameters(const Simulation& s) {
  require(s.grid.nx >= 1 && s.grid.nx <= nxm - 1, "nx", s.grid.nx, "1..499");
  require(s.phys.ne >= 1 && s.phys.ne <= npm, "ne", s.phys.ne, "1..5000");
  require(positive_finite(s.phys.grid_length), "grid_length", s.phys.grid_length,
          "(0, inf), finite");
  require(positive_finite(s.grid.dt), "dt", s.grid.dt, "(0, inf), finite");
}

void check_state(const Simulation& s) {
  check_parameters(s);
  require(positive_finite(s.grid.dx), "dx", s.grid.dx, "(0, inf), finite");
  if (s.grid.bc_field == 2) {
    require_wall_node("wall_left", s.phys.wall_left, s.grid.dx);
    require_wall_node("wall_right", s.phys.wall_right, s.grid.dx);
  }
}

void setup(Simulation& s) {
  check_parameters(s);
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
