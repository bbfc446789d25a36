// The whole step on a thermal periodic plasma at run-time sizes and thread counts,
// beside the plain serial rendering of the same formulas and beside the memory
// bandwidth floor, all measured in this one run: every configuration is timed in
// turn, five rounds over all of them, and the medians (with the spread of the
// rounds) are reported, so that the ratios see the same machine.
//
// The step moves 16 bytes per electron (position and velocity read and written
// once, in the one pass); the floor is that traffic at the bandwidth of a triad
// (a[i] = b[i] + q*c[i]: b and c read, a read for the write-allocate and written,
// 16 bytes per element) over arrays of the same size.
//
//   scale_bench            the tables
//   scale_bench --memory   peak memory of 10^7 electrons against their arrays
//   scale_bench --species  the cost of species: the program's N electrons, one species
//                          of N weighted electrons, and two species of N/2 (electrons
//                          and ions), on 1000 cells and on 65536
//   scale_bench --meshes   the step at fine meshes (10^6 electrons on 8192 cells, 10^7
//                          on 65536) on 1 to all threads, and each count's speed-up
//   scale_bench --copies   the step of 10^7 electrons on T threads beside T independent
//                          one-thread runs of 10^7/T electrons each at once: what this
//                          machine gives T threads that share nothing, in the time of the
//                          slowest and as each runs
//   scale_bench --sorted   10^7 shuffled electrons on 65536 cells, never sorted and
//                          sorted by cell every 10 and 25 steps
//   scale_bench --settled  10^7 electrons on 1000 and 65536 cells after 250 steps, on
//                          1 to all threads, and each count's speed-up
#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "reference.hpp"
#include "stages.hpp"

