// Charge assignment: each electron's charge qe is shared between the two nodes that
// bracket it with the linear weights, as a density qe/dx per node; then the ends
// are folded for the field boundary mode. After the periodic fold rhoe[0] and
// rhoe[nx] hold the same value.
#include "numerics.hpp"
#include "stages.hpp"

namespace tarvo {

void density(Simulation& s) {
  Grid& g = s.grid;
  auto& rhoe = g.rhoe;
  const float re = f32(static_cast<double>(s.phys.qe) / g.dx);
  rhoe.fill(0.0F);

  for (std::int32_t i = 1; i <= s.phys.ne; ++i) {
    const float xa = mesh_coord(s.part.x[i], g.dx);
    // Only nodes 0..nxm exist; a position that reaches none of them deposits nothing.
    if (!(xa > -2.0F && xa < static_cast<float>(nxm + 1))) continue;
    const Weights w = linear_weights(xa);
    const std::int32_t j2 = w.j1 + 1;
    if (w.j1 >= 0) rhoe[w.j1] = f32(rhoe[w.j1] + static_cast<double>(re) * w.f1);
    if (j2 <= nxm) rhoe[j2] = f32(rhoe[j2] + static_cast<double>(re) * w.f2);
  }

  if (g.bc_field == 1) {
    // Node 0 and node nx are the same point.
    rhoe[0] = f32(static_cast<double>(rhoe[0]) + rhoe[g.nx]);
    rhoe[g.nx] = rhoe[0];
  } else if (g.bc_field == 2) {
    // The wall quotients are truncated as computed, in double: for a wall at 10 and
    // the float dx (just above 0.1) iwr is 99.
    const auto iwl = static_cast<std::int32_t>(static_cast<double>(s.phys.wall_left) / g.dx);
    rhoe[iwl + 1] = f32(static_cast<double>(rhoe[iwl + 1]) + rhoe[iwl]);
    rhoe[iwl] = 0.0F;
    const auto iwr = static_cast<std::int32_t>(static_cast<double>(s.phys.wall_right) / g.dx);
    rhoe[iwr] = f32(static_cast<double>(rhoe[iwr]) + rhoe[iwr + 1]);
    rhoe[iwr + 1] = rhoe[iwr];
  }
}

}  // namespace tarvo
