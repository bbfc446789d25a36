"""Landau damping with a weighted load
===================================

The particles where the physics is.

At k lambda_D = 0.3 the Langmuir wave (omega = 1.1598, gamma = -0.0126 omega_p)
moves at 3.9 vte, where the Maxwellian holds 1e-4 of the electrons: its damping is
decided by a tail that a load of equal weights hardly samples. A quiet load of a
million equal electrons (16384 velocity levels of 64) has there a level every
0.3 vte; the cold beamlets of that sparse tail are resonant with the wave and,
rather than damp it, drive it: the wave grows at +0.018. The same million
electrons loaded from a Maxwellian twice as wide, each weighted by the ratio of the
two distributions (`Species(..., sample_vt=2)`), have a hundred times the levels
in the tail, each of small weight, and the wave follows the Landau root over three
e-folds, its rate within 10 % of Landau's (the wave ends 2 to 3 times above the
noise of the load, and the fitted rate moves by that much with the window and the
amplitude). The plasma is the same in both (density and temperature agree to
1e-4); only where its particles are differs.

Run: build/venv/bin/python examples/weighted_landau.py OUTDIR
Units: time in 1/omega_p, length in Debye lengths (vte = 1).

.. image:: /gallery/weighted_landau.png
   :alt: Landau damping with a weighted load
"""
import math

import numpy as np

import common
import tarvo

K_DEBYE = 0.3
LENGTH = 2 * math.pi / K_DEBYE
CELLS = 64
PER_CELL = 16384  # 2^20 electrons
DT = 0.1
UNTIL = 260.0
# A density wave of 1e-4: field 3e-4, bounce frequency sqrt(k E) = 0.01, below the
# damping rate, so that the electrons are not trapped before the wave is gone.
AMPLITUDE = 1e-4
SAMPLE_VT = 2.0
FIT = (20.0, 240.0)


def run(sample_vt, per_cell=PER_CELL, until=UNTIL):
    """Times and the mode-1 field along its initial phase."""
    electrons = tarvo.Species("electrons", vt=1.0, per_cell=per_cell, loading="quiet",
                              sample_vt=sample_vt)
    with tarvo.Plasma(length=LENGTH, cells=CELLS, dt=DT, until=until, species=[electrons],
                      perturbation=tarvo.Perturbation(1, AMPLITUDE), modes=(1,), snapshots=0,
                      history_file=0) as p:
        p.run(progress=False)
        t, a = p.history.time, p.history.mode(1)
        kinetic = p.history.kinetic_energy[0]
    return t, (a * np.conj(a[0]) / abs(a[0])).real, kinetic


def damping(t, s, fit=FIT):
    """The rate of the envelope's maxima over the fit window."""
    tp, peak = common.peak_envelope(t, s)
    sel = (tp >= fit[0]) & (tp <= fit[1])
    rate, c = np.polyfit(tp[sel], np.log(peak[sel]), 1)
    return rate, c


def main(outdir, per_cell=PER_CELL, until=UNTIL):
    root = common.langmuir_root(K_DEBYE)
    fit = (FIT[0], min(FIT[1], until))
    out = {}
    fig, ax = common.figure(7.0, 4.4)
    for name, sample_vt, colour in (("equal", None, common.OTHER),
                                    ("weighted", SAMPLE_VT, common.DATA)):
        t, s, kinetic = run(sample_vt, per_cell, until)
        rate, c = damping(t, s, fit)
        out[name] = dict(gamma=rate, c=c, kinetic=kinetic)
        label = ("equal weights" if sample_vt is None else
                 fr"weighted, loaded from a Maxwellian of ${sample_vt:g}\,v_{{te}}$")
        ax.semilogy(t, np.abs(s), color=colour, lw=0.8,
                    label=fr"{label}: $\gamma = {rate:+.4f}$")
    # The theory's slope through the weighted load's fitted envelope at the fit's start.
    tt = np.linspace(0.0, until, 50)
    start = math.exp(out["weighted"]["c"] + out["weighted"]["gamma"] * fit[0])
    ax.semilogy(tt, start * np.exp(root.imag * (tt - fit[0])), **common.THEORY,
                label=fr"Landau root $\gamma = {root.imag:.4f}$")
    ax.set_xlim(0, until)
    ax.set_ylim(1e-7, 1e-2)
    ax.set_xlabel(r"time $t$ ($1/\omega_p$)")
    ax.set_ylabel(r"mode-1 field $|E_1|$")
    ax.set_title(fr"Landau damping at $k\lambda_D = {K_DEBYE}$, $2^{{20}}$ electrons in a quiet "
                 "load: equal weights against weights", fontsize=10)
    ax.legend(loc="upper left", fontsize=8, framealpha=0.95)
    common.save(fig, outdir, "weighted_landau.png")
    print(f"weighted_landau: equal weights give gamma {out['equal']['gamma']:+.4g}, the same "
          f"electrons weighted {out['weighted']['gamma']:+.4g}")
    common.report("weighted_landau", out["weighted"]["gamma"], root.imag)
    out["theory"] = root
    return out


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/weighted_landau.png"
