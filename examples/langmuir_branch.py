"""The Langmuir branch, resolved
=============================

The thermal noise of a million electrons, recorded
on every node at every step, spread over wave number and frequency. Its power lies
on the Langmuir branch: Bohm-Gross, omega^2 = omega_p^2 + 3 k^2 vte^2, at long
wavelengths, and the roots of the kinetic dispersion relation everywhere. Where
Landau damping sets in (k lambda_D above 0.3) the line broadens, to a width of the
order of the damping rate, and Bohm-Gross falls below the kinetic roots.

Run: build/venv/bin/python examples/langmuir_branch.py OUTDIR
Units: time in 1/omega_p, length in Debye lengths (vte = 1, rho0 = 1).

.. image:: /gallery/langmuir_branch.png
   :alt: The Langmuir branch, resolved
"""
import math

import numpy as np

import common
import tarvo

# Parameters: 256 Debye lengths on 1024 cells (dx = lambda_D / 4), so that
# k lambda_D up to 1 holds 40 modes; 2^20 electrons (1024 a cell), a random thermal
# load, whose long waves carry the noise; 8192 steps of 0.1 (t = 819).
# A single periodogram scatters around the line by its own size at every
# frequency; the peaks of the damped lines wander by a few per cent with it. So the
# spectrum is the mean of SEGMENTS periodograms of 2048 steps each (a resolution
# of 0.031 omega_p) in each of three independent plasmas, twelve in all, and each
# peak is a parabola fitted to the log power above half the line's height.
LENGTH = 256.0
CELLS = 1024
ELECTRONS = 2**20
DT = 0.1
STEPS = 8192
SEGMENTS = 4
SEEDS = (1, 2, 3)
CHECKED = 0.4            # peaks against the kinetic roots up to this k lambda_D
PROFILES = (0.2, 0.4, 0.6, 0.8)


def spectrum(record, dt):
    """Power over (omega > 0, k) of a field record (steps, nodes); waves running
    both ways add."""
    steps = record.shape[0]
    window = np.hanning(steps)[:, None]
    both = np.abs(np.fft.fft(np.fft.rfft(record * window, axis=1), axis=0)) ** 2
    omega = 2 * math.pi * np.fft.fftfreq(steps, dt)
    positive = np.flatnonzero(omega > 0)
    return omega[positive], both[positive] + both[-positive]


def peak_frequency(omega, line, band=(0.8, 2.6)):
    """The frequency of a line's maximum in the band: a parabola fitted (least
    squares, in log power) to the bins above half the maximum, at least three."""
    smooth = np.convolve(line, np.ones(3) / 3, mode="same")
    inside = np.flatnonzero((omega > band[0]) & (omega < band[1]))
    i = inside[np.argmax(smooth[inside])]
    lo = hi = i
    while lo > 1 and smooth[lo - 1] > 0.5 * smooth[i]:
        lo -= 1
    while hi < len(line) - 2 and smooth[hi + 1] > 0.5 * smooth[i]:
        hi += 1
    lo, hi = min(lo, i - 1), max(hi, i + 1)
    a, b, _ = np.polyfit(omega[lo:hi + 1] - omega[i], np.log(line[lo:hi + 1]), 2)
    return omega[i] - b / (2 * a)


def run(electrons, steps, seed):
    """The field on every node at every step of a random thermal plasma."""
    rng = np.random.default_rng(seed)
    load = (rng.uniform(0.0, LENGTH, electrons), rng.standard_normal(electrons))
    record = np.empty((steps, CELLS), dtype=np.float32)
    with tarvo.Plasma(length=LENGTH, cells=CELLS, electrons=electrons, vte=1.0, dt=DT,
                      load=load, modes=(1,), snapshots=0, history_file=0, seed=seed) as p:
        p.run(steps, progress=False,
              callback=lambda q: record.__setitem__(q.step_number - 1, q.field[:CELLS]))
    return record


