// Position loader: ne electrons spread evenly over the loaded region, one per
// sub-interval, with a charge that neutralizes the ion background there:
// ne*qe = -rho0*xload.
#include "chunks.hpp"
#include "numerics.hpp"
#include "stages.hpp"

namespace tarvo {

void loadx(Simulation& s) {
  Phys& p = s.phys;
  if (s.grid.bc_particle == 2) {
    p.wall_left = f32(static_cast<double>(s.grid.dx) / 2.0);
    p.wall_right = f32(p.grid_length - static_cast<double>(s.grid.dx) / 2.0);
  } else {
    p.wall_left = 0.0F;
    p.wall_right = p.grid_length;
  }
  p.xload = f32(static_cast<double>(p.wall_right) - p.wall_left);
  if (p.ne == 0) {
    // No program electrons (the plasma is in species): none to load, no charge.
    p.qe = 0.0F;
    p.e_mass = 0.0F;
    return;
  }
  const float dpx = f32(static_cast<double>(p.xload) / p.ne);
  p.qe = f32(-(static_cast<double>(p.rho0) * dpx));
  p.e_mass = f32(static_cast<double>(p.qe) / p.q_over_me);
  const std::int32_t ne = p.ne;
  float* const x = s.part.x.data();
  if (ne <= npm) {
    for (std::int32_t i = 1; i <= ne; ++i) x[i] = f32((i - 0.5) * dpx + p.wall_left);
    return;
  }
  // Above npm electrons the float spacing dpx would carry its rounding (up to half
  // a float spacing of dpx) into every position, ne times over at the last one:
  // there the spacing stays in double.
  const double spacing = static_cast<double>(p.xload) / ne;
  const double left = p.wall_left;
#pragma omp parallel for num_threads(thread_count(s.rt)) schedule(static)
  for (std::int32_t i = 1; i <= ne; ++i) x[i] = f32((i - 0.5) * spacing + left);
}

}  // namespace tarvo
