// The fixed decomposition of the electrons into chunks, which makes every result
// independent of the thread count. A chunk is a run of consecutive electrons whose
// length depends only on the sizes of the run (never on the threads); a reduction
// over electrons (the charge deposit, the kinetic energy) forms one partial per
// chunk in electron order and adds the partials in chunk order. Runs of up to 8192
// electrons are one chunk, which is exactly the serial order.
//
// Inside a chunk the electrons go in blocks of kernels::block from the chunk's
// start. Up to npm electrons (one chunk) everything is serial; above, threads take
// runs of blocks as they come free, and the sums of a block are kept by its index
// and added in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels.hpp"
#include "numerics.hpp"
#include "state.hpp"

namespace tarvo {

struct Chunks {
  std::int32_t size;   // electrons per chunk (the last may have fewer)
  std::int32_t count;  // chunks of electrons 1..ne
  std::int32_t nodes;  // entries of one partial density: the grid arrays and one beside each end
};

// The threads' integer partial densities, `slots` of at least `entries` each (grown
// only, zero where new: their sums leave what they read cleared). Each is made, and
// first written, by the thread of its slot in a team of `slots`, the team that
// deposits into it: with the partials of all threads in one array made by the first
// thread (apart by whole cache lines), a settled plasma of 10^7 electrons on 1000
// cells took 1.2 - 1.45 times as long a step on 2 to 15 threads, on a Zen 5
// processor (at 65536 cells 1.01 - 1.04); made apart but all by the first thread, as
// long. Why the thread that makes them matters was not found (no processor counters
// there). Throws std::bad_alloc.
void size_fixed_partials(Runtime& rt, int slots, std::size_t entries);

// Behind partial k's words, a byte for each of its tiles: whether its last deposit
// touched it (kernels::pack_entries), in the partial's own lines.
inline std::uint8_t* partial_used(const Runtime& rt, int k) {
  return reinterpret_cast<std::uint8_t*>(rt.fixed[static_cast<std::size_t>(k)].get() +
                                         2 * rt.fixed_entries);
}

// At least 8192 electrons and sixteen times the grid entries per chunk, so that
// clearing and adding the partial densities stays a small part of the deposit (at
// most a few node additions per sixteen electrons, also at 2^16 cells), and at most
// 256 chunks, which bounds the partials' memory.
inline Chunks chunks_of(const Simulation& s) {
  const auto nodes = static_cast<std::int64_t>(s.grid.rhoe.size()) + 2;
  const std::int64_t ne = std::max(s.phys.ne, 0);
  std::int64_t size = std::max({std::int64_t{8192}, 16 * nodes, (ne + 255) / 256});
  size = (size + kernels::block - 1) / kernels::block * kernels::block;
  const std::int64_t count = (ne + size - 1) / size;
  return {static_cast<std::int32_t>(size), static_cast<std::int32_t>(count),
          static_cast<std::int32_t>(nodes)};
}

// Electrons first..first+n-1 of chunk k.
struct Span {
  std::int32_t first;
  std::int32_t n;
};

inline Span span_of(const Chunks& ch, std::int32_t chunk, std::int32_t ne) {
  const std::int32_t first = 1 + chunk * ch.size;
  return {first, std::min(ch.size, ne - first + 1)};
}

// Before a push of the electrons and the species: the drive's field (prepare_drive)
// and, where the AVX2 copy runs, the field's table by cells (kernels::PushArgs),
// valid until the push ends, which clears rt.pairs_ready.
void prepare_push(Simulation& s);

// A field f on the nodes 0..top as a table by cells in double, into `pairs`:
// pairs[2j] = f[j], pairs[2j + 1] = f[j + 1], so that one load brings both nodes of a
// particle's cell (kernels::PushArgs; the drive's power); cell top + 1 holds two +0,
// the field off the mesh. `readers`: the particles whose pass reads it.
void pair_table(const Runtime& rt, const float* f, std::int32_t top, std::int64_t readers,
                std::vector<double>& pairs);

// Where the step's particle passes alone read the push's table (the program's electrons
// and the species, no drive), the vector copies run and it is the pairs (up to
// kernels::node_table_cells), and the particles outnumber the nodes (prepare_push):
// each thread of the passes then makes its own copy of the table, in its own cache,
// at its first block (own_table), rather than all reading the one made before them.
// That one was written across the cores (from 4096 nodes by a team of its own, below
// by the caller over lines the threads had read) and read back from them: 10^6
// electrons on 8192 cells took 0.90 – 0.95 of the step's time with the own copies on
// 8 threads and 0.80 – 0.89 on 15 (two species of 5*10^5 0.89 – 0.91), and at 1000
// cells the caller's 2.7 µs went. The same tables, so the same bits.
bool own_tables(const Simulation& s);
// From here to end_own_tables the passes' threads make and read their own tables.
void begin_own_tables(Simulation& s);
void end_own_tables(Simulation& s);
// The push's arguments for the thread of index `slot` in a pass: with its own table,
// made at its first call of the pass, where begin_own_tables; else `a` as it is. A
// slot beyond the count thread_count gave (none is) keeps `a`, which reads the field
// node by node: the same bits.
kernels::PushArgs own_push_args(Simulation& s, int slot, const kernels::PushArgs& a);

// The same field on the nodes in float, into `nodes`: f[0..top], then two +0
// (kernels::PushArgs::nodes), where wants_nodes.
void node_table(const Runtime& rt, const float* f, std::int32_t top, std::int64_t readers,
                std::vector<float>& nodes);

// Whether the push reads the float nodes rather than the pairs: on fine meshes, where
// the vector copies run (the pairs stay for the one-by-one rest of a block and the
// drive's power).
inline bool wants_nodes(const Runtime& rt, std::int32_t top) {
  return top > kernels::node_table_cells && use_avx2(rt);
}

// The field the push gathers: with a drive ex + E_d (drive.cpp), made by
// prepare_drive, else ex.
inline const float* gathered_field(const Simulation& s) {
  return s.las.ilas != 0 ? s.driven.data() : s.grid.ex.data();
}

// What the push needs besides the electrons.
inline kernels::PushArgs push_args(const Simulation& s) {
  return {gathered_field(s),
          s.grid.dx,
          static_cast<std::int32_t>(s.grid.ex.size()) - 1,
          static_cast<double>(s.phys.q_over_me) * s.grid.dt,
          static_cast<double>(s.grid.dt),
          s.rt.pairs_ready ? s.rt.pairs.data() : nullptr,
          s.rt.pairs_ready && wants_nodes(s.rt, static_cast<std::int32_t>(s.grid.ex.size()) - 1)
              ? s.rt.nodes.data()
              : nullptr};
}

// What the drive's terms of particles need (drive.cpp): the drive's field, the field
// the push gathers, and (q/m) dt / 2 of their kind; both fields by cells in double,
// as the push's table (pairs[2j] = f[j], pairs[2j + 1] = f[j + 1]), where made, else
// null and the gathers go node by node: the same bits either way.
struct DriveArgs {
  const float* ed;    // the drive's field on the nodes
  const float* both;  // ex + E_d, the field the push gathers
  float dx;
  std::int32_t top;
  double half_qdt;  // (q/m) dt / 2
  const double* ed_pairs = nullptr;
  const double* both_pairs = nullptr;
};
// Of particles of charge-to-mass ratio qm, without the tables.
DriveArgs drive_args(const Simulation& s, float qm);
// The electrons', with the tables where they pay (after prepare_push, whose table
// it takes); valid until the next push.
DriveArgs power_args(Simulation& s);
// drive_power's sum of a block of m particles (m up to kernels::block): their terms,
// particle i in lane i mod 8 in order, the eight lanes added pairwise.
double drive_block(const Simulation& s, const DriveArgs& a, const float* x, const float* vx,
                   const float* weight, std::int32_t m);
// `power` plus each species' charge times its sum (drive_power's blocks), in the
// order of the list, the tables those of a.
double add_species_power(const Simulation& s, const DriveArgs& a, double power);

// The partial densities, in the runtime's scratch memory. Up to npm electrons (one
// chunk) the one partial is of floats, every contribution rounded as it is added,
// as the deposit always did; above npm each thread of the team has an integer
// partial in fixed point (kernels::deposit_fixed), `slots` of them.
void size_partials(Simulation& s, const Chunks& ch, int slots);

struct DepositArgs {
  float dx;
  float re;  // density of one electron, qe/dx
  std::int32_t top;
  bool single;   // the float rule (up to npm electrons)
  double scale;  // the fixed point's units per density unit (above npm)
};
DepositArgs deposit_args(const Simulation& s);
// Clears the float partial (up to npm electrons).
void clear_partial(Simulation& s, const Chunks& ch);
// One block of m electrons from x into the partial of `slot` (the float one up to
// npm electrons).
void deposit_block(Simulation& s, const DepositArgs& a, int slot, const float* x, std::int32_t m);
// The same above npm, its shares left pending in sh for the integer partial of
// `slot` (kernels::Shares: the caller adds them, with the next block's push or with
// kernels::add_pending, before the partials are reduced).
void pending_block(Simulation& s, const DepositArgs& a, int slot, const float* x, std::int32_t m,
                   kernels::Shares& sh);

// The index of the calling thread in its team (0 outside one), and the team's size
// (1 outside one).
int thread_index();
int team_size();

// From this many entries a partial is packed before the team sums it
// (pack_partials): each thread adds the two sums of every entry of its own partial
// into one word in place, in its own core's cache, so that the threads summing an
// entry read 8 bytes of each other partial from the other cores' caches rather than
// 16. 10^6 electrons on 15 threads: the reduction took 23 rather than 41 µs a step
// at 8192 cells and 0.14 rather than 0.23 ms at 65536; below 2048 entries the
// partials are a core's first-level cache and the packing gains nothing.
constexpr std::int32_t packed_from = 2048;

// The calling thread's own integer partials of a team (part(k) for k = thread_index(),
// thread_index() + team_size(), ...: a caller alone packs all) packed where entries
// reaches packed_from, before the barrier that precedes take_partials; used(k) takes
// which of partial k's tiles its deposit touched (kernels::pack_entries).
template <class Part, class Used>
void pack_partials(int slots, std::int32_t entries, Part&& part, Used&& used) {
  if (entries < packed_from) return;
  for (int k = thread_index(); k < slots; k += team_size())
    kernels::pack_entries(part(k), entries, used(k));
}

// The exact sums of entries 0..entries-1 of the integer partials part(0) ..
// part(slots - 1), packed by pack_partials and then a barrier: out(first, sum, m)
// with the sums of entries first..first+m-1, at most a tile at a time. Called by
// each thread of the team that deposited (thread k's partial is part(k)), which
// takes an equal part of the entries, or by the caller alone; it leaves the partials
// cleared. A packed partial's tiles that its deposit did not touch are neither read
// nor cleared: a thread whose electrons meet a part of a fine mesh (in the load's
// order, or sorted by cell) leaves the rest of its partial out of the sum. Integer
// sums: the same bits in any order of the partials, and with their zeros left out.
template <class Part, class Used, class Out>
void take_partials(int slots, std::int32_t entries, Part&& part, Used&& used, Out&& out) {
  constexpr auto tile = static_cast<std::int32_t>(kernels::partial_tile);  // 4 - 8 KB of a partial
  const bool packed = entries >= packed_from;
  // Equal parts, at 16 entries (a line of the density's floats), rather than tiles
  // dealt in turn: 1000 cells are two tiles, which two of 15 threads summed alone.
  const std::int64_t team = team_size();
  const auto edge = [&](std::int64_t t) {
    return t == team ? entries : static_cast<std::int32_t>(entries * t / team / 16 * 16);
  };
  const std::int32_t lo = edge(thread_index());
  const std::int32_t hi = edge(thread_index() + 1);
  for (std::int32_t first = lo; first < hi;) {
    const std::int32_t t = first / tile;
    const std::int32_t m = std::min((t + 1) * tile, hi) - first;  // within tile t
    std::uint64_t sum[tile] = {};
    for (int k = 0; k < slots; ++k) {
      const std::uint64_t* const acc = part(k);
      if (packed) {
        if (!kernels::tile_used(used(k), t)) continue;
        for (std::int32_t e = 0; e < m; ++e) sum[e] += acc[first + e];
      } else {
        kernels::sum_entries(acc, first, first + m, sum);
      }
    }
    out(first, sum, m);
    first += m;
  }
  // Then each thread clears its own partial (a caller alone all of them), so that the
  // next deposit finds its lines in its own core's cache: a partial that the threads
  // summing its tiles cleared came back from their caches, a line at a time as the
  // deposit met it.
#pragma omp barrier
  const auto all = static_cast<std::size_t>(2 * static_cast<std::int64_t>(std::max(entries, 0)));
  for (int k = thread_index(); k < slots; k += team_size()) {
    if (packed) {
      kernels::clear_packed(part(k), entries, used(k));
    } else {
      std::fill_n(part(k), all, 0);
    }
  }
}

// Above npm: rhoe from the exact sum of the `slots` integer partials, rounded once,
// which leaves them cleared; a loop shared by the team that deposited (called by
// each of its threads after pack_partials and a barrier), or by the caller alone.
void reduce_partials(Simulation& s, const Chunks& ch, const DepositArgs& a, int slots);
// The calling thread's own integer partials packed for reduce_partials (above npm).
void pack_partials(Simulation& s, const Chunks& ch, int slots);

// rhoe from the float partial (up to npm electrons), then the species' charge (in
// rt.species_rho already where `species_deposited`) and the fold of the field
// boundary mode.
void finish_density(Simulation& s, bool species_deposited = false);

// Above npm: the blocks of kernels::block electrons, and the threads that share
// them: the stages' team, or one thread below 32 blocks (8192 electrons). The
// result is the same for every count.
std::int32_t block_count(const Simulation& s);
int team_for(const Runtime& rt, std::int32_t blocks);

// Threads take the next run of blocks or the next chunk as they finish one rather
// than a fixed share, so that a processor slowed by other work (this machine's and
// a shared host's) does not hold up the team. It changes no bits: every partial sum
// is kept by its block's or chunk's index, and the integer deposit does not depend
// on the order of its electrons.

// The blocks of a team's pass over the electrons or a species: each thread starts
// with a contiguous range of its own and takes it from the front, a few blocks at a
// time; a thread done with its range takes the back half of the range with the most
// blocks left as its own. A thread thus streams through the particles' memory in
// one direction, as one thread alone does, where runs handed out in turn make every
// thread jump (8 threads at 10^7 electrons: 0.92 of the step's time with runs of
// 64), and a slowed processor's blocks still go to the others.
class BlockRanges {
 public:
  BlockRanges(std::int32_t blocks, int team);
  // f(b) for the blocks the calling thread, of index `slot`, takes; returns when no
  // range has a block left. Every block goes to one thread.
  template <class F>
  void take(int slot, F&& f);

