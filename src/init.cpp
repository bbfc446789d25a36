// Setup: the compiled-in parameters, the history file and the run summary.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <new>
#include <string>

#include "chunks.hpp"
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
// for the node beside it: 0 <= node and node + 1 <= top, the highest grid index.
void require_wall_node(const char* name, float wall, float dx, std::size_t top) {
  const double q = static_cast<double>(wall) / dx;
  if (q > -1.0 && q < static_cast<double>(top)) return;
  const std::string range = "(-dx, " + std::to_string(top) + "*dx) with field walls";
  require(false, name, wall, range.c_str());
}

// Entries of the grid and particle arrays for the sizes of a run: the capacities
// they always had, or more where the run needs more.
std::size_t grid_entries(std::int32_t nx) {
  return static_cast<std::size_t>(std::max(nxm, nx + 1)) + 1;
}
std::size_t particle_entries(std::int32_t ne) {
  return static_cast<std::size_t>(std::max(npm, ne)) + 1;
}

// The arrays sized at setup must hold what the stages index with now: a caller may
// have changed a size since.
template <typename T>
void require_fits(bool ok, const char* name, T value, const char* what) {
  if (ok) return;
  std::string msg = "parameter ";
  msg += name;
  msg += " = " + std::to_string(value) + " is larger than the " + what +
         " arrays sized by setup; call setup again";
  throw ParameterError(msg);
}

void size_arrays(Simulation& s) {
  const std::size_t ng = grid_entries(s.grid.nx);
  const std::size_t np = particle_entries(s.phys.ne);
  try {
    for (GridArray* a : {&s.grid.rhoe, &s.grid.ex, &s.grid.phi, &s.grid.a, &s.drive, &s.driven})
      a->resize(ng);
    for (ParticleArray* a : {&s.part.x, &s.part.vx}) a->resize(np);
    size_partials(s, chunks_of(s), team_for(s.rt, block_count(s)));
  } catch (const std::bad_alloc&) {
    const double gib = (4.0 * static_cast<double>(ng) + 2.0 * static_cast<double>(np)) *
                       sizeof(float) / (1024.0 * 1024.0 * 1024.0);
    std::array<char, 32> text{};
    const auto res =
        std::to_chars(text.data(), text.data() + text.size(), gib, std::chars_format::fixed, 1);
    throw MemoryError("cannot allocate the arrays for ne = " + std::to_string(s.phys.ne) +
                      " electrons and nx = " + std::to_string(s.grid.nx) + " cells (" +
                      std::string(text.data(), res.ptr) + " GiB)");
  }
}

}  // namespace

void check_parameters(const Simulation& s) {
  require(s.grid.nx >= 1 && s.grid.nx <= nx_limit, "nx", s.grid.nx, "1..131072");
  // Beside species the program's electrons may be none.
  const bool species = !s.species.empty();
  require(s.phys.ne >= (species ? 0 : 1) && s.phys.ne <= ne_limit, "ne", s.phys.ne,
          species ? "0..1073741824 with species" : "1..1073741824");
  require(positive_finite(s.phys.grid_length), "grid_length", s.phys.grid_length,
          "(0, inf), finite");
  require(positive_finite(s.grid.dt), "dt", s.grid.dt, "(0, inf), finite");
  // A zero or positive charge-to-mass ratio, a background of zero or negative
  // density, or a negative or non-finite thermal velocity give electrons of no or
  // negative mass and infinite or negative energies.
  const Phys& p = s.phys;
  require(std::isfinite(p.q_over_me) && p.q_over_me < 0.0F, "q_over_me", p.q_over_me,
          "(-inf, 0), finite: electrons");
  // With species rho0 is an immobile background of any sign (0: none); the
  // species' own plasma frequencies are the caller's to check against dt.
  if (species) {
    require(std::isfinite(p.rho0), "rho0", p.rho0, "finite with species");
  } else {
    require(positive_finite(p.rho0), "rho0", p.rho0, "(0, inf), finite");
  }
  require(std::isfinite(p.vte) && p.vte >= 0.0F, "vte", p.vte, "[0, inf), finite");
  // The drive: off (0), the formula of las (1) or the caller's field (2).
  const Las& l = s.las;
  require(l.ilas >= 0 && l.ilas <= 2, "ilas", l.ilas, "0..2: off, las's formula, s.drive");
  if (l.ilas == 1) {
    require(positive_finite(l.xlam), "xlam", l.xlam, "(0, inf), finite with ilas = 1");
    for (const auto& [name, value] :
         {std::pair{"a0", l.a0}, std::pair{"w0", l.w0}, std::pair{"tdel", l.tdel}}) {
      require(std::isfinite(value), name, value, "finite with ilas = 1");
    }
    require(std::isfinite(l.trise) && l.trise >= 0.0F, "trise", l.trise,
            "[0, inf), finite with ilas = 1");
    require(std::isfinite(l.tp) && l.tp >= 0.0F, "tp", l.tp, "[0, inf), finite with ilas = 1");
  }
  // The leapfrog is stable for omega_p*dt < 2 only; beyond, every run blows up.
  const double wdt = std::sqrt(static_cast<double>(p.rho0)) * s.grid.dt;
  if (!species && !(wdt < 2.0)) {
    std::array<char, 32> text{};
    const auto res = std::to_chars(text.data(), text.data() + text.size(), wdt);
    require(false, "dt", s.grid.dt,
            ("(0, 2/omega_p): omega_p*dt = " + std::string(text.data(), res.ptr) +
             " makes the leapfrog unstable")
                .c_str());
  }
}

