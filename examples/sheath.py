"""The floating sheath
===================

A plasma between two walls that take every particle reaching them and let no
current flow: each wall floats. The electrons, sixty times faster than ions of a
hundred electron masses at the same temperature, would reach the walls first; the
walls charge up negatively until they repel all but the electrons that keep the
two currents equal. The plasma is left at a potential above its walls, and the
drop happens in two layers: a quasi-neutral presheath that speeds the ions up to
the sound speed, and a sheath a few Debye lengths thick, stripped of electrons,
where most of the potential falls.

A volume source makes electron-ion pairs at a steady rate, as ionization does, so
that the plasma the walls take away is made anew. Electrons born low in the
potential well could never leave it without collisions: Krook collisions with a
background at the source's temperature (`Species(..., collision_rate=0.1)`, a
mean free path of 10 Debye lengths) give them fresh velocities, keep the
electrons near a Maxwellian, and so near the Boltzmann relation
n_e = n_0 exp(e (phi - phi_0) / T_e).

Theory, for a floating wall: the ions reach the sheath edge at the Bohm speed
c_s = sqrt(T_e / m_i), and with it carry the flux n_s c_s; the electrons reach the
wall with the flux of a Maxwellian's half, n_s sqrt(T_e / 2 pi m_e), thinned by the
Boltzmann factor of the sheath's drop. Equal fluxes give the sheath's drop ::

    e (phi_s - phi_wall) / T_e = (1/2) ln(m_i / (2 pi m_e)) = 1.384   (m_i/m_e = 100).

In the presheath the ions fall from rest to c_s: with a uniform source, cold ions
and Boltzmann electrons the fluid equations give n_s = n_0 / 2 at the sheath edge,
and so e (phi_0 - phi_s) = T_e ln 2. The wall lies below the plasma by ::

    e (phi_0 - phi_wall) / T_e = ln 2 + (1/2) ln(m_i / (2 pi m_e)) = 2.077.

T_e is the electrons' temperature in the middle of the plasma, measured: the walls
take the fastest electrons, so it stays somewhat below the source's.

Run: build/venv/bin/python examples/sheath.py OUTDIR
Units: time in 1/omega_pe, length in Debye lengths of the source's electrons
(vte = 1, a reference density of 1), potential in T/e of the source's electrons.

.. image:: /gallery/sheath.png
   :alt: The floating sheath
"""
import math

import matplotlib.pyplot as plt
import numpy as np

import common
import tarvo

# Parameters
MASS = 100.0          # ion mass in electron masses
LENGTH = 50.0         # the gap: 50 Debye lengths, a sheath of a few at each wall
CELLS = 200           # dx = 0.25 Debye lengths
DT = 0.1              # omega_pe dt
SOURCE = 0.002        # pairs per unit volume and time: a steady density near 1
COLLISIONS = 0.1      # the electrons' Krook rate
PER_CELL = 100        # particles per cell of each species at the start
UNTIL = 1500.0        # six ion transits of the half gap, L/2 c_s = 260
AVERAGE_FROM = 900.0  # profiles and fluxes averaged over the steady state after it
SAMPLE_EVERY = 20     # steps between the samples of the profiles
BINS = 100            # bins of the profiles
THREADS = 2           # some 50000 particles: two threads are as fast as all of them here


def theory(mass=MASS):
    """The sheath's drop and the wall's potential below the plasma, in T_e/e."""
    sheath = 0.5 * math.log(mass / (2.0 * math.pi))
    return sheath, sheath + math.log(2.0)