 private:
  // A range [front, back) of blocks in one word, so that the thread that owns it
  // and the threads that take from its back change it by one compare-and-swap.
  struct alignas(64) Range {
    std::atomic<std::uint64_t> word;
  };
  static std::uint64_t pack(std::uint32_t front, std::uint32_t back) {
    return static_cast<std::uint64_t>(front) << 32U | back;
  }
  static std::uint32_t front(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32U); }
  static std::uint32_t back(std::uint64_t w) { return static_cast<std::uint32_t>(w); }
  // Blocks of its own range a thread takes at a time (4096 electrons). Each take is
  // a locked compare-and-swap, which waits for the thread's earlier stores to drain:
  // with 4 blocks a take, 10^7 electrons on 15 threads took 1.10 - 1.16 times as
  // long as with 16 (10^6 on 8 threads 1.07 - 1.09), and 64 gained nothing more.
  static constexpr std::uint32_t bite = 16;
  std::vector<Range> ranges_;
};

inline BlockRanges::BlockRanges(std::int32_t blocks, int team)
    : ranges_(static_cast<std::size_t>(std::max(team, 1))) {
  const std::int64_t n = std::max(blocks, 0);
  const auto count = static_cast<std::int64_t>(ranges_.size());
  for (std::int64_t t = 0; t < count; ++t) {
    ranges_[static_cast<std::size_t>(t)].word.store(
        pack(static_cast<std::uint32_t>(n * t / count),
             static_cast<std::uint32_t>(n * (t + 1) / count)),
        std::memory_order_relaxed);
  }
}

