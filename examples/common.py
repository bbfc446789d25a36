"""What the examples share: the module, fits of a growth rate and a frequency, the
kinetic dispersion relation, the quiet start, phase-space pictures and the figure
style."""
import math
import os
import pathlib
import sys

import numpy as np

try:
    import tarvo  # noqa: F401 (also puts the checkout's module on the path for the examples)
except ImportError:  # run from a checkout: the module built by `make python`
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "build" / "python"))
    import tarvo  # noqa: F401 (also puts the checkout's module on the path for the examples)

import matplotlib

matplotlib.use("Agg")  # pictures into files, no display
import matplotlib.pyplot as plt  # noqa: E402

# Colours of the figures: data in solid colours, theory in black dashes.
DATA = "tab:blue"
OTHER = "tab:orange"
THEORY = dict(color="black", linestyle="--", linewidth=1.2)


def outdir_from_argv():
    """The directory given on the command line, created if missing."""
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} OUTDIR")
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    return out


def fit_exponential(t, amplitude, lo, hi):
    """Rate and intercept of log(amplitude) = rate * t + c over lo <= t <= hi."""
    t = np.asarray(t)
    sel = (t >= lo) & (t <= hi)
    rate, c = np.polyfit(t[sel], np.log(np.asarray(amplitude)[sel]), 1)
    return rate, c


def growth_window(t, amplitude, rise=30.0, below=0.1):
    """The linear phase of a growing mode: from the first time it stands `rise`
    times above its start (the seed has sorted itself into the growing mode)
    until it first reaches `below` times its largest value (before trapping)."""
    a = np.asarray(amplitude)
    top = a.max()
    start = np.argmax(a > rise * a[0])
    end = np.argmax(a > below * top)
    if not start < end:
        raise ValueError("the mode shows no linear phase of growth")
    return t[start], t[end]


def peak_envelope(t, signal):
    """Times and values of the local maxima of |signal|: the envelope of an
    oscillation, sampled once per half period."""
    s = np.abs(np.asarray(signal))
    i = np.nonzero((s[1:-1] > s[:-2]) & (s[1:-1] >= s[2:]))[0] + 1
    # A parabola through each maximum and its neighbours refines time and height.
    num = s[i - 1] - s[i + 1]
    den = s[i - 1] - 2 * s[i] + s[i + 1]
    shift = 0.5 * num / den
    dt = t[1] - t[0]
    return t[i] + shift * dt, s[i] - 0.25 * num * shift


def zero_crossing_frequency(t, signal):
    """Angular frequency from the first and last zero crossings (interpolated)."""
    s = np.asarray(signal)
    i = np.nonzero(np.signbit(s[:-1]) != np.signbit(s[1:]))[0]
    crossings = t[i] - s[i] * (t[i + 1] - t[i]) / (s[i + 1] - s[i])
    return math.pi * (len(crossings) - 1) / (crossings[-1] - crossings[0])


def scheme_frequency(omega, dt):
    """The frequency at which leapfrog with step dt oscillates a physical
    frequency omega: sin(w dt/2) = omega dt/2."""
    return 2 / dt * math.asin(omega * dt / 2)


def figure(width=6.4, height=4.0):
    fig, ax = plt.subplots(figsize=(width, height), layout="constrained")
    ax.grid(True, alpha=0.3)
    return fig, ax


def save(fig, outdir, name):
    path = pathlib.Path(outdir) / name
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def report(name, measured, theory):
    """The last line of every example: its main figure against theory."""
    print(f"{name}: measured {measured:.6g} theory {theory:.6g}")


def cpu_count():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


# ---- the kinetic dispersion relation of Maxwellian populations ----


def plasma_z(zeta):
    """The plasma dispersion function Z(zeta) = i sqrt(pi) w(zeta), valid in the
    whole complex plane (Landau's continuation below the real axis)."""
    from scipy.special import wofz

    return 1j * math.sqrt(math.pi) * wofz(zeta)


def kinetic_epsilon(omega, k, species):
    """The dielectric function of Maxwellian electron populations, each
    (density fraction, drift, thermal velocity) of a plasma of omega_p = 1:
    1 + sum of (f / (k vt)^2) (1 + zeta Z(zeta)), zeta = (omega - k vd)/(sqrt 2 k vt)."""
    eps = 1.0 + 0j
    for fraction, drift, vt in species:
        zeta = (omega - k * drift) / (math.sqrt(2) * k * vt)
        eps += fraction / (k * vt) ** 2 * (1 + zeta * plasma_z(zeta))
    return eps


