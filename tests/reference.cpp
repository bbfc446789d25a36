/*
 * Advances electrons through a one-dimensional mesh with plain scalar loops. push turns the field
 * ex into new velocities and positions, boundaries then handles the electrons that crossed an end,
 * and density rebuilds rhoe from the resulting positions. All state lives in the Simulation passed
 * in, and electrons occupy elements 1 to phys.ne.
 */
#include "reference.hpp"

#include <cmath>
#include <utility>

namespace tarvo::reference {

namespace {

float f32(double v) {
  return static_cast<float>(v);
}

// Mesh index of a mesh coordinate, or `outside` when trunc(xa) is not a valid
// int32 (NaN or huge): such an electron touches no node.
constexpr std::int32_t outside = -1000000;
// NaN fails both comparisons, so the cast, undefined for such values, is not reached. Truncation
// goes toward zero: -0.5 gives node 0, not -1.
std::int32_t cell(float xa) {
  return (xa > -1.0e6F && xa < 1.0e6F) ? static_cast<std::int32_t>(xa) : outside;
}

}  // namespace

void push(Simulation& s) {
  const Grid& g = s.grid;
  const auto top = static_cast<std::int32_t>(g.ex.size()) - 1;
  for (std::int32_t i = 1; i <= s.phys.ne; ++i) {
    const float xa = f32(static_cast<double>(s.part.x[i]) / static_cast<double>(g.dx));
    const std::int32_t j1 = cell(xa);
    const std::int32_t j2 = j1 + 1;
    float exi = 0.0F;
    // Both neighbours must exist, otherwise exi stays 0 and the velocity is kept. At xa = 3.25,
    // node 3 weighs 0.75 and node 4 weighs 0.25.
    if (j1 >= 0 && j2 <= top) {
      const float b2 = f32(static_cast<double>(xa) - j1);
      const float b1 = f32(1.0 - static_cast<double>(b2));
      exi = f32(static_cast<double>(b1) * g.ex[j1] + static_cast<double>(b2) * g.ex[j2]);
    }
    // The grouping matters: multiplying by exi before dt could change the last bit.
    s.part.vx[i] = f32(s.part.vx[i] +
                       (static_cast<double>(s.phys.q_over_me) * static_cast<double>(g.dt)) * exi);
  }
  for (std::int32_t i = 1; i <= s.phys.ne; ++i) {
    s.part.x[i] = f32(s.part.x[i] + static_cast<double>(s.part.vx[i]) * g.dt);
  }
}

void boundaries(Simulation& s) {
  const double xl = s.phys.grid_length;
  const double wl = s.phys.wall_left;
  const double wr = s.phys.wall_right;
  auto& x = s.part.x;
  auto& vx = s.part.vx;
  for (std::int32_t i = 1; i <= s.phys.ne; ++i) {
    switch (s.grid.bc_particle) {
      case 1:
        if (x[i] < 0.0F) x[i] = f32(x[i] + xl);
        // Not an else: with length 10, -1e-9 plus 10 rounds to 10 and must still wrap to 0.
        if (x[i] >= xl) x[i] = f32(x[i] - xl);
        break;
      case 2:
        if (x[i] <= wl) {
          x[i] = f32(2.0 * wl - x[i]);
          vx[i] = -vx[i];
        }
        if (x[i] >= wr) {
          x[i] = f32(2.0 * wr - x[i]);
          vx[i] = -vx[i];
        }
        break;
      case 3:
        if (x[i] <= wl) {
          x[i] = f32(2.0 * wl - x[i]);
          vx[i] = -vx[i];
        }
        if (x[i] >= wr) {
          x[i] = f32(2.0 * wr - x[i]);
          // Each electron reaching the right wall takes one draw from each stream, so the loop
          // order decides who gets which.
          const float r = urand(s.rt.iseed1, 28631);
          const auto i_inject = static_cast<std::int32_t>(static_cast<double>(s.phys.ne) * r + 1.0);
          // The half offset keeps the logarithm's argument above zero. With ne = 4 and r = 0.5,
          // i_inject is 3 and level 0.625.
          const float level = f32((i_inject - 0.5) / s.phys.ne);
          const float arg = f32(-2.0 * static_cast<double>(logf(level)));
          const float vm = f32(static_cast<double>(s.phys.vte) * powf(arg, 0.5F));
          const float theta = f32(static_cast<double>(6.2831855F) * urand(s.rt.iseed2, 1631));
          vx[i] = f32(-(static_cast<double>(fabsf(cosf(theta))) * vm));
        }
        break;
      default:
        break;
    }
  }
}

void density(Simulation& s) {
  Grid& g = s.grid;
  const float re = f32(static_cast<double>(s.phys.qe) / static_cast<double>(g.dx));
  const auto top = static_cast<std::int32_t>(g.rhoe.size()) - 1;
  for (float& r : g.rhoe) r = 0.0F;
  for (std::int32_t i = 1; i <= s.phys.ne; ++i) {
    const float xa = f32(static_cast<double>(s.part.x[i]) / static_cast<double>(g.dx));
    const std::int32_t j1 = cell(xa);
    const std::int32_t j2 = j1 + 1;
    const float f2 = f32(static_cast<double>(xa) - j1);
    const float f1 = f32(1.0 - static_cast<double>(f2));
    // Nodes are checked separately, so an electron beside the mesh end still deposits the share
    // that lands on it.
    if (j1 >= 0 && j1 <= top) g.rhoe[j1] = f32(g.rhoe[j1] + static_cast<double>(re) * f1);
    if (j2 >= 0 && j2 <= top) g.rhoe[j2] = f32(g.rhoe[j2] + static_cast<double>(re) * f2);
  }
  if (g.bc_field == 1) {
    // Nodes 0 and nx are the same periodic point: shares 2 and 3 leave 5 on both.
    g.rhoe[0] = f32(static_cast<double>(g.rhoe[0]) + g.rhoe[g.nx]);
    g.rhoe[g.nx] = g.rhoe[0];
  } else if (g.bc_field == 2) {
    const auto iwl = static_cast<std::int32_t>(static_cast<double>(s.phys.wall_left) / g.dx);
    g.rhoe[iwl + 1] = f32(static_cast<double>(g.rhoe[iwl + 1]) + g.rhoe[iwl]);
    g.rhoe[iwl] = 0.0F;
    const auto iwr = static_cast<std::int32_t>(static_cast<double>(s.phys.wall_right) / g.dx);
    g.rhoe[iwr] = f32(static_cast<double>(g.rhoe[iwr]) + g.rhoe[iwr + 1]);
    g.rhoe[iwr + 1] = g.rhoe[iwr];
  }
}

float kinetic_energy(const Simulation& s) {
  float uth = 0.0F;
  for (std::int32_t i = 1; i <= s.phys.ne; ++i) {
    // Rounding after every term makes the result depend on electron order.
    uth = f32(uth + static_cast<double>(s.part.vx[i]) * s.part.vx[i] *
                        (0.5 * static_cast<double>(s.phys.e_mass)));
  }
  return uth;
}

}  // namespace tarvo::reference