// Relaxed atomics suffice: a range's word says which blocks are still to be taken,
// and nothing else is passed through it; the blocks' results are read after the
// team's barrier.
template <class F>
void BlockRanges::take(int slot, F&& f) {
  std::atomic<std::uint64_t>& mine = ranges_[static_cast<std::size_t>(slot)].word;
  if (ranges_.size() == 1) {  // a team of one: its blocks in order, with no one to share
    const std::uint64_t w = mine.exchange(0, std::memory_order_relaxed);
    for (std::uint32_t b = front(w); b < back(w); ++b) f(static_cast<std::int32_t>(b));
    return;
  }
  for (;;) {
    std::uint64_t w = mine.load(std::memory_order_relaxed);
    while (front(w) < back(w)) {
      const std::uint32_t to = std::min(back(w), front(w) + bite);
      if (mine.compare_exchange_weak(w, pack(to, back(w)), std::memory_order_relaxed)) {
        for (std::uint32_t b = front(w); b < to; ++b) f(static_cast<std::int32_t>(b));
        w = mine.load(std::memory_order_relaxed);
      }
    }
    // Its own range is empty: no other thread adds to it, so this thread may.
    for (;;) {
      std::atomic<std::uint64_t>* most = nullptr;
      std::uint32_t left = 0;
      for (Range& r : ranges_) {
        const std::uint64_t v = r.word.load(std::memory_order_relaxed);
        if (back(v) > front(v) && back(v) - front(v) > left) {
          left = back(v) - front(v);
          most = &r.word;
        }
      }
      if (most == nullptr) return;
      std::uint64_t v = most->load(std::memory_order_relaxed);
      const std::uint32_t f0 = front(v);
      const std::uint32_t b0 = back(v);
      if (f0 >= b0) continue;
      const std::uint32_t from =
          b0 - f0 >= 2 * bite ? f0 + (b0 - f0) / 2 : b0 - std::min(b0 - f0, bite);
      if (most->compare_exchange_strong(v, pack(f0, from), std::memory_order_relaxed)) {
        mine.store(pack(from, b0), std::memory_order_relaxed);
        break;
      }
    }
  }
}

