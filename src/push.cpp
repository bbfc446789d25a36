// Leapfrog pusher: dv/dt = q_over_me * E at the electron, then dx/dt = v with the
// new velocity. The field is interpolated with the same linear weights that
// charge assignment uses.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "chunks.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

void push_baseline(const kernels::PushArgs& a, std::int32_t n, float* x, float* vx) {
  kernels::push_chunk<false>(a, n, x, vx);
}

// Twice as many doubles per instruction for the interpolation and both updates.
TARVO_TARGET_AVX2 void push_avx2(const kernels::PushArgs& a, std::int32_t n, float* x, float* vx) {
  kernels::push_chunk<true>(a, n, x, vx);
}

// From 4096 nodes the table is written by the team of the pass that reads it, where
// the pass has one: it is then spread over the threads' caches, rather than in the
// caller's alone, which every thread's first reads of a step would wait on (10^6
// electrons on 8192 cells, 15 threads: 0.94 - 0.98 of the step's time; at 1024 nodes
// the team's start costs more than it saves).
int table_team(const Runtime& rt, std::int32_t top, std::int64_t readers) {
  if (top < 4096) return 1;
  const std::int64_t blocks =
      (std::max<std::int64_t>(readers, 0) + kernels::block - 1) / kernels::block;
  return team_for(rt, static_cast<std::int32_t>(std::min<std::int64_t>(blocks, INT32_MAX)));
}

}  // namespace

void prepare_push(Simulation& s) {
  // Every push outside the particle stage's own tables starts here: none of the tables
  // of a stage that ended early may serve it.
  end_own_tables(s);
  if (s.las.ilas != 0) prepare_drive(s);
  s.rt.pairs_ready = false;
  if (!use_avx2(s.rt)) return;
  // Worth making only where the particles outnumber the nodes.
  std::int64_t count = std::max(s.phys.ne, 0);
  for (const Species& sp : s.species) count += sp.n;
  const float* const g = gathered_field(s);
  const auto nodes = static_cast<std::int64_t>(s.grid.ex.size());
  if (count < nodes || nodes < 2) return;
  const auto top = static_cast<std::int32_t>(nodes - 1);
  pair_table(s.rt, g, top, count, s.rt.pairs);
  if (wants_nodes(s.rt, top)) node_table(s.rt, g, top, count, s.rt.nodes);
  s.rt.pairs_ready = true;
}

void node_table(const Runtime& rt, const float* f, std::int32_t top, std::int64_t readers,
                std::vector<float>& nodes) {
  const auto n = static_cast<std::size_t>(top) + 1;
  nodes.resize(n + 2);
  float* const p = nodes.data();
#pragma omp parallel for num_threads(table_team(rt, top, readers)) schedule(static) if (top >= 4096)
  for (std::int64_t j = 0; j <= top; ++j) p[j] = f[j];
  nodes[n] = 0.0F;  // the right node of the top cell, and both of the cell off the mesh
  nodes[n + 1] = 0.0F;
}

namespace {

// The table of pairs written by a team of `team` threads, or by the caller alone.
void fill_pairs(const float* f, std::int32_t top, int team, std::vector<double>& pairs) {
  const auto cells = static_cast<std::size_t>(top);
  pairs.resize(2 * cells + 4);
  double* const p = pairs.data();
#pragma omp parallel for num_threads(team) schedule(static) if (team > 1)
  for (std::int64_t j = 0; j < top; ++j) {
    p[2 * j] = f[j];
    p[2 * j + 1] = f[j + 1];
  }
  // The top node begins no cell a particle on the mesh is in; the cell after it is
  // where the push puts the particles off the mesh (kernels::locate_table).
  pairs[2 * cells] = f[cells];
  pairs[2 * cells + 1] = 0.0;
  pairs[2 * cells + 2] = 0.0;
  pairs[2 * cells + 3] = 0.0;
}

}  // namespace

void pair_table(const Runtime& rt, const float* f, std::int32_t top, std::int64_t readers,
                std::vector<double>& pairs) {
  fill_pairs(f, top, table_team(rt, top, readers), pairs);
}

bool own_tables(const Simulation& s) {
  const auto nodes = static_cast<std::int64_t>(s.grid.ex.size());
  std::int64_t count = std::max(s.phys.ne, 0);
  for (const Species& sp : s.species) count += sp.n;
  return s.las.ilas == 0 && use_avx2(s.rt) && nodes >= 2 && count >= nodes &&
         !wants_nodes(s.rt, static_cast<std::int32_t>(nodes - 1));
}

void begin_own_tables(Simulation& s) {
  Runtime& rt = s.rt;
  const auto threads = static_cast<std::size_t>(thread_count(rt));
  if (rt.own_pairs.size() < threads) rt.own_pairs.resize(threads);
  if (rt.own_made.size() < threads) rt.own_made.resize(threads, 0);
  ++rt.own_passes;
  rt.own_now = true;
}

void end_own_tables(Simulation& s) {
  s.rt.own_now = false;
}

kernels::PushArgs own_push_args(Simulation& s, int slot, const kernels::PushArgs& a) {
  Runtime& rt = s.rt;
  const auto k = static_cast<std::size_t>(slot);
  if (!rt.own_now || k >= rt.own_made.size()) return a;
  if (rt.own_made[k] != rt.own_passes) {
    fill_pairs(gathered_field(s), static_cast<std::int32_t>(s.grid.ex.size()) - 1, 1,
               rt.own_pairs[k]);
    rt.own_made[k] = rt.own_passes;
  }
  kernels::PushArgs own = a;
  own.pairs = rt.own_pairs[k].data();
  return own;
}

void push(Simulation& s) {
  prepare_push(s);
  const kernels::PushArgs a = push_args(s);
  float* const x = s.part.x.data() + 1;
  float* const vx = s.part.vx.data() + 1;
  for_each_run(s.rt, s.phys.ne, [&](std::int32_t first, std::int32_t m) {
    dispatch(s.rt, push_avx2, push_baseline, a, m, x + first, vx + first);
  });
  if (!s.species.empty()) push_species(s, false);
  s.rt.pairs_ready = false;
}

}  // namespace tarvo
