"""Two-stream growth rate against beam speed
=========================================

A dozen independent runs of two cold
beams, each seeded in mode 1, run side by side as the tasks of a scan on a Dask
cluster (tarvo.scan; here a local one), against the roots of the cold two-beam
dispersion relation.

Run: build/venv/bin/python examples/two_stream_scan.py OUTDIR
Units: time in 1/omega_p, velocity in omega_p times the system's units (L = 10).

.. image:: /gallery/two_stream_scan.png
   :alt: Two-stream growth rate against beam speed
"""
import math

import numpy as np

import common
import tarvo

# Parameters: k v0 / omega_p of mode 1 (v0 = K_V0 / k) over the range where mode
# 1 is the mode that grows out of the seed. Below 0.25 the higher modes, m k v0
# nearer the fastest growth, outgrow it from the rounding noise; above omega_p the
# cold beams are stable, and on the mesh only an alias instability of cold beams
# remains (measured 0.11 at k v0 = 1.01), which this theory does not describe.
K_V0 = np.linspace(0.25, 0.95, 12)
SEED = 1e-4                       # displacement amplitude of mode 1
STEPS = 300                       # dt = 0.2: t = 60, for the slowest growth


def theory_rate(kv0):
    """Largest growth rate of two cold beams at +-v0, each of half the density:
    1 = (omega_p^2/2) [1/(omega - k v0)^2 + 1/(omega + k v0)^2], that is
    omega^4 - (2 a^2 + 1) omega^2 + a^4 - a^2 = 0 with a = k v0 (omega_p = 1)."""
    a2 = kv0**2
    roots = np.roots([1.0, 0.0, -(2 * a2 + 1), 0.0, a2 * a2 - a2])
    return max(0.0, roots.imag.max())


def setups(kv0, steps=STEPS):
    """The runs of the scan: the default box (L = 10), cold beams at +-v0 = kv0/k,
    the seed a displacement SEED sin(k x), that is a density -SEED k cos(k x)."""
    k = 2 * math.pi / 10.0
    return [{"vte": 0.0, "steps": steps, "modes": [1],
             "beams": [tarvo.Beam(0.5, a / k), tarvo.Beam(0.5, -a / k)],
             "perturbation": [tarvo.Perturbation(1, SEED * k, phase=math.pi)]} for a in kv0]


def growth_rate(times, amplitude):
    """The growth rate of mode 1's field in its linear phase."""
    lo, hi = common.growth_window(times, amplitude)
    return common.fit_exponential(times, amplitude, lo, hi)[0]


def main(outdir, kv0=K_V0, steps=STEPS, client=None):
    # Run the independent plasmas side by side, on a local cluster unless given one.
    r = tarvo.scan(setups(kv0, steps), client=client)
    if not r.ok.all():
        raise RuntimeError(f"runs failed: {r.errors}")
    measured = np.array([growth_rate(r.time[i], np.abs(r.modes[i, :, 0]))
                         for i in range(len(kv0))])

    # Theory: the roots of the dispersion relation.
    curve_kv0 = np.linspace(0.0, 1.2, 400)
    curve = np.array([theory_rate(a) for a in curve_kv0])
    gamma_max = 1 / (2 * math.sqrt(2))

    # Draw.
    fig, ax = common.figure()
    ax.plot(curve_kv0, curve, **common.THEORY, label="cold two-beam dispersion relation")
    ax.plot(kv0, measured, "o", color=common.DATA, ms=6, label="measured, mode 1")
    ax.axhline(gamma_max, color="0.6", lw=0.8)
    ax.annotate(r"$\gamma_{max} = \omega_p/2\sqrt{2}$", (0.02, gamma_max + 0.008), fontsize=9)
    ax.set_xlabel(r"$k v_0$ ($\omega_p$)")
    ax.set_ylabel(r"growth rate $\gamma$ ($\omega_p$)")
    ax.set_title("Two-stream instability: growth rate against beam speed")
    ax.set_xlim(0, 1.2)
    ax.set_ylim(0, 0.45)
    ax.legend(loc="upper right")
    common.save(fig, outdir, "two_stream_scan.png")

    common.report("two_stream_scan", measured.max(), gamma_max)
    return kv0, measured, np.array([theory_rate(a) for a in kv0])


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/two_stream_scan.png"