// The blocks a thread takes at a time, of `blocks` on a team of `team`: up to 64
// (16384 particles), at least eight runs per thread.
inline std::int32_t run_blocks(std::int32_t blocks, int team) {
  return std::max(1, std::min(64, blocks / (8 * team)));
}

// f(k) for the chunks k = 0..count-1, on `team` threads.
template <class F>
void for_each_chunk(int team, std::int32_t count, F&& f) {
#pragma omp parallel for num_threads(team) schedule(dynamic, 1) if (count > 1)
  for (std::int32_t k = 0; k < count; ++k) f(k);
}

// The runs of a loop over `particles`: run_blocks whole blocks each, on the stages'
// team, which is one thread below 32 blocks.
struct Runs {
  int team;
  std::int32_t length;  // particles of a run (the last may have fewer)
  std::int32_t count;
};

inline Runs runs_of(const Runtime& rt, std::int32_t particles) {
  const std::int32_t n = std::max(particles, 0);
  const std::int32_t blocks = (n + kernels::block - 1) / kernels::block;
  const int team = team_for(rt, blocks);
  const std::int32_t length = kernels::block * run_blocks(blocks, team);
  return {team, length, (n + length - 1) / length};
}

// f(first, m) for runs of m consecutive particles from first, over the particles
// 0..count-1 of a loop whose particles do not depend on each other (runs_of), taken
// by the threads as they come free.
template <class F>
void for_each_run(const Runtime& rt, std::int32_t count, F&& f) {
  const Runs r = runs_of(rt, count);
#pragma omp parallel for num_threads(r.team) schedule(dynamic, 1) if (r.count > 1)
  for (std::int32_t k = 0; k < r.count; ++k)
    f(k * r.length, std::min(r.length, count - k * r.length));
}

