// Leapfrog pusher: dv/dt = q_over_me * E at the electron, then dx/dt = v with the
// new velocity. The field is interpolated with the same linear weights that
// charge assignment uses.
#include "chunks.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

void push_baseline(const kernels::PushArgs& a, std::int32_t n, float* x, float* vx) {
  kernels::push_chunk(a, n, x, vx);
}

// Twice as many doubles per instruction for the interpolation and both updates.
TARVO_TARGET_AVX2 void push_avx2(const kernels::PushArgs& a, std::int32_t n, float* x, float* vx) {
  kernels::push_chunk(a, n, x, vx);
}

}  // namespace

void push(Simulation& s) {
  if (s.las.ilas != 0) prepare_drive(s);
  const kernels::PushArgs a = push_args(s);
  const Chunks ch = chunks_of(s);
  float* const x = s.part.x.data();
  float* const vx = s.part.vx.data();
  const std::int32_t ne = s.phys.ne;
#pragma omp parallel for num_threads(thread_count(s.rt)) schedule(static) if (ch.count > 1)
  for (std::int32_t k = 0; k < ch.count; ++k) {
    const Span sp = span_of(ch, k, ne);
    dispatch(s.rt, push_avx2, push_baseline, a, sp.n, x + sp.first, vx + sp.first);
  }
  if (!s.species.empty()) push_species(s, false);
}

}  // namespace tarvo
