// The shared state of one simulation: the named constants and the five records.
//
// Every stage receives the one Simulation object of the run and reads and writes
// these records directly. Stored reals are 32-bit floats; every field starts at
// zero, and a field that no stage writes keeps that zero.
#pragma once

#include <array>
#include <cstdint>

#include "runtime.hpp"

namespace tarvo {

inline constexpr int nxm = 500;   // highest grid index: grid arrays hold 0..nxm
inline constexpr int npm = 5000;  // highest particle index: particle arrays hold 0..npm
inline constexpr float pi = 3.1415927f;
inline constexpr float c = 3.0e8f;  // speed of light; read by no stage
inline constexpr int nvxm = 200;    // read by no stage
inline constexpr int ntm = 300;     // read by no stage

using GridArray = std::array<float, nxm + 1>;
using ParticleArray = std::array<float, npm + 1>;

// Mesh arrays, mesh size, time stepping and boundary modes. Node j lies at j*dx;
// the mesh uses nodes 0..nx, and index nx+1 is a boundary entry.
struct Grid {
  GridArray rhoe{};  // electron charge density per unit length at node j
  GridArray ex{};    // electric field at node j
  GridArray phi{};   // electrostatic potential at node j; phi[0] stays 0
  GridArray a{};     // reserved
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
  ParticleArray x{};
  ParticleArray vx{};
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

struct Simulation {
  Grid grid;
  Part part;
  Phys phys;
  Diag diag;
  Las las;
  std::int32_t isnap{};  // snapshot counter of plots, kept from call to call
  Runtime rt;            // console, files and random streams of this run
};

}  // namespace tarvo