// The same, each thread with the same share of the runs every time: for a species'
// stages run one by one (push, walls), so that a thread meets in its caches the
// particles it had in the stage before. Measured at 10^6 particles on 15 threads,
// shares taken as threads come free made those stages 1.4 times as long. The step's
// one pass over a species goes over each particle once and takes runs as they come
// free.
template <class F>
void for_each_run_kept(const Runtime& rt, std::int32_t count, F&& f) {
  const Runs r = runs_of(rt, count);
#pragma omp parallel for num_threads(r.team) schedule(static) if (r.count > 1)
  for (std::int32_t k = 0; k < r.count; ++k)
    f(k * r.length, std::min(r.length, count - k * r.length));
}

// Whether the simulation's team is the processors' default, which TeamWatch watches:
// neither the caller nor OMP_NUM_THREADS gave its size.
bool watched(const Runtime& rt);

// The threads OpenMP gives a team of its own (OMP_NUM_THREADS, else the processors).
int default_threads();

// The moments of a team's pass that the default team's watch needs (TeamWatch): its
// start, the first of its threads done with its blocks (done(), by each thread), its
// end (note(), by the caller after the team). Nothing for a team of a given size.
class PassClock {
 public:
  explicit PassClock(const Runtime& rt) : on_(watched(rt)), start_(on_ ? now() : 0) {}
  void done() {
    if (!on_) return;
    const std::int64_t t = now();
    std::int64_t seen = first_.load(std::memory_order_relaxed);
    while (t < seen && !first_.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
    }
  }
  void note(Runtime& rt, int team) const {
    if (on_) rt.watch.note(team, default_threads(), start_, first_.load(), now());
  }

