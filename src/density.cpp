// Charge assignment: each electron's charge qe is shared between the two nodes that
// bracket it with the linear weights, as a density qe/dx per node; then the ends
// are folded for the field boundary mode. After the periodic fold rhoe[0] and
// rhoe[nx] hold the same value.
#include <algorithm>
#include <array>

#include "numerics.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

constexpr std::int32_t block = 256;

// The densities, shifted by one node: acc[j + 1] is node j, and acc[0] and
// acc[nxm + 2] take what falls beside the arrays, so that the deposit needs no
// test of its own.
using Accumulator = std::array<float, nxm + 3>;

// Deposits electrons first..first+n-1 in their order. The nodes and weights are
// formed in a vectorized loop, all in single precision; the additions follow in
// the order of the electrons, so that every node sums its contributions in the
// same order and with the same roundings as a plain loop. The products re*f1 and
// re*f2 (exact in double) are formed there, off the chain of additions, so that
// the scratch arrays hold floats rather than doubles.
void deposit_block(const Simulation& s, float re, std::int32_t first, std::int32_t n,
                   Accumulator& acc) {
  const float* const x = s.part.x.data() + first;
  const float dx = s.grid.dx;
  std::array<std::int32_t, block> node;
  std::array<float, block> f1;
  std::array<float, block> f2;

  for (std::int32_t k = 0; k < n; ++k) {
    const float xa = x[k] / dx;  // the float quotient is the double quotient rounded
    // Only nodes 0..nxm exist: a position reaching none of them deposits re*f1 beside
    // the arrays and a zero on node 0, which changes no sum (a sum that starts at +0
    // never becomes -0, and adding a zero of either sign to it changes nothing).
    const bool on = (xa > -2.0F) & (xa < static_cast<float>(nxm + 1));
    const Weights w = linear_weights(on ? xa : -1.5F);
    node[k] = w.j1 + 1;
    f1[k] = w.f1;
    f2[k] = on ? w.f2 : 0.0F;
  }
  const double q = re;
  for (std::int32_t k = 0; k < n; ++k) {
    float& a1 = acc[node[k]];
    a1 = f32(a1 + q * f1[k]);
    float& a2 = acc[node[k] + 1];
    a2 = f32(a2 + q * f2[k]);
  }
}

}  // namespace

void density(Simulation& s) {
  Grid& g = s.grid;
  auto& rhoe = g.rhoe;
  const float re = s.phys.qe / g.dx;  // the float quotient is the double quotient rounded

  Accumulator acc{};
  for (std::int32_t first = 1; first <= s.phys.ne; first += block) {
    deposit_block(s, re, first, std::min(block, s.phys.ne - first + 1), acc);
  }
  std::copy(acc.begin() + 1, acc.begin() + 1 + nxm + 1, rhoe.begin());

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
