// The plain rendering of the per-step formulas: one loop per formula, every
// intermediate in double, rounded to float where the value is stored, exactly as
// the algorithm reads. The optimized stages must agree with it bit for bit; the
// benchmarks measure them against it.
#pragma once

#include "state.hpp"

namespace tarvo::reference {

void push(Simulation& s);
void boundaries(Simulation& s);
void density(Simulation& s);
float kinetic_energy(const Simulation& s);

// Copies the five records (not the runtime: files and random streams stay).
inline void copy_state(const Simulation& from, Simulation& to) {
  to.grid = from.grid;
  to.part = from.part;
  to.phys = from.phys;
  to.diag = from.diag;
  to.las = from.las;
}

}  // namespace tarvo::reference
