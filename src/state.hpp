// The shared state of one simulation: the named constants and the five records.
//
// Every stage receives the one Simulation object of the run and reads and writes
// these records directly. Stored reals are 32-bit floats; every field starts at
// zero, and a field that no stage writes keeps that zero.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime.hpp"

namespace tarvo {

// The arrays are sized at setup for the run. Up to these sizes they keep the
// capacities they always had (grid arrays 0..nxm, particle arrays 0..npm) and every
// stage keeps its original single-precision rules; above them the rules that stay
// sound at large sizes take over (chunked sums, 48-bit index draws).
inline constexpr int nxm = 500;   // highest grid index of the smallest grid arrays
inline constexpr int npm = 5000;  // highest particle index of the smallest particle arrays

// Limits of the run-time sizes. nx: every cell at least 64 float spacings of the box
// length wide, for any box length (a length L has L/ulp(L) >= 2^23), so that the
// linear weights resolve a cell. ne: electron indices, ne + 1 entries and a chunk
// beyond them stay well inside int32.
inline constexpr std::int32_t nx_limit = 1 << 17;
inline constexpr std::int32_t ne_limit = 1 << 30;
inline constexpr float pi = 3.1415927f;
inline constexpr float c = 3.0e8f;  // speed of light; read by no stage
inline constexpr int nvxm = 200;    // read by no stage
inline constexpr int ntm = 300;     // read by no stage

// A float array sized at run time, zero when made. Copies are deep, as records are
// values; the storage is shared only with a view that asks for it (the Python
// module), so that such a view keeps its memory when setup gives the record a new
// array.
class Array {
 public:
  Array() = default;
  explicit Array(std::size_t n) : p_(std::make_shared<float[]>(n)), n_(n) {}
  Array(const Array& o) : Array(o.n_) { std::copy_n(o.data(), n_, data()); }
  Array(Array&& o) noexcept : p_(std::move(o.p_)), n_(std::exchange(o.n_, 0)) {}
  Array& operator=(const Array& o) {
    if (this != &o) *this = Array(o);
    return *this;
  }
  Array& operator=(Array&& o) noexcept {
    p_ = std::move(o.p_);
    n_ = std::exchange(o.n_, 0);
    return *this;
  }
  ~Array() = default;

  float& operator[](std::size_t i) { return p_.get()[i]; }
  const float& operator[](std::size_t i) const { return p_.get()[i]; }
  float* data() { return p_.get(); }
  [[nodiscard]] const float* data() const { return p_.get(); }
  [[nodiscard]] std::size_t size() const { return n_; }
  float* begin() { return data(); }
  float* end() { return data() + n_; }
  [[nodiscard]] const float* begin() const { return data(); }
  [[nodiscard]] const float* end() const { return data() + n_; }
  void fill(float v) { std::fill_n(data(), n_, v); }
  // The memory itself, for a view that must outlive a change of the record.
  [[nodiscard]] const std::shared_ptr<float[]>& storage() const { return p_; }

  // n entries: the first ones as they were, the rest zero. Keeps the array when it
  // has that size already.
  void resize(std::size_t n) {
    if (n == n_) return;
    Array a(n);
    std::copy_n(data(), std::min(n, n_), a.data());
    *this = std::move(a);
  }

