"""Cold plasma oscillation
=======================

Displace the electrons of a cold plasma by a sine and
let go; the ion background pulls them back and they oscillate at the plasma
frequency, as the scheme has it.

Run: build/venv/bin/python examples/plasma_oscillation.py OUTDIR
Units: time in 1/omega_p, length in the system's units (L = 10, dx = 0.1).

.. image:: /gallery/plasma_oscillation_field.png
   :alt: Cold plasma oscillation

.. image:: /gallery/plasma_oscillation_phase.png
   :alt: Cold plasma oscillation
"""
import math

import numpy as np

import common
import tarvo

# Parameters
AMPLITUDE = 0.01  # displacement of mode 1
STEPS = 1200      # dt = 0.2: t = 240, about 38 periods
MODE = 1


def main(outdir, steps=STEPS):
    # Load: a cold plasma, evenly spread, displaced by AMPLITUDE sin(k x): a density
    # -AMPLITUDE k cos(k x). Its rest positions are those of the same plasma alone.
    k = 2 * math.pi * MODE / 10.0
    with tarvo.Plasma(vte=0.0) as rest:
        x_rest = rest.x.astype(np.float64)
    plasma = tarvo.Plasma(vte=0.0, modes=(MODE,),
                          perturbation=tarvo.Perturbation(MODE, AMPLITUDE * k, phase=math.pi))
    dt, dx = plasma.dt, plasma.dx

    # Theory: linear weighting, the trapezoidal Gauss integration and leapfrog turn
    # omega_p = 1 into omega = (2/dt) asin((dt/2) cos(k dx/2)).
    omega = 2 / dt * math.asin(dt / 2 * math.cos(k * dx / 2))
    period = 2 * math.pi / omega

    # Run, keeping the phase space at quarter periods.
    quarters = {0: (plasma.x.copy(), plasma.v.copy())}

    def quarter(p):
        if len(quarters) < 5 and p.time >= len(quarters) * period / 4 - dt / 2:
            quarters[len(quarters)] = (p.x.copy(), p.v.copy())

    plasma.run(steps, callback=quarter)
    plasma.close()
    # A sine displacement bunches the electrons as a cosine, whose field is a sine
    # in x: the sine part of the mode, -Im E_1.
    times, signal = plasma.history.time, -plasma.history.mode(MODE).imag

    # Measure: the frequency from the zero crossings.
    measured = common.zero_crossing_frequency(times, signal)

    # Draw: the field of the mode beside the theory, the phase space.
    fig, ax = common.figure()
    shown = times <= 6 * period
    ax.plot(times[shown], signal[shown], "o", ms=3, color=common.DATA,
            label=r"$E_1(t)$, every step")
    tl = np.linspace(0, times[shown][-1], 600)
    ax.plot(tl, signal[0] * np.cos(omega * tl), **common.THEORY,
            label=rf"theory $E_1(0)\cos\omega t$, $\omega$ = {omega:.6f} $\omega_p$")
    ax.set_xlabel(r"time $t$ ($1/\omega_p$)")
    ax.set_ylabel("field amplitude of mode 1 (code units)")
    ax.set_title(f"Cold plasma oscillation: measured $\\omega$ = {measured:.6f} over "
                 f"{times[-1]:.0f} $1/\\omega_p$")
    ax.legend(loc="upper right", framealpha=0.95)
    ax.set_ylim(1.5 * signal.min(), 1.9 * signal.max())
    common.save(fig, outdir, "plasma_oscillation_field.png")

    # Displacement and velocity trade places every quarter period.
    fig, (top, bottom) = common.plt.subplots(2, 1, figsize=(6.4, 5.6), sharex=True,
                                             layout="constrained")
    length = plasma.length
    for q, (x, vx) in quarters.items():
        order = np.argsort(x_rest)
        shift = (x - x_rest + length / 2) % length - length / 2
        top.plot(x_rest[order], shift[order], lw=1.5, label=f"t = {q}/4 period")
        bottom.plot(x_rest[order], vx[order], lw=1.5)
    top.set_ylabel(r"displacement $x - x_0$")
    bottom.set_ylabel("velocity $v_x$")
    bottom.set_xlabel("rest position $x_0$")
    for ax in (top, bottom):
        ax.grid(True, alpha=0.3)
        ax.set_xlim(0, length)
    top.set_ylim(-0.013, 0.02)
    bottom.set_ylim(-0.013, 0.02)
    top.legend(loc="upper center", ncols=3, fontsize=8)
    top.set_title("Cold plasma oscillation: phase space at quarter periods")
    common.save(fig, outdir, "plasma_oscillation_phase.png")

    common.report("plasma_oscillation", measured, omega)
    return measured, omega


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/plasma_oscillation_phase.png"
