// Each stage and the whole step on the default plasma after it has mixed (200
// steps), beside the plain rendering of the same formulas. Reports particle-steps
// per second and, at the end, a table of ns per particle-step and the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "numerics.hpp"
#include "reference.hpp"
#include "simd.hpp"
#include "stages.hpp"

namespace tarvo {
namespace {

using Stage = void (*)(Simulation&);
using reference::copy_state;

std::string scratch_dir() {
  // One of this process's own, so that two benchmark runs never share a history file.
  static const std::string dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "tarvo-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr)
      throw std::runtime_error("cannot make a scratch directory");
    return templ;
  }();
  return dir;
}

std::unique_ptr<Simulation> fresh_simulation() {
  auto s = std::make_unique<Simulation>();
  parameters(*s);
  s->grid.dx = f32(static_cast<double>(s->phys.grid_length) / s->grid.nx);
  s->rt.dir = scratch_dir();
  static std::FILE* const devnull = std::fopen("/dev/null", "w");
  s->rt.console = devnull;
  return s;
}

// The default plasma after 200 steps, and the same plasma just after one more push
// (some electrons outside, as boundaries sees them).
const Simulation& mixed(bool pushed) {
  static const auto states = [] {
    auto m = fresh_simulation();
    loadx(*m);
    loadv(*m);
    density(*m);
    field(*m);
    for (int it = 1; it <= 200; ++it) {
      push(*m);
      boundaries(*m);
      density(*m);
      field(*m);
    }
    auto p = fresh_simulation();
    copy_state(*m, *p);
    push(*p);
    return std::pair{std::move(m), std::move(p)};
  }();
  return pushed ? *states.second : *states.first;
}

// A stage that changes the particles runs on a fresh copy of its input every time.
// The copy is timed with it (pausing the timer costs more than the copy here) and
// taken off again in the summary, with the time of the copy alone ("restore").
template <Stage stage, bool pushed, bool restore, Isa isa = Isa::best>
void bm_stage(benchmark::State& state) {
  auto s = fresh_simulation();
  s->rt.isa = isa;
  const Simulation& base = mixed(pushed);
  copy_state(base, *s);
  for (auto _ : state) {
    if (restore) s->part = base.part;
    stage(*s);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * s->phys.ne);
}

void nothing(Simulation& /*s*/) {}

void open_history(Simulation& s) {
  s.rt.hist.open("/dev/null");
}

void bm_histories(benchmark::State& state) {
  auto s = fresh_simulation();
  copy_state(mixed(false), *s);
  open_history(*s);
  for (auto _ : state) histories(*s);
  state.SetItemsProcessed(state.iterations() * s->phys.ne);
}

void bm_histories_baseline(benchmark::State& state) {
  auto s = fresh_simulation();
  copy_state(mixed(false), *s);
  s->rt.isa = Isa::baseline;
  for (auto _ : state) benchmark::DoNotOptimize(kinetic_energy(*s));
  state.SetItemsProcessed(state.iterations() * s->phys.ne);
}

void bm_plain_histories(benchmark::State& state) {
  auto s = fresh_simulation();
  copy_state(mixed(false), *s);
  for (auto _ : state) benchmark::DoNotOptimize(reference::kinetic_energy(*s));
  state.SetItemsProcessed(state.iterations() * s->phys.ne);
}

void bm_plots(benchmark::State& state) {
  auto s = fresh_simulation();
  copy_state(mixed(false), *s);
  for (auto _ : state) plots(*s);
  state.SetItemsProcessed(state.iterations() * s->phys.ne);
}

// The default schedule with the plain kinetic-energy sum.
void plain_diagnostics(Simulation& s) {
  const std::int32_t it = s.grid.itime;
  if (it % s.diag.iout == 0) console(s.rt, "timestep: ", it);
  if (it % s.diag.igraph == 0) plots(s);
  if (it % s.diag.ihist == 0) {
    s.rt.hist.record(f32(static_cast<double>(it) * s.grid.dt), reference::kinetic_energy(s), 12, 6);
  }
}

// The whole step with the default schedule (a history row every step, snapshots
// every 100), as the program runs it.
template <bool plain, Isa isa = Isa::best>
void bm_step(benchmark::State& state) {
  auto s = fresh_simulation();
  s->rt.isa = isa;
  copy_state(mixed(false), *s);
  open_history(*s);
  std::int32_t it = 200;
  for (auto _ : state) {
    s->grid.itime = ++it;
    if (plain) {
      reference::push(*s);
      reference::boundaries(*s);
      reference::density(*s);
      field(*s);
      plain_diagnostics(*s);
    } else {
      push(*s);
      boundaries(*s);
      density(*s);
      field(*s);
      diagnostics(*s);
    }
  }
  state.SetItemsProcessed(state.iterations() * s->phys.ne);
}

BENCHMARK(bm_stage<nothing, false, true>)->Name("restore")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_stage<push, false, true>)->Name("push")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_stage<boundaries, true, true>)->Name("boundaries")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_stage<density, false, false>)->Name("density")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_stage<field, false, false>)->Name("field")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_histories)->Name("histories")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_histories_baseline)->Name("baseline/histories")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_plots)->Name("plots")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_step<false>)->Name("step")->Unit(benchmark::kMicrosecond);
// The baseline x86-64 code of the stages that have an AVX2 copy.
BENCHMARK(bm_stage<push, false, true, Isa::baseline>)
    ->Name("baseline/push")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_stage<boundaries, true, true, Isa::baseline>)
    ->Name("baseline/boundaries")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_step<false, Isa::baseline>)->Name("baseline/step")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_stage<reference::push, false, true>)
    ->Name("plain/push")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_stage<reference::boundaries, true, true>)
    ->Name("plain/boundaries")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_stage<reference::density, false, false>)
    ->Name("plain/density")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_plain_histories)->Name("plain/histories")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_step<true>)->Name("plain/step")->Unit(benchmark::kMicrosecond);

