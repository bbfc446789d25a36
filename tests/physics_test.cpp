// Physics verification: the stages together reproduce plasma theory. Normalized
// units: rho0 = 1, so the plasma frequency is 1; dt = 0.2, dx = 0.1, L = 10.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "helpers.hpp"

namespace tarvo {
namespace {

using test::Sim;

constexpr double k1 = 2.0 * std::numbers::pi / 10.0;  // the longest mode of the system

// Keeps a measured value with the test's results (--gtest_output=xml), for the
// verification table of the documentation (docs/guide/verification.md).
void record(const char* key, double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.8g", value);
  ::testing::Test::RecordProperty(key, text.data());
}

// Kinetic and field energy summed in double, independent of the program's own sum.
double kinetic_energy_d(const Simulation& s) {
  double ke = 0.0;
  for (std::int32_t i = 1; i <= s.phys.ne; ++i)
    ke += 0.5 * s.phys.e_mass * s.part.vx[i] * s.part.vx[i];
  return ke;
}

double field_energy(const Simulation& s) {
  double w = 0.0;
  for (std::int32_t j = 1; j <= s.grid.nx; ++j) w += 0.5 * s.grid.ex[j] * s.grid.ex[j] * s.grid.dx;
  return w;
}

double momentum(const Simulation& s) {
  double p = 0.0;
  for (std::int32_t i = 1; i <= s.phys.ne; ++i) p += s.part.vx[i];
  return p;
}

// One step without the diagnostics (no files).
void advance(Simulation& s) {
  push(s);
  boundaries(s);
  density(s);
  field(s);
}

// A cold plasma loaded evenly, every electron displaced by amp*shape(k1 x).
void cold_displaced(Simulation& s, double amp, double (*shape)(double)) {
  s.phys.vte = 0.0F;
  loadx(s);
  for (std::int32_t i = 1; i <= s.phys.ne; ++i) {
    const double x = s.part.x[i];
    s.part.x[i] = static_cast<float>(x + amp * shape(k1 * x));
  }
  density(s);
  field(s);
}

// Projection of the field onto sin(k1 x) and cos(k1 x).
double mode_amplitude(const Simulation& s) {
  double a = 0.0;
  double b = 0.0;
  for (std::int32_t j = 1; j <= s.grid.nx; ++j) {
    a += s.grid.ex[j] * std::sin(k1 * j * s.grid.dx);
    b += s.grid.ex[j] * std::cos(k1 * j * s.grid.dx);
  }
  return std::abs(a) > std::abs(b) ? a : b;
}

// Frequency of an oscillating signal sampled every dt, from its first and last zero
// crossings (linearly interpolated).
double zero_crossing_frequency(const std::vector<double>& f, double dt) {
  double first = -1.0;
  double last = -1.0;
  int crossings = 0;
  for (std::size_t n = 1; n < f.size(); ++n) {
    if ((f[n - 1] < 0.0) != (f[n] < 0.0)) {
      const double t = (static_cast<double>(n) - 1.0 + f[n - 1] / (f[n - 1] - f[n])) * dt;
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  return std::numbers::pi * (crossings - 1) / (last - first);
}

// Cold plasma oscillation of mode 1 in a periodic system. For linear weighting,
// trapezoidal Gauss integration and leapfrog the mode oscillates at
// omega = (2/dt) asin((omega_p dt/2) cos(k dx/2)) = 1.0011783; the leapfrog term
// alone, 1.0016742, and the continuum value 1 lie outside the tolerance.
TEST(Physics, ColdPlasmaOscillationFrequency) {
  const double theory = (2.0 / 0.2) * std::asin(0.1 * std::cos(k1 * 0.1 / 2.0));
  EXPECT_NEAR(theory, 1.0011783, 1e-7);
  const char* names[] = {"omega_sin", "omega_cos"};
  int which = 0;
  for (double (*shape)(double) :
       {+[](double a) { return std::sin(a); }, +[](double a) { return std::cos(a); }}) {
    Sim sim;
    cold_displaced(*sim, 0.01, shape);
    std::vector<double> signal;
    for (int n = 0; n < 1200; ++n) {
      advance(*sim);
      signal.push_back(mode_amplitude(*sim));
    }
    const double omega = zero_crossing_frequency(signal, 0.2);
    record(names[which++], omega);
    EXPECT_NEAR(omega / theory, 1.0, 1e-4) << "measured " << omega;
  }
}

// A cold, evenly loaded plasma has no field beyond the rounding of its density
// (float epsilon 6e-8 on each node's density of 1, summed over 100 deposits):
// |ex| of a few 1e-6, which drives rounding-level oscillations with a kinetic
// energy near 1e-11. A missing ion background or a misplaced wall fold gives a
// field of order 0.1 and an energy of order 1e-2.
TEST(Physics, ColdUnperturbedPlasmaStaysAtRest) {
  for (const std::int32_t bc : {1, 2}) {
    Sim sim;
    sim->grid.bc_particle = bc;
    sim->grid.bc_field = bc;
    sim->phys.vte = 0.0F;
    loadx(*sim);
    density(*sim);
    field(*sim);
    double worst_ke = 0.0;
    double worst_e = 0.0;
    for (int n = 0; n < 200; ++n) {
      advance(*sim);
      worst_ke = std::max(worst_ke, kinetic_energy_d(*sim));
      for (int j = 0; j <= 100; ++j) {
        worst_e = std::max(worst_e, std::fabs(static_cast<double>(sim->grid.ex[j])));
      }
    }
    record(bc == 1 ? "ke_periodic" : "ke_walls", worst_ke);
    record(bc == 1 ? "ex_periodic" : "ex_walls", worst_e);
    EXPECT_LT(worst_ke, 1e-9) << "bc " << bc;
    EXPECT_LT(worst_e, 2e-5) << "bc " << bc;
  }
}

// Least-squares slope of y against t over [first, last).
double slope(const std::vector<double>& y, std::size_t first, std::size_t last, double dt) {
  double st = 0.0;
  double sy = 0.0;
  double stt = 0.0;
  double sty = 0.0;
  const auto n = static_cast<double>(last - first);
  for (std::size_t i = first; i < last; ++i) {
    const double t = static_cast<double>(i) * dt;
    st += t;
    sy += y[i];
    stt += t * t;
    sty += t * y[i];
  }
  return (n * sty - st * sy) / (n * stt - st * st);
}

// Two cold counter-streaming beams of equal density at +-v0, with k1 v0 = 0.6126 at
// the fastest growing k v0 = sqrt(3/8) omega_p: the field energy grows as
// exp(2 gamma t) with gamma_max = omega_p / (2 sqrt 2) = 0.3536.
TEST(Physics, TwoStreamInstabilityGrowthRate) {
  Sim sim;
  sim->phys.vte = 0.0F;
  loadx(*sim);
  constexpr double v0 = 0.975;
  for (std::int32_t i = 1; i <= 5000; ++i) {
    // Alternate electrons between the beams, so that both fill the system evenly.
    sim->part.vx[i] = static_cast<float>(i % 2 == 0 ? v0 : -v0);
    const double x = sim->part.x[i];
    sim->part.x[i] = static_cast<float>(x + 1e-4 * std::sin(k1 * x));
  }
  density(*sim);
  field(*sim);
  std::vector<double> log_w;
  for (int n = 0; n <= 150; ++n) {
    log_w.push_back(std::log(field_energy(*sim)));
    advance(*sim);
  }
  // The linear phase: after the seed has sorted itself into the growing mode
  // (t = 8) and before the beams trap (t = 26, field energy 1e-2).
  const double gamma = 0.5 * slope(log_w, 40, 130, 0.2);
  const double theory = 1.0 / (2.0 * std::numbers::sqrt2);
  record("gamma", gamma);
  EXPECT_NEAR(gamma / theory, 1.0, 0.05) << "measured " << gamma;
}

// The default thermal plasma: kinetic energy 0.5 ne e_mass vte^2 <-ln u> = 0.05 at
// the start, the total energy steady, and a field energy of thermal fluctuations
// below 1/(2 N_D) = 1 % of the kinetic energy (N_D = 50 electrons per Debye length).
TEST(Physics, ThermalPlasmaConservesEnergy) {
  Sim sim;
  loadx(*sim);
  loadv(*sim);
  density(*sim);
  field(*sim);
  const double ke0 = kinetic_energy_d(*sim);
  EXPECT_NEAR(ke0 / 0.05, 1.0, 0.05);
  const double total0 = ke0 + field_energy(*sim);
  double worst = 0.0;
  double fluctuation = 0.0;
  for (int n = 1; n <= 200; ++n) {
    advance(*sim);
    const double ke = kinetic_energy_d(*sim);
    worst = std::max(worst, std::fabs((ke + field_energy(*sim)) / total0 - 1.0));
    if (n > 100) fluctuation += field_energy(*sim) / ke / 100.0;
  }
  const double ratio = kinetic_energy_d(*sim) / ke0;
  record("ke0", ke0);
  record("ke_ratio", ratio);
  record("energy_drift", worst);
  record("field_fraction", fluctuation);
  EXPECT_GE(ratio, 0.985);
  EXPECT_LE(ratio, 1.005);
  EXPECT_LT(worst, 0.01);
  EXPECT_GT(fluctuation, 0.001);
  EXPECT_LT(fluctuation, 0.01);
}

// Reflecting walls (modes 2 and 3 at the left, 2 at the right) keep the kinetic
// energy: v -> -v; with field walls the thermal field fluctuations are larger
// (about 2 % of the kinetic energy), and KE(200)/KE(0) stays within 3 %. Mode 3
// replaces every electron that reaches the right wall by a half-Maxwellian one,
// which carries on average half the energy of the flux-weighted electrons that
// leave, so the plasma cools (about 10 % over the run); the energy budget (kinetic
// + field + what the boundaries took away) still closes.
TEST(Physics, WallsKeepElectronsChargeAndEnergyBudget) {
  for (const std::int32_t bc_particle : {2, 3}) {
    Sim sim;
    sim->grid.bc_particle = bc_particle;
    sim->grid.bc_field = bc_particle == 2 ? 2 : 1;
    loadx(*sim);
    loadv(*sim);
    density(*sim);
    field(*sim);
    const double ke0 = kinetic_energy_d(*sim);
    const double total0 = ke0 + field_energy(*sim);
    const double charge = 5000.0 * sim->phys.qe;
    double taken = 0.0;  // kinetic energy removed by the boundaries
    double worst_budget = 0.0;
    for (int n = 1; n <= 200; ++n) {
      push(*sim);
      const double before = kinetic_energy_d(*sim);
      boundaries(*sim);
      taken += before - kinetic_energy_d(*sim);
      density(*sim);
      field(*sim);
      const Phys& p = sim->phys;
      for (std::int32_t i = 1; i <= 5000; ++i) {
        ASSERT_GE(sim->part.x[i], p.wall_left) << "step " << n;
        ASSERT_LE(sim->part.x[i], p.wall_right) << "step " << n;
      }
      // Charge on the mesh: in wall mode the nodes between the wall nodes hold it
      // all; in periodic mode nodes 0..nx-1.
      double q = 0.0;
      const int first = sim->grid.bc_field == 2 ? 1 : 0;
      const int last = 99;
      for (int j = first; j <= last; ++j)
        q += sim->grid.rhoe[j] * static_cast<double>(sim->grid.dx);
      ASSERT_NEAR(q / charge, 1.0, 1e-6) << "step " << n;
      const double budget = kinetic_energy_d(*sim) + field_energy(*sim) + taken;
      worst_budget = std::max(worst_budget, std::fabs(budget / total0 - 1.0));
    }
    const double ratio = kinetic_energy_d(*sim) / ke0;
    record(bc_particle == 2 ? "ke_ratio_walls" : "ke_ratio_reinject", ratio);
    record(bc_particle == 2 ? "budget_walls" : "budget_reinject", worst_budget);
    if (bc_particle == 2) {
      EXPECT_NEAR(ratio, 1.0, 0.03);
      EXPECT_NEAR(taken, 0.0, 1e-6 * ke0);  // reflection keeps |v|
    } else {
      EXPECT_GT(taken, 0.03 * ke0);  // cooling at the re-injecting wall
      EXPECT_LT(ratio, 0.97);
      // The periodic field conserves energy to 0.2 %, so the budget must close.
      EXPECT_LT(worst_budget, 0.01);
    }
  }
}

// With the same linear weights for deposit and gather and a centred Gauss
// integration with the mean field removed, an electron exerts no net force on
// itself: total momentum changes only by rounding. A uniform field left in (no
// mean removal) or swapped weights change it by orders of magnitude more.
TEST(Physics, MomentumIsConserved) {
  Sim sim;
  loadx(*sim);
  loadv(*sim);
  density(*sim);
  field(*sim);
  double p = momentum(*sim);
  double worst = 0.0;
  double moved = 0.0;
  for (int n = 1; n <= 200; ++n) {
    const ParticleArray v_before = sim->part.vx;
    advance(*sim);
    const double pn = momentum(*sim);
    worst = std::max(worst, std::fabs(pn - p));
    for (int i = 1; i <= 5000; ++i) moved += std::fabs(sim->part.vx[i] - v_before[i]) / 200.0;
    p = pn;
  }
  record("momentum_step", worst);
  record("momentum_moved", moved);
  EXPECT_GT(moved, 1.0);  // the field does act on the electrons
  // Rounding: each of 5000 velocity updates rounds by about 1e-8.
  EXPECT_LT(worst, 1e-5) << "per-step change of the total momentum";
}

}  // namespace
}  // namespace tarvo