namespace tarvo {
namespace {

using Clock = std::chrono::steady_clock;

// A scratch directory of this process's own, and in it one directory per simulation:
// each simulation holds its history file locked for its run.
std::string scratch_dir() {
  static int made = 0;
  static const std::string root = [] {
    std::string templ =
        (std::filesystem::temp_directory_path() / "tarvo-scale-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr)
      throw std::runtime_error("cannot make a scratch directory");
    return templ;
  }();
  const auto dir = std::filesystem::path(root) / std::to_string(made++);
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::unique_ptr<Simulation> thermal(std::int32_t ne, std::int32_t nx, std::int32_t threads,
                                    float vte = 0.0F, float length = 0.0F) {
  const std::string dir = scratch_dir();
  static std::FILE* const devnull = std::fopen("/dev/null", "w");
  auto s = std::make_unique<Simulation>();
  parameters(*s);
  s->phys.ne = ne;
  s->grid.nx = nx;
  s->diag.igraph = 0;  // no snapshots; the history every step
  s->diag.iout = 0;
  s->rt.dir = dir;
  s->rt.console = devnull;
  s->rt.threads = threads;
  if (vte > 0.0F) s->phys.vte = vte;  // else the program's
  if (length > 0.0F) s->phys.grid_length = length;
  // Stepped as the program's run steps: nothing here reads the potential, which the
  // run solves for its last step alone (DeferredPotential).
  s->rt.defer_potential = true;
  setup(*s);
  initial_pass(*s);
  for (std::int32_t it = 1; it <= 3; ++it) {  // let the plasma move
    s->grid.itime = it;
    step(*s);
  }
  return s;
}

// ns per particle-step of `steps` steps, after one step untimed: the first step on
// another number of threads than the last waits for processors that have idled (on
// this machine 0.5 - 0.65 ns at 10^7 electrons on 15 threads, against 0.42 - 0.47
// for the steps after it), which a run, whose thread count stays, pays once.
template <typename F>
double per_particle(Simulation& s, std::int32_t steps, F&& one_step) {
  s.grid.itime = s.grid.itime + 1;
  one_step(s);
  const auto t0 = Clock::now();
  for (std::int32_t k = 0; k < steps; ++k) {
    s.grid.itime = s.grid.itime + 1;
    one_step(s);
  }
  const std::chrono::duration<double, std::nano> dt = Clock::now() - t0;
  return dt.count() / (static_cast<double>(steps) * s.phys.ne);
}

// The particles and the mesh of one moment of a plasma, to time every thread count
// from the same state: the electrons of a fine mesh leave their load's cell order in
// a hundred steps, and a thread that meets the mesh in order is faster, so timing
// one count after another from one plasma would favour the first.
class Moment {
 public:
  explicit Moment(const Simulation& s)
      : x_(s.part.x),
        vx_(s.part.vx),
        ex_(s.grid.ex),
        rhoe_(s.grid.rhoe),
        phi_(s.grid.phi),
        itime_(s.grid.itime) {}
  // Into the simulation's own arrays, so that it keeps its pages.
  void restore(Simulation& s) const {
    std::copy(x_.begin(), x_.end(), s.part.x.begin());
    std::copy(vx_.begin(), vx_.end(), s.part.vx.begin());
    std::copy(ex_.begin(), ex_.end(), s.grid.ex.begin());
    std::copy(rhoe_.begin(), rhoe_.end(), s.grid.rhoe.begin());
    std::copy(phi_.begin(), phi_.end(), s.grid.phi.begin());
    s.grid.itime = itime_;
  }

 private:
  Array x_, vx_, ex_, rhoe_, phi_;
  std::int32_t itime_;
};

void fast_step(Simulation& s) {
  step(s);
}

// The plain serial rendering: one loop per formula, the stages one after another.
void plain_step(Simulation& s) {
  reference::push(s);
  reference::boundaries(s);
  reference::density(s);
  field(s);
  volatile float uth = reference::kinetic_energy(s);
  (void)uth;
}

// ns per element of a triad over n floats on `threads` threads.
double triad(std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& c,
             int threads) {
  const auto n = static_cast<std::int64_t>(a.size());
  const auto t0 = Clock::now();
  constexpr int repeats = 5;
  for (int r = 0; r < repeats; ++r) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::int64_t i = 0; i < n; ++i) a[i] = b[i] + 0.5F * c[i];
  }
  const std::chrono::duration<double, std::nano> dt = Clock::now() - t0;
  return dt.count() / (static_cast<double>(repeats) * static_cast<double>(n));
}

struct Stat {
  double median;
  double low;
  double high;
};

Stat stat_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

int memory() {
  auto s = thermal(10000000, 1000, 0);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double peak = static_cast<double>(ru.ru_maxrss) * 1024.0;
  const double arrays = 2.0 * sizeof(float) * (s->phys.ne + 1.0);
  std::printf("peak memory at 10^7 electrons: %.1f MB, particle arrays %.1f MB: %.2fx\n",
              peak / 1e6, arrays / 1e6, peak / arrays);
  return 0;
}

int tables() {
  const int cores = omp_get_num_procs();
  std::vector<int> thread_counts;
  for (const int t : {1, 2, 4, 8, 15})
    if (t <= cores) thread_counts.push_back(t);
  const std::vector<std::int32_t> sizes = {5000, 100000, 1000000, 10000000};
  constexpr std::int32_t nx = 1000;
  constexpr int rounds = 5;

  std::map<std::pair<std::int32_t, int>, std::vector<double>> step_ns;
  std::map<std::pair<std::int32_t, int>, std::vector<double>> floor_ns;
  std::vector<double> plain_ns;
  std::vector<double> one_ns;  // 10^6, 1 thread, each beside one of plain_ns

  std::map<std::int32_t, std::unique_ptr<Simulation>> sims;
  for (const std::int32_t ne : sizes) sims[ne] = thermal(ne, ne == 5000 ? 100 : nx, 1);
  auto plain = thermal(1000000, nx, 1);
  for (int round = 0; round < rounds; ++round) {
    for (const std::int32_t ne : sizes) {
      Simulation& s = *sims[ne];
      // At least 20 steps: at 10^7 electrons on 15 threads 3 steps (3 ms) took 1.1 -
      // 1.2 times the time a step takes in a run of hundreds.
      const std::int32_t steps = std::max(20, 20000000 / ne);
      std::vector<float> a(static_cast<std::size_t>(ne) * 2, 1.0F);
      std::vector<float> b(a.size(), 2.0F);
      std::vector<float> c(a.size(), 3.0F);
      for (const int t : thread_counts) {
        s.rt.threads = t;
        step_ns[{ne, t}].push_back(per_particle(s, steps, fast_step));
        // 16 bytes per electron at the triad's 16 bytes per element (write-allocate
        // included); the arrays of the triad hold as many floats as x and vx together.
        floor_ns[{ne, t}].push_back(triad(a, b, c, t) * 2.0 * 16.0 / 32.0);
      }
    }
    // Pairs of the step and the plain loop, one right after the other, so that each
    // ratio is of one stretch of this shared machine's speed.
    sims[1000000]->rt.threads = 1;
    for (int pair = 0; pair < 3; ++pair) {
      one_ns.push_back(per_particle(*sims[1000000], 10, fast_step));
      plain_ns.push_back(per_particle(*plain, 3, plain_step));
    }
  }

  std::printf(
      "ns per particle-step, thermal periodic plasma, %d cells (100 at 5000 electrons),\n"
      "median of %d rounds [lowest, highest]; floor: 16 bytes per electron at the\n"
      "bandwidth of a triad over arrays of the same size. This machine: %d cores.\n\n",
      nx, rounds, cores);
  std::printf("%10s", "electrons");
  for (const int t : thread_counts) std::printf(" | %4d threads: step   floor      ", t);
  std::printf("\n");
  for (const std::int32_t ne : sizes) {
    std::printf("%10d", ne);
    for (const int t : thread_counts) {
      const Stat st = stat_of(step_ns[{ne, t}]);
      const Stat fl = stat_of(floor_ns[{ne, t}]);
      std::printf(" | %5.2f [%4.2f,%5.2f] %5.2f      ", st.median, st.low, st.high, fl.median);
    }
    std::printf("\n");
  }

  std::vector<double> ratio;
  for (std::size_t r = 0; r < one_ns.size(); ++r) ratio.push_back(one_ns[r] / plain_ns[r]);
  const Stat rs = stat_of(ratio);
  std::printf(
      "\n10^6 electrons, 1 thread, pairs in turn: step %.2f ns, plain %.2f ns, ratio %.2f [%.2f, "
      "%.2f] "
      "(target <= 0.20)\n",
      stat_of(one_ns).median, stat_of(plain_ns).median, rs.median, rs.low, rs.high);
  const auto speedup = [&](int t) {
    std::vector<double> v;
    for (int r = 0; r < rounds; ++r)
      v.push_back(step_ns[{10000000, 1}][r] / step_ns[{10000000, t}][r]);
    return stat_of(v);
  };
  for (const int t : thread_counts) {
    if (t == 1) continue;
    const Stat sp = speedup(t);
    const double to_floor =
        stat_of(step_ns[{10000000, t}]).median / stat_of(floor_ns[{10000000, t}]).median;
    std::printf(
        "10^7 electrons, %2d threads: %.2fx faster than 1 thread [%.2f, %.2f], %.2fx the "
        "floor%s\n",
        t, sp.median, sp.low, sp.high, to_floor,
        t == 8    ? " (target >= 6x)"
        : t == 15 ? " (target within 1.5x of the floor)"
                  : "");
  }
  return 0;
}

// The thermal plasma's electrons moved into species: all of them weighted (parts =
// 1), or half of them and, in place of the other half, as many ions of mass 100
// (parts = 2). The program's electrons are then none.
std::unique_ptr<Simulation> as_species(std::int32_t ne, std::int32_t nx, int parts,
                                       std::int32_t threads) {
  auto s = thermal(ne, nx, threads);
  const std::int32_t n = ne / parts;
  for (int k = 0; k < parts; ++k) {
    Species sp;
    sp.n = n;
    sp.q = k == 0 ? s->phys.qe * static_cast<float>(parts) : -s->phys.qe * 2.0F;
    sp.qm = k == 0 ? s->phys.q_over_me : 0.01F;
    sp.x = Array(n);
    sp.vx = Array(n);
    sp.w = Array(n);
    for (std::int32_t i = 0; i < n; ++i) {
      // Every parts-th electron, so that each species fills the box.
      const std::int32_t j = 1 + i * parts + k;
      sp.x[i] = s->part.x[j];
      sp.vx[i] = k == 0 ? s->part.vx[j] : 0.01F * s->part.vx[j];
      sp.w[i] = 1.0F;
    }
    s->species.push_back(std::move(sp));
  }
  if (parts == 2) s->phys.rho0 = 0.0F;
  s->phys.ne = 0;
  return s;
}

double per_species_particle(Simulation& s, std::int32_t steps) {
  std::int64_t n = s.phys.ne;
  for (const Species& sp : s.species) n += sp.n;
  s.grid.itime = s.grid.itime + 1;
  step(s);  // untimed, as per_particle's first
  const auto t0 = Clock::now();
  for (std::int32_t k = 0; k < steps; ++k) {
    s.grid.itime = s.grid.itime + 1;
    step(s);
  }
  const std::chrono::duration<double, std::nano> dt = Clock::now() - t0;
  return dt.count() / (static_cast<double>(steps) * static_cast<double>(n));
}

int species() {
  const int cores = omp_get_num_procs();
  constexpr int rounds = 5;
  std::printf(
      "ns per particle-step, thermal periodic plasma, median of %d rounds\n"
      "[lowest, highest]; the ratios are of each round's times. %d cores.\n\n",
      rounds, cores);
  std::printf("%6s %10s %7s | %-22s | %-22s | %-22s | %-18s | %s\n", "cells", "particles",
              "threads", "program's electrons", "one species (weights)", "two species of N/2",
              "two / one", "one / program");
  // At 65536 cells a chunk holds at least 16 times the grid entries: 10^6 particles
  // are one chunk, 10^7 ten.
  for (const std::int32_t nx : {1000, 65536})
    for (const std::int32_t ne : {1000000, 10000000}) {
      for (const int t : {1, cores}) {
        auto program = thermal(ne, nx, t);
        auto one = as_species(ne, nx, 1, t);
        auto two = as_species(ne, nx, 2, t);
        const std::int32_t steps = std::max(20, 20000000 / ne);  // as in the tables
        std::vector<double> a;
        std::vector<double> b;
        std::vector<double> c;
        for (int r = 0; r < rounds; ++r) {
          a.push_back(per_species_particle(*program, steps));
          b.push_back(per_species_particle(*one, steps));
          c.push_back(per_species_particle(*two, steps));
        }
        std::vector<double> two_one;
        std::vector<double> one_program;
        for (int r = 0; r < rounds; ++r) {
          two_one.push_back(c[r] / b[r]);
          one_program.push_back(b[r] / a[r]);
        }
        const Stat sa = stat_of(a);
        const Stat sb = stat_of(b);
        const Stat sc = stat_of(c);
        const Stat r1 = stat_of(two_one);
        const Stat r2 = stat_of(one_program);
        std::printf(
            "%6d %10d %7d | %5.2f [%5.2f, %5.2f] | %5.2f [%5.2f, %5.2f] | %5.2f [%5.2f, %5.2f] | "
            "%4.2f [%4.2f, %4.2f] | %4.2f [%4.2f, %4.2f]\n",
            nx, ne, t, sa.median, sa.low, sa.high, sb.median, sb.low, sb.high, sc.median, sc.low,
            sc.high, r1.median, r1.low, r1.high, r2.median, r2.low, r2.high);
        if (t == cores) break;
      }
    }
  return 0;
}

int meshes() {
  const int cores = omp_get_num_procs();
  std::vector<int> thread_counts;
  for (const int t : {1, 2, 4, 6, 8, 15})
    if (t <= cores) thread_counts.push_back(t);
  constexpr int rounds = 5;
  const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {{1000000, 8192},
                                                                    {10000000, 65536}};
  std::map<std::pair<std::size_t, int>, std::vector<double>> ns;
  std::vector<std::unique_ptr<Simulation>> sims;
  std::vector<Moment> loaded;
  for (const auto& [ne, nx] : cases) {
    sims.push_back(thermal(ne, nx, 1));
    loaded.emplace_back(*sims.back());
  }
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      for (const int t : thread_counts) {
        sims[c]->rt.threads = t;
        loaded[c].restore(*sims[c]);
        ns[{c, t}].push_back(
            per_particle(*sims[c], std::max(3, 20000000 / cases[c].first), fast_step));
      }
    }
  }
  std::printf(
      "ns per particle-step at fine meshes, median of %d rounds [lowest, highest];\n"
      "speed-up: each round's 1-thread time over its time. %d cores.\n\n",
      rounds, cores);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (const int t : thread_counts) {
      std::vector<double> up;
      for (int r = 0; r < rounds; ++r) up.push_back(ns[{c, 1}][r] / ns[{c, t}][r]);
      const Stat st = stat_of(ns[{c, t}]);
      const Stat sp = stat_of(up);
      std::printf("%9d electrons %6d cells %3d threads: %5.2f [%4.2f, %5.2f] ns, %5.2fx\n",
                  cases[c].first, cases[c].second, t, st.median, st.low, st.high, sp.median);
    }
  }
  return 0;
}