// Console output as usual, and the times kept for the summary table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // ns per particle-step: the time per iteration over the 5000 electrons.
      const double seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
      ns_[r.run_name.function_name].push_back(seconds * 1e9 / 5000.0);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void summary() const {
    std::printf(
        "\nns per particle-step (median of the repetitions); ratios to the plain rendering\n");
    std::printf("%-12s %10s %10s %10s %8s %8s\n", "stage", "fast", "baseline", "plain", "ratio",
                "baseline");
    double four = 0.0;
    double four_base = 0.0;
    double four_plain = 0.0;
    // The field solver has no plain rendering apart from itself: its ratio is 1.
    // Stages without an AVX2 copy are their own baseline.
    for (const char* name : {"push", "boundaries", "density", "field", "histories", "step"}) {
      const std::string n = name;
      const bool restored = n == "push" || n == "boundaries";
      const double copy = restored ? at("restore") : 0.0;
      const double t = at(n) - copy;
      const double b = has("baseline/" + n) ? at("baseline/" + n) - copy : t;
      const double p = n == "field" ? t : at("plain/" + n) - copy;
      std::printf("%-12s %10.3f %10.3f %10.3f %8.3f %8.3f\n", name, t, b, p, p > 0 ? t / p : 0.0,
                  p > 0 ? b / p : 0.0);
      if (n != "histories" && n != "step") {
        four += t;
        four_base += b;
        four_plain += p;
      }
    }
    std::printf("%-12s %10.3f %10.3f %10.3f %8.3f %8.3f  (push + boundaries + density + field)\n",
                "four stages", four, four_base, four_plain, four / four_plain,
                four_base / four_plain);
    std::printf("%-12s %10.3f\n", "plots", at("plots"));
    std::printf("(push and boundaries without the %.3f ns of restoring their input; fast: %s)\n",
                at("restore"), use_avx2(Runtime{}) ? "AVX2" : "baseline only");
  }

 private:
  [[nodiscard]] bool has(const std::string& name) const { return ns_.count(name) != 0; }
  // The median over the repetitions (which run interleaved with the others', so
  // that a change in the machine's load falls on all of them alike).
  [[nodiscard]] double at(const std::string& name) const {
    const auto it = ns_.find(name);
    if (it == ns_.end()) return 0.0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  }
  std::map<std::string, std::vector<double>> ns_;
};

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarvo::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  return 0;
}
