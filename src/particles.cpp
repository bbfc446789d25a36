// The particle part of a step in one pass over the electrons' memory: a block of
// electrons small enough for the first-level cache is accelerated, moved, brought
// back, deposited and, when the history is due, summed for its kinetic energy while
// it is there. Every loop is the one the stage itself runs (kernels.hpp), on the
// same electrons in the same order, so the result equals push, boundaries, density
// and kinetic_energy called one by one, bit for bit. Above npm electrons a block's
// integer shares are added into the mesh while the thread's next block is pushed:
// the additions wait on loads and stores, the push on its arithmetic, and the
// processor runs both at once. The density is the same: integer sums.
//
// Mode 3 re-injects at the right wall with fresh velocities whose draws go in
// electron order. Above npm electrons the pass mirrors the electrons that reached
// the wall, which is all the deposit needs of them, and notes them; after it their
// velocities are drawn in electron order, and the sums of the blocks they are in
// are taken again. Up to npm electrons (a few microseconds a step) the stages run
// one by one.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "chunks.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

struct Pass {
  kernels::PushArgs push;
  std::int32_t mode;  // particle boundary mode: 1, 2, 3 above npm (else no change)
  float xl;
  float wl;
  float wr;
  bool energy;
  double half_mass;
  // The double sums (above npm electrons), formed with the push (push_block_summed);
  // a reflection changes the velocities' signs after it, so that their sum is then
  // taken again (the energy's terms keep their bits).
  bool summed;
  // With a drive whose power the caller wants: its terms, each block's sum formed
  // before the block moves (the positions and velocities drive_power sees).
  const DriveArgs* power;
  // The electrons' count, and whether a block asks for the memory of the block
  // kernels::ahead blocks on before it is moved (kernels::prefetch_pays).
  std::int32_t ne;
  bool prefetch;
};

struct Energy {
  float single;
  double sum;
  double velocity;  // the sum of the velocities, block by block (the momentum's)
  double power;     // the drive's terms' sum (with Pass::power)
};

// The walls of one block by the mode; of mode 3 the left wall (its right wall is
// right_wall's).
TARVO_KERNEL void walls(const Pass& p, std::int32_t m, float* x, float* vx) {
  if (p.mode == 3) {
    kernels::reflect_left(x, vx, m, p.wl);
  } else {
    kernels::bring_back(p.mode, p.xl, p.wl, p.wr, m, x, vx);
  }
}

// One block through every particle stage. Each stage's loop is called as its own
// function, compiled as in the stage run alone (for AVX2 where the processor has
// it; for AVX-512 where it has that too, simd.hpp), so that the one pass costs what
// the stages cost, less their traffic.
// `pending`, when not null, holds the block before's shares, which the push adds.
void move_baseline(const Pass& p, std::int32_t m, float* x, float* vx, kernels::Shares* pending) {
  kernels::push_block<false>(p.push, m, x, vx, pending);
  walls(p, m, x, vx);
}

TARVO_TARGET_AVX2 void move_avx2(const Pass& p, std::int32_t m, float* x, float* vx,
                                 kernels::Shares* pending) {
  kernels::push_block<true>(p.push, m, x, vx, pending);
  walls(p, m, x, vx);
}

TARVO_TARGET_AVX512 void move_avx512(const Pass& p, std::int32_t m, float* x, float* vx,
                                     kernels::Shares* pending) {
  kernels::push_block<true, true>(p.push, m, x, vx, pending);
  walls(p, m, x, vx);
}

void move_summed_baseline(const Pass& p, std::int32_t m, float* x, float* vx,
                          kernels::BlockSums& sums, kernels::Shares* pending) {
  kernels::push_block_summed<false>(p.push, p.half_mass, m, x, vx, sums, pending);
  walls(p, m, x, vx);
}

TARVO_TARGET_AVX2 void move_summed_avx2(const Pass& p, std::int32_t m, float* x, float* vx,
                                        kernels::BlockSums& sums, kernels::Shares* pending) {
  kernels::push_block_summed<true>(p.push, p.half_mass, m, x, vx, sums, pending);
  walls(p, m, x, vx);
}

TARVO_TARGET_AVX512 void move_summed_avx512(const Pass& p, std::int32_t m, float* x, float* vx,
                                            kernels::BlockSums& sums, kernels::Shares* pending) {
  kernels::push_block_summed<true, true>(p.push, p.half_mass, m, x, vx, sums, pending);
  walls(p, m, x, vx);
}

// Mode 3's right wall in a block of m electrons from index first: each electron at
// or beyond it (after the left wall) is mirrored, and its index noted in `hits`.
void right_wall(const Pass& p, std::int32_t first, std::int32_t m, float* x,
                std::vector<std::int32_t>& hits) {
  std::int32_t count = 0;
  for (std::int32_t k = 0; k < m; ++k) count += x[k] >= p.wr ? 1 : 0;
  if (count == 0) return;
  for (std::int32_t k = 0; k < m; ++k) {
    if (x[k] >= p.wr) {
      x[k] = mirrored(x[k], p.wr);
      hits.push_back(first + k);
    }
  }
}

