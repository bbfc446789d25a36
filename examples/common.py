"""What the examples share: the module, quiet simulations, mode amplitudes, fits of
a growth rate and a frequency, and the figure style."""
import math
import os
import pathlib
import sys
import tempfile

import numpy as np

try:
    import tarvo
except ImportError:  # run from a checkout: the module built by `make python`
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "build" / "python"))
    import tarvo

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


class Plasma:
    """A simulation with the default parameters and every output off, in a
    scratch directory of its own: an example writes only its pictures."""

    def __init__(self, **changes):
        self._scratch = tempfile.TemporaryDirectory(prefix="tarvo-example-")
        self.sim = tarvo.Simulation(self._scratch.name, console=False)
        self.sim.parameters()
        for name, value in changes.items():
            record, field = name.split(".")
            setattr(getattr(self.sim, record), field, value)
        self.sim.diag.iout = self.sim.diag.ihist = self.sim.diag.igraph = 0
        self.sim.setup()
        self.sim.loadx()  # walls, charge and mass; the positions an example may replace

    @property
    def ne(self):
        return self.sim.phys.ne

    @property
    def x(self):
        """Positions of electrons 1..ne (a view)."""
        return self.sim.part.x[1 : self.ne + 1]

    @property
    def vx(self):
        return self.sim.part.vx[1 : self.ne + 1]

    @property
    def length(self):
        return self.sim.phys.grid_length

    def k(self, m):
        """Wave number of mode m of the periodic system."""
        return 2 * math.pi * m / self.length

    def solve(self):
        """Charge and field of the positions as they are (the step-0 solution)."""
        self.sim.density()
        self.sim.field()

    def step(self):
        self.sim.step()

    def time(self):
        return self.sim.grid.itime * self.sim.grid.dt

    def field(self):
        """The field on nodes 0..nx-1 (node nx is node 0 again), a copy."""
        return np.array(self.sim.grid.ex[: self.sim.grid.nx], dtype=np.float64)

    def mode(self, m):
        """Complex amplitude E_m of the field, ex(x) = Re(E_m exp(i k_m x)) + ..."""
        return mode_amplitudes(self.field())[m]

    def close(self):
        self.sim.close()
        self._scratch.cleanup()


def mode_amplitudes(ex):
    """Complex amplitudes of every mode of a periodic field sampled on nx nodes,
    normalized so that a field A cos(k_m x) has |amplitude| A."""
    return 2.0 * np.fft.rfft(ex, axis=-1) / ex.shape[-1]


def displace(plasma, m, amplitude):
    """Displaces every electron by amplitude * sin(k_m x): a density perturbation
    -amplitude * k_m * cos(k_m x) of the even load."""
    x = plasma.x.astype(np.float64)
    plasma.x[:] = (x + amplitude * np.sin(plasma.k(m) * x)) % plasma.length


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
