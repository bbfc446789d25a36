"""Walls
=====

A thermal plasma between two reflecting walls, and one whose right wall
takes every electron that reaches it and sends back a fresh thermal one. The
wall takes the fast electrons (they reach it more often) and returns slower
ones, so the second plasma cools.

Run: build/venv/bin/python examples/walls.py OUTDIR
Units: time in 1/omega_p, length in the system's units (L = 10, lambda_D = 0.1),
density in units of the ion background rho0.

.. image:: /gallery/walls.png
   :alt: Walls
"""
import math

import numpy as np

import common
import tarvo

# Parameters
STEPS = 400     # dt = 0.2: t = 80
AVERAGE = 100   # the profiles are averaged over the last 100 steps
NEAR = 1.0      # the phase space is shown within this distance of the walls

# What else shows: with field walls the charge beyond a wall's node is folded onto
# the node inside it, so the averaged density is 0 on that node and raised on the
# next, with a field spike there. For the re-injecting plasma the walls sit on the
# end nodes, 0 and L, and the right one folds at node 99 (10/0.1f truncates to 99),
# which leaves extra charge and a sheath field at the right end.

# Theory: re-injection gives vx = -|cos theta| vm, vm a quiet-start amplitude; vm
# cos theta is Maxwellian, so the returning speeds are half-Maxwellian, with mean
# sqrt(2/pi) vte. The electrons that reach the wall are weighted by their speed:
# their mean is sqrt(pi/2) vte, half as much again and more.


def run(bc_particle, steps=STEPS):
    """A run with field walls; returns the averaged profiles, the final phase
    space and the speeds of the electrons the right wall took and sent back."""
    boundary = {2: "reflecting", 3: "reinjecting"}[bc_particle]
    plasma = tarvo.Plasma(boundary=boundary, snapshots=0, history_file=0)
    sim = plasma.sim  # the engine's own view, to run the step stage by stage
    nx = sim.grid.nx
    density = np.zeros(nx + 1)
    field = np.zeros(nx + 1)
    taken, returned = [], []
    for n in range(1, steps + 1):
        # The step stage by stage, to catch the electrons at the right wall.
        sim.grid.itime = n
        sim.push()
        out = plasma.x >= sim.phys.wall_right
        taken.extend(plasma.v[out])
        sim.boundaries()
        if bc_particle == 3:
            returned.extend(plasma.v[out])
        sim.density()
        sim.field()
        if n > steps - AVERAGE:
            density += -np.asarray(sim.grid.rhoe[: nx + 1]) / AVERAGE
            field += np.asarray(sim.grid.ex[: nx + 1]) / AVERAGE
    x_nodes = sim.grid.dx * np.arange(nx + 1)
    result = dict(x=x_nodes, density=density, field=field, px=plasma.x.copy(),
                  pv=plasma.v.copy(), taken=np.array(taken), returned=np.array(returned),
                  walls=(sim.phys.wall_left, sim.phys.wall_right), vte=sim.phys.vte)
    plasma.close()
    return result


def main(outdir, steps=STEPS):
    runs = {"reflecting walls": run(2, steps), "re-injection at the right wall": run(3, steps)}
    inject = runs["re-injection at the right wall"]
    vte = inject["vte"]
    measured = np.abs(inject["returned"]).mean()
    theory = math.sqrt(2 / math.pi) * vte

    # Draw: profiles, phase space near the walls, the speeds at the right wall.
    fig, axes = common.plt.subplots(2, 2, figsize=(10, 7), layout="constrained")
    (ax_n, ax_e), (ax_p, ax_v) = axes
    for (name, r), colour in zip(runs.items(), (common.DATA, common.OTHER)):
        ax_n.plot(r["x"], r["density"], color=colour, label=name)
        ax_e.plot(r["x"], r["field"], color=colour, label=name)
        near = (r["px"] < NEAR) | (r["px"] > r["x"][-1] - NEAR)
        # Both ends side by side: the left end as it is, the right end moved left.
        shown = np.where(r["px"] < NEAR, r["px"], r["px"] - r["x"][-1] + 2 * NEAR + 0.5)
        ax_p.scatter(shown[near], r["pv"][near], s=2, color=colour, label=name)
    ax_n.axhline(1.0, **common.THEORY, label="ion background")
    ax_n.set(xlabel="position $x$", ylabel=r"electron density $-\rho_e$ ($\rho_0$)",
             title=f"Density, averaged over the last {AVERAGE} steps")
    ax_n.set_ylim(0, 1.6)
    ax_n.legend(loc="upper center", fontsize=8)
    ax_e.set(xlabel="position $x$", ylabel="field $E_x$ (code units)",
             title=f"Field, averaged over the last {AVERAGE} steps")
    ax_e.legend(loc="upper left", fontsize=8)
    ax_p.set(xlabel=f"distance into the system: left end 0..{NEAR:g}, right end on the right",
             ylabel="velocity $v_x$", title=f"Phase space within {NEAR:g} of the walls")
    ax_p.set_xticks([0, NEAR, NEAR + 0.5, 2 * NEAR + 0.5],
                    ["0", f"{NEAR:g}", f"L-{NEAR:g}", "L"])
    ax_p.legend(loc="lower center", fontsize=8, markerscale=4)
    bins = np.linspace(0, 4 * vte, 25)
    ax_v.hist(np.abs(inject["taken"]), bins=bins, density=True, histtype="step", lw=1.5,
              color=common.OTHER, label=f"reaching the wall (mean {np.abs(inject['taken']).mean():.4f})")
    ax_v.hist(np.abs(inject["returned"]), bins=bins, density=True, color=common.DATA, alpha=0.5,
              label=f"sent back (mean {measured:.4f})")
    v = np.linspace(0, 4 * vte, 200)
    ax_v.plot(v, np.sqrt(2 / math.pi) / vte * np.exp(-v**2 / (2 * vte**2)), **common.THEORY,
              label=rf"half-Maxwellian (mean $\sqrt{{2/\pi}}\,v_{{te}}$ = {theory:.4f})")
    ax_v.plot(v, v / vte**2 * np.exp(-v**2 / (2 * vte**2)), color="black", lw=1, linestyle=":",
              label=rf"flux-weighted (mean $\sqrt{{\pi/2}}\,v_{{te}}$ = {math.sqrt(math.pi / 2) * vte:.4f})")
    ax_v.set(xlabel=r"speed $|v_x|$ at the right wall", ylabel="probability density",
             title="Re-injection: speeds at the right wall")
    ax_v.legend(loc="upper right", fontsize=7)
    fig.suptitle(f"Walls after t = {steps * 0.2:g}")
    common.save(fig, outdir, "walls.png")

    common.report("walls", measured, theory)
    return inject["returned"], theory


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/walls.png"