// The deposit of a block into the partial of `slot`: with `pending` (above npm),
// its shares are left there, for the push of the thread's next block to add.
void deposit_or_hold(Simulation& s, const DepositArgs& d, int slot, const float* x, std::int32_t m,
                     kernels::Shares* pending) {
  if (pending != nullptr) {
    pending_block(s, d, slot, x, m, *pending);
  } else {
    deposit_block(s, d, slot, x, m);
  }
}

// The block of m electrons from index first: moved, deposited into the partial of
// `slot`, and summed for the energy when due; `hits` takes mode 3's re-injections.
// With `pending`, the thread's block before's shares are added on the way and this
// block's left there (deposit_or_hold).
Energy pass_block(Simulation& s, const Pass& p, const DepositArgs& d, int slot, std::int32_t first,
                  std::int32_t m, float single, std::vector<std::int32_t>* hits,
                  kernels::Shares* pending) {
  float* const x = s.part.x.data() + first;
  float* const vx = s.part.vx.data() + first;
  if (p.prefetch && first + (kernels::ahead + 1) * kernels::block - 1 <= p.ne) {
    constexpr std::ptrdiff_t on = std::ptrdiff_t{kernels::ahead} * kernels::block;
    kernels::prefetch_block(x + on);
    kernels::prefetch_block(vx + on);
  }
  Energy e{single, 0.0, 0.0, 0.0};
  if (p.power != nullptr) e.power = drive_block(s, *p.power, x, vx, nullptr, m);
  if (p.summed) {
    kernels::BlockSums sums{};
    dispatch_wide(s.rt, move_summed_avx512, move_summed_avx2, move_summed_baseline, p, m, x, vx,
                  sums, pending);
    if (hits != nullptr) right_wall(p, first, m, x, *hits);
    deposit_or_hold(s, d, slot, x, m, pending);
    e.sum = sums.energy;
    // Walls turn velocities after the push.
    e.velocity = p.mode == 2 || p.mode == 3 ? kernels::velocity_sum(vx, m) : sums.velocity;
    return e;
  }
  dispatch_wide(s.rt, move_avx512, move_avx2, move_baseline, p, m, x, vx, pending);
  if (hits != nullptr) right_wall(p, first, m, x, *hits);
  deposit_or_hold(s, d, slot, x, m, pending);
  if (!p.energy) return e;
  // Up to npm electrons: the float running sum.
  e.velocity = kernels::velocity_sum(vx, m);
  e.single = block_float_sum(s.rt, single, vx, m, p.half_mass);
  return e;
}

// After the pass, mode 3's fresh velocities in electron order, and the sums of
// the blocks they changed, taken again.
void reinject_noted(Simulation& s, const Pass& p,
                    const std::vector<std::vector<std::int32_t>>& hits, std::vector<double>& sums,
                    std::vector<double>& velocities) {
  std::vector<std::int32_t> all;
  for (const auto& h : hits) all.insert(all.end(), h.begin(), h.end());
  std::sort(all.begin(), all.end());
  float* const vx = s.part.vx.data();
  for (const std::int32_t i : all) vx[i] = injected_velocity(s);
  if (!p.energy) return;
  std::int32_t last = -1;
  for (const std::int32_t i : all) {
    const std::int32_t b = (i - 1) / kernels::block;
    if (b == last) continue;
    last = b;
    const std::int32_t first = 1 + b * kernels::block;
    const std::int32_t m = std::min(kernels::block, s.phys.ne - first + 1);
    sums[b] = kernels::double_sum(vx + first, m, p.half_mass);
    velocities[b] = kernels::velocity_sum(vx + first, m);
  }
}

}  // namespace

