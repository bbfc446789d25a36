"""Trapping in a driven wave
=========================

Drive the Langmuir wave of k lambda_D = 0.3 at its own
frequency, strongly enough, and it grows until it holds the electrons that travel
with it. Those at its phase velocity, 3.9 vte, are caught in its troughs and swing
there at the bounce frequency ::

    omega_b = sqrt(k e E / m),

the frequency of a pendulum in the wave's potential, E the wave's field. Their
phase-space orbits roll up into a vortex, the distribution function flattens around
the phase velocity (the slope that Landau damping feeds on is gone), and the wave,
once the drive is off, no longer damps: its amplitude swings at about the bounce
time of its trapped electrons and stays.

The bounce frequency is measured from the electrons themselves: those caught near
the bottom of a trough (the twentieth with the smallest swing among those at the
phase velocity when the drive has stopped) oscillate in velocity at omega_b, the
small-amplitude pendulum's, against sqrt(k E) of the mean field they swing in. The
amplitude's own oscillation is slower (about 1.5 times the bounce period): it
follows all the trapped electrons, and a pendulum's period grows towards the
separatrix.

Run: build/venv/bin/python examples/driven_trapping.py OUTDIR
Units: time in 1/omega_p, length in Debye lengths (vte = 1, rho0 = 1).

.. image:: /gallery/driven_trapping.png
   :alt: Trapping in a driven wave
"""
import math

import matplotlib.pyplot as plt
import numpy as np

import common
import tarvo

K_DEBYE = 0.3
LENGTH = 2 * math.pi / K_DEBYE
CELLS = 64
DT = 0.1
OMEGA = 1.1598        # the kinetic root's real part at K_DEBYE (driven_response)
AMPLITUDE = 2e-3      # the drive: the wave grows to E = 0.017, omega_b = 0.07
RISE, HOLD = 10.0, 20.0  # on over 10, held 20, off over 10: gone at t = 40
PICK = 60.0           # the tracers are chosen when the drive has stopped
UNTIL = 300.0
ELECTRONS = 2**20
# A weighted quiet load: the levels spread over a Maxwellian 2.5 times as wide, each
# particle weighted back, so that the trapping region at 3.9 vte holds 200 times the
# particles of an equal-weight load and the vortex can be seen.
SAMPLE_VT = 2.5
NEAR = 0.15           # tracers: electrons within this of the phase velocity at PICK


def run(electrons=ELECTRONS, until=UNTIL):
    vphi = OMEGA / K_DEBYE
    drive = tarvo.Drive(AMPLITUDE, omega=OMEGA, mode=1, rise=RISE, duration=HOLD)
    kept = {"t": [], "v": []}
    electrons_ = tarvo.Species("electrons", vt=1.0, count=electrons, loading="quiet",
                               sample_vt=SAMPLE_VT)
    with tarvo.Plasma(length=LENGTH, cells=CELLS, dt=DT, until=until, species=[electrons_],
                      modes=(1,), drive=drive, snapshots=0, history_file=0) as p:
        e = p.species["electrons"]
        v0, w = e.v.copy(), e.w.copy()

        def follow(q):
            v = q.species["electrons"].v
            if "index" not in kept and q.time >= PICK - 1e-6:
                kept["index"] = np.nonzero(np.abs(v - vphi) < NEAR)[0]
            if "index" in kept:
                kept["t"].append(q.time)
                kept["v"].append(v[kept["index"]].copy())

        p.run(progress=False, callback=follow)
        h = p.history
        return dict(t=h.time, e1=np.abs(h.mode(1)), work=h.drive_work, v0=v0, w=w,
                    v1=e.v.copy(), x1=e.x.copy(), tracer_t=np.array(kept["t"]),
                    tracer_v=np.array(kept["v"]), vphi=vphi)


def bounce_frequency(t, v, share=0.05):
    """The median frequency of the velocity swing of the electrons with the smallest
    swings (the deepest trapped), from their zero crossings about their mean."""
    dv = v - v.mean(axis=0)
    deepest = np.argsort(dv.std(axis=0))[: max(10, int(share * v.shape[1]))]
    freqs = []
    for j in deepest:
        s = dv[:, j]
        i = np.nonzero(np.signbit(s[:-1]) != np.signbit(s[1:]))[0]
        if len(i) >= 4:
            c = t[i] - s[i] * (t[i + 1] - t[i]) / (s[i + 1] - s[i])
            freqs.append(math.pi * (len(c) - 1) / (c[-1] - c[0]))
    return float(np.median(freqs)), len(freqs)