  friend bool operator==(const Array& a, const Array& b) {
    return a.n_ == b.n_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::shared_ptr<float[]> p_;
  std::size_t n_ = 0;
};

using GridArray = Array;
using ParticleArray = Array;

// Mesh arrays, mesh size, time stepping and boundary modes. Node j lies at j*dx;
// the mesh uses nodes 0..nx, and index nx+1 is a boundary entry.
struct Grid {
  GridArray rhoe = GridArray(nxm + 1);  // electron charge density per unit length at node j
  GridArray ex = GridArray(nxm + 1);    // electric field at node j
  GridArray phi = GridArray(nxm + 1);   // electrostatic potential at node j; phi[0] stays 0
  GridArray a = GridArray(nxm + 1);     // reserved
  std::int32_t nt{};
  std::int32_t nx{};  // number of mesh cells
  std::int32_t nxo2{};
  float dx{};  // mesh spacing, grid_length / nx
  float xn0{};
  float rdx{};
  float dkx{};
  float dt{};            // time step
  std::int32_t itime{};  // current step: 0 in the initial pass, then 1..ntrun
  float yi{};
  std::int32_t nvx{};
  std::int32_t nvy{};
  float dvx{};
  float dvy{};
  float vxm{};
  std::int32_t bc_particle{};  // 1 periodic, 2 reflecting walls, 3 reflect left / re-inject right
  std::int32_t bc_field{};     // 1 periodic, 2 walls
  std::int32_t ntrun{};        // number of time steps of the run
};

// Particle phase space; electrons are 1..ne, entry 0 is never used.
struct Part {
  ParticleArray x = ParticleArray(npm + 1);
  ParticleArray vx = ParticleArray(npm + 1);
};

// Species and domain parameters.
struct Phys {
  float qe{};   // charge of one simulation electron (negative)
  float vte{};  // electron thermal velocity
  float q_over_me{};
  float e_mass{};     // mass of one simulation electron
  std::int32_t ne{};  // number of simulation electrons
  float xload{};      // length of the loaded region
  float wall_left{};
  float wall_right{};
  float rho0{};  // charge density of the immobile ion background
  float grid_length{};
};

// Output intervals, in steps.
struct Diag {
  std::int32_t iout{};    // console progress line
  std::int32_t ihist{};   // history row
  std::int32_t igraph{};  // snapshot files
};

// Laser-drive parameters; no stage reads them.
struct Las {
  float a0{};
  float w0{};
  float trise{};
  std::int32_t ilas{};
  float tdel{};
  float tp{};
  float xlam{};
};

// A further kind of particle, beside the program's electrons of `part`: ions, or
// electrons of unequal weights. Particle k of 0..n-1 has weight w[k], charge q w[k]
// and mass (q / qm) w[k]; every stage that moves or deposits electrons does the same
// for each species, in the order of the list. The program has none.
struct Species {
  std::int32_t n{};
  float q{};                    // charge of a particle of weight 1
  float qm{};                   // charge-to-mass ratio
  std::int32_t bc_particle{1};  // 1 periodic, 2 reflecting walls, 4 absorbing walls
  ParticleArray x;
  ParticleArray vx;
  ParticleArray w;
  // Absorbing walls: the charge taken out at each wall, summed in particle order
  // over the run.
  double absorbed_left{};
  double absorbed_right{};
  // and the kinetic energy it carried out, (q / qm) w v^2 / 2 of v(n + 1/2).
  double energy_left{};
  double energy_right{};
  // Its kinetic energy and momentum as the step's pass formed them with the energy
  // of a history row, and that step (-1: none, as after a step without them); read
  // by no stage.
  double last_energy{};
  double last_momentum{};
  std::int32_t last_step = -1;
};

struct Simulation {
  Grid grid;
  Part part;
  Phys phys;
  Diag diag;
  Las las;
  std::int32_t isnap{};  // snapshot counter of plots, kept from call to call
  // The kinetic energy of the last history row and its step (-1: none yet); read by no
  // stage.
  float last_energy{};
  std::int32_t last_energy_step = -1;
  // The electrons' velocities summed by the one-pass step with its energy, and the
  // step (-1: none); read by no stage.
  double last_velocity_sum{};
  std::int32_t last_velocity_step = -1;
  Runtime rt;  // console, files and random streams of this run
  // The external drive (drive.cpp), used only when las.ilas is not 0: its field on
  // the nodes (ilas 1: made each step from las; 2: given by the caller), and ex plus
  // it, what the push then gathers. Sized with the grid arrays.
  GridArray drive = GridArray(nxm + 1);
  GridArray driven = GridArray(nxm + 1);
  // The potentials of conducting walls (grid.bc_field 3), held by the circuit; 0 in
  // the program, which never uses that mode.
  float phi_left{};
  float phi_right{};
  // Further particle kinds (species.cpp). With any, the program's electrons may be
  // none (ne = 0) and rho0 is the immobile background of any sign.
  std::vector<Species> species;
  // Every so many steps (below 1: never, as in the program) the step first sorts the
  // particles by cell (sort_particles). It changes their order, and with it the
  // order of every sum over them.
  std::int32_t sort_every{};
  // Whether a caller records the next steps (the Python layer): a step then forms its
  // kinetic energy and momenta in its pass (last_energy, last_velocity_sum and each
  // species' sums) even where no history row is due. It changes no result.
  bool sums_wanted = false;
  // Whether a caller wants the drive's power of each step (las.ilas not 0): the step
  // then forms drive_power's sum in its pass, before the particles move, into
  // last_power, and the step into last_power_step (-1: none). It changes no result.
  bool power_wanted = false;
  double last_power{};
  std::int32_t last_power_step = -1;
};

}  // namespace tarvo
