"""Noise and particle number
=========================

A thermal plasma of simulation particles carries a
fluctuating field, and its energy falls as one over the electrons per cell. This is
why a kinetic simulation needs many electrons: a wave must stand well above it.

Theory. N electrons of charge q and temperature T = m vte^2 in a box L, each a
cloud: its charge reaches the mesh through the linear weights, of Fourier shape
S(k) = sinc^2(k dx/2), and the mesh field back to it through the same weights. The
trapezoidal Gauss law gives E_k = rho_k / (i kappa), kappa = (2/dx) tan(k dx/2).
Uncorrelated clouds have ``<|rho_k|^2>`` = q^2 N / L^2; in thermal equilibrium the
plasma screens them by eps(k) = 1 + S^2 / (k kappa lambda_D^2), the static response
to the potential S^2 rho / (k kappa) that one cloud's charge makes another feel.
The field energy of the pair of modes +-k on the mesh, L S^2 ``<|rho_k|^2>`` / kappa^2
eps, is then, with q^2 N / L = T / lambda_D^2, ::

    W_k = T S^2 / (kappa^2 lambda_D^2 + S^2 kappa / k),

T/(1 + k^2 lambda_D^2) for point charges: T/2 for each of the mode's two degrees
of freedom at long wavelengths, as equipartition wants. Summed over the mesh's
modes (half a pair at the Nyquist one), W = sum of W_k, and T = rho0 L vte^2 / N, so
W is proportional to 1/N. (The aliases k + 2 pi p / dx are left out: at
lambda_D = 5 dx they change W by about 1 %.)

Run: build/venv/bin/python examples/particle_noise.py OUTDIR
Units: time in 1/omega_p, length in Debye lengths (vte = 1, rho0 = 1).

.. image:: /gallery/particle_noise.png
   :alt: Noise and particle number
"""
import math

import numpy as np

import common
import tarvo

# Parameters: a box of 4 pi Debye lengths, so that every mode has k lambda_D >= 0.5
# and is Landau damped (gamma <= -0.15): the excess of the random start's unscreened
# fluctuations is gone within a few plasma periods and each mode holds its thermal
# share. (In a longer box the long, undamped Langmuir waves would keep the random
# start's energy, T/(k lambda_D)^2 a mode, for ever.) 64 cells of 0.2 Debye
# lengths; a random thermal load (not the quiet start: the noise is the subject), 10
# to 3000 electrons per cell.
LENGTH = 4 * math.pi
CELLS = 64
DX = LENGTH / CELLS
DT = 0.1
PER_CELL = (10, 30, 100, 300, 1000, 3000)
# Screening builds up within a few plasma periods: the energy is averaged after it.
AVERAGE = (20.0, 80.0)


def theory(per_cell, cells=CELLS, dx=DX):
    """The thermal field energy of the mesh for per_cell electrons per cell."""
    n = per_cell * cells
    length = cells * dx
    temperature = length / n  # rho0 L vte^2 / N
    m = np.arange(1, cells // 2 + 1)
    k = 2 * math.pi * m / length
    shape = np.sinc(k * dx / (2 * math.pi)) ** 2  # numpy's sinc is sin(pi x)/(pi x)
    kappa = 2 / dx * np.tan(k * dx / 2)
    w = temperature * shape**2 / (kappa**2 + shape**2 * kappa / k)
    w[-1] /= 2  # the Nyquist mode is one real degree of freedom
    return float(w.sum())


def measure(per_cell, until=AVERAGE[1], seed=1):
    """The mean field energy of a random thermal plasma over the AVERAGE window."""
    rng = np.random.default_rng(seed)
    n = per_cell * CELLS
    load = (rng.uniform(0.0, LENGTH, n), rng.standard_normal(n))
    with tarvo.Plasma(length=LENGTH, cells=CELLS, electrons=n, vte=1.0, dt=DT, load=load,
                      modes=(1,), snapshots=0, history_file=0) as p:
        p.run(until=until)
        t, w = p.history.time, p.history.field_energy
    return float(w[(t >= AVERAGE[0]) & (t <= until)].mean())


def main(outdir, per_cell=PER_CELL, until=AVERAGE[1]):
    per_cell = np.array(per_cell)
    measured = np.array([measure(n, until) for n in per_cell])
    expected = np.array([theory(n) for n in per_cell])
    slope, c = np.polyfit(np.log(per_cell), np.log(measured), 1)
    level = float(np.exp(np.mean(np.log(measured / expected))))

    fig, ax = common.figure(6.4, 4.4)
    curve = np.geomspace(per_cell[0] / 1.5, per_cell[-1] * 1.5, 20)
    ax.loglog(curve, [theory(n) for n in curve], **common.THEORY,
              label="theory: screened clouds, $W \\propto 1/N$")
    ax.loglog(per_cell, measured, "o", color=common.DATA, ms=6,
              label=f"measured: slope {slope:.3f}, level {level:.3f} of theory")
    ax.set_xlabel("electrons per cell")
    ax.set_ylabel(r"thermal field energy $\sum E^2/2\,dx$ ($\rho_0 = v_{te} = 1$)")
    ax.set_title(fr"Field noise of a thermal plasma, $\lambda_D = {1 / DX:.2f}\,dx$, "
                 f"{CELLS} cells", fontsize=10)
    ax.legend(loc="upper right")
    common.save(fig, outdir, "particle_noise.png")

    print(f"particle_noise: level measured/theory {level:.4f}")
    common.report("particle_noise", slope, -1.0)
    return slope, level, measured, expected


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/particle_noise.png"