// 10^7 electrons on 1000 and on 65536 cells after 250 steps (on all threads), when
// the loaded electrons have left their cell order as in any run past its first
// hundred steps: the tables above time plasmas 3 steps after their load, still in
// the load's order, which a thread streams through faster.
int settled() {
  const int cores = omp_get_num_procs();
  std::vector<int> thread_counts;
  for (const int t : {1, 2, 4, 8, 15})
    if (t <= cores) thread_counts.push_back(t);
  constexpr int rounds = 5;
  constexpr std::int32_t ne = 10000000;
  const std::vector<std::int32_t> meshes = {1000, 65536};
  std::vector<std::unique_ptr<Simulation>> sims;
  std::vector<double> loaded;  // one thread, 3 steps after the load
  for (const std::int32_t nx : meshes) {
    sims.push_back(thermal(ne, nx, 1));
    loaded.push_back(per_particle(*sims.back(), 3, fast_step));
    sims.back()->rt.threads = cores;
    for (int k = 0; k < 250; ++k) {
      sims.back()->grid.itime = sims.back()->grid.itime + 1;
      step(*sims.back());
    }
  }
  std::map<std::pair<std::size_t, int>, std::vector<double>> ns;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t c = 0; c < meshes.size(); ++c) {
      for (const int t : thread_counts) {
        sims[c]->rt.threads = t;
        ns[{c, t}].push_back(per_particle(*sims[c], 3, fast_step));
      }
    }
  }
  std::printf(
      "10^7 electrons after 250 steps, ns per particle-step, median of %d rounds [lowest,\n"
      "highest]; speed-up: each round's 1-thread time over its time. %d cores.\n\n",
      rounds, cores);
  for (std::size_t c = 0; c < meshes.size(); ++c) {
    std::printf("%6d cells, 1 thread 3 steps after the load: %5.2f ns\n", meshes[c], loaded[c]);
    for (const int t : thread_counts) {
      std::vector<double> up;
      for (int r = 0; r < rounds; ++r) up.push_back(ns[{c, 1}][r] / ns[{c, t}][r]);
      const Stat st = stat_of(ns[{c, t}]);
      std::printf("%6d cells %3d threads: %5.2f [%4.2f, %5.2f] ns, %5.2fx\n", meshes[c], t,
                  st.median, st.low, st.high, stat_of(up).median);
    }
  }
  return 0;
}

