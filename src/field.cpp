// Field solver: Gauss's law d(ex)/dx = rhoe + rho0 and ex = -d(phi)/dx, both
// integrated with the trapezoidal rule from the right end of the mesh, where
// ex[nx+1] = phi[nx+1] = 0. In periodic mode the mean field over nodes 1..nx is
// removed and ex[0] = ex[nx].
#include "numerics.hpp"
#include "stages.hpp"

namespace tarvo {

void field(Simulation& s) {
  Grid& g = s.grid;
  const std::int32_t nx = g.nx;
  const double dx = g.dx;

  // Total charge density; no charge beyond the last node (rhot[nx+1] = 0), so that
  // walls see no spurious uniform field.
  GridArray rhot(g.rhoe.size());
  for (std::int32_t i = 1; i <= nx; ++i)
    rhot[i] = f32(static_cast<double>(g.rhoe[i]) + s.phys.rho0);

  g.ex[nx + 1] = 0.0F;
  // The sum of the field for its mean: a float running sum up to nxm - 1 cells; on
  // larger meshes a double one, as a float sum over 10^5 nodes would carry a
  // rounding far above that of one node's field.
  const bool float_sum = nx <= nxm - 1;
  double edc = 0.0;
  for (std::int32_t j = nx; j >= 1; --j) {
    g.ex[j] = f32(g.ex[j + 1] - 0.5 * (static_cast<double>(rhot[j]) + rhot[j + 1]) * dx);
    edc = float_sum ? static_cast<double>(f32(edc + g.ex[j])) : edc + g.ex[j];
  }

  if (g.bc_field == 1) {
    for (std::int32_t i = 1; i <= nx; ++i) g.ex[i] = f32(g.ex[i] - edc / nx);
    g.ex[0] = g.ex[nx];
  }

  g.phi[nx + 1] = 0.0F;
  for (std::int32_t j = nx; j >= 1; --j) {
    g.phi[j] = f32(g.phi[j + 1] + 0.5 * (static_cast<double>(g.ex[j]) + g.ex[j + 1]) * dx);
  }
}

}  // namespace tarvo
