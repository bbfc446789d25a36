"""The Buneman instability
=======================

Cold electrons drifting at v0 through cold ions. Where
the electrons' Doppler-shifted plasma oscillation meets the ions' response the two
couple, and a wave grows that neither species would carry alone. The cold
dispersion relation ::

    1 = omega_pi^2 / omega^2 + omega_pe^2 / (omega - k v0)^2

has its fastest growth near k v0 = omega_pe, at ::

    gamma = (sqrt 3 / 2) (me / 2 mi)^(1/3) omega_pe,

0.148 omega_pe for mi/me = 100, with a real part half as large: the wave moves
slowly in the ions' frame. It grows until the electrons are trapped in its
troughs (their phase space rolls up into vortices) and the ions, pulled by a field
that barely moves, are bunched and heated.

Run: build/venv/bin/python examples/buneman.py OUTDIR
Units: time in 1/omega_pe, lengths in v0 / omega_pe (the box is 2 pi, so that mode 1
has k v0 = omega_pe), velocities in v0.

.. image:: /gallery/buneman_growth.png
   :alt: The Buneman instability

.. image:: /gallery/buneman_phase.png
   :alt: The Buneman instability
"""
import math

import matplotlib.pyplot as plt
import numpy as np

import common
import tarvo

MASS = 100.0     # mi/me
V0 = 1.0         # the electrons' drift
LENGTH = 2 * math.pi * V0  # mode 1 at k v0 = omega_pe
CELLS = 128
PER_CELL = 512   # of each species
DT = 0.05
UNTIL = 130.0    # through saturation (near t = 85)
SEED = 1e-4      # the electrons' density perturbation of mode 1
PHASE_AT = 90.0  # time of the phase-space panels, at saturation


def theory(k=1.0):
    """The growing root omega + i gamma of the cold dispersion relation at k (units
    of omega_pe / v0): the quartic (omega^2 - wpi^2)(omega - k v0)^2 = omega^2."""
    wpi2 = 1.0 / MASS
    kv = k * V0
    # (w^2 - wpi2)(w^2 - 2 kv w + kv^2) - w^2 = 0
    coeffs = [1.0, -2 * kv, kv * kv - wpi2 - 1.0, 2 * kv * wpi2, -wpi2 * kv * kv]
    roots = np.roots(coeffs)
    return complex(roots[np.argmax(roots.imag)])


def run(until=UNTIL, per_cell=PER_CELL, phase_at=PHASE_AT):
    species = [tarvo.Species("electrons", vt=0.0, drift=V0, per_cell=per_cell, loading="quiet"),
               tarvo.Species("ions", charge=1.0, mass=MASS, vt=0.0, per_cell=per_cell,
                             loading="quiet")]
    phase_every = max(1, round(phase_at / DT))
    with tarvo.Plasma(length=LENGTH, cells=CELLS, dt=DT, until=until, species=species,
                      perturbation=tarvo.Perturbation(1, SEED, species="electrons"), modes=(1,),
                      phase_space_every=phase_every, phase_space_samples=20000, snapshots=0,
                      history_file=0) as p:
        p.run(progress=False)
        h = p.history
        return dict(t=h.time, e1=np.abs(h.mode(1)), phase=h.phase_space,
                    ions=h.species["ions"].kinetic_energy,
                    electrons=h.species["electrons"].kinetic_energy, field=h.field_energy)


def main(outdir, until=UNTIL, per_cell=PER_CELL, phase_at=PHASE_AT):
    root = theory()
    gamma_max = math.sqrt(3) / 2 * (1 / (2 * MASS)) ** (1 / 3)
    r = run(until, per_cell, phase_at)
    t, e1 = r["t"], r["e1"]
    lo, hi = common.growth_window(t, e1, rise=30.0, below=0.05)
    gamma, c = common.fit_exponential(t, e1, lo, hi)

    fig, ax = common.figure(7.0, 4.2)
    ax.semilogy(t, e1, color=common.DATA, label=r"$|E_1|$")
    tl = np.linspace(lo - 5, hi + 5, 50)
    ax.semilogy(tl, np.exp(c + root.imag * tl), **common.THEORY,
                label=fr"cold root $\gamma = {root.imag:.4f}$ "
                      fr"($\frac{{\sqrt{{3}}}}{{2}}(m_e/2m_i)^{{1/3}} = {gamma_max:.4f}$)")
    ax.axvspan(lo, hi, color="0.9", label="fitted")
    ax2 = ax.twinx()
    ax2.plot(t, r["ions"] / r["electrons"][0], color=common.OTHER, lw=1.0,
             label="ions' kinetic energy / electrons' at t = 0")
    ax2.set_ylabel("ions' kinetic energy (of the electrons' drift energy)", color=common.OTHER)
    ax.set_xlabel(r"time $t$ ($1/\omega_{pe}$)")
    ax.set_ylabel(r"mode-1 field $|E_1|$")
    ax.set_title(fr"Buneman instability, $m_i/m_e = {MASS:g}$, $kv_0 = \omega_{{pe}}$: measured "
                 fr"$\gamma = {gamma:.4f}$", fontsize=10)
    lines = ax.get_legend_handles_labels()
    more = ax2.get_legend_handles_labels()
    ax.legend(lines[0] + more[0], lines[1] + more[1], loc="lower right", fontsize=8)
    common.save(fig, outdir, "buneman_growth.png")

    phase = r["phase"]
    row = int(np.argmin(np.abs(phase["step"] * DT - phase_at)))
    fig, axes = plt.subplots(1, 2, figsize=(9.0, 3.6), layout="constrained")
    for ax, k, name, v_range in ((axes[0], 0, "electrons", (-1.0, 2.5)),
                                 (axes[1], 1, "ions", (-0.25, 0.25))):
        mine = phase["species"] == k
        x, v = phase["x"][row][mine], phase["v"][row][mine]
        h = common.phase_space_histogram(x, v, LENGTH, v_range, bins=(128, 120))
        common.draw_phase_space(ax, h, LENGTH, v_range)
        ax.set_title(f"{name} at t = {phase['step'][row] * DT:.0f}", fontsize=10)
    common.save(fig, outdir, "buneman_phase.png")

    common.report("buneman", gamma, root.imag)
    return dict(gamma=gamma, theory=root, gamma_max=gamma_max, window=(lo, hi),
                ion_heating=r["ions"][-1] / r["electrons"][0])


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/buneman_phase.png"