void check_state(const Simulation& s) {
  check_parameters(s);
  const Grid& g = s.grid;
  const std::size_t ng = std::min({g.rhoe.size(), g.ex.size(), g.phi.size()});
  require_fits(static_cast<std::size_t>(g.nx) + 2 <= ng, "nx", g.nx, "grid");
  const std::size_t np = std::min(s.part.x.size(), s.part.vx.size());
  require_fits(static_cast<std::size_t>(s.phys.ne) + 1 <= np, "ne", s.phys.ne, "particle");
  require(positive_finite(g.dx), "dx", g.dx, "(0, inf), finite");
  // dx is derived by setup; a mesh or box changed since then no longer matches it.
  const float derived = f32(static_cast<double>(s.phys.grid_length) / g.nx);
  if (g.dx != derived) {
    std::array<char, 32> a{};
    std::array<char, 32> b{};
    const auto ra = std::to_chars(a.data(), a.data() + a.size(), g.dx);
    const auto rb = std::to_chars(b.data(), b.data() + b.size(), derived);
    throw ParameterError("parameter dx = " + std::string(a.data(), ra.ptr) +
                         " does not match grid_length/nx = " + std::string(b.data(), rb.ptr) +
                         " (the mesh or the box changed after setup); call setup again");
  }
  for (std::size_t k = 0; k < s.species.size(); ++k) {
    const Species& sp = s.species[k];
    const std::string name = "species[" + std::to_string(k) + "].";
    require(sp.n >= 0 && sp.n <= ne_limit, (name + "n").c_str(), sp.n, "0..1073741824");
    const std::size_t have = std::min({sp.x.size(), sp.vx.size(), sp.w.size()});
    require_fits(static_cast<std::size_t>(sp.n) <= have, (name + "n").c_str(), sp.n, "species");
    require(std::isfinite(sp.q) && sp.q != 0.0F, (name + "q").c_str(), sp.q, "finite, not 0");
    require(std::isfinite(sp.qm) && sp.qm != 0.0F, (name + "qm").c_str(), sp.qm, "finite, not 0");
    require(sp.bc_particle == 1 || sp.bc_particle == 2 || sp.bc_particle == 4,
            (name + "bc_particle").c_str(), sp.bc_particle, "1, 2 or 4");
  }
  if (g.bc_field == 2 || g.bc_field == 3) {
    require_wall_node("wall_left", s.phys.wall_left, g.dx, ng - 1);
    require_wall_node("wall_right", s.phys.wall_right, g.dx, ng - 1);
  }
}

void setup(Simulation& s) {
  check_parameters(s);
  s.last_energy_step = -1;  // a new run has summed nothing yet
  s.last_velocity_step = -1;
  size_arrays(s);
  s.rt.hist.open(s.rt.path("hist.data"), true);
  // Every run starts its random streams afresh, from the stages' seeds and the run's.
  for (Stream* st : {&s.rt.iseed, &s.rt.idum1, &s.rt.iseed1, &s.rt.iseed2}) {
    *st = Stream{};
    st->run_seed = s.rt.seed;
  }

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
