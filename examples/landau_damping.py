"""Landau damping
==============

A Langmuir wave in a warm plasma loses its energy to the electrons
that travel with it, although no collision takes place. At k lambda_D = 0.5 the
wave's field decays as exp(gamma t) with gamma = -0.1533 omega_p while it oscillates
at omega = 1.4156 omega_p: the root of the kinetic dispersion relation ::

    1 + (1 + zeta Z(zeta)) / (k lambda_D)^2 = 0,   zeta = omega / (sqrt 2 k vte),

with Z the plasma dispersion function, continued below the real axis as Landau
taught. No fluid theory gives the damping: it comes from the slope of the
Maxwellian at the wave's phase velocity, 2.8 vte, beyond which one electron in
430 moves.

Run: build/venv/bin/python examples/landau_damping.py OUTDIR
Units: time in 1/omega_p, length in Debye lengths (vte = 1, rho0 = 1).

.. image:: /gallery/landau_damping.png
   :alt: Landau damping
"""
import math

import numpy as np

import common
import tarvo

# Parameters: mode 1 of a box of 4 pi Debye lengths has k lambda_D = 0.5; 128
# cells (dx = 0.1 lambda_D); dt = 0.1 (omega dt = 0.14, a leapfrog error of 1e-3).
K_DEBYE = 0.5
LENGTH = 2 * math.pi / K_DEBYE
CELLS = 128
DT = 0.1
UNTIL = 40.0
# A 1 % density perturbation: field 0.02, bounce frequency sqrt(k E) = 0.1, below
# the damping rate, so that trapping does not stop the damping.
AMPLITUDE = 0.01
# The quiet start: 65536 velocity levels of 64 electrons each, 4.2 million in all.
# Its noise of mode 1 stays near 1e-7. A random load of as many electrons would have
# the thermal noise of mode 1, |E1| = 2 vte sqrt(rho0 / (N (1 + k^2 lambda_D^2))) =
# 8.7e-4 (derived in particle_noise.py), and the wave would sink into it after 3
# e-folds. The discrete levels bring the wave back instead, but late: the sum over
# levels stops resolving the phase-mixed perturbation where k t dv/du exceeds the
# level spacing 1/LEVELS, first in the sparse tail (t of about 2 pi LEVELS f(v) / k,
# 35 at v = 4.4 vte), so the fit ends at t = 30.
LEVELS, PER_LEVEL = 65536, 64
FIT_END = 30.0


def theory():
    """omega and gamma of the kinetic root at K_DEBYE."""
    root = common.langmuir_root(K_DEBYE)
    return root.real, root.imag


def run(amplitude, levels, per_level, until):
    """Times and the complex mode-1 field amplitude of a quiet Maxwellian plasma
    with a density perturbation of mode 1 (amplitude 0: the same plasma alone)."""
    x, v = common.quiet_load(LENGTH, [(1.0, 0.0, 1.0)], levels, per_level)
    perturbation = tarvo.Perturbation(1, amplitude) if amplitude else None
    with tarvo.Plasma(length=LENGTH, cells=CELLS, electrons=x.size, vte=1.0, dt=DT,
                      load=(x, v), perturbation=perturbation, modes=(1,), snapshots=0,
                      history_file=0) as p:
        p.run(until=until)
        return p.history.time, p.history.mode(1)


def main(outdir, levels=LEVELS, per_level=PER_LEVEL, until=UNTIL):
    omega_theory, gamma_theory = theory()
    t, a = run(AMPLITUDE, levels, per_level, until)
    _, noise = run(0.0, levels, per_level, until)

    # The standing wave's field along its own phase: E1 cos(omega t) e^(gamma t).
    s = (a * np.conj(a[0]) / abs(a[0])).real
    t_peak, peak = common.peak_envelope(t, s)
    floor = math.sqrt(np.mean(np.abs(noise) ** 2))
    # Fit from the second maximum (the first still holds the decay of the other,
    # faster roots) to FIT_END.
    window = (t_peak >= t_peak[1]) & (t_peak <= FIT_END)
    gamma, c = np.polyfit(t_peak[window], np.log(peak[window]), 1)
    lo, hi = t_peak[window][0], t_peak[window][-1]
    inside = (t >= lo) & (t <= hi)
    omega = common.zero_crossing_frequency(t[inside], s[inside])
    efolds = math.log(peak[window][0] / peak[window][-1])
    thermal = 2 * math.sqrt(1.0 / (levels * per_level * (1 + K_DEBYE**2)))

    fig, ax = common.figure(7.0, 4.4)
    ax.semilogy(t, np.abs(s), color=common.DATA, lw=0.9, label=r"$|E_1|$, perturbed quiet plasma")
    ax.semilogy(t, np.abs(noise), color="0.6", lw=0.7,
                label="the same plasma unperturbed: its noise")
    ax.axhline(floor, color="0.35", lw=1.0, ls=":", label=f"its noise floor (rms) {floor:.1e}")
    ax.axhline(thermal, color="tab:red", lw=1.0, ls=":",
               label=f"noise floor of a random load of as many electrons, {thermal:.1e}")
    ax.plot(t_peak[window], peak[window], "o", ms=4, color=common.OTHER, label="maxima fitted")
    tt = np.linspace(0, hi + 4, 50)
    ax.semilogy(tt, np.exp(c + gamma * lo) * np.exp(gamma_theory * (tt - lo)), **common.THEORY,
                label=fr"theory $\gamma = {gamma_theory:.4f}\,\omega_p$")
    ax.set_ylim(floor / 10, 0.1)
    ax.set_xlim(0, until)
    ax.set_xlabel(r"time $t$ ($1/\omega_p$)")
    ax.set_ylabel(r"mode-1 field amplitude $|E_1|$ ($m\,\omega_p^2\lambda_D/e$)")
    ax.set_title(fr"Landau damping at $k\lambda_D = {K_DEBYE}$: measured "
                 fr"$\gamma = {gamma:.4f}$, $\omega = {omega:.4f}$ "
                 fr"(theory {omega_theory:.4f})", fontsize=10)
    ax.legend(loc="center left", bbox_to_anchor=(0.0, 0.38), fontsize=8, framealpha=0.95)
    common.save(fig, outdir, "landau_damping.png")

    print(f"landau_damping: omega measured {omega:.6g} theory {omega_theory:.6g}; "
          f"{efolds:.1f} e-folds fitted, {math.log(peak[window][-1] / floor):.1f} above the "
          "noise floor at the end")
    common.report("landau_damping", gamma, gamma_theory)
    return dict(gamma=gamma, omega=omega, theory=(omega_theory, gamma_theory), efolds=efolds,
                floor=floor, e0=abs(a[0]))


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/landau_damping.png"
