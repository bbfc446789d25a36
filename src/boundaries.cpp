// Particle boundaries: bring back every electron that the pusher moved past an
// end. One small rule per mode; the second test of each rule sees the position
// the first one stored.
#include <cmath>

#include "numerics.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

constexpr std::int32_t iseed1 = 28631;
constexpr std::int32_t iseed2 = 1631;

// Mode 1: wrap by one system length; 0 is inside, xl is not.
void wrap(float& x, float xl) {
  if (x < 0.0F) x = f32(static_cast<double>(x) + xl);
  if (x >= xl) x = f32(static_cast<double>(x) - xl);
}

// Specular reflection about a wall at w; an electron on the wall is reflected too.
void reflect(float& x, float& vx, float w) {
  x = f32(2.0 * w - x);
  vx = -vx;
}

// Mode 3 at the right wall: mirror the position and give the electron a fresh
// thermal velocity directed into the system, at a random quiet-start level.
void reinject(Simulation& s, float& x, float& vx, float wr) {
  x = f32(2.0 * wr - x);
  const std::int32_t i_inject = random_index(s.phys.ne, urand(s.rt.iseed1, iseed1));
  const float vm = amplitude(i_inject, s.phys.ne, s.phys.vte);
  const float theta = f32(static_cast<double>(twopi) * urand(s.rt.iseed2, iseed2));
  vx = f32(-(static_cast<double>(fabsf(cosf(theta))) * vm));
}

}  // namespace

void boundaries(Simulation& s) {
  const float xl = s.phys.grid_length;
  const float wl = s.phys.wall_left;
  const float wr = s.phys.wall_right;
  auto& x = s.part.x;
  auto& vx = s.part.vx;
  const std::int32_t ne = s.phys.ne;

  switch (s.grid.bc_particle) {
    case 1:
      for (std::int32_t i = 1; i <= ne; ++i) wrap(x[i], xl);
      break;
    case 2:
      for (std::int32_t i = 1; i <= ne; ++i) {
        if (x[i] <= wl) reflect(x[i], vx[i], wl);
        if (x[i] >= wr) reflect(x[i], vx[i], wr);
      }
      break;
    case 3:
      for (std::int32_t i = 1; i <= ne; ++i) {
        if (x[i] <= wl) reflect(x[i], vx[i], wl);
        if (x[i] >= wr) reinject(s, x[i], vx[i], wr);
      }
      break;
    default:
      break;
  }
}

}  // namespace tarvo
