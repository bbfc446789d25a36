"""The Langmuir branch in thermal noise
====================================

A thermal plasma, left to itself, carries
fluctuations of every mode; their omega-k spectrum lies on the Bohm-Gross curve
omega^2 = omega_p^2 + 3 k^2 vte^2.

Run: build/venv/bin/python examples/dispersion.py OUTDIR
Units: time in 1/omega_p, length in Debye lengths lambda_D = vte/omega_p = 0.1.

.. image:: /gallery/dispersion.png
   :alt: The Langmuir branch in thermal noise
"""
import math

import numpy as np

import common
import tarvo

# Parameters: a system of 499 Debye lengths (the largest mesh, dx = lambda_D), so
# that k lambda_D up to 0.4 holds 31 modes, run for 2048 steps of 0.2 (t = 410,
# a frequency resolution of 2 pi / t = 0.015 omega_p).
NX = 499
LENGTH = 49.9
VTE = 0.1
STEPS = 2048
# The mode shown against Bohm-Gross: near k lambda_D = 0.2 its thermal shift (6 %)
# is four times the frequency resolution, while Landau damping (gamma/omega below
# 1e-4) leaves the line sharp and Bohm-Gross is still within 0.6 % of the kinetic
# root. At smaller k the shift drowns in the resolution; at larger k the line
# broadens and Bohm-Gross falls below the kinetic dispersion.
K_LAMBDA = 0.2


def bohm_gross(k_lambda):
    return np.sqrt(1 + 3 * k_lambda**2)


def main(outdir, steps=STEPS):
    # Load: the quiet-start thermal plasma of the program, spread over the long system.
    record = np.empty((steps, NX))
    with tarvo.Plasma(cells=NX, length=LENGTH, vte=VTE, snapshots=0, history_file=0) as plasma:
        dt = plasma.dt
        debye = plasma.debye_length
        # Run, recording the field on every node at every step.
        plasma.run(steps, callback=lambda p: record.__setitem__(p.step_number - 1,
                                                                 p.field[:NX]))

    # Measure: the power spectrum over k (space) and omega (time, Hann window). Waves
    # run both ways: the powers at omega and -omega are added.
    window = np.hanning(steps)[:, None]
    both = np.abs(np.fft.fft(np.fft.rfft(record * window, axis=1), axis=0)) ** 2
    omega = 2 * math.pi * np.fft.fftfreq(steps, dt)
    k_lambda = 2 * math.pi * np.arange(both.shape[1]) / LENGTH * debye
    positive = np.flatnonzero(omega > 0)
    spectrum = both[positive] + both[-positive]
    omega = omega[positive]

    m = int(round(K_LAMBDA * LENGTH / (2 * math.pi * debye)))
    line = spectrum[:, m]
    band = (omega > 0.5) & (omega < 2.0)
    i = np.flatnonzero(band)[np.argmax(line[band])]
    # A parabola through the peak and its neighbours (in log power) refines it.
    a, b, c = np.log(line[i - 1 : i + 2])
    peak = omega[i] + 0.5 * (a - c) / (a - 2 * b + c) * (omega[1] - omega[0])
    theory = float(bohm_gross(k_lambda[m]))

    # Draw: the spectrum as an intensity map with the Bohm-Gross curve over it.
    fig, ax = common.figure(6.4, 4.6)
    ax.grid(False)
    shown_k = k_lambda <= 0.5
    shown_w = omega <= 2.0
    power = spectrum[np.ix_(shown_w, shown_k)]
    image = ax.pcolormesh(k_lambda[shown_k], omega[shown_w], np.log10(power / power.max()),
                          vmin=-6, vmax=0, cmap="viridis", shading="nearest", rasterized=True)
    fig.colorbar(image, ax=ax, label=r"$\log_{10}$ power (of the largest)")
    kl = np.linspace(0, 0.5, 200)
    # Thin, widely spaced dashes, so that the branch shows between them.
    ax.plot(kl, bohm_gross(kl), color="red", linestyle=(0, (3, 5)), linewidth=1.0,
            label=r"Bohm-Gross $\omega^2 = \omega_p^2 + 3k^2v_{te}^2$")
    ax.plot([k_lambda[m]], [peak], "o", mfc="none", mec="red", ms=9,
            label=rf"peak of $k\lambda_D$ = {k_lambda[m]:.3f}: $\omega$ = {peak:.4f}")
    ax.set_xlabel(r"wave number $k\lambda_D$")
    ax.set_ylabel(r"frequency $\omega$ ($\omega_p$)")
    ax.set_title(r"Thermal fluctuations: the Langmuir branch in the $\omega$-$k$ spectrum")
    ax.set_ylim(0, 2.0)
    ax.legend(loc="upper left", fontsize=8, framealpha=0.9)
    common.save(fig, outdir, "dispersion.png")

    common.report("dispersion", peak, theory)
    return peak, theory


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/dispersion.png"
