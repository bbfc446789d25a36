// Field solver: Gauss's law d(ex)/dx = rhoe + rho0 and ex = -d(phi)/dx, both
// integrated with the trapezoidal rule from the right end of the mesh, where
// ex[nx+1] = phi[nx+1] = 0. In periodic mode the mean field over nodes 1..nx is
// removed and ex[0] = ex[nx].
#include <algorithm>
#include <vector>

#include "numerics.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

// The integral over [ua, ub] (in cells) of the linear weight of node j, the hat
// max(0, 1 - |u - j|): the share of node j in a uniform slab.
double slab_share(double ua, double ub, std::int32_t j) {
  const auto hat_integral = [j](double u) {  // from -infinity to u
    const double t = u - j;
    if (t <= -1.0) return 0.0;
    if (t <= 0.0) return 0.5 * (t + 1.0) * (t + 1.0);
    if (t <= 1.0) return 1.0 - 0.5 * (1.0 - t) * (1.0 - t);
    return 1.0;
  };
  return hat_integral(ub) - hat_integral(ua);
}

// Conducting walls: the electrons' charge and the ion background of the loaded
// region, both folded at the walls as charge assignment folds them (each wall's
// charge counted once), and Poisson's equation -(phi[j+1] - 2 phi[j] + phi[j-1])
// = rho[j] dx^2 between the wall nodes a = iwl and b = iwr + 1, where the potential
// is held at phi_left and phi_right. The field is the centred difference,
// ex[j] = -(phi[j+1] - phi[j-1]) / (2 dx), and on the wall nodes that of the node
// beside: an electron between the wall and the first node gathers as it deposited,
// all on that node. A net charge thus pulls its image charges on the walls, and no
// uniform field grows from the noise of the deposit.
void conducting_walls(Simulation& s) {
  Grid& g = s.grid;
  const double dx = g.dx;
  const auto top = static_cast<std::int32_t>(g.ex.size()) - 1;
  const double ua = static_cast<double>(s.phys.wall_left) / dx;
  const double ub = static_cast<double>(s.phys.wall_right) / dx;
  const auto iwl = static_cast<std::int32_t>(ua);
  const auto iwr = static_cast<std::int32_t>(ub);
  const std::int32_t a = iwl;
  const std::int32_t b = std::min(iwr + 1, top);
  // rho, phi, and the elimination's upper and d: four arrays of the nodes, kept in
  // the runtime (fresh ones cost 2 ms a step in page faults at 65536 cells).
  const auto entries = static_cast<std::size_t>(top) + 1;
  std::vector<double>& scratch = s.rt.walls;
  if (scratch.size() < 4 * entries) scratch.resize(4 * entries);
  double* const rho = scratch.data();
  double* const phi = rho + entries;
  double* const upper = phi + entries;
  double* const d = upper + entries;
  std::fill_n(rho, 2 * entries, 0.0);  // rho and phi, as fresh ones
  for (std::int32_t j = std::max(0, iwl); j <= b; ++j) {
    rho[j] =
        static_cast<double>(g.rhoe[j]) + static_cast<double>(s.phys.rho0) * slab_share(ua, ub, j);
  }
  // The background folded as the electrons are; the electrons' fold is already done.
  const auto ion = [&](std::int32_t j) {
    return static_cast<double>(s.phys.rho0) * slab_share(ua, ub, j);
  };
  rho[a + 1] += ion(a);
  rho[a] = 0.0;
  rho[iwr] += ion(iwr + 1);
  if (iwr + 1 <= top) rho[iwr + 1] = 0.0;

  // Thomas algorithm for the tridiagonal system of the nodes a+1 .. b-1.
  phi[a] = s.phi_left;
  phi[b] = s.phi_right;
  const std::int32_t n = b - a - 1;
  if (n > 0) {
    for (std::int32_t k = 0; k < n; ++k) {
      const std::int32_t j = a + 1 + k;
      double rhs = rho[j] * dx * dx;
      if (k == 0) rhs += phi[a];
      if (k == n - 1) rhs += phi[b];
      const double diag = 2.0 - (k > 0 ? upper[k - 1] : 0.0);
      upper[k] = 1.0 / diag;  // the super-diagonal -1 divided by the pivot, negated
      d[k] = (rhs + (k > 0 ? d[k - 1] : 0.0)) / diag;
    }
    phi[a + n] = d[n - 1];
    for (std::int32_t k = n - 2; k >= 0; --k) phi[a + 1 + k] = d[k] + upper[k] * phi[a + 2 + k];
  }
  for (std::int32_t j = 0; j <= top; ++j) {
    g.phi[j] = f32(j < a ? phi[a] : j > b ? phi[b] : phi[j]);
    g.ex[j] = 0.0F;
  }
  for (std::int32_t j = a + 1; j < b; ++j) g.ex[j] = f32(-(phi[j + 1] - phi[j - 1]) / (2.0 * dx));
  g.ex[a] = b > a + 1 ? g.ex[a + 1] : 0.0F;
  g.ex[b] = b > a + 1 ? g.ex[b - 1] : 0.0F;
  if (g.nx + 1 <= top) g.ex[g.nx + 1] = 0.0F;
}