// The electrons in an order of no cells, as a load at random positions leaves them:
// the same permutation every time.
void shuffle(Simulation& s) {
  std::uint64_t state = 2463534242ULL;
  for (std::int32_t k = s.phys.ne; k > 1; --k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto j = static_cast<std::int32_t>(1 + (state >> 33) % static_cast<std::uint64_t>(k));
    std::swap(s.part.x[k], s.part.x[j]);
    std::swap(s.part.vx[k], s.part.vx[j]);
  }
}

// Sorting by cell (Simulation::sort_every) at 65536 cells, on 10^7 electrons in an
// order of no cells: runs of `steps` steps without sorting, and, as in a long run
// that sorts, sorted once first (untimed) and then every 10 and 25 steps, the sorts
// included. Two plasmas: the program's thermal speed, whose electrons cross 131 cells
// a step, and one whose thermal electrons cross one cell a step (a Debye length of
// five cells).
int sorted_runs() {
  const int cores = omp_get_num_procs();
  constexpr int rounds = 3;
  constexpr std::int32_t steps = 50;
  constexpr std::int32_t ne = 10000000;
  std::printf(
      "ns per particle-step, 10^7 electrons in no order, 65536 cells, runs of %d steps, median "
      "of %d rounds [lowest, highest]; ratios to the run without sorting in each round. %d "
      "cores.\n\n",
      steps, rounds, cores);
  std::printf("%-14s %7s | %-22s | %-30s | %-30s\n", "cells a step", "threads", "never",
              "every 10 steps", "every 25 steps");
  for (const float vte : {0.0F, 0.00076F}) {
    for (const int t : {1, cores}) {
      auto s = thermal(ne, 65536, t, vte);
      const double crossed = static_cast<double>(s->phys.vte) * s->grid.dt / s->grid.dx;
      std::vector<double> per[3];
      std::vector<double> ratio[2];
      for (int r = 0; r < rounds; ++r) {
        constexpr std::int32_t every[3] = {0, 10, 25};
        double one[3] = {};
        for (int run = 0; run < 3; ++run) {
          shuffle(*s);
          if (every[run] > 0) sort_particles(*s);
          s->sort_every = every[run];
          const auto t0 = Clock::now();
          for (std::int32_t k = 0; k < steps; ++k) {
            s->grid.itime = s->grid.itime + 1;
            step(*s);
          }
          const std::chrono::duration<double, std::nano> dt = Clock::now() - t0;
          one[run] = dt.count() / (static_cast<double>(steps) * ne);
          per[run].push_back(one[run]);
        }
        ratio[0].push_back(one[1] / one[0]);
        ratio[1].push_back(one[2] / one[0]);
      }
      s->sort_every = 0;
      const Stat a = stat_of(per[0]);
      const Stat b = stat_of(per[1]);
      const Stat q = stat_of(per[2]);
      std::printf(
          "%-14.3g %7d | %5.2f [%5.2f, %5.2f]    | %5.2f [%5.2f, %5.2f] (%.2f) | %5.2f [%5.2f, "
          "%5.2f] (%.2f)\n",
          crossed, t, a.median, a.low, a.high, b.median, b.low, b.high, stat_of(ratio[0]).median,
          q.median, q.low, q.high, stat_of(ratio[1]).median);
      std::fflush(stdout);
    }
  }
  return 0;
}

