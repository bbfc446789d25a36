"""Two-stream instability
======================

Two cold electron beams cross each other; the slightest
bunching grows exponentially until the beams trap each other in electron holes.

Run: build/venv/bin/python examples/two_stream.py OUTDIR
Units: time in 1/omega_p, length in the system's units (L = 10), velocity in
omega_p times those units.

.. image:: /gallery/two_stream_energy.png
   :alt: Two-stream instability

.. image:: /gallery/two_stream_phase.gif
   :alt: Two-stream instability

.. image:: /gallery/two_stream_phase.png
   :alt: Two-stream instability
"""
import math

import matplotlib.animation as animation
import numpy as np

import common
import tarvo

# Parameters
V0 = 0.975        # beam speed: k v0 = 0.612 omega_p puts mode 1 at the fastest growth
SEED = 1e-4       # displacement amplitude of the seed, mode 1
STEPS = 200       # dt = 0.2: t = 40, well into trapping
SNAPSHOTS = (10, 20, 25, 29, 33, 40)  # times of the phase-space panels
GIF_EVERY = 4     # steps between frames of the animation

# Theory: the cold symmetric two-beam dispersion relation gives the largest growth
# rate omega_p / (2 sqrt 2) at k v0 = sqrt(3/8) omega_p.
GAMMA_MAX = 1 / (2 * math.sqrt(2))


def main(outdir, steps=STEPS, snapshots=SNAPSHOTS, gif_every=GIF_EVERY):
    # Load: the even load of the default plasma in two cold beams, each spread evenly
    # over the system, then the seed, a displacement SEED sin(k x).
    k = 2 * math.pi / 10.0
    plasma = tarvo.Plasma(vte=0.0, modes=(1,), beams=[tarvo.Beam(0.5, V0), tarvo.Beam(0.5, -V0)],
                          perturbation=tarvo.Perturbation(1, SEED * k, phase=math.pi))
    beam = plasma.beam == 0  # True: the beam moving right

    # Run, keeping the phase space when due.
    frames, panels = [], {}

    def keep(p):
        if gif_every and p.step_number % gif_every == 0:
            frames.append((p.time, p.x.copy(), p.v.copy()))
        for ts in snapshots:
            if math.isclose(p.time, ts, abs_tol=1e-3):
                panels[ts] = (p.x.copy(), p.v.copy())

    plasma.run(steps, callback=keep)
    plasma.close()
    # The field energy of mode 1, L |E_1|^2 / 4.
    times = plasma.history.time
    energy = plasma.length / 4 * np.abs(plasma.history.mode(1)) ** 2

    # Measure: the field energy grows as exp(2 gamma t) in the linear phase.
    lo, hi = common.growth_window(times, np.sqrt(energy))
    rate, c = common.fit_exponential(times, energy, lo, hi)
    gamma = rate / 2

    # Draw: the energy with the theory slope, the phase space, the animation.
    fig, ax = common.figure()
    ax.semilogy(times, energy, color=common.DATA, label="field energy of mode 1")
    tl = np.linspace(lo - 4, hi + 4, 50)
    ax.semilogy(tl, np.exp(c + 2 * GAMMA_MAX * tl), **common.THEORY,
                label=rf"theory slope $2\gamma$, $\gamma = \omega_p/2\sqrt{{2}}$ = {GAMMA_MAX:.4f}")
    ax.axvspan(lo, hi, color="0.9", label=f"fit: $\\gamma$ = {gamma:.4f}")
    ax.set_xlabel(r"time $t$ ($1/\omega_p$)")
    ax.set_ylabel(r"field energy $W_1 = L|E_1|^2/4$ (code units)")
    ax.set_title("Two-stream instability: growth of mode 1")
    ax.legend(loc="lower right")
    common.save(fig, outdir, "two_stream_energy.png")

    rows = (len(snapshots) + 2) // 3
    fig, axes = common.plt.subplots(rows, 3, figsize=(10, 3.2 * rows), sharex=True, sharey=True,
                                    layout="constrained")
    for ax, ts in zip(axes.flat, snapshots):
        x, vx = panels[ts]
        ax.scatter(x[beam], vx[beam], s=0.5, color=common.DATA, rasterized=True)
        ax.scatter(x[~beam], vx[~beam], s=0.5, color=common.OTHER, rasterized=True)
        ax.set_title(f"t = {ts:g}")
    for ax in axes[-1]:
        ax.set_xlabel("position $x$")
    for ax in axes[:, 0]:
        ax.set_ylabel("velocity $v_x$")
    fig.suptitle("Two-stream instability: phase space (blue: beam moving right, "
                 "orange: beam moving left)")
    common.save(fig, outdir, "two_stream_phase.png")

    if frames:
        fig, ax = common.plt.subplots(figsize=(5, 3.5), layout="constrained")
        ax.set(xlim=(0, 10), ylim=(-2.2, 2.2), xlabel="position $x$", ylabel="velocity $v_x$")
        right = ax.scatter([], [], s=0.5, color=common.DATA)
        left = ax.scatter([], [], s=0.5, color=common.OTHER)
        title = ax.set_title("")

        def draw(frame):
            t, x, vx = frame
            right.set_offsets(np.column_stack([x[beam], vx[beam]]))
            left.set_offsets(np.column_stack([x[~beam], vx[~beam]]))
            title.set_text(f"two-stream phase space, t = {t:.1f}")
            return right, left, title

        anim = animation.FuncAnimation(fig, draw, frames=frames, blit=False)
        anim.save(outdir / "two_stream_phase.gif", writer=animation.PillowWriter(fps=10), dpi=80)
        common.plt.close(fig)

    common.report("two_stream", gamma, GAMMA_MAX)
    return gamma


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/two_stream_phase.png"