def kinetic_root(k, species, guess):
    """A complex root omega of kinetic_epsilon near `guess` (secant iteration)."""
    w0, w1 = complex(guess), complex(guess) * (1 + 1e-3) + 1e-4j
    f0, f1 = kinetic_epsilon(w0, k, species), kinetic_epsilon(w1, k, species)
    for _ in range(100):
        w2 = w1 - f1 * (w1 - w0) / (f1 - f0)
        if abs(w2 - w1) < 1e-13 * max(1.0, abs(w2)):
            return w2
        w0, f0, w1, f1 = w1, f1, w2, kinetic_epsilon(w2, k, species)
    raise ArithmeticError(f"no kinetic root near {guess} at k = {k}")


def langmuir_root(k_debye):
    """The Langmuir wave's kinetic root omega + i gamma (omega_p = 1) at k lambda_D,
    followed from the Bohm-Gross estimate at small k, where the two agree, in
    steps along k."""
    k_debye = float(k_debye)
    omega = complex(math.sqrt(1 + 3 * 0.2**2))
    for kl in np.append(np.arange(0.2, k_debye, 0.02), k_debye):
        omega = kinetic_root(kl, [(1.0, 0.0, 1.0)], omega - 1e-3j)
    return omega


def quiet_load(length, populations, levels, per_level):
    """A quiet start: every population (density fraction, drift, thermal velocity)
    as `levels` cold beamlets at the quantiles of its Maxwellian, each beamlet of
    evenly spaced electrons (their share of levels * per_level), shifted against
    the others by the golden ratio. The density of every beamlet, and so of the
    plasma, has no Fourier component below the beamlet spacing's: the thermal noise
    of a random load is gone, and only what the run itself stirs up remains. It is
    the package's quiet load (loading="quiet"), here as arrays for `load=`.
    Returns (x, v), float64 arrays of levels * per_level electrons."""
    from tarvo.description import quiet_load as package_quiet_load

    x, v, _ = package_quiet_load(length, populations, levels, levels * per_level)
    return x, v


# ---- phase-space density pictures ----

PHASE_BINS = (256, 200)


def phase_space_histogram(x, v, length, v_range, bins=PHASE_BINS):
    """The electrons' density in phase space: a (position, velocity) histogram,
    electrons per bin, positions over the box and velocities over v_range."""
    h, _, _ = np.histogram2d(np.asarray(x, dtype=np.float64), np.asarray(v, dtype=np.float64),
                             bins=bins, range=[[0.0, length], list(v_range)])
    return h


def draw_phase_space(ax, h, length, v_range, vmax=None):
    """Draws a phase-space histogram as an image of the density f(x, v); returns
    the image (for a colour bar or an animation)."""
    image = ax.imshow(h.T, origin="lower", aspect="auto", cmap="magma", interpolation="nearest",
                      extent=(0.0, length, v_range[0], v_range[1]),
                      vmin=0.0, vmax=vmax if vmax is not None else h.max())
    ax.set_xlabel(r"position $x$")
    ax.set_ylabel(r"velocity $v$")
    return image


def animate_phase_space(frames, length, v_range, outdir, name, title, fps=10, vmax=None):
    """A GIF of phase-space histograms, frames of (time, histogram), on one colour
    scale (up to vmax; by default the densest bin of all)."""
    import matplotlib.animation as animation

    if vmax is None:
        vmax = max(h.max() for _, h in frames)
    fig, ax = plt.subplots(figsize=(5.6, 3.8), layout="constrained")
    image = draw_phase_space(ax, frames[0][1], length, v_range, vmax)
    label = ax.set_title("")

    def draw(frame):
        t, h = frame
        image.set_data(h.T)
        label.set_text(f"{title}, t = {t:.1f}")
        return image, label

    anim = animation.FuncAnimation(fig, draw, frames=frames, blit=False)
    anim.save(pathlib.Path(outdir) / name, writer=animation.PillowWriter(fps=fps), dpi=80)
    plt.close(fig)
