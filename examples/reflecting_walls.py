"""Reflecting walls and the rule of the field
==========================================

A thermal plasma between reflecting walls, with two rules for the field at the
walls. The program's own rule folds the charge of the right wall's outer node back
and leaves a copy there, and integrates Gauss's law from the right end with no field
beyond it: the noise of the deposit is counted twice at one wall and half at the
other, a uniform field grows between the walls (the slab's sloshing mode, far above
its thermal level), and the plasma heats by several per cent in 2000 steps.
Conducting walls count each wall's charge once, hold both walls at a potential (0
here) and solve Poisson's equation between them: a net charge then only pulls its
images on the walls, and the plasma keeps its energy as a periodic one does.

Run: build/venv/bin/python examples/reflecting_walls.py OUTDIR
Units: time in 1/omega_p, the box of length 10 with vte = 0.1 (lambda_D = dx = 0.1).

.. image:: /gallery/reflecting_walls.png
   :alt: Reflecting walls and the rule of the field
"""
import numpy as np

import common
import tarvo

SETUP = dict(length=10.0, cells=100, per_cell=100, dt=0.2, vte=0.1, boundary="reflecting",
             snapshots=0, history_file=0)
THREADS = 1  # 10^4 electrons: more threads would only wait for each other
STEPS = 2000


def run(field_walls, seed, steps):
    with tarvo.Plasma(field_walls=field_walls, seed=seed, steps=steps, threads=THREADS,
                      **SETUP) as p:
        p.run(progress=False)
        h = p.history
        return h.time, h.kinetic_energy, h.field_energy


def main(outdir, steps=STEPS, seeds=(1, 2)):
    fig, (ax, bx) = common.plt.subplots(2, 1, sharex=True, figsize=(7.0, 6.0),
                                        layout="constrained")
    result = {}
    for rule, colour in (("program", common.OTHER), ("conducting", common.DATA)):
        drift, share = [], []
        for seed in seeds:
            t, k, f = run(rule, seed, steps)
            label = f"{rule} walls ({len(seeds)} seeds)" if seed == seeds[0] else None
            ax.plot(t, k / k[0], color=colour, lw=0.8, label=label, zorder=3)
            # From step 1: the quiet start's field at step 0 is zero.
            bx.semilogy(t[1:], f[1:] / k[1:], color=colour, lw=0.6, label=label)
            drift.append(float(np.max(np.abs(k / k[0] - 1))))
            share.append(float(np.max(f / k)))
        result[rule] = dict(drift=max(drift), share=max(share))
    ax.axhline(1.0, **common.THEORY, label="energy kept", zorder=2)
    ax.set_ylabel("kinetic energy / its start")
    ax.set_title("Between reflecting walls: the program's wall rule heats the plasma,\n"
                 "conducting walls keep its energy", fontsize=10)
    ax.legend(fontsize=8)
    bx.set_ylabel("field energy / kinetic energy")
    bx.set_xlabel(r"time $t$ ($1/\omega_p$)")
    bx.legend(fontsize=8)
    for a in (ax, bx):
        a.grid(True, alpha=0.3)
    common.save(fig, outdir, "reflecting_walls.png")
    print(f"reflecting_walls: the program's rule: kinetic energy off by up to "
          f"{100 * result['program']['drift']:.1f} %, field energy up to "
          f"{100 * result['program']['share']:.1f} % of it")
    common.report("reflecting_walls", result["conducting"]["drift"], 0.0)
    return result


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/reflecting_walls.png"
