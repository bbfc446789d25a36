// Particle boundaries: bring back every electron that the pusher moved past an
// end, by the mode: 1 wraps, 2 reflects at both walls, 3 reflects at the left
// wall and re-injects at the right one with a fresh thermal velocity. The rules
// themselves are in kernels.hpp.
#include <cmath>

#include "chunks.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

constexpr std::int32_t iseed1 = 28631;
constexpr std::int32_t iseed2 = 1631;

}  // namespace

float injected_velocity(Simulation& s) {
  const std::int32_t i_inject = draw_index(s.rt.iseed1, iseed1, s.phys.ne);
  const float vm = amplitude(i_inject, s.phys.ne, s.phys.vte);
  const float theta = f32(static_cast<double>(twopi) * urand(s.rt.iseed2, iseed2));
  return f32(-(static_cast<double>(fabsf(cosf(theta))) * vm));
}

namespace {

// Mode 3 at the right wall: mirror the position and give the electron a fresh
// thermal velocity directed into the system.
void reinject(Simulation& s, float& x, float& vx, float wr) {
  x = mirrored(x, wr);
  vx = injected_velocity(s);
}

struct Walls {
  std::int32_t mode;  // 1, 2, or 3 for its left wall alone
  float xl;
  float wl;
  float wr;
};

TARVO_KERNEL void walls_chunk(const Walls& w, std::int32_t n, float* x, float* vx) {
  if (w.mode == 3) {
    kernels::reflect_left(x, vx, n, w.wl);
  } else {
    kernels::bring_back(w.mode, w.xl, w.wl, w.wr, n, x, vx);
  }
}

void chunk_baseline(const Walls& w, std::int32_t n, float* x, float* vx) {
  walls_chunk(w, n, x, vx);
}

// Eight floats per instruction for the selects.
TARVO_TARGET_AVX2 void chunk_avx2(const Walls& w, std::int32_t n, float* x, float* vx) {
  walls_chunk(w, n, x, vx);
}

}  // namespace

void boundaries(Simulation& s) {
  if (!s.species.empty()) species_boundaries(s);
  const Walls w{s.grid.bc_particle, s.phys.grid_length, s.phys.wall_left, s.phys.wall_right};
  if (w.mode < 1 || w.mode > 3) return;
  float* const x = s.part.x.data();
  float* const vx = s.part.vx.data();
  const std::int32_t ne = s.phys.ne;
  // Each electron is tested at the left wall first; the electrons are independent
  // of each other, so they may go in any order and on any thread.
  for_each_run(s.rt, ne, [&](std::int32_t first, std::int32_t m) {
    dispatch(s.rt, chunk_avx2, chunk_baseline, w, m, x + 1 + first, vx + 1 + first);
  });
  if (w.mode == 3) {
    // The re-injection draws go in electron order.
    for (std::int32_t i = 1; i <= ne; ++i) {
      if (x[i] >= w.wr) reinject(s, x[i], vx[i], w.wr);
    }
  }
}

}  // namespace tarvo
