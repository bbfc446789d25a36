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
void field(Simulation& s);
float kinetic_energy(const Simulation& s);

}  // namespace tarvo::reference
