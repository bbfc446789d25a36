// Velocity loader, quiet start: the amplitudes sit at ne evenly spaced levels of the
// thermal distribution and only the phases are random; a shuffle then spreads the
// velocities over the electrons, whose positions were loaded in order.
#include <cmath>
#include <utility>

#include "chunks.hpp"
#include "numerics.hpp"
#include "stages.hpp"

namespace tarvo {

void loadv(Simulation& s) {
  constexpr std::int32_t iseed = 76523;
  constexpr std::int32_t idum1 = 137;
  const std::int32_t ne = s.phys.ne;
  const float vte = s.phys.vte;
  float* const vx = s.part.vx.data();

  // The phase draws go in electron order; the amplitudes, a function of the level
  // alone, are then formed on every thread.
  for (std::int32_t i = 1; i <= ne; ++i) vx[i] = urand(s.rt.iseed, iseed);
#pragma omp parallel for num_threads(thread_count(s.rt)) schedule(static) if (ne > npm)
  for (std::int32_t i = 1; i <= ne; ++i) {
    const float vm = amplitude(i, ne, vte);
    const float theta = f32(static_cast<double>(twopi) * vx[i]);
    vx[i] = f32(static_cast<double>(vm) * sinf(theta));
  }

  // An odd last electron keeps its velocity.
  const std::int32_t n1 = ne - ne % 2;
  for (std::int32_t i = 1; i <= n1; ++i) {
    const std::int32_t j = draw_index(s.rt.idum1, idum1, n1);
    std::swap(vx[i], vx[j]);
  }
}

}  // namespace tarvo
