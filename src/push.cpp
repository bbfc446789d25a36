// Leapfrog pusher: dv/dt = q_over_me * E at the electron, then dx/dt = v with the
// new velocity. The field is interpolated with the same linear weights that
// charge assignment uses; all electrons are accelerated before any is moved.
#include "numerics.hpp"
#include "stages.hpp"

namespace tarvo {

void push(Simulation& s) {
  const Grid& g = s.grid;
  auto& x = s.part.x;
  auto& vx = s.part.vx;
  const std::int32_t ne = s.phys.ne;
  const double qdt = static_cast<double>(s.phys.q_over_me) * g.dt;

  for (std::int32_t i = 1; i <= ne; ++i) {
    const float xa = mesh_coord(x[i], g.dx);
    // Off the mesh (both nodes must lie in 0..nxm) an electron feels no field.
    float exi = 0.0F;
    if (xa > -1.0F && xa < static_cast<float>(nxm)) {
      const Weights w = linear_weights(xa);
      exi =
          f32(static_cast<double>(w.f1) * g.ex[w.j1] + static_cast<double>(w.f2) * g.ex[w.j1 + 1]);
    }
    vx[i] = f32(vx[i] + qdt * exi);
  }

  const double dt = g.dt;
  for (std::int32_t i = 1; i <= ne; ++i) x[i] = f32(x[i] + static_cast<double>(vx[i]) * dt);
}

}  // namespace tarvo
