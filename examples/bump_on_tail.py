"""Bump-on-tail instability
========================

A weak, warm, fast beam on the tail of a Maxwellian
gives the distribution a rising slope. A Langmuir wave whose phase velocity lies on
that slope takes energy from the electrons Landau damping would have fed it with:
it grows, at the rate of the kinetic dispersion relation of both populations, ::

    1 + sum over s of (n_s / n) (1 + zeta_s Z(zeta_s)) / (k v_s)^2 = 0,
    zeta_s = (omega - k u_s) / (sqrt 2 k v_s),

until the wave traps the beam electrons and they swirl in its troughs.

Kinetic regime: the beam is warm enough that the wave's growth rate stays below
the spread of the beam's Doppler frequencies, gamma < k v_beam (here 0.49 of it).
A colder or denser beam turns it into the fluid beam-plasma instability, whose rate
depends on the beam's density to the power 1/3, not on the slope.

Run: build/venv/bin/python examples/bump_on_tail.py OUTDIR
Units: time in 1/omega_p, length in Debye lengths of the bulk (vte = 1, rho0 = 1).

.. image:: /gallery/bump_on_tail.png
   :alt: Bump-on-tail instability
"""
import math

import numpy as np

import common
import tarvo

# Parameters: 90 % of the electrons in the bulk (vt = 1), 10 % in a beam at 4.5 vte
# with vt = 1. The fastest-growing k is 0.25 / lambda_D: the box puts mode 1 on it.
BULK = (0.9, 0.0, 1.0)
BEAM = (0.1, 4.5, 1.0)
K = 0.25
LENGTH = 2 * math.pi / K
CELLS = 256
DT = 0.1
UNTIL = 80.0
# The seed: a wave of mode 1 travelling with the beam (density 1e-3 cos kx, velocity
# (omega/k) 1e-3 cos kx), so that no wave running the other way beats with it.
SEED = 1e-3
LEVELS, PER_LEVEL = 10000, 200  # quiet start, 2 million electrons
GIF_EVERY = 20                  # steps between frames of the animation


def theory():
    """The most unstable root near K: scanned over k, each from several guesses
    around the plasma frequency, the kinetic root with the largest growth."""
    species = [BULK, BEAM]
    best = None
    for k in np.linspace(0.15, 0.40, 26):
        for guess in (0.9 + 0.1j, 1.0 + 0.05j, 1.1 + 0.15j):
            try:
                w = common.kinetic_root(k, species, guess)
            except ArithmeticError:
                continue
            if 0.5 < w.real < 2 and (best is None or w.imag > best[1].imag):
                best = (k, w)
    return best[0], best[1], common.kinetic_root(K, species, best[1])


def main(outdir, levels=LEVELS, per_level=PER_LEVEL, until=UNTIL, gif_every=GIF_EVERY):
    k_max, w_max, w = theory()
    x, v = common.quiet_load(LENGTH, [BULK, BEAM], levels, per_level)
    frames = []
    v_range = (-4.0, 10.0)

    def keep(p):
        frames.append((p.time, common.phase_space_histogram(p.x, p.v, LENGTH, v_range)))

    with tarvo.Plasma(length=LENGTH, cells=CELLS, electrons=x.size, vte=1.0, dt=DT,
                      load=(x, v), modes=(1, 2, 3),
                      perturbation=[tarvo.Perturbation(1, SEED),
                                    tarvo.Perturbation(1, SEED * w.real / K, kind="velocity")],
                      snapshots=0, history_file=0) as p:
        keep(p)
        p.run(until=until, callback=keep, callback_every=gif_every)
        t, a = p.history.time, np.abs(p.history.mode(1))
        energy = p.history.field_energy

    # The linear phase: once the roots the seed also excited have died, so that
    # log |E1| runs straight (within 5 % over each period), until a tenth of the
    # saturation.
    period = int(round(2 * math.pi / w.real / DT))
    end = np.argmax(a > 0.1 * a.max())
    log_a = np.log(a)
    steps = np.arange(period)

    def bent(i):
        piece = log_a[i:i + period]
        return np.abs(piece - np.polyval(np.polyfit(steps, piece, 1), steps)).max() > 0.05

    beating = [i for i in range(end - period) if bent(i)]
    start = beating[-1] + period if beating else 0
    if not start < end:
        raise ValueError("no linear phase of growth: the seed's beat lasts until saturation")
    gamma, c = common.fit_exponential(t, a, t[start], t[end])

    fig, (ax, bx) = common.plt.subplots(2, 1, figsize=(7, 8), layout="constrained")
    ax.semilogy(t, a, color=common.DATA, label=r"$|E_1|$")
    mid = 0.5 * (t[start] + t[end])
    tt = np.linspace(t[start] - 10, t[end] + 5, 50)
    ax.semilogy(tt, np.exp(c + gamma * mid + w.imag * (tt - mid)), **common.THEORY,
                label=fr"kinetic theory, $\gamma = {w.imag:.4f}\,\omega_p$")
    ax.axvspan(t[start], t[end], color="0.9", label="fit")
    ax.set_xlabel(r"time $t$ ($1/\omega_p$)")
    ax.set_ylabel(r"mode-1 field amplitude $|E_1|$ ($m\,\omega_p^2\lambda_D/e$)")
    ax.set_title(fr"Bump on tail, $k\lambda_D = {K}$: measured $\gamma = {gamma:.4f}$, "
                 fr"kinetic theory {w.imag:.4f}", fontsize=10)
    ax.legend(loc="lower right", fontsize=8)
    ax.grid(True, alpha=0.3)
    vph = w.real / K
    # The bulk is a thousand times denser than the beam's trapped part: a colour
    # scale saturated at the beam's density shows the vortices.
    h = frames[-1][1]
    image = common.draw_phase_space(bx, h, LENGTH, v_range, vmax=np.percentile(h, 75))
    fig.colorbar(image, ax=bx, label="electrons per bin")
    bx.axhline(vph, color="white", lw=0.8, ls="--")
    bx.annotate(fr"phase velocity $\omega/k = {vph:.2f}\,v_{{te}}$", (0.5, vph + 0.3),
                color="white", fontsize=9)
    bx.set_title(f"phase-space density at t = {frames[-1][0]:g}: the beam trapped in the wave",
                 fontsize=10)
    common.save(fig, outdir, "bump_on_tail.png")
    common.animate_phase_space(frames, LENGTH, v_range, outdir, "bump_on_tail.gif",
                               "bump on tail", vmax=np.percentile(h, 75))

    print(f"bump_on_tail: fastest growth at k = {k_max:.3f} (gamma {w_max.imag:.4f}), "
          f"box mode at k = {K}; saturation field energy {energy.max():.3g}")
    common.report("bump_on_tail", gamma, w.imag)
    return gamma, w.imag, w.imag / (K * BEAM[2])


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/bump_on_tail.png"