 private:
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool on_;
  std::int64_t start_;
  std::atomic<std::int64_t> first_{std::numeric_limits<std::int64_t>::max()};
};

// Above npm: f(slot, b, state) for every block b, shared by the team (slot: the
// calling thread's partial, state: a State of the thread's own, on its stack), then
// finish(state) on each thread, then the same team adds the partials into rhoe. One
// team for both loops: a team of another size in between costs more than the step of
// a small run. The blocks go by BlockRanges.
template <class State, class F, class Finish>
void deposit_team(Simulation& s, const Chunks& ch, const DepositArgs& a, F&& f, Finish&& finish) {
  const std::int32_t blocks = block_count(s);
  const int team = team_for(s.rt, blocks);
  size_partials(s, ch, team);
  BlockRanges ranges(blocks, team);
  PassClock clock(s.rt);
#pragma omp parallel num_threads(team)
  {
    const int slot = thread_index();
    State state;
    ranges.take(slot, [&](std::int32_t b) { f(slot, b, state); });
    finish(state);
    pack_partials(s, ch, team);
    clock.done();
#pragma omp barrier
    reduce_partials(s, ch, a, team);
  }
  clock.note(s.rt, team);
}

// f(slot, b) for every block, as above.
template <class F>
void deposit_blocks(Simulation& s, const Chunks& ch, const DepositArgs& a, F&& f) {
  struct None {};
  deposit_team<None>(
      s, ch, a, [&](int slot, std::int32_t b, None&) { f(slot, b); }, [](None&) {});
}