std::optional<float> particles(Simulation& s, bool energy) {
  const bool reinjects = s.grid.bc_particle == 3;
  const bool power = s.power_wanted && s.las.ilas != 0;
  s.last_power_step = -1;
  if (reinjects && s.phys.ne <= npm) {
    if (power) {
      prepare_drive(s);
      s.last_power = drive_power(s);
      s.last_power_step = s.grid.itime;
    }
    push(s);
    boundaries(s);
    density(s);
    return energy ? std::optional<float>(kinetic_energy(s)) : std::nullopt;
  }
  const bool own = own_tables(s);
  if (own) {
    begin_own_tables(s);
  } else {
    prepare_push(s);
  }
  DriveArgs drive{};
  if (power) drive = power_args(s);
  const Pass p{push_args(s),
               s.grid.bc_particle,
               s.phys.grid_length,
               s.phys.wall_left,
               s.phys.wall_right,
               energy,
               0.5 * static_cast<double>(s.phys.e_mass),
               energy && s.phys.ne > npm,
               power ? &drive : nullptr,
               s.phys.ne,
               kernels::prefetch_pays(s.phys.ne, team_for(s.rt, block_count(s)))};
  const Chunks ch = chunks_of(s);
  const DepositArgs d = deposit_args(s);
  const std::int32_t ne = s.phys.ne;
  const std::int32_t blocks = block_count(s);
  // Each block's sums by its index, added below in the order of the chunks and of
  // their blocks, whichever thread formed them. The pass writes every block's.
  std::vector<double>& sums = s.rt.block_energy;
  std::vector<double>& velocities = s.rt.block_velocity;
  std::vector<double>& powers = s.rt.block_power;
  if (sums.size() < static_cast<std::size_t>(blocks)) {
    sums.resize(static_cast<std::size_t>(blocks));
    velocities.resize(static_cast<std::size_t>(blocks));
  }
  if (power && powers.size() < static_cast<std::size_t>(blocks))
    powers.resize(static_cast<std::size_t>(blocks));
  // Mode 3's re-injected electrons, by the thread that met them.
  std::vector<std::vector<std::int32_t>> hits(reinjects ? thread_count(s.rt) : 0);
  // The pass of the thread of index `slot`, with its own table (own_tables).
  const auto pass_of = [&](int slot) {
    Pass q = p;
    q.push = own_push_args(s, slot, p.push);
    return q;
  };
  float single = 0.0F;
  if (d.single) {
    // Up to npm electrons: one chunk, in electron order, the float rules.
    size_partials(s, ch, 1);
    clear_partial(s, ch);
    const Pass q = blocks > 0 ? pass_of(0) : p;  // (no table to make for no electrons)
    for (std::int32_t b = 0; b < blocks; ++b) {
      const std::int32_t first = 1 + b * kernels::block;
      const Energy e = pass_block(s, q, d, 0, first, std::min(kernels::block, ne - first + 1),
                                  single, nullptr, nullptr);
      single = e.single;
      sums[b] = e.sum;
      velocities[b] = e.velocity;
      if (power) powers[b] = e.power;
    }
  } else {
    deposit_blocks_held(s, ch, d, [&](int slot, std::int32_t b, kernels::Shares& pending) {
      const std::int32_t first = 1 + b * kernels::block;
      const Energy e =
          pass_block(s, pass_of(slot), d, slot, first, std::min(kernels::block, ne - first + 1),
                     0.0F, reinjects ? &hits[static_cast<std::size_t>(slot)] : nullptr, &pending);
      sums[b] = e.sum;
      velocities[b] = e.velocity;
      if (power) powers[b] = e.power;
    });
  }
  if (reinjects) reinject_noted(s, p, hits, sums, velocities);
  if (power) {
    // drive_power's sums: the electrons' blocks in block order, then each species'
    // (before the species move).
    double sum = 0.0;
    for (std::int32_t b = 0; b < blocks; ++b) sum += powers[b];
    s.last_power = add_species_power(s, drive, static_cast<double>(s.phys.qe) * sum);
    s.last_power_step = s.grid.itime;
  }
  const std::vector<double> species_energies =
      s.species.empty() ? std::vector<double>{} : species_pass(s, energy);
  s.rt.pairs_ready = false;
  end_own_tables(s);
  finish_density(s, true);
  if (!energy) return std::nullopt;
  // The sums of each chunk, over its blocks in order, then over the chunks in
  // order: the velocities' for the momentum of the step's record, and the energy's.
  const std::int32_t per_chunk = ch.size / kernels::block;
  std::vector<double> chunk_sums(static_cast<std::size_t>(ch.count));
  std::vector<double> chunk_velocities(static_cast<std::size_t>(ch.count));
  // From 2^14 blocks each chunk's on the team, whose threads wrote the blocks' sums
  // (a thread's chunks lie about where its blocks did): read on one thread they came
  // from the others' caches. At 10^7 electrons on 8 and 15 threads 0.97 of the step's
  // time; at 10^6 and below the team's start cost more than it saved (1.03 - 1.13).
  const int team = blocks >= (1 << 14) ? team_for(s.rt, blocks) : 1;
#pragma omp parallel for if (team > 1) num_threads(team) schedule(static)
  for (std::int32_t k = 0; k < ch.count; ++k) {
    double e = 0.0;
    double v = 0.0;
    for (std::int32_t b = k * per_chunk; b < std::min(blocks, (k + 1) * per_chunk); ++b) {
      e += sums[b];
      v += velocities[b];
    }
    chunk_sums[k] = e;
    chunk_velocities[k] = v;
  }
  double velocity = 0.0;
  for (const double v : chunk_velocities) velocity += v;
  s.last_velocity_sum = velocity;
  s.last_velocity_step = s.grid.itime;
  const float electrons = total_energy(s, single, chunk_sums.data(), ch.count);
  if (s.species.empty()) return electrons;
  double sum = electrons;
  for (const double e : species_energies) sum += e;
  return f32(sum);
}

}  // namespace tarvo