// T one-thread simulations of ne/T electrons each, stepped at once, one per thread:
// ns per particle-step of all of them together (the wall time of the slowest).
double copies_ns(std::vector<std::unique_ptr<Simulation>>& copies, std::int32_t steps) {
  std::int64_t n = 0;
  for (const auto& c : copies) n += c->phys.ne;
  const auto steps_of = [&](std::int32_t count) {
    const auto team = static_cast<int>(copies.size());
#pragma omp parallel for num_threads(team) schedule(static, 1)
    for (std::size_t k = 0; k < copies.size(); ++k) {
      Simulation& c = *copies[k];
      for (std::int32_t i = 0; i < count; ++i) {
        c.grid.itime = c.grid.itime + 1;
        step(c);
      }
    }
  };
  steps_of(1);  // untimed, as per_particle's first
  const auto t0 = Clock::now();
  steps_of(steps);
  const std::chrono::duration<double, std::nano> dt = Clock::now() - t0;
  return dt.count() / (static_cast<double>(steps) * static_cast<double>(n));
}

// The same copies, each stepped as fast as its processor lets it for `window`
// seconds from one moment: ns per particle-step of their summed throughput. With
// processors of unequal speed (a shared host's), equal shares wait on the slowest
// (copies_ns); this is what the processors give together, the bound for any split
// of the work that shares nothing.
double window_ns(std::vector<std::unique_ptr<Simulation>>& copies, double window) {
  const auto team = static_cast<int>(copies.size());
  std::vector<double> per_ns(copies.size());  // particle-steps per ns of each copy
#pragma omp parallel num_threads(team)
  {
    const auto k = static_cast<std::size_t>(omp_get_thread_num());
    Simulation& c = *copies[k];
    c.grid.itime = c.grid.itime + 1;
    step(c);  // untimed, as per_particle's first
#pragma omp barrier
    const auto t0 = Clock::now();
    std::int64_t done = 0;
    std::chrono::duration<double, std::nano> dt{};
    while (dt.count() < window * 1e9) {
      c.grid.itime = c.grid.itime + 1;
      step(c);
      ++done;
      dt = Clock::now() - t0;
    }
    per_ns[k] = static_cast<double>(done) * c.phys.ne / dt.count();
  }
  double sum = 0.0;
  for (const double r : per_ns) sum += r;
  return 1.0 / sum;
}

