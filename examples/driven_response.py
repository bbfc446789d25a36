"""The driven response of a warm plasma
====================================

Push it with an external wave of a chosen
k and omega and it answers with the field E = E_d (1/eps(k, omega) - 1), eps the
kinetic dielectric function ::

    eps = 1 + (1 + zeta Z(zeta)) / (k lambda_D)^2,   zeta = omega / (sqrt 2 k vte).

Swept in frequency at k lambda_D = 0.3, the answer peaks where ``|eps|`` is smallest,
at the real part of the Langmuir wave's kinetic root, omega_r = 1.1598 omega_p, and
its width is that of the root's damping, gamma = -0.0126 omega_p: the resonance
curve of a damped oscillator, the damping being Landau's.

Each frequency is one run, all of them a tarvo.scan over the drive's omega on the
local cluster. The field measured is the recorded, self-consistent one (the drive
is not in it). After the drive has risen, the mode's amplitude holds the driven
answer at the drive's frequency and the free wave that the switch-on excited, at
the root's frequency and decaying at its rate; a least-squares fit of the three
(the driven answer, and the free wave travelling each way) separates them.

Run: build/venv/bin/python examples/driven_response.py OUTDIR
Units: time in 1/omega_p, length in Debye lengths (vte = 1, rho0 = 1).

.. image:: /gallery/driven_response.png
   :alt: The driven response of a warm plasma
"""
import math

import numpy as np

import common
import tarvo

K_DEBYE = 0.3
LENGTH = 2 * math.pi / K_DEBYE  # mode 1 has k lambda_D = 0.3
CELLS = 64
DT = 0.1
# A drive of 1e-6: the answer at the peak, 3e-5, has a bounce frequency sqrt(k E) of
# 0.003, so the electrons are not trapped within the run (t < 1/omega_b = 330), and
# it stands far above the quiet plasma's noise, 1e-7.
AMPLITUDE = 1e-6
RISE = 60.0
UNTIL = 260.0
# The quiet start resolves the resonant electrons (v = omega/k = 3.9 vte, where one
# in 10^4 moves) until t of about 2 pi LEVELS f(v) / k: 600 with 131072 levels.
LEVELS, PER_LEVEL = 131072, 8
OMEGAS = np.linspace(1.13, 1.19, 13)


def theory():
    """The kinetic root at K_DEBYE."""
    return common.langmuir_root(K_DEBYE)


def susceptibility(omega):
    """The self-consistent field per unit drive field, 1/eps - 1."""
    return 1.0 / common.kinetic_epsilon(omega, K_DEBYE, [(1.0, 0.0, 1.0)]) - 1.0


def response(times, mode, omega, root, start):
    """The driven answer per unit drive, fitted from `start` on, together with the
    free waves at the root, travelling either way."""
    sel = times >= start
    t = times[sel]
    basis = np.stack([np.exp(-1j * omega * t), np.exp((-1j * root.real + root.imag) * t),
                      np.exp((1j * root.real + root.imag) * t)], axis=1)
    coef, *_ = np.linalg.lstsq(basis, mode[sel], rcond=None)
    # The drive a sin(k x - omega t) is the mode amplitude -i a e^{-i omega t}.
    return coef[0] / (-1j * AMPLITUDE)


def peak(omegas, amplitude):
    """The frequency of the largest answer: the vertex of a parabola through the
    largest sample and its two neighbours."""
    i = int(np.clip(np.argmax(amplitude), 1, len(amplitude) - 2))
    y0, y1, y2 = amplitude[i - 1: i + 2]
    h = omegas[1] - omegas[0]
    return omegas[i] + 0.5 * h * (y0 - y2) / (y0 - 2 * y1 + y2)


def main(outdir, omegas=OMEGAS, levels=LEVELS, until=UNTIL, workers=None):
    root = theory()
    drive = {"amplitude": AMPLITUDE, "omega": float(omegas[0]), "mode": 1, "rise": RISE}
    r = tarvo.scan({"drive.omega": [float(w) for w in omegas]}, workers=workers,
                   length=LENGTH, cells=CELLS, electrons=levels * PER_LEVEL, vte=1.0, dt=DT,
                   until=until, loading="quiet", levels=levels, modes=[1], drive=drive,
                   snapshots=0, history_file=0)
    if not r.ok.all():
        raise RuntimeError(f"runs failed: {r.errors}")
    measured = np.array([response(r.time[i], r.modes[i, :, 0], w, root, RISE + 20.0)
                         for i, w in enumerate(omegas)])
    expected = susceptibility(np.asarray(omegas))
    omega_peak = peak(np.asarray(omegas), np.abs(measured))

    fine = np.linspace(omegas[0], omegas[-1], 400)
    fig, (ax, bx) = common.plt.subplots(2, 1, sharex=True, figsize=(7.0, 6.0),
                                        layout="constrained")
    ax.plot(omegas, np.abs(measured), "o", color=common.DATA, label="measured, one run each")
    ax.plot(fine, np.abs(susceptibility(fine)), **common.THEORY,
            label=r"theory $|1/\varepsilon(k,\omega) - 1|$")
    ax.axvline(root.real, color="0.5", lw=0.8, ls=":")
    ax.axvspan(root.real + root.imag, root.real - root.imag, color="0.9",
               label=r"$\omega_r \pm |\gamma|$ of the kinetic root")
    ax.set_ylabel(r"$|E_1| / E_d$")
    ax.set_title(fr"Driven response at $k\lambda_D = {K_DEBYE}$: peak at "
                 fr"$\omega = {omega_peak:.4f}$ (root $\omega_r = {root.real:.4f}$)", fontsize=10)
    ax.legend(fontsize=8)
    bx.plot(omegas, np.angle(measured), "o", color=common.DATA, label="measured")
    bx.plot(fine, np.angle(susceptibility(fine)), **common.THEORY, label="theory")
    bx.set_xlabel(r"drive frequency $\omega$ ($\omega_p$)")
    bx.set_ylabel("phase of the answer (rad)")
    bx.legend(fontsize=8)
    for a in (ax, bx):
        a.grid(True, alpha=0.3)
    common.save(fig, outdir, "driven_response.png")

    worst = float(np.max(np.abs(measured - expected) / np.abs(expected)))
    print(f"driven_response: the answer within {100 * worst:.1f} % of 1/eps - 1 over "
          f"{omegas[0]:.3f}..{omegas[-1]:.3f}")
    common.report("driven_response", omega_peak, root.real)
    return dict(omegas=np.asarray(omegas), measured=measured, expected=expected,
                peak=omega_peak, root=root)


if __name__ == "__main__":
    main(common.outdir_from_argv())

# The picture of this example in the gallery's index.
# sphinx_gallery_thumbnail_path = "gallery/driven_response.png"