def amplitude_period(t, e1, start):
    """The period of the free wave's amplitude swing: from the crossings of its mean
    after `start`, the amplitude smoothed over a wave period."""
    sel = t >= start
    width = max(1, int(round(2 * math.pi / OMEGA / (t[1] - t[0]))))
    smooth = np.convolve(e1[sel], np.ones(width) / width, mode="valid")
    tt = t[sel][width // 2: width // 2 + len(smooth)]
    s = smooth - smooth.mean()
    i = np.nonzero(np.signbit(s[:-1]) != np.signbit(s[1:]))[0]
    if len(i) < 3:
        return math.nan
    c = tt[i] - s[i] * (tt[i + 1] - tt[i]) / (s[i + 1] - s[i])
    return 2.0 * (c[-1] - c[0]) / (len(c) - 1)


def main(outdir, electrons=ELECTRONS, until=UNTIL):
    r = run(electrons, until)
    t, e1 = r["t"], r["e1"]
    after = t >= PICK
    field = float(e1[after].mean())
    theory = math.sqrt(K_DEBYE * field)
    measured, n = bounce_frequency(r["tracer_t"], r["tracer_v"])
    period = amplitude_period(t, e1, PICK)

    fig, axes = plt.subplots(1, 3, figsize=(13.0, 3.9), layout="constrained")
    ax = axes[0]
    ax.plot(t, e1, color=common.DATA, lw=0.8, label=r"$|E_1|$, the plasma's own field")
    ax.axvspan(0, RISE * 2 + HOLD, color="0.92", label="drive on")
    ax.axhline(field, color="0.4", ls=":", lw=1, label=fr"mean after t = {PICK:g}: {field:.4f}")
    ax.set_xlabel(r"time $t$ ($1/\omega_p$)")
    ax.set_ylabel("mode-1 field")
    ax.set_title(f"amplitude swing: period {period:.0f} (2π/ω_b = {2 * math.pi / theory:.0f})",
                 fontsize=10)
    ax.legend(fontsize=8, loc="lower right")
    ax = axes[1]
    bins = np.linspace(2.0, 6.0, 81)
    total = float(np.sum(r["w"], dtype=np.float64))
    for v, label, colour in ((r["v0"], "t = 0", "0.5"), (r["v1"], f"t = {t[-1]:.0f}", common.DATA)):
        f, edges = np.histogram(v, bins=bins, weights=r["w"])
        centres = 0.5 * (edges[1:] + edges[:-1])
        ax.semilogy(centres, f / (total * (edges[1] - edges[0])), color=colour, label=label)
    w = 2 * math.sqrt(field / K_DEBYE)  # the trapping half-width in velocity, 2 omega_b / k
    ax.axvspan(r["vphi"] - w, r["vphi"] + w, color="tab:red", alpha=0.12,
               label=r"$v_\phi \pm 2\omega_b/k$")
    ax.set_xlabel(r"velocity $v$ ($v_{te}$)")
    ax.set_ylabel(r"$f(v)$")
    ax.set_title("the distribution flattens where the wave traps", fontsize=10)
    ax.legend(fontsize=8)
    ax = axes[2]
    # Around the phase velocity, where one electron in 10^4 is: the density on a
    # logarithmic scale.
    v_range = (r["vphi"] - 2.0 * w, r["vphi"] + 2.0 * w)
    h, _, _ = np.histogram2d(r["x1"].astype(np.float64), r["v1"].astype(np.float64),
                             bins=(96, 80), range=[[0.0, LENGTH], list(v_range)],
                             weights=r["w"].astype(np.float64))
    ax.imshow(h.T, origin="lower", aspect="auto", cmap="magma", interpolation="nearest",
              extent=(0.0, LENGTH, v_range[0], v_range[1]))
    ax.axhline(r["vphi"], color="w", lw=0.6, ls=":")
    ax.set_xlabel(r"position $x$")
    ax.set_ylabel(r"velocity $v$")
    ax.set_title(f"f(x, v) at t = {t[-1]:.0f}: the vortex", fontsize=10)
    fig.suptitle(fr"A driven Langmuir wave traps electrons, $k\lambda_D = {K_DEBYE}$: bounce "
                 fr"frequency {measured:.4f} of the deepest trapped, $\sqrt{{kE}}$ = {theory:.4f}",
                 fontsize=10)
    common.save(fig, outdir, "driven_trapping.png")

    # The flattening: the slope of f at the phase velocity, against the Maxwellian's,
    # from a straight fit of the weighted histogram within half the trapping width.
    def slope(v):
        inside = np.abs(v - r["vphi"]) < 0.5 * w
        f, edges = np.histogram(v[inside], bins=10, weights=r["w"][inside])
        centres = 0.5 * (edges[1:] + edges[:-1])
        return np.polyfit(centres, f, 1)[0]

    flattening = slope(r["v1"]) / slope(r["v0"])
    print(f"driven_trapping: {n} deeply trapped electrons; the amplitude swings with period "
          f"{period:.1f} against 2 pi / omega_b = {2 * math.pi / theory:.1f}; the slope of f at "
          f"the phase velocity is {flattening:.2f} of the Maxwellian's")
    common.report("driven_trapping", measured, theory)
    return dict(bounce=measured, theory=theory, field=field, period=period,
                flattening=flattening, tracers=n)


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/driven_trapping.png"