// `cells` 0: the copies on the team's 1000 cells. Else the team on `cells` and each of
// T copies on cells/T of them, as a team thread's range of the loaded electrons (in
// the load's cell order) meets its T-th of the mesh: the bound of a fine mesh's
// plasma shortly after its load.
int copies(std::int32_t cells) {
  const int cores = omp_get_num_procs();
  std::vector<int> thread_counts;
  for (const int t : {1, 2, 4, 8, 15})
    if (t <= cores) thread_counts.push_back(t);
  constexpr std::int32_t ne = 10000000;
  constexpr int rounds = 5;
  constexpr std::int32_t steps = 4;
  const std::int32_t nx = cells > 0 ? cells : 1000;
  auto team = thermal(ne, nx, 1);
  std::map<int, std::vector<std::unique_ptr<Simulation>>> apart;
  for (const int t : thread_counts)
    for (int k = 0; k < t; ++k) {
      if (cells > 0)  // the team's cell size, so that electrons cross as many cells a step
        apart[t].push_back(thermal(
            ne / t, nx / t, 1, 0.0F,
            static_cast<float>(static_cast<double>(team->phys.grid_length) * (nx / t) / nx)));
      else
        apart[t].push_back(thermal(ne / t, nx, 1));
    }
  constexpr double window = 0.4;  // seconds, about 100 steps of 10^7/15 electrons
  std::map<int, std::vector<double>> team_ns;
  std::map<int, std::vector<double>> apart_ns;
  std::map<int, std::vector<double>> free_ns;
  for (int round = 0; round < rounds; ++round) {
    for (const int t : thread_counts) {
      team->rt.threads = t;
      team_ns[t].push_back(per_particle(*team, steps, fast_step));
      apart_ns[t].push_back(copies_ns(apart[t], steps));
      free_ns[t].push_back(window_ns(apart[t], window));
    }
  }
  std::printf(
      "10^7 electrons, %d cells%s, ns per particle-step, median of %d rounds [lowest,\n"
      "highest]: the step on T threads; T one-thread runs of 10^7/T electrons at once,\n"
      "in the time of the slowest (apart), and each stepping as fast as it can for %.1f s\n"
      "from one moment, their summed throughput (free); speed-ups over each round's\n"
      "one-thread step. %d cores.\n\n",
      nx, cells > 0 ? " (each copy cells/T)" : "", rounds, window, cores);
  for (const int t : thread_counts) {
    std::vector<double> up_team;
    std::vector<double> up_apart;
    std::vector<double> up_free;
    std::vector<double> share;
    std::vector<double> share_free;
    for (int r = 0; r < rounds; ++r) {
      up_team.push_back(team_ns[1][r] / team_ns[t][r]);
      up_apart.push_back(team_ns[1][r] / apart_ns[t][r]);
      up_free.push_back(team_ns[1][r] / free_ns[t][r]);
      share.push_back(apart_ns[t][r] / team_ns[t][r]);
      share_free.push_back(free_ns[t][r] / team_ns[t][r]);
    }
    const Stat a = stat_of(team_ns[t]);
    const Stat b = stat_of(apart_ns[t]);
    const Stat c = stat_of(free_ns[t]);
    std::printf(
        "%3d threads: step %5.2f [%4.2f, %5.2f] %5.2fx | apart %5.2f [%4.2f, %5.2f] %5.2fx | "
        "free %5.2f [%4.2f, %5.2f] %5.2fx | the step reaches %.2f of apart, %.2f of free\n",
        t, a.median, a.low, a.high, stat_of(up_team).median, b.median, b.low, b.high,
        stat_of(up_apart).median, c.median, c.low, c.high, stat_of(up_free).median,
        stat_of(share).median, stat_of(share_free).median);
  }
  return 0;
}

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) return tarvo::memory();
  if (argc > 1 && std::strcmp(argv[1], "--species") == 0) return tarvo::species();
  if (argc > 1 && std::strcmp(argv[1], "--meshes") == 0) return tarvo::meshes();
  if (argc > 1 && std::strcmp(argv[1], "--copies") == 0)
    return tarvo::copies(argc > 2 ? std::atoi(argv[2]) : 0);
  if (argc > 1 && std::strcmp(argv[1], "--sorted") == 0) return tarvo::sorted_runs();
  if (argc > 1 && std::strcmp(argv[1], "--settled") == 0) return tarvo::settled();
  return tarvo::tables();
}