def main(outdir, electrons=ELECTRONS, steps=STEPS, seeds=SEEDS, segments=SEGMENTS):
    power = 0.0
    for seed in seeds:
        record = run(electrons, steps, seed).astype(np.float64)
        n = steps // segments
        for s in range(segments):
            omega, p = spectrum(record[s * n:(s + 1) * n], DT)
            power = power + p
    k = 2 * math.pi * np.arange(power.shape[1]) / LENGTH  # = k lambda_D

    modes = np.flatnonzero((k > 0) & (k <= CHECKED + 1e-9))
    peaks = np.array([peak_frequency(omega, power[:, m]) for m in modes])
    roots = np.array([common.langmuir_root(k[m]) for m in modes])
    error = np.abs(peaks / roots.real - 1)
    worst = int(np.argmax(error))

    fig, (ax, bx) = common.plt.subplots(1, 2, figsize=(11, 4.6), layout="constrained",
                                        gridspec_kw={"width_ratios": [1.4, 1]})
    shown_k, shown_w = (k > 0) & (k <= 1.05), omega <= 3.0
    # Each mode on its own scale: the long waves carry far more noise than the
    # damped short ones.
    p_shown = power[np.ix_(shown_w, shown_k)]
    p_shown = p_shown / p_shown.max(axis=0)
    image = ax.pcolormesh(k[shown_k], omega[shown_w], np.log10(p_shown), vmin=-3, vmax=0,
                          cmap="viridis", shading="nearest", rasterized=True)
    fig.colorbar(image, ax=ax, label=r"$\log_{10}$ power of each mode (of its largest)")
    kl = np.linspace(0.0, 1.05, 200)
    kinetic = np.array([common.langmuir_root(x).real for x in kl[kl >= 0.05]])
    ax.plot(kl, np.sqrt(1 + 3 * kl**2), color="white", ls=(0, (2, 4)), lw=1.0,
            label=r"Bohm-Gross $\omega^2 = \omega_p^2 + 3k^2v_{te}^2$")
    ax.plot(kl[kl >= 0.05], kinetic, color="red", ls=(0, (6, 4)), lw=1.0,
            label="kinetic roots (real part)")
    ax.plot(k[modes], peaks, "o", ms=4, mfc="none", mec="black",
            label=fr"peaks, $k\lambda_D \leq {CHECKED}$: within {100 * error.max():.2f} %")
    ax.set(xlabel=r"wave number $k\lambda_D$", ylabel=r"frequency $\omega$ ($\omega_p$)",
           ylim=(0, 3.0), xlim=(0, 1.05))
    ax.set_title(fr"Thermal noise of {electrons:,} electrons: the Langmuir branch "
                 f"({len(seeds) * segments} spectra averaged)", fontsize=10)
    ax.legend(loc="upper left", fontsize=8, framealpha=0.85)

    # Line profiles: sharp while Landau damping is weak, as wide as it beyond.
    for kl_profile, color in zip(PROFILES, ("tab:blue", "tab:green", "tab:orange", "tab:red")):
        m = int(round(kl_profile * LENGTH / (2 * math.pi)))
        root = common.langmuir_root(k[m])
        line = power[:, m] / power[:, m].max()
        bx.semilogy(omega, line, color=color, lw=0.9,
                    label=fr"$k\lambda_D = {k[m]:.2f}$: root {root.real:.3f}, "
                          fr"$\gamma = {root.imag:.2g}$")
        bx.axvline(root.real, color=color, ls=":", lw=0.8)
    bx.set(xlim=(0.5, 3.0), ylim=(1e-4, 2), xlabel=r"frequency $\omega$ ($\omega_p$)",
           ylabel="power of the mode (of its largest)")
    bx.set_title("the line broadens where Landau damping sets in", fontsize=10)
    bx.legend(loc="upper right", fontsize=8)
    bx.grid(True, alpha=0.3)
    common.save(fig, outdir, "langmuir_branch.png")

    print(f"langmuir_branch: {len(modes)} modes up to k lambda_D = {CHECKED}, largest "
          f"deviation {100 * error.max():.3f} % at k lambda_D = {k[modes][worst]:.3f}")
    common.report("langmuir_branch", peaks[worst], roots[worst].real)
    return k[modes], peaks, roots


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/langmuir_branch.png"
