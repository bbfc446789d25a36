"""Landau damping from an ensemble
===============================

One noisy plasma hides the damping in its
thermal noise after two e-folds; the mean of M independent plasmas (other seeds,
the same perturbation) keeps the wave, which is the same in each, and averages the
noise, which is not: the noise floor of the mean lies lower by sqrt(M), and the
damping shows over two more e-folds. The M runs are the tasks of a scan on a
Dask cluster (tarvo.ensemble), here a local one.

Theory: the kinetic root at k lambda_D = 0.5, omega = 1.4156, gamma = -0.1533
(landau_damping.py). The noise floor of one run, a random thermal plasma of N
electrons, is ``|E1|`` = 2 vte sqrt(rho0 / (N (1 + k^2 lambda_D^2))) (particle_noise.py).

Run: build/venv/bin/python examples/landau_ensemble.py OUTDIR
Units: time in 1/omega_p, length in Debye lengths (vte = 1, rho0 = 1).

.. image:: /gallery/landau_ensemble.png
   :alt: Landau damping from an ensemble
"""
import math

import numpy as np

import common
import tarvo

# Parameters: as landau_damping.py, but each plasma noisy: 2^19 electrons with
# Gaussian random velocities (a beam of the whole plasma, drift 0, vt = 1), whose
# noise floor of 2.5e-3 lies only 16 times below the 2 % perturbation's field of
# 0.04; 32 seeds.
K_DEBYE = 0.5
SETUP = {"length": 2 * math.pi / K_DEBYE, "cells": 128, "electrons": 2**19, "vte": 1.0,
         "dt": 0.1, "until": 100.0, "modes": [1], "snapshots": 0, "history_file": 0,
         "beams": [{"fraction": 1.0, "drift": 0.0, "vt": 1.0}],
         "perturbation": [{"mode": 1, "amplitude": 0.02}]}
SEEDS = range(1, 33)
NOISE = (40.0, 100.0)    # the wave is 2e-3 of its start at t = 40: noise alone after
FIT_ABOVE = 4.0          # fit the maxima standing this many times above the floor


def damping(t, a, floor):
    """gamma, omega and the fitted maxima of a mode amplitude's standing wave."""
    s = (a * np.conj(a[0]) / abs(a[0])).real
    t_peak, peak = common.peak_envelope(t, s)
    # From the second maximum (the first holds the faster roots) while above the floor.
    above = peak > FIT_ABOVE * floor
    last = 1 + (np.argmin(above[1:]) if not above[1:].all() else len(peak) - 1)
    window = slice(1, max(last, 3))
    # Weighted by the signal to noise: the error of log(peak) is about floor/peak.
    gamma = np.polyfit(t_peak[window], np.log(peak[window]), 1, w=peak[window] / floor)[0]
    inside = (t >= t_peak[window][0]) & (t <= t_peak[window][-1])
    omega = common.zero_crossing_frequency(t[inside], s[inside])
    return gamma, omega, t_peak[window], peak[window]


def main(outdir, seeds=SEEDS, setup=SETUP, client=None):
    seeds = list(seeds)
    e = tarvo.ensemble(setup, seeds, client=client)
    if not e.ok.all():
        raise RuntimeError(f"runs failed: {e.errors}")
    t = e.time[0]
    single = e.modes[0, :, 0]
    mean = e.mean("modes")[:, 0]
    late = (t >= NOISE[0]) & (t <= NOISE[1])
    floor_single = math.sqrt(np.mean(np.abs(e.modes[:, late, 0]) ** 2))
    floor_mean = math.sqrt(np.mean(np.abs(mean[late]) ** 2))
    gamma, omega, t_fit, peaks = damping(t, mean, floor_mean)
    gamma_1, _, t_fit_1, _ = damping(t, single, floor_single)
    root = common.langmuir_root(K_DEBYE)
    m = len(seeds)
    n = setup["electrons"]
    floor_theory = 2 * math.sqrt(1.0 / (n * (1 + K_DEBYE**2)))

    fig, ax = common.figure(7.0, 4.4)
    ax.semilogy(t, np.abs(single), color="0.55", lw=0.8, label="one run")
    ax.semilogy(t, np.abs(mean), color=common.DATA, lw=1.0, label=f"mean of {m} runs")
    ax.axhline(floor_single, color="0.45", ls=":", lw=1.0,
               label=f"noise floor of one run {floor_single:.1e} (theory {floor_theory:.1e})")
    ax.axhline(floor_mean, color=common.DATA, ls=":", lw=1.0,
               label=fr"of the mean {floor_mean:.1e}: lower by {floor_single / floor_mean:.2f}"
                     fr" ($\sqrt{{M}}$ = {math.sqrt(m):.2f})")
    ax.plot(t_fit, peaks, "o", ms=4, color=common.OTHER, label="maxima of the mean fitted")
    tt = np.linspace(0, t_fit[-1] + 5, 50)
    ax.semilogy(tt, peaks[0] * np.exp(root.imag * (tt - t_fit[0])), **common.THEORY,
                label=fr"theory $\gamma = {root.imag:.4f}$")
    ax.set(xlim=(0, t[-1]), ylim=(floor_mean / 5, 0.1), xlabel=r"time $t$ ($1/\omega_p$)",
           ylabel=r"mode-1 field amplitude $|E_1|$ ($m\,\omega_p^2\lambda_D/e$)")
    ax.set_title(fr"Landau damping from an ensemble of {m} plasmas of {n:,} electrons: "
                 fr"$\gamma = {gamma:.4f}$", fontsize=10)
    ax.legend(loc="upper right", fontsize=7.5, framealpha=0.9)
    common.save(fig, outdir, "landau_ensemble.png")

    print(f"landau_ensemble: floor ratio {floor_single / floor_mean:.3f} (sqrt M = "
          f"{math.sqrt(m):.3f}); omega {omega:.4f} (theory {root.real:.4f}); one run fits "
          f"{gamma_1:.4f} over t <= {t_fit_1[-1]:.1f}")
    common.report("landau_ensemble", gamma, root.imag)
    return dict(gamma=gamma, omega=omega, theory=root, ratio=floor_single / floor_mean,
                m=m, floor_single=floor_single, floor_theory=floor_theory,
                efolds=math.log(peaks[0] / peaks[-1]))


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/landau_ensemble.png"
