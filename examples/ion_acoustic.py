"""Ion acoustic waves
==================

With mobile ions a plasma carries a sound wave, the ions'
inertia against the electrons' pressure. Its root of the two-species kinetic
dispersion relation ::

    1 + sum over s of (omega_ps^2 / (k vts)^2) (1 + zeta_s Z(zeta_s)) = 0,
    zeta_s = omega / (sqrt 2 k vts),

lies near omega = k cs / sqrt(1 + k^2 lambda_De^2), cs = sqrt(Te/mi), at
k lambda_De = 0.3 and mi/me = 100: omega = 0.0345 omega_pe. How long it lives is
set by the ions. At Te/Ti = 10 the wave is much faster than the ions (3 vti) and
damps weakly (gamma = -0.0022, mostly the electrons' Landau damping); at Te/Ti = 1
the ions travel with it and it is gone within a period (gamma = -0.031).

Both start quasi-neutral: the ions' density perturbed by 0.3 %, the electrons' by
0.3 % / (1 + k^2 lambda_De^2), their Boltzmann response. The amplitude is small
because the ions bounce in the wave's trough at k sqrt(e phi / mi) = 0.0016: at 5 %
that is 0.0067, three times the damping rate, and trapped ions stop the damping
(the measured rate then falls to half of Landau's). Each species is a quiet load
(one particle per cell in each velocity level) and the electrons' is weighted: its
16384 levels are spread over a Maxwellian twice as wide, each particle weighted
by the ratio of the two, so that the tail at the Langmuir wave's phase velocity,
3.9 vte, holds many light particles. With equal weights that tail has a level
every half vte, whose perturbed beamlets come back in phase after t = 2 pi /
(k dv), 45, and set off Langmuir waves of ten times the ion wave's field.

The strongly damped wave is the rougher measurement: within its one period the
ions' free streaming, which no single root describes, is as large as the wave, so
its fitted frequency lies 15 % below the root while its damping rate is within
10 %. The weak wave's frequency is within 0.1 %, its damping within 15 %.

Run: build/venv/bin/python examples/ion_acoustic.py OUTDIR
Units: time in 1/omega_pe, length in electron Debye lengths (vte = 1).

.. image:: /gallery/ion_acoustic.png
   :alt: Ion acoustic waves
"""
import math

import numpy as np

import common
import tarvo

MASS = 100.0  # mi/me, a reduced mass ratio: hydrogen's 1836 takes 4.3 times the steps
K_DEBYE = 0.3
LENGTH = 2 * math.pi / K_DEBYE
CELLS = 64
DT = 0.2
UNTIL = 600.0  # 3.3 periods of the wave
AMPLITUDE = 0.003
ELECTRONS_PER_CELL = 16384
IONS_PER_CELL = 1024
RATIOS = (10.0, 1.0)  # Te/Ti
# The quiet load's cold beamlets stir each other up, slowly (a growth of about
# omega_pe / levels^(1/3)): their field of mode 1 passes 1e-5 near t = 250 and 3e-4
# near 450, below the weak wave but above the strong one, which is gone by then.
STRONG_UNTIL = 250.0
SAMPLE_VT = 2.0  # the electrons' load: a Maxwellian of twice vte, weighted


def theory(te_ti):
    """omega + i gamma of the ion acoustic root at Te/Ti, followed from Te/Ti = 10."""
    omega = complex(0.0345, -0.0022)
    steps = [10.0] if te_ti >= 10.0 else np.append(np.geomspace(10.0, te_ti, 30), te_ti)
    for r in steps:
        vti = math.sqrt(1.0 / (r * MASS))
        omega = common.kinetic_root(K_DEBYE, [(1.0, 0.0, 1.0), (1.0 / MASS, 0.0, vti)], omega)
    return omega


