// The particles' order: sorted by cell every so many steps (Simulation::sort_every),
// so that the part of the mesh a thread meets in a run of blocks stays in its caches.
// At 65536 cells the field table (1 MB) and a thread's partial density (512 KB) leave
// the second-level cache once the particles are mixed, and the step takes 1.4 - 1.6
// times as long as on particles in cell order.
//
// The sort is a stable counting sort: the order it gives depends on the positions
// alone, never on the threads. Each thread counts the cells of its own contiguous
// share, the counts give every (cell, share) its first place, and each thread moves
// its share in order; whatever the shares, equal cells keep their order.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "chunks.hpp"
#include "stages.hpp"

namespace tarvo {
namespace {

// The sort's key: 0 below the mesh (and NaN), j + 1 in cell j = floor(x/dx) of
// 0..nx-1, nx + 1 from the mesh's end on.
struct Cell {
  float dx;
  std::int32_t nx;
  // Selects rather than branches, so that a loop of them vectorizes.
  [[nodiscard]] std::int32_t operator()(float x) const {
    const float xa = x / dx;
    const bool below = !(xa >= 0.0F);
    const bool above = xa >= static_cast<float>(nx);
    const std::int32_t j = static_cast<std::int32_t>(below || above ? 0.0F : xa) + 1;
    return below ? 0 : (above ? nx + 1 : j);
  }
  [[nodiscard]] std::int32_t count() const { return nx + 2; }
};

// Particles 0..n-1 of x and of every array of `with` (x's companions, each n long),
// by the cells of x, with the runtime's scratch of 8 bytes a particle (kept from sort
// to sort: fresh pages cost a third of a sort).
void sort_set(Runtime& rt, const Cell& cell, std::int32_t n, float* x,
              const std::vector<float*>& with) {
  if (n < 2) return;
  const std::int32_t blocks = (n + kernels::block - 1) / kernels::block;
  const int team = team_for(rt, blocks);
  const std::size_t cells = static_cast<std::size_t>(cell.count());
  // counts[t * cells + c]: share t's particles in cell c, then where the next of
  // them goes. Places are below n <= 2^30.
  if (rt.sort_counts.size() < static_cast<std::size_t>(team) * cells)
    rt.sort_counts.resize(static_cast<std::size_t>(team) * cells);
  std::int32_t* const counts = rt.sort_counts.data();
  std::vector<std::int64_t> range_total(static_cast<std::size_t>(team) + 1);
  if (rt.sort_place.size() < static_cast<std::size_t>(n)) {
    rt.sort_place.resize(static_cast<std::size_t>(n));
    rt.sort_moved.resize(static_cast<std::size_t>(n));
  }
  std::int32_t* const place = rt.sort_place.data();
  float* const moved = rt.sort_moved.data();
  std::vector<float*> arrays = with;
  arrays.push_back(x);
#pragma omp parallel num_threads(team) if (team > 1)
  {
    const int t = thread_index();
    const int members = team_size();
    const std::int32_t lo = static_cast<std::int32_t>(static_cast<std::int64_t>(n) * t / members);
    const std::int32_t hi =
        static_cast<std::int32_t>(static_cast<std::int64_t>(n) * (t + 1) / members);
    std::int32_t* const mine = counts + static_cast<std::size_t>(t) * cells;
    std::fill(mine, mine + cells, 0);
    for (std::int32_t k = lo; k < hi; ++k) place[k] = cell(x[k]);
    for (std::int32_t k = lo; k < hi; ++k) ++mine[place[k]];
#pragma omp barrier
    // The first places, cell by cell and within a cell share by share: each thread
    // sums a range of cells, then fills the range from the ranges before it.
    const std::size_t c0 = cells * t / members;
    const std::size_t c1 = cells * (t + 1) / members;
    std::int64_t total = 0;
    for (std::size_t j = c0; j < c1; ++j)
      for (int u = 0; u < members; ++u) total += counts[u * cells + j];
    range_total[t + 1] = total;
#pragma omp barrier
    std::int64_t next = 0;
    for (int u = 0; u <= t; ++u) next += range_total[u];
    for (std::size_t j = c0; j < c1; ++j) {
      for (int u = 0; u < members; ++u) {
        std::int32_t& here = counts[u * cells + j];
        const std::int32_t m = here;
        here = static_cast<std::int32_t>(next);
        next += m;
      }
    }
#pragma omp barrier
    for (std::int32_t k = lo; k < hi; ++k) place[k] = mine[place[k]]++;
    for (float* a : arrays) {
      for (std::int32_t k = lo; k < hi; ++k) moved[place[k]] = a[k];
#pragma omp barrier
      std::copy(moved + lo, moved + hi, a + lo);
#pragma omp barrier
    }
  }
}

}  // namespace

void sort_particles(Simulation& s) {
  const Cell cell{s.grid.dx, s.grid.nx};
  sort_set(s.rt, cell, std::max(s.phys.ne, 0), s.part.x.data() + 1, {s.part.vx.data() + 1});
  for (Species& sp : s.species)
    sort_set(s.rt, cell, sp.n, sp.x.data(), {sp.vx.data(), sp.w.data()});
}

}  // namespace tarvo
