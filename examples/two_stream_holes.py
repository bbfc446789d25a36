"""Two-stream instability, nonlinear
=================================

After the linear growth the two beams trap each
other in the troughs of the wave, and phase space fills with vortices, electron
holes: regions emptied of electrons, surrounded by the trapped ones circling in
them, which then merge until one hole is left per wavelength of the box. A million
electrons make the phase-space density a smooth picture, where a scatter of
thousands shows only the outline.

Run: build/venv/bin/python examples/two_stream_holes.py OUTDIR
Units: time in 1/omega_p, length in the box's units (L = 2 pi, so k = mode number),
velocity in omega_p times those units.

.. image:: /gallery/two_stream_holes.gif
   :alt: Two-stream instability, nonlinear

.. image:: /gallery/two_stream_holes.png
   :alt: Two-stream instability, nonlinear
"""
import math

import numpy as np

import common
import tarvo

# Parameters: two warm beams at +-v0 in a box of 2 pi; k v0 = 0.61 omega_p puts
# mode 1 at the fastest growth of cold beams (mode 2, k v0 = 1.22, is stable); a
# thermal spread of 0.02 changes the rate by 0.1 % only (the kinetic root). 2^20 electrons on 256 cells,
# seeded in modes 1 and 2, so that the holes are not born all alike.
LENGTH = 2 * math.pi
CELLS = 256
ELECTRONS = 2**20
V0 = 0.61
VT = 0.02
DT = 0.1
UNTIL = 60.0
SNAPSHOTS = (16.0, 22.0, 30.0, 60.0)
V_RANGE = (-1.6, 1.6)
GIF_EVERY = 10


def main(outdir, electrons=ELECTRONS, until=UNTIL, snapshots=SNAPSHOTS, gif_every=GIF_EVERY):
    frames, panels = [], {}

    def keep(p):
        due = [ts for ts in snapshots if math.isclose(p.time, ts, abs_tol=DT / 2)]
        if p.step_number % gif_every == 0 or due:
            h = common.phase_space_histogram(p.x, p.v, LENGTH, V_RANGE)
            if p.step_number % gif_every == 0:
                frames.append((p.time, h))
            for ts in due:
                panels[ts] = h

    beams = [tarvo.Beam(0.5, V0, VT), tarvo.Beam(0.5, -V0, VT)]
    seeds = [tarvo.Perturbation(1, 1e-3), tarvo.Perturbation(2, 5e-4, phase=1.0)]
    with tarvo.Plasma(length=LENGTH, cells=CELLS, electrons=electrons, vte=0.0, dt=DT,
                      beams=beams, perturbation=seeds, seed=11, modes=(1, 2, 3),
                      snapshots=0, history_file=0) as p:
        keep(p)
        p.run(until=until, callback=keep)
        t, amplitude = p.history.time, np.abs(p.history.mode(1))

    vmax = max(h.max() for h in panels.values())
    fig, axes = common.plt.subplots(2, 2, figsize=(10, 6.4), sharex=True, sharey=True,
                                    layout="constrained")
    for ax, ts in zip(axes.flat, snapshots):
        image = common.draw_phase_space(ax, panels[ts], LENGTH, V_RANGE, vmax=vmax)
        ax.set_title(f"t = {ts:g}")
        ax.label_outer()
    fig.colorbar(image, ax=axes, label="electrons per bin", shrink=0.8)
    fig.suptitle(f"Two-stream instability: phase-space density of {electrons:,} electrons")
    common.save(fig, outdir, "two_stream_holes.png")
    common.animate_phase_space(frames, LENGTH, V_RANGE, outdir, "two_stream_holes.gif",
                               "two-stream holes")

    # The figure: the linear growth of mode 1 against the kinetic root of the two
    # warm beams (purely growing, omega = i gamma, by symmetry).
    lo, hi = common.growth_window(t, amplitude)
    gamma = common.fit_exponential(t, amplitude, lo, hi)[0]
    theory = common.kinetic_root(1.0, [(0.5, V0, VT), (0.5, -V0, VT)], 0.35j).imag
    common.report("two_stream_holes", gamma, theory)
    return gamma, theory, panels


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/two_stream_holes.png"