def run(te_ti, electrons_per_cell=ELECTRONS_PER_CELL, ions_per_cell=IONS_PER_CELL,
        until=UNTIL):
    """Times and the mode-1 field along its initial phase (the standing wave)."""
    vti = math.sqrt(1.0 / (te_ti * MASS))
    species = [tarvo.Species("electrons", vt=1.0, per_cell=electrons_per_cell, loading="quiet",
                             sample_vt=SAMPLE_VT),
               tarvo.Species("ions", charge=1.0, mass=MASS, vt=vti, per_cell=ions_per_cell,
                             loading="quiet")]
    perturbation = [tarvo.Perturbation(1, AMPLITUDE, species="ions"),
                    tarvo.Perturbation(1, AMPLITUDE / (1 + K_DEBYE**2), species="electrons")]
    with tarvo.Plasma(length=LENGTH, cells=CELLS, dt=DT, until=until, species=species,
                      perturbation=perturbation, modes=(1,), snapshots=0, history_file=0) as p:
        p.run(progress=False)
        t, a = p.history.time, p.history.mode(1)
    return t, (a * np.conj(a[0]) / abs(a[0])).real


def fit(t, s, omega0, gamma0, end):
    """omega and gamma of a damped cosine A cos(omega t + phi) e^(gamma t) fitted to
    the standing wave up to `end`."""
    from scipy.optimize import curve_fit

    sel = t <= end

    def wave(tt, a, omega, phi, gamma):
        return a * np.cos(omega * tt + phi) * np.exp(gamma * tt)

    p, _ = curve_fit(wave, t[sel], s[sel], p0=(s[0], omega0, 0.0, gamma0))
    a, omega, phi, gamma = p
    return abs(omega), gamma, (a, phi)


def main(outdir, electrons_per_cell=ELECTRONS_PER_CELL, ions_per_cell=IONS_PER_CELL,
         until=UNTIL):
    fig, ax = common.figure(7.0, 4.4)
    out = {}
    for te_ti, colour in zip(RATIOS, (common.DATA, common.OTHER)):
        root = theory(te_ti)
        # The strongly damped wave is gone after a period; its run stops at STRONG_UNTIL.
        t, s = run(te_ti, electrons_per_cell, ions_per_cell,
                   until if te_ti >= 10.0 else min(until, STRONG_UNTIL))
        # The weakly damped wave over the whole run; the strongly damped one over its
        # first period, where it stands above the noise (and beside the ions' free
        # streaming, which a single root does not describe: its frequency is the
        # rougher figure).
        end = until if te_ti >= 10.0 else min(until, 2.0 * math.pi / root.real)
        omega, gamma, (a, phi) = fit(t, s, root.real, root.imag, end)
        out[te_ti] = dict(omega=omega, gamma=gamma, theory=root)
        ax.semilogy(t, np.abs(s), color=colour, lw=0.9,
                    label=fr"$T_e/T_i = {te_ti:g}$: measured $\omega = {omega:.4f}$, "
                          fr"$\gamma = {gamma:.4f}$")
        ax.semilogy(t, abs(a) * np.exp(root.imag * t), **common.THEORY,
                    label=fr"theory $\omega = {root.real:.4f}$, $\gamma = {root.imag:.4f}$")
    ax.set_ylim(1e-6, 3e-3)
    ax.set_xlim(0, until)
    ax.set_xlabel(r"time $t$ ($1/\omega_{pe}$)")
    ax.set_ylabel(r"mode-1 field $|E_1|$")
    ax.set_title(fr"Ion acoustic waves, $k\lambda_{{De}} = {K_DEBYE}$, $m_i/m_e = {MASS:g}$:"
                 "\nweak ion Landau damping at $T_e/T_i = 10$, strong at 1", fontsize=10)
    ax.legend(loc="lower left", fontsize=8, framealpha=0.95)
    common.save(fig, outdir, "ion_acoustic.png")
    strong = out[1.0]
    print(f"ion_acoustic: at Te/Ti = 1 gamma measured {strong['gamma']:.4g} theory "
          f"{strong['theory'].imag:.4g}, omega measured {strong['omega']:.4g} theory "
          f"{strong['theory'].real:.4g}")
    weak = out[10.0]
    print(f"ion_acoustic: at Te/Ti = 10 gamma measured {weak['gamma']:.4g} theory "
          f"{weak['theory'].imag:.4g}")
    print(f"ion_acoustic: measured {weak['omega']:.6g} theory {weak['theory'].real:.6g}")
    return out


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/ion_acoustic.png"