// Above the old capacities (nxm - 1 cells) both running integrals and the field's
// sum for its mean are carried in double and each node rounded once to a float as it
// is stored: a float running integral rounds at every node, and over 10^5 nodes those
// roundings add up far above that of one node's value. Its chain of conversions was
// also the step's longest serial part there (0.32 ms at 65536 cells, a tenth of the
// step on 8 threads at 10^7 electrons); the double chains take 0.12.
void large_mesh_field(Simulation& s) {
  Grid& g = s.grid;
  const std::int32_t nx = g.nx;
  const double dx = g.dx;
  const double rho0 = s.phys.rho0;
  double edc = 0.0;
  double e = 0.0;      // ex[nx + 1]
  double above = 0.0;  // the total density at node j + 1; none beyond the last node
  for (std::int32_t j = nx; j >= 1; --j) {
    const double here = static_cast<double>(g.rhoe[j]) + rho0;
    e -= 0.5 * (here + above) * dx;
    above = here;
    g.ex[j] = f32(e);
    edc += g.ex[j];
  }
  if (g.bc_field == 1) {
    for (std::int32_t i = 1; i <= nx; ++i) g.ex[i] = f32(g.ex[i] - edc / nx);
    g.ex[0] = g.ex[nx];
  }
}

// The potential from the field, phi[nx + 1] = 0 beyond the last node; in double
// above the old capacities, as the field's integral.
void integrate_potential(Grid& g) {
  const std::int32_t nx = g.nx;
  const double dx = g.dx;
  g.phi[nx + 1] = 0.0F;
  if (nx > nxm - 1) {
    double phi = 0.0;  // phi[nx + 1]
    for (std::int32_t j = nx; j >= 1; --j) {
      phi += 0.5 * (static_cast<double>(g.ex[j]) + g.ex[j + 1]) * dx;
      g.phi[j] = f32(phi);
    }
    return;
  }
  for (std::int32_t j = nx; j >= 1; --j) {
    g.phi[j] = f32(g.phi[j + 1] + 0.5 * (static_cast<double>(g.ex[j]) + g.ex[j + 1]) * dx);
  }
}

// The potential now, or where the run's loop has put it off (nothing in its steps
// reads phi between them) at the loop's end.
void finish_field(Simulation& s) {
  if (s.rt.defer_potential) {
    s.rt.potential_owed = true;
    return;
  }
  integrate_potential(s.grid);
}

}  // namespace

void field(Simulation& s) {
  Grid& g = s.grid;
  if (g.bc_field == 3) {
    conducting_walls(s);
    return;
  }
  const std::int32_t nx = g.nx;
  const double dx = g.dx;

  // Total charge density at node j, rhot(j), formed as the loop below meets it; no
  // charge beyond the last node (rhot(nx+1) = 0), so that walls see no spurious
  // uniform field.
  const auto rhot = [&](std::int32_t j) {
    return f32(static_cast<double>(g.rhoe[j]) + s.phys.rho0);
  };

  g.ex[nx + 1] = 0.0F;
  if (nx > nxm - 1) {
    large_mesh_field(s);
    finish_field(s);
    return;
  }
  // The sum of the field for its mean: a float running sum.
  float edc = 0.0F;
  float above = 0.0F;  // rhot(j + 1)
  for (std::int32_t j = nx; j >= 1; --j) {
    const float here = rhot(j);
    g.ex[j] = f32(g.ex[j + 1] - 0.5 * (static_cast<double>(here) + above) * dx);
    above = here;
    edc = f32(static_cast<double>(edc) + g.ex[j]);
  }

  if (g.bc_field == 1) {
    for (std::int32_t i = 1; i <= nx; ++i) g.ex[i] = f32(g.ex[i] - static_cast<double>(edc) / nx);
    g.ex[0] = g.ex[nx];
  }

  finish_field(s);
}

void owed_potential(Simulation& s) {
  if (!s.rt.potential_owed) return;
  s.rt.potential_owed = false;
  integrate_potential(s.grid);
}

}  // namespace tarvo