def main(outdir, until=UNTIL, average_from=AVERAGE_FROM, per_cell=PER_CELL):
    electrons = tarvo.Species("electrons", vt=1.0, per_cell=per_cell, loading="random",
                              boundary="absorbing", source=SOURCE, source_per_step=8,
                              collision_rate=COLLISIONS)
    ions = tarvo.Species("ions", charge=1.0, mass=MASS, vt=0.1 / math.sqrt(MASS),
                         per_cell=per_cell, loading="random", boundary="absorbing",
                         source=SOURCE, source_per_step=8)
    edges = np.linspace(0.0, LENGTH, BINS + 1)
    sums = {k: 0.0 for k in ("ne", "ni", "phi", "w_e", "ve2", "w_i", "vi")}
    samples = [0]

    def moments(view, power):
        x, v, w = (a.astype(np.float64) for a in (view.x, view.v, view.w))
        where = np.clip(np.searchsorted(edges, x) - 1, 0, BINS - 1)
        return np.bincount(where, w, BINS), np.bincount(where, w * v**power, BINS)

    def sample(p):
        if p.time < average_from:
            return
        e, i = p.species["electrons"], p.species["ions"]
        w_e, ve2 = moments(e, 2)
        w_i, vi = moments(i, 1)
        # Both walls float: the level of the potential is their mean.
        phi = p.potential - 0.5 * sum(p.sim.wall_potentials)
        for key, value in (("ne", e.density()), ("ni", i.density()), ("phi", phi),
                           ("w_e", w_e), ("ve2", ve2), ("w_i", w_i), ("vi", vi)):
            sums[key] = sums[key] + value
        samples[0] += 1

    with tarvo.Plasma(length=LENGTH, cells=CELLS, dt=DT, boundary="reflecting",
                      floating="both", background=0.0, species=[electrons, ions], seed=3,
                      modes=(1,), snapshots=0, history_file=0, every=10, threads=THREADS) as p:
        p.run(until=until, progress=False, callback=sample, callback_every=SAMPLE_EVERY)
        h = p.history
        nodes = p.nodes.astype(np.float64)

    # The plasma is symmetric: its two halves folded onto one, the wall at x = 0.
    def fold(a, sign=1.0):
        half = (len(a) + 1) // 2
        return 0.5 * (a[:half] + sign * a[::-1][:half])

    n = samples[0]
    ne, ni, phi = (fold(sums[k]) / n for k in ("ne", "ni", "phi"))
    x = nodes[: len(phi)]
    centres = 0.5 * (edges[1:] + edges[:-1])[: BINS // 2]
    te = fold(sums["ve2"]) / fold(sums["w_e"])  # <v^2>: no mean flow, by symmetry
    ui = -fold(sums["vi"], -1.0) / fold(sums["w_i"])  # the ions' mean speed to their wall
    t_e = float(te[-5:].mean())  # the middle of the plasma
    inner = x >= x[-1] - 2.5
    phi_0, n_0 = float(phi[inner].mean()), float(ne[inner].mean())
    mach = ui / math.sqrt(t_e / MASS)
    # The sheath edge: where the ions reach the Bohm speed, between two bins.
    j = int(np.nonzero(mach >= 1.0)[0].max())
    f = (mach[j] - 1.0) / (mach[j] - mach[j + 1])
    x_s = centres[j] + f * (centres[j + 1] - centres[j])
    phi_s = float(np.interp(x_s, x, phi))
    phi_wall = float(phi[0])

    # The currents to each wall in the steady state: charge collected per time.
    t = h.time
    late = t >= average_from
    flux = {(name, side): np.polyfit(t[late], h.species[name].absorbed[late, side], 1)[0]
            for name in ("electrons", "ions") for side in (0, 1)}
    sheath_theory, wall_theory = theory()
    measured = -(phi_0 - phi_wall) / t_e
    drop = (phi_s - phi_wall) / t_e

    fig, axes = plt.subplots(2, 2, figsize=(10, 7), layout="constrained")
    ax = axes[0, 0]
    ax.plot(x, ni, color="C3", label="ions $n_i$")
    ax.plot(x, ne, color="C0", label="electrons $n_e$")
    ax.plot(x, n_0 * np.exp((phi - phi_0) / t_e), ":", color="0.3",
            label=r"Boltzmann: $n_0 e^{e(\phi - \phi_0)/T_e}$")
    ax.axvline(x_s, color="0.5", lw=0.8)
    ax.text(x_s, ax.get_ylim()[0], " sheath edge", color="0.4", fontsize=8, va="bottom")
    ax.set_xlabel(r"distance from the wall $x/\lambda_D$")
    ax.set_ylabel("density")
    ax.legend(fontsize=8)
    ax.set_title("densities (steady state, both halves folded)", fontsize=10)
    ax = axes[0, 1]
    ax.plot(x, (phi - phi_wall) / t_e, color=common.DATA, label="measured")
    ax.axhline(wall_theory, **common.THEORY, label=r"theory $\phi_0$: $\ln 2 + \frac{1}{2}"
               r"\ln\frac{m_i}{2\pi m_e}$ above the wall")
    ax.axhline(sheath_theory, ls=":", color="0.4",
               label=r"theory $\phi_s$: $\frac{1}{2}\ln\frac{m_i}{2\pi m_e}$ above the wall")
    ax.axvline(x_s, color="0.5", lw=0.8)
    ax.set_xlabel(r"distance from the wall $x/\lambda_D$")
    ax.set_ylabel(r"potential above the wall $e\phi/T_e$")
    ax.legend(fontsize=8, loc="lower right")
    ax.set_title(f"potential ($T_e$ = {t_e:.3f} in the middle)", fontsize=10)
    ax = axes[1, 0]
    ax.plot(centres, mach, color="C3", label=r"ions' speed to the wall $u_i / c_s$")
    ax.plot(centres, te / t_e, color="C0", label=r"electrons' $T_e(x) / T_e$")
    ax.axhline(1.0, color="0.5", lw=0.8)
    ax.axvline(x_s, color="0.5", lw=0.8)
    ax.set_xlabel(r"distance from the wall $x/\lambda_D$")
    ax.legend(fontsize=8)
    ax.set_title("the Bohm criterion: ions at the sound speed at the sheath edge", fontsize=10)
    ax = axes[1, 1]
    for name, color in (("electrons", "C0"), ("ions", "C3")):
        for side, style in ((0, "-"), (1, "--")):
            ax.plot(t, np.abs(h.species[name].absorbed[:, side]), style, color=color, lw=1,
                    label=f"{name}, {'left' if side == 0 else 'right'} wall")
    ax.axvline(average_from, color="0.5", lw=0.8)
    ax.set_xlabel(r"time $\omega_{pe} t$")
    ax.set_ylabel("charge collected per area")
    ax.legend(fontsize=8)
    ax.set_title("floating: electron and ion currents equal", fontsize=10)
    fig.suptitle(f"The floating sheath, m_i/m_e = {MASS:g}: the wall {-measured:.3f} T_e/e "
                 f"below the plasma (theory {wall_theory:.3f})", fontsize=11)
    common.save(fig, outdir, "sheath.png")

    balance = max(abs(flux[("electrons", s)] + flux[("ions", s)]) / flux[("ions", s)]
                  for s in (0, 1))
    print(f"sheath: T_e = {t_e:.4f} in the middle; sheath edge {x_s:.2f} Debye lengths from "
          f"the wall, its drop {drop:.4f} T_e/e (theory {sheath_theory:.4f}); ion "
          f"current {flux[('ions', 0)]:.5f} (the source's {SOURCE * LENGTH / 2:.5f}), "
          f"electron and ion currents equal within {100 * balance:.2f} %")
    common.report("sheath", measured, -wall_theory)
    return dict(measured=measured, theory=-wall_theory, sheath=drop,
                sheath_theory=sheath_theory, balance=balance, t_e=t_e, x_s=x_s,
                ion_current=flux[("ions", 0)])


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/sheath.png"
