"""The Child-Langmuir law
======================

A vacuum diode whose cathode can give any current passes
only what its own space charge lets through. Electrons leave the cathode (held at
0) with almost no speed and are pulled to the anode (held at V a gap d away); their
charge lowers the field at the cathode until it vanishes, and then no more can be
drawn. The current per area is then ::

    J = (4 sqrt 2 / 9) eps0 sqrt(e/m) V^(3/2) / d^2,

0.628539 V^(3/2)/d^2 in these units (eps0 = 1, e/m = 1), and the potential grows as
V (x/d)^(4/3).

The cathode is a space-charge limited emission (`Emission(..., limited=True)`):
each step it emits the charge that brings the field at its face to zero (Gauss's
law). Its electrons leave at v0 = 0.005 (an energy of 1.25e-5 V, a thermionic
cathode's fraction of a volt at kilovolts), which raises the limit by 1.1 %: the
theory below is the cold beam's exact limit for that speed, from integrating
Poisson's equation with E = 0 at the cathode, beside Child's constant (which the
last line gives). A cathode that emits a fixed current above the limit instead
forms a virtual cathode that oscillates, and passes less on average (12 % less at
2.5 times the limit): the limit is what a cathode that gives as much as it can
passes.

Run: build/venv/bin/python examples/child_langmuir.py OUTDIR
Units: eps0 = 1, e/m = 1 (normalized), the gap d = 1 between the nodes the walls
hold.

.. image:: /gallery/child_langmuir.png
   :alt: The Child-Langmuir law
"""
import math

import matplotlib.pyplot as plt
import numpy as np

import common
import tarvo

CHILD = 4.0 * math.sqrt(2.0) / 9.0   # 0.628539
GAP = 1.0
CELLS = 200
DT = 0.01
UNTIL = 40.0
AVERAGE_FROM = 20.0  # the transit time is about 3 d / sqrt(2 V): steady well before
V0 = 0.005           # the electrons' speed as they leave the cathode
VOLTAGES = (0.25, 0.5, 1.0, 2.0, 4.0)
PER_STEP = 40


def theory(voltage, v0=V0, gap=GAP):
    """The space-charge limit of a cold beam injected at v0: with E = 0 at the
    cathode, phi'' = J / v and v = sqrt(2 (phi + v0^2/2)) give
    phi' = sqrt(2 J) (v - v0)^(1/2), and the gap fixes J (v0 = 0: Child's law)."""
    from scipy.integrate import quad

    e0 = 0.5 * v0 * v0

    def inverse_slope(phi):
        return 1.0 / math.sqrt(math.sqrt(2.0 * (phi + e0)) - math.sqrt(2.0 * e0))

    integral, _ = quad(inverse_slope, 0.0, voltage, limit=200)
    return (integral / gap) ** 2 / 2.0


def run(voltage, cells=CELLS, until=UNTIL):
    """The mean transmitted current per area and the last potential profile."""
    cathode = tarvo.Emission("left", current=100.0, drift=V0, per_step=PER_STEP, limited=True)
    electrons = tarvo.Species("electrons", vt=0.0, count=0, boundary="absorbing",
                              emission=[cathode])
    with tarvo.Plasma(length=GAP, cells=cells, dt=DT, until=until, boundary="reflecting",
                      wall_potential=[0.0, voltage], background=0.0, species=[electrons],
                      modes=(1,), snapshots=0, history_file=0) as p:
        p.run(progress=False)
        h = p.history
        t = h.time
        collected = -h.species["electrons"].absorbed[:, 1]  # electrons' charge at the anode
        late = t >= AVERAGE_FROM
        current = np.polyfit(t[late], collected[late], 1)[0]
        return current, p.nodes.astype(np.float64), p.potential.astype(np.float64)


def main(outdir, voltages=VOLTAGES, cells=CELLS, until=UNTIL):
    measured = []
    profiles = {}
    for v in voltages:
        j, nodes, phi = run(v, cells, until)
        measured.append(j)
        profiles[v] = (nodes, phi)
    measured = np.array(measured)
    expected = np.array([theory(v) for v in voltages])

    fig, (ax, bx) = plt.subplots(1, 2, figsize=(9.5, 3.9), layout="constrained")
    vv = np.geomspace(min(voltages) / 1.3, max(voltages) * 1.3, 50)
    ax.loglog(vv, CHILD * vv**1.5 / GAP**2, **common.THEORY,
              label=r"Child: $\frac{4\sqrt{2}}{9}V^{3/2}/d^2$")
    ax.loglog(voltages, expected, "s", mfc="none", color="0.4", ms=7,
              label=fr"cold beam injected at $v_0 = {V0}$")
    ax.loglog(voltages, measured, "o", color=common.DATA, ms=4, label="measured")
    ax.set_xlabel("anode voltage $V$")
    ax.set_ylabel("current per area $J$")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    nodes, phi = profiles[1.0] if 1.0 in profiles else profiles[voltages[-1]]
    vmax = 1.0 if 1.0 in profiles else voltages[-1]
    bx.plot(nodes, phi, color=common.DATA, label="potential, measured")
    bx.plot(nodes, vmax * (nodes / GAP) ** (4.0 / 3.0), **common.THEORY,
            label=r"$V (x/d)^{4/3}$")
    bx.plot(nodes, vmax * nodes / GAP, ":", color="0.5", label="vacuum: $V x/d$")
    bx.set_xlabel("position $x$")
    bx.set_ylabel(r"potential $\phi$")
    bx.set_title(f"V = {vmax:g}", fontsize=10)
    bx.grid(True, alpha=0.3)
    bx.legend(fontsize=8)
    fig.suptitle("Child-Langmuir law: the space-charge limited vacuum diode", fontsize=10)
    common.save(fig, outdir, "child_langmuir.png")

    at = list(voltages).index(1.0) if 1.0 in voltages else len(voltages) - 1
    normalized = measured[at] * GAP**2 / voltages[at] ** 1.5
    slope = np.polyfit(np.log(voltages), np.log(measured), 1)[0] if len(voltages) > 1 else 1.5
    print(f"child_langmuir: J d^2 / V^(3/2) measured {normalized:.6g}, the injected beam's "
          f"limit {expected[at] / voltages[at] ** 1.5:.6g}, Child's {CHILD:.6g}; slope "
          f"{slope:.4f} (theory 1.5)")
    common.report("child_langmuir", normalized, CHILD)
    return dict(measured=measured, expected=expected, slope=slope, normalized=normalized,
                profile=profiles.get(1.0))


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/child_langmuir.png"