// The same for a pass whose push adds the shares of the thread's block before
// (kernels::Shares): f(slot, b, pending) with the thread's own pending shares, and
// what is left of them added after its last block.
template <class F>
void deposit_blocks_held(Simulation& s, const Chunks& ch, const DepositArgs& a, F&& f) {
  deposit_team<kernels::Shares>(s, ch, a, f,
                                [](kernels::Shares& pending) { kernels::add_pending(pending, 0); });
}

// Above npm: the sums of the electrons' chunks, each the sum of f(first, m) over its
// blocks (electrons first..first+m-1) in block order, as a loop over the chunk
// would add them; the blocks' sums are formed on the stages' threads, so that a
// chunk is not one thread's work (at 65536 cells 10^6 electrons are one chunk).
template <class F>
std::vector<double> chunk_sums_by_blocks(const Simulation& s, const Chunks& ch, F&& f) {
  const std::int32_t blocks = block_count(s);
  std::vector<double> per_block(static_cast<std::size_t>(blocks));
  for_each_run(s.rt, std::max(s.phys.ne, 0), [&](std::int32_t first, std::int32_t m) {
    for (std::int32_t k = 0; k < m; k += kernels::block) {
      per_block[static_cast<std::size_t>((first + k) / kernels::block)] =
          f(1 + first + k, std::min(kernels::block, m - k));
    }
  });
  const std::int32_t per_chunk = ch.size / kernels::block;
  std::vector<double> sums(static_cast<std::size_t>(ch.count));
  for (std::int32_t k = 0; k < ch.count; ++k) {
    double sum = 0.0;
    for (std::int32_t b = k * per_chunk; b < std::min(blocks, (k + 1) * per_chunk); ++b)
      sum += per_block[static_cast<std::size_t>(b)];
    sums[static_cast<std::size_t>(k)] = sum;
  }
  return sums;
}

// The kinetic energy from the chunks' sums: up to npm electrons the float running
// sum itself (one chunk), above it the chunks' double sums added in chunk order.
inline float total_energy(const Simulation& s, float single, const double* per_chunk,
                          std::int32_t count) {
  if (s.phys.ne <= npm) return single;
  double sum = 0.0;
  for (std::int32_t k = 0; k < count; ++k) sum += per_chunk[k];
  return f32(sum);
}

// The float running sum of the kinetic energy over one block, continued from uth
// (up to npm electrons; above, the push forms the block's double sum).
float block_float_sum(const Runtime& rt, float uth, const float* vx, std::int32_t n,
                      double half_mass);

// Mode 3's right wall: the mirror image of a position that reached it, in double,
// and the fresh thermal velocity directed into the system that the electron is
// given there, at a random quiet-start level. The draws go electron by electron in
// electron order, index first, then phase.
inline float mirrored(float x, float wr) {
  return f32(2.0 * wr - x);
}
float injected_velocity(Simulation& s);

// The threads a stage of this simulation runs on: the caller's choice, else what
// OpenMP gives (OMP_NUM_THREADS, else the processors the process may use, fewer
// while other work holds some of them: TeamWatch).
int thread_count(const Runtime& rt);

// The nodes from which a loop over them pays the stages' threads: a field of the
// nodes there takes a tenth of a millisecond and more.
inline constexpr std::int64_t fine_nodes = 16384;

// f(j) for the nodes j = 0..n-1 of a loop whose nodes do not depend on each other: on
// the stages' threads at fine meshes (fine_nodes), else on the caller's.
template <class F>
void for_each_node(const Runtime& rt, std::int64_t n, F&& f) {
#pragma omp parallel for num_threads(thread_count(rt)) schedule(static) if (n >= fine_nodes)
  for (std::int64_t j = 0; j < n; ++j) f(j);
}

}  // namespace tarvo
