// Every operation on a simulation. Each stage reads and writes the records of the
// one Simulation it is given; none takes other arguments or returns a result.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "state.hpp"

namespace tarvo {

void init(Simulation& s);            // parameters, then setup
void parameters(Simulation& s);      // the compiled-in parameter values
void setup(Simulation& s);           // checks the parameters, opens "hist.data", derives dx,
                                     // writes the run summary
void loadx(Simulation& s);           // walls, electron charge and mass, even positions
void loadv(Simulation& s);           // quiet-start thermal velocities, then a shuffle
void density(Simulation& s);         // linear charge assignment and boundary folding
void field(Simulation& s);           // Gauss's law for ex, then the potential phi
void owed_potential(Simulation& s);  // phi of the last field, where run put it off
void push(Simulation& s);            // leapfrog: accelerate every electron, then move every one
void boundaries(Simulation& s);      // wrap, reflect or re-inject electrons that left
void diagnostics(Simulation& s);     // progress line, snapshots and history when due
void plots(Simulation& s);           // the density and field snapshot files
void histories(Simulation& s);       // one row of time and kinetic energy in "hist.data"

// The electrons and every species reordered by cell, a stable sort whose order
// depends on the positions alone (order.cpp); what step does every sort_every steps.
void sort_particles(Simulation& s);

// push, boundaries and density in one pass over the electrons, and, when `energy`
// is asked, the kinetic energy after them: the same bits as the stages one by one.
std::optional<float> particles(Simulation& s, bool energy);

// The drive's field of this step on the nodes (las.ilas 1) and the field the push
// gathers, ex plus it (drive.cpp); called by the push stages when las.ilas is not 0.
void prepare_drive(Simulation& s);
// The rate at which the drive does work in the coming push (work per unit time):
// prepare_drive first. Its scratch (tables of the fields) is kept in s.rt.
double drive_power(Simulation& s);
// Its sum over n particles of (weight) E_d v at mid-push for a charge-to-mass ratio qm,
// in their order (weight null: 1 each): the power, less the charge of one particle.
double drive_sum(const Simulation& s, const float* x, const float* vx, const float* weight,
                 std::int32_t n, float qm);
// The drive's envelope g(t) of las: 0, a sin^2 rise over trise, 1 for tp, a fall.
double drive_envelope(const Las& l, double t);

// A drive of the physicist's layer (tarvo.Drive): E_d(x, t) = amplitude g(t)
// sin(k x - omega t), its envelope g rising as sin^2 over `rise` after `delay`, flat
// for `duration` (+inf: for ever), then falling as cos^2 over `rise`.
struct SineDrive {
  double amplitude;
  double k;
  double omega;
  double delay;
  double rise;
  double duration;
};
double sine_envelope(const SineDrive& d, double t);
// Adds the field of each of `count` drives at time t, in their order, at the nodes
// x_j = dx j, j = 0..n-1, to out: in double, with the operations of the layer's
// NumPy formulas (Drive.field), on the stages' threads.
void add_sine_drives(const Runtime& rt, const SineDrive* drives, std::size_t count, double t,
                     float dx, std::int32_t n, double* out);

// The further particle kinds (species.cpp), each stage for every species in order:
// the push (and with `bring_back` its boundary mode as well), the boundaries alone,
// their charge density into rt.species_rho (the sum over the species, in double),
// and the kinetic energy of one. The drive's rate of work on them is drive_power's.
void push_species(Simulation& s, bool bring_back);
void species_boundaries(Simulation& s);
void species_density(Simulation& s);
double species_energy(const Simulation& s, const Species& sp);
// The step's pass over the species, after the electrons' (particles.cpp): each
// block of a species, on the stages' team, through the push, its boundary mode and
// the deposit into rt.species_rho and, with `energy`, its kinetic energy, while the
// block is in the caches; the bits of push_species(s, true), species_density and
// species_energy one by one (absorbing walls, which reorder the particles, run
// them so). Returns the species' energies in list order (with `energy`).
std::vector<double> species_pass(Simulation& s, bool energy);
// Momenta in a fixed order: the program's electrons' sum of vx (the chunks' double
// sums added in chunk order), and a species' sum of (q / qm) w vx (its blocks' sums
// added in block order).
double electron_velocity_sum(const Simulation& s);
double species_momentum(const Simulation& s, const Species& sp);
// The kinetic energy (in double) and the velocities' sum of each range of the
// program's electrons bounds[k] .. bounds[k + 1] - 1 (0-based; bounds rise from 0 to
// ne), as a beam's rows take them: each block's sums added in block order, a block
// that two ranges share summed piece by piece. A whole block's sums are the step's
// own where its pass formed them at this step, else formed here by the same
// kernels: the same bits either way. Throws std::invalid_argument for bad bounds.
struct ElectronSums {
  double energy;
  double velocity;
};
std::vector<ElectronSums> electron_range_sums(const Simulation& s,
                                              const std::vector<std::int32_t>& bounds);
// species_energy and species_momentum in one pass over the particles (the same bits).
struct SpeciesSums {
  double energy;
  double momentum;
};
SpeciesSums species_sums(const Simulation& s, const Species& sp);

// Whether an output of the given interval is due at itime; an interval below 1
// switches it off.
bool due(std::int32_t itime, std::int32_t interval);

// The schedule, with the kinetic energy of this step already at hand (or not).
void diagnostics(Simulation& s, std::optional<float> uth);

// One row of "hist.data": the time itime*dt and the kinetic energy uth.
void write_history(Simulation& s, float uth);

// The documented limits of the parameters: 1 <= nx <= 2^17, 1 <= ne <= 2^30,
// grid_length and dt positive and finite, omega_p*dt < 2, q_over_me negative,
// rho0 positive, vte non-negative, all finite. Throws ParameterError naming the
// first one outside. setup calls it before it opens anything.
void check_parameters(const Simulation& s);

// The same, and what the stages derive from them and index with: the arrays as
// large as the sizes, dx positive, finite and still grid_length/nx and, with field
// walls, both wall nodes on the mesh. A caller that sets
// fields between stages (a test, the Python module) calls it before each stage;
// with it passed, no stage writes outside its arrays, whatever the positions,
// velocities and fields hold.
void check_state(const Simulation& s);

// Total kinetic energy of electrons 1..ne: up to npm electrons the sum is rounded to a
// float at every term; above, chunk sums in double added in chunk order (histories.cpp).
float kinetic_energy(const Simulation& s);

// The initial pass, step 0: load the plasma, solve its field, write the first output.
inline void initial_pass(Simulation& s) {
  s.grid.itime = 0;
  loadx(s);
  loadv(s);
  density(s);
  field(s);
  diagnostics(s);
}

// One time step; the caller sets itime first. The same as push, boundaries,
// density, field and diagnostics one by one, with the particle stages in one pass;
// where sort_every asks, the particles are sorted by cell first.
inline void step(Simulation& s) {
  if (due(s.grid.itime, s.sort_every)) sort_particles(s);
  const std::optional<float> uth = particles(s, s.sums_wanted || due(s.grid.itime, s.diag.ihist));
  field(s);
  diagnostics(s, uth);
}

// While one lives, field leaves phi to its end, which solves the last field's
// potential however the scope is left: for loops of steps that read no potential
// between them, whose last step's phi is then all that anyone sees. The same bits.
class DeferredPotential {
 public:
  explicit DeferredPotential(Simulation& s) : s_(s) { s_.rt.defer_potential = true; }
  DeferredPotential(const DeferredPotential&) = delete;
  DeferredPotential& operator=(const DeferredPotential&) = delete;
  ~DeferredPotential() {
    s_.rt.defer_potential = false;
    owed_potential(s_);
  }

 private:
  Simulation& s_;
};

// Asked at every step boundary; true stops the run there. The caller decides what
// stops it (the program: a signal; the Python module: Ctrl-C), not the library.
using StopRequest = std::function<bool()>;

// Everything after init: the initial pass, steps 1..ntrun, closing "hist.data".
// A stop request ends the run early, after the step in itime, with every record
// written and the history file closed; the result says whether the run reached
// its end.
// A failure on the way (a file that cannot be written) closes the history too,
// with its whole rows, before it is passed on.
inline bool run(Simulation& s, const StopRequest& stop = {}) {
  // Nothing reads phi between the loop's steps (the outputs are the density, the field
  // and the energies).
  const DeferredPotential deferred(s);
  try {
    initial_pass(s);
    for (std::int32_t it = 1; it <= s.grid.ntrun; ++it) {
      if (stop && stop()) {
        s.rt.hist.close();
        return false;
      }
      s.grid.itime = it;
      step(s);
    }
  } catch (...) {
    s.rt.hist.abandon();
    throw;
  }
  s.rt.hist.close();
  return true;
}

}  // namespace tarvo
