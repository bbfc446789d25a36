"""One description of a run: what a deck parses into, what a scan point is, what
`Plasma` is built from and what `save()` stores.

`Setup` is a frozen dataclass of the plasma (box, mesh, populations, perturbations,
boundaries), its diagnostics and its run length. Every key is declared once below,
with its default, its meaning and its check; a bad value is a `ParameterError`
whose `key` attribute names it ("cells", "beams[1].drift"). The deck-key reference
(`reference()`, `tarvo-run --help`, the documentation's key page) is made from the same
declarations, so the three cannot drift apart.

    >>> s = Setup.make(cells=64, per_cell=100, beams=[{"fraction": 1.0, "drift": 0.5}])
    >>> s.electrons, s.beams[0].drift
    (6400, 0.5)
"""
from __future__ import annotations

import dataclasses
import math
import numbers
import re
import struct
import textwrap
from typing import Any, Callable, Mapping, Optional, Tuple

from . import _core

ParameterError = _core.ParameterError

# The engine's limits (int32 indices, the 24-bit draws, float positions).
INT32_MAX = 2**31 - 1
SEED_MAX = 2**32 - 1
# A box longer than this loses the positions' resolution within a cell and makes
# the field energy overflow a float: refused rather than run to infinities.
LENGTH_MAX = 1.0e6

BOUNDARIES = {
    # name: (particle mode, field mode) of the engine
    "periodic": (1, 1),
    "reflecting": (2, 2),
    "reinjecting": (3, 2),
}


def parameter_error(key: str, message: str) -> ParameterError:
    """The one error of a bad setup: `str` is "key: message", `key` the key."""
    e = ParameterError(f"{key}: {message}")
    e.key = key
    return e


# ---- checks of single values ----

def _integer(key, value, lo=None, hi=None):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise parameter_error(key, f"an integer is needed, not {_short(value)}")
    value = int(value)
    if lo is not None and value < lo:
        raise parameter_error(key, f"must be at least {lo}, not {value}")
    if hi is not None and value > hi:
        raise parameter_error(key, f"must be at most {hi}, not {_short(value)}")
    return value


def _real(key, value, lo=None, strict=False, hi=None):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise parameter_error(key, f"a number is needed, not {_short(value)}")
    try:
        value = float(value)
    except OverflowError:
        raise parameter_error(key, "must be finite") from None
    if not math.isfinite(value):
        raise parameter_error(key, f"must be finite, not {value}")
    if lo is not None and (value <= lo if strict else value < lo):
        raise parameter_error(key, f"must be {'above' if strict else 'at least'} {lo:g}, "
                                   f"not {value:g}")
    if hi is not None and value > hi:
        raise parameter_error(key, f"must be at most {hi:g}, not {value:g}")
    return value


def _short(value, limit=60):
    """A value as an error line shows it: never a megabyte of it (a key as it is,
    any other value as its repr)."""
    text = value if isinstance(value, str) and limit == 40 else repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _choice(key, value, choices):
    if not isinstance(value, str) or value not in choices:
        raise parameter_error(key, f"must be one of {', '.join(map(repr, choices))}, "
                                   f"not {_short(value)}")
    return value


# ---- the populations and perturbations ----

@dataclasses.dataclass(frozen=True)
class Beam:
    """A drifting population of electrons.

    Parameters
    ----------
    fraction : float
        Share of the electrons, in (0, 1]; the fractions of all beams sum to 1.
    drift : float
        Drift velocity (box lengths per 1/omega_p).
    vt : float, optional
        Thermal spread, the standard deviation of a Gaussian (0, the default: a
        cold beam).

    Examples
    --------
    Two cold beams, the set-up of the two-stream instability:

    >>> beams = [Beam(0.5, 0.61), Beam(0.5, -0.61)]
    >>> Setup.make(vte=0.0, beams=beams).beams[1].drift
    -0.61
    """

    fraction: float
    drift: float
    vt: float = 0.0

    FIELDS = {"fraction": "share of the electrons, in (0, 1]; the beams' fractions sum to 1",
              "drift": "drift velocity", "vt": "thermal spread (0: cold)"}

    @classmethod
    def _checked(cls, key, value):
        table = _table(key, value, cls, required=("fraction", "drift"))
        fraction = _real(f"{key}.fraction", table["fraction"], 0.0, strict=True, hi=1.0)
        return cls(fraction, _real(f"{key}.drift", table["drift"]),
                   _real(f"{key}.vt", table.get("vt", 0.0), 0.0))


@dataclasses.dataclass(frozen=True)
class Perturbation:
    """A sinusoidal perturbation of the load in Fourier mode `mode`.

    Parameters
    ----------
    mode : int, optional
        Mode number m, k = 2 pi m / length (1).
    amplitude : float, optional
        The relative density dn/n0 of a density perturbation, the velocity of a
        velocity one (0.01).
    kind : {"density", "velocity"}, optional
        "density" displaces the electrons so that n = n0 (1 + amplitude cos(k x +
        phase)); "velocity" adds amplitude cos(k x + phase) to every velocity.
    phase : float, optional
        Phase in radians (0).
    species : str, optional
        The species perturbed, by name (None: every species alike, or the
        electrons of a plasma without species).

    Examples
    --------
    >>> Perturbation(mode=2, amplitude=0.05, kind="velocity")
    Perturbation(mode=2, amplitude=0.05, kind='velocity', phase=0.0, species=None)
    """

    mode: int = 1
    amplitude: float = 0.01
    kind: str = "density"
    phase: float = 0.0
    species: Optional[str] = None

    FIELDS = {"mode": "mode number m, k = 2 pi m / length",
              "amplitude": "dn/n0 (density) or the velocity (velocity)",
              "kind": "'density' or 'velocity'", "phase": "phase in radians",
              "species": "the species perturbed, by name (none: all alike)"}

    @classmethod
    def _checked(cls, key, value):
        table = _table(key, value, cls, required=())
        species = table.get("species")
        if species is not None and not isinstance(species, str):
            raise parameter_error(f"{key}.species", f"a species' name is needed, not "
                                  f"{_short(species)}")
        return cls(_integer(f"{key}.mode", table.get("mode", 1), 1, INT32_MAX),
                   _real(f"{key}.amplitude", table.get("amplitude", 0.01)),
                   _choice(f"{key}.kind", table.get("kind", "density"), ("density", "velocity")),
                   _real(f"{key}.phase", table.get("phase", 0.0)), species)


@dataclasses.dataclass(frozen=True)
class Drive:
    """An external field that drives the plasma: E_d(x, t) = amplitude g(t) sin(k x -
    omega t), added to the field the electrons feel (not to the recorded field).

    Parameters
    ----------
    amplitude : float
        Peak field (normalized units).
    omega : float
        Frequency in omega_p.
    mode : int, optional
        Fourier mode of the box, k = 2 pi mode / length (1, unless `k` is given).
    k : float, optional
        Or the wave number itself.
    rise : float, optional
        The envelope g rises as sin^2 over `rise` (default 0: at once) after
        `delay`, and falls as cos^2 over `rise` after `duration`.
    delay : float, optional
        Time before the rise (default 0).
    duration : float, optional
        Time at full amplitude (default None: for ever).

    Examples
    --------
    >>> d = Drive(amplitude=0.01, omega=1.16, mode=1, rise=10.0, duration=50.0)
    >>> d.envelope(5.0)  # half way up the sin^2 rise
    0.4999999999999999
    """

    amplitude: float
    omega: float
    mode: Optional[int] = None
    k: Optional[float] = None
    rise: float = 0.0
    delay: float = 0.0
    duration: Optional[float] = None

    FIELDS = {"amplitude": "peak field", "omega": "frequency in omega_p",
              "mode": "Fourier mode, k = 2 pi mode / length (1 unless k is given)",
              "k": "or the wave number itself",
              "rise": "sin^2 rise (and fall) time of the envelope (0: at once)",
              "delay": "time before the rise", "duration": "time at full amplitude (none: for ever)"}

    @classmethod
    def _checked(cls, key, value):
        table = _table(key, value, cls, required=("amplitude", "omega"))
        if table.get("mode") is not None and table.get("k") is not None:
            raise parameter_error(f"{key}.k", "give mode or k, not both")
        mode = table.get("mode")
        k = table.get("k")
        return cls(_real(f"{key}.amplitude", table["amplitude"], hi=1e30),
                   _real(f"{key}.omega", table["omega"], hi=1e30),
                   None if mode is None else _integer(f"{key}.mode", mode, 1, INT32_MAX),
                   None if k is None else _real(f"{key}.k", k, 0.0, strict=True, hi=1e30),
                   _real(f"{key}.rise", table.get("rise", 0.0), 0.0, hi=1e30),
                   _real(f"{key}.delay", table.get("delay", 0.0), hi=1e30),
                   None if table.get("duration") is None else
                   _real(f"{key}.duration", table["duration"], 0.0, hi=1e30))

    def wave_number(self, length: float) -> float:
        """Wave number of the drive.

        Parameters
        ----------
        length : float
            The box length.

        Returns
        -------
        float
            `k`, or 2 pi `mode` / `length`.
        """
        return self.k if self.k is not None else 2.0 * math.pi * (self.mode or 1) / length

    def envelope(self, t):
        """Envelope g(t) of the drive, between 0 and 1.

        Parameters
        ----------
        t : float or array-like
            Times, in 1/omega_p.

        Returns
        -------
        float or numpy.ndarray
            g at each time, of the shape of `t`.
        """
        import numpy as np

        t = np.asarray(t, dtype=np.float64)
        tau = t - self.delay
        flat = math.inf if self.duration is None else self.duration
        rise = self.rise
        with np.errstate(invalid="ignore", divide="ignore"):
            up = np.sin(0.5 * math.pi * np.clip(tau / rise, 0.0, 1.0)) ** 2 if rise else 1.0
            down = (np.cos(0.5 * math.pi * np.clip((tau - rise - flat) / rise, 0.0, 1.0)) ** 2
                    if rise else 0.0)
        g = np.where(tau < 0.0, 0.0,
                     np.where(tau < rise, up,
                              np.where(tau < rise + flat, 1.0,
                                       np.where(tau < 2.0 * rise + flat, down, 0.0))))
        return g if g.ndim else float(g)

    def field(self, t: float, x, length: float):
        """Field of the drive.

        Parameters
        ----------
        t : float
            Time, in 1/omega_p.
        x : array-like
            Positions.
        length : float
            The box length (for a drive given by `mode`).

        Returns
        -------
        numpy.ndarray
            E_d(x, t) at each position.
        """
        import numpy as np

        k = self.wave_number(length)
        return self.amplitude * self.envelope(t) * np.sin(k * np.asarray(x, np.float64) -
                                                          self.omega * t)


@dataclasses.dataclass(frozen=True)
class Emission:
    """A wall that emits a species: a current of particles entering the plasma
    through the wall every step.

    Parameters
    ----------
    wall : {"left", "right"}
        The emitting wall.
    current : float
        The emitted charge per unit time and area, as a magnitude (normalized units;
        the species' charge gives its sign).
    vt : float, optional
        Thermal velocity of a flux-weighted half-Maxwellian (0, the default: a cold
        emission, every particle at `drift`).
    drift : float, optional
        Speed into the plasma added to every particle (0); a cold emission needs one
        above 0.
    per_step : int, optional
        Particles emitted each step (16); their weights carry the current.
    limited : bool, optional
        Space-charge limited (False): each step the wall emits what brings the field
        at its face to zero (Gauss's law: as much charge per area as the field there),
        at most `current`, and nothing while the field pushes the species back: a
        cathode that can give more than the gap takes. Needs conducting walls.

    Examples
    --------
    A cathode at the left wall that gives as much current as the gap takes:

    >>> cathode = Emission("left", current=2.0, drift=0.005, limited=True)
    >>> electrons = Species("electrons", count=0, boundary="absorbing",
    ...                     emission=[cathode])
    >>> electrons.emission[0].wall
    'left'
    """

    wall: str
    current: float
    vt: float = 0.0
    drift: float = 0.0
    per_step: int = 16
    limited: bool = False

    FIELDS = {"wall": "'left' or 'right'", "current": "emitted charge per unit time, a "
              "magnitude", "vt": "thermal velocity of a flux-weighted half-Maxwellian (0: "
              "cold)", "drift": "speed into the plasma", "per_step": "particles emitted each "
              "step", "limited": "space-charge limited: what zeroes the field at the wall, at "
              "most current"}

    @classmethod
    def _checked(cls, key, value):
        table = _table(key, value, cls, required=("wall", "current"))
        limited = table.get("limited", False)
        if not isinstance(limited, bool):
            raise parameter_error(f"{key}.limited", f"true or false, not {_short(limited)}")
        e = cls(_choice(f"{key}.wall", table["wall"], ("left", "right")),
                _real(f"{key}.current", table["current"], 0.0, hi=1e30),
                _real(f"{key}.vt", table.get("vt", 0.0), 0.0, hi=1e30),
                _real(f"{key}.drift", table.get("drift", 0.0), 0.0, hi=1e30),
                _integer(f"{key}.per_step", table.get("per_step", 16), 1, 1 << 20), limited)
        if e.vt == 0.0 and e.drift == 0.0 and e.current > 0.0:
            raise parameter_error(f"{key}.drift", "a cold emission needs a speed into the "
                                  "plasma (drift > 0) or a thermal one (vt > 0)")
        return e


SPECIES_LOADINGS = ("program", "quiet", "random")
SPECIES_BOUNDARIES = ("periodic", "reflecting", "absorbing")


@dataclasses.dataclass(frozen=True)
class Species:
    """A kind of particle: electrons, ions, or a beam of either.

    Charge and mass are in units of the electron's (electrons: -1 and 1; hydrogen
    ions: 1 and 1836, or a reduced mass such as 100, the usual economy: the ions'
    time scale, and so the steps a run needs, grows as the square root of the
    mass). Densities are in units of the reference density, whose electrons have
    omega_pe = 1.

    Parameters
    ----------
    name : str
        Its name, unique in a plasma ("electrons", "ions").
    charge : float, optional
        Charge per particle in units of e (-1); not 0.
    mass : float, optional
        Mass in electron masses (1); above 0.
    density : float, optional
        Mean number density (1).
    vt : float, optional
        Thermal velocity, the standard deviation of its Maxwellian (None: the
        setup's vte).
    drift : float, optional
        Drift velocity (0).
    per_cell : int, optional
        Particles per cell; or `count`.
    count : int, optional
        The number of particles (neither: the setup's `electrons`).
    loading : {"program", "quiet", "random"}, optional
        "program" (the default): the program's own start, even positions with
        velocities at its quiet-start levels, shuffled by its draws; "quiet": evenly
        spaced positions paired with velocities at the Maxwellian's quantiles (cold
        beamlets, no thermal noise); "random": uniform positions and Gaussian
        velocities drawn from the run's seed.
    sample_vt : float, optional
        A weighted load: velocities loaded from a Maxwellian of this (larger)
        thermal velocity, each particle weighted by the ratio of the species'
        distribution to that one, so that its tail holds many light particles
        (None: equal weights).
    load : str, optional
        A .npz file with arrays x, v and optionally w (weights) of the particles,
        instead of a loading (the count is then theirs).
    boundary : {"periodic", "reflecting", "absorbing"}, optional
        Its particle boundary (None: the plasma's); "absorbing" takes out at the
        walls what reaches them, counting its charge on each wall.
    emission : Emission or list of them, optional
        Walls that emit it each step (a species may then start with count = 0).
    profile : list of [x, n] pairs, optional
        Its density's shape over the loaded region, a table of positions and relative
        densities linearly interpolated (scaled so that its mean is `density`); in
        Python also a function n(x) (not saved). None: uniform.
    source : float, optional
        A volume source: particles created uniformly between the walls (or over the
        box) at this rate, a number density per unit time, each drawn from the
        species' Maxwellian (vt, drift); electrons and ions of one rate and one
        source_per_step are an ionization source, created in pairs at the same
        places (0: none).
    source_per_step : int, optional
        Particles the source creates each step (16); their weights carry the rate.
    collision_rate : float, optional
        Krook collisions with a background at the species' own temperature, at
        this rate in omega_p (0: collisionless): each step every particle takes a
        fresh velocity from its Maxwellian (vt, drift) with the probability
        1 - exp(-collision_rate dt). They keep its distribution Maxwellian and
        free the particles a potential well would hold for ever, as collisions
        with a neutral gas do in a discharge.

    Examples
    --------
    Electrons and mobile ions of a hundred electron masses, eleven times colder
    (Ti = mi vti^2):

    >>> plasma = [Species("electrons", vt=1.0, per_cell=200),
    ...           Species("ions", charge=1.0, mass=100.0, vt=0.03, per_cell=200)]
    >>> Setup.make(species=plasma, cells=64, length=20.0).species[1].mass
    100.0
    """

    name: str
    charge: float = -1.0
    mass: float = 1.0
    density: float = 1.0
    vt: Optional[float] = None
    drift: float = 0.0
    per_cell: Optional[int] = None
    count: Optional[int] = None
    loading: str = "program"
    sample_vt: Optional[float] = None
    load: Optional[str] = None
    boundary: Optional[str] = None
    emission: Tuple[Emission, ...] = ()
    profile: Optional[Tuple[Tuple[float, float], ...]] = None
    source: float = 0.0
    source_per_step: int = 16
    collision_rate: float = 0.0

    FIELDS = {"name": "its name, unique", "charge": "charge in units of e (electrons -1)",
              "mass": "mass in electron masses", "density": "mean number density",
              "vt": "thermal velocity (none: vte)", "drift": "drift velocity",
              "per_cell": "particles per cell, or", "count": "the number of particles "
              "(neither: electrons)",
              "loading": "'program', 'quiet' or 'random'",
              "sample_vt": "a weighted load from a Maxwellian of this thermal velocity "
              "(none: equal weights)",
              "load": "a .npz file of arrays x, v[, w] instead of a loading",
              "boundary": "'periodic', 'reflecting' or 'absorbing' (none: the plasma's)",
              "emission": "[[species.emission]] tables of wall, current, vt, drift, "
              "per_step, limited: walls that emit it",
              "profile": "[[x, n], ...]: the density's shape, linearly interpolated (none: "
              "uniform)",
              "source": "a volume source: number density created per unit time (0: none)",
              "source_per_step": "particles the source creates each step",
              "collision_rate": "Krook collisions: the rate at which a particle takes a fresh "
              "velocity from its Maxwellian (0: none)"}

    @classmethod
    def _checked(cls, key, value):
        table = _table(key, value, cls, required=("name",))
        name = table["name"]
        if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_\-]*", name):
            raise parameter_error(f"{key}.name", "a name of letters, digits, _ and - is "
                                  f"needed, not {_short(name)}")
        key = f"species.{name}"
        charge = _real(f"{key}.charge", table.get("charge", -1.0), hi=1e30)
        if charge == 0.0 or abs(charge) < 1e-30:
            raise parameter_error(f"{key}.charge", "a species needs a charge (not 0)")
        if table.get("per_cell") is not None and table.get("count") is not None:
            raise parameter_error(f"{key}.count", "give per_cell or count, not both")
        load = table.get("load")
        if load is not None and not isinstance(load, str):
            raise parameter_error(f"{key}.load", f"a file name is needed, not {_short(load)}")
        if load is not None and table.get("profile") is not None:
            raise parameter_error(f"{key}.profile", "a load gives its own positions: no "
                                  "profile beside it")
        if table.get("count") == 0 and not table.get("emission") and not table.get("source"):
            raise parameter_error(f"{key}.count", "a species of no particles needs an "
                                  "emission or a source that brings some")
        if load is not None and (table.get("per_cell") is not None or
                                 table.get("count") is not None):
            raise parameter_error(f"{key}.load", "a load gives its own count: no per_cell "
                                  "or count beside it")
        opt = table.get
        return cls(name, charge,
                   _real(f"{key}.mass", opt("mass", 1.0), 0.0, strict=True, hi=1e30),
                   _real(f"{key}.density", opt("density", 1.0), 0.0, strict=True, hi=1e30),
                   None if opt("vt") is None else _real(f"{key}.vt", opt("vt"), 0.0, hi=1e30),
                   _real(f"{key}.drift", opt("drift", 0.0), hi=1e30),
                   None if opt("per_cell") is None else
                   _integer(f"{key}.per_cell", opt("per_cell"), 1, _core.ne_limit),
                   None if opt("count") is None else
                   _integer(f"{key}.count", opt("count"), 0, _core.ne_limit),
                   _choice(f"{key}.loading", opt("loading", "program"), SPECIES_LOADINGS),
                   None if opt("sample_vt") is None else
                   _real(f"{key}.sample_vt", opt("sample_vt"), 0.0, strict=True, hi=1e30),
                   load,
                   None if opt("boundary") is None else
                   _choice(f"{key}.boundary", opt("boundary"), SPECIES_BOUNDARIES),
                   _tables(f"{key}.emission", opt("emission"), Emission),
                   _profile(f"{key}.profile", opt("profile")),
                   _real(f"{key}.source", opt("source", 0.0), 0.0, hi=1e30),
                   _integer(f"{key}.source_per_step", opt("source_per_step", 16), 1, 1 << 20),
                   _real(f"{key}.collision_rate", opt("collision_rate", 0.0), 0.0, hi=1e30))

    def _particles(self, setup: "Setup") -> int:
        """Its number of particles in `setup` (a load's count is its file's)."""
        if self.per_cell is not None:
            return self.per_cell * setup.cells
        return self.count if self.count is not None else setup.electrons

    def _thermal_velocity(self, setup: "Setup") -> float:
        return setup.vte if self.vt is None else self.vt

    def _boundary_in(self, setup: "Setup") -> str:
        """Its particle boundary: its own, or the plasma's ('reflecting' for walls)."""
        if self.boundary is not None:
            return self.boundary
        return "periodic" if setup.boundary == "periodic" else "reflecting"

    @property
    def _is_program_electrons(self) -> bool:
        """Whether it is the program's electrons: the defaults, named anything."""
        return dataclasses.replace(self, name="electrons") == Species("electrons")


def _profile(key, value):
    """A density profile: [[x, n], ...] with increasing x and n >= 0, not all 0."""
    if value is None:
        return None
    if callable(value):
        return value  # Python's own; not saved
    if isinstance(value, (str, bytes, Mapping)) or not hasattr(value, "__iter__"):
        raise parameter_error(key, f"a table [[x, n], ...] is needed, not {_short(value)}")
    rows = []
    for i, row in enumerate(value):
        if isinstance(row, (str, bytes)) or not hasattr(row, "__len__") or len(row) != 2:
            raise parameter_error(f"{key}[{i}]", f"[x, n] is needed, not {_short(row)}")
        rows.append((_real(f"{key}[{i}][0]", row[0], hi=1e30),
                     _real(f"{key}[{i}][1]", row[1], 0.0, hi=1e30)))
    if len(rows) < 2 or any(b[0] <= a[0] for a, b in zip(rows, rows[1:])):
        raise parameter_error(key, "two or more rows of increasing x are needed")
    if not any(n > 0 for _, n in rows):
        raise parameter_error(key, "a profile of no density")
    return tuple(rows)


def _species_tables(key, value):
    items = _tables(key, value, Species)
    names = [s.name for s in items]
    for i, n in enumerate(names):
        if n in names[:i]:
            raise parameter_error(f"species.{n}.name", "two species of one name")
    return items


def _table(key, value, kind, required):
    """A population's table as a dict: given as a dict or as the dataclass."""
    if isinstance(value, kind):
        return dataclasses.asdict(value)
    if not isinstance(value, Mapping):
        raise parameter_error(key, f"a table of {', '.join(kind.FIELDS)} is needed, "
                                   f"not {_short(value)}")
    unknown = sorted(set(value) - set(kind.FIELDS), key=str)
    if unknown:
        raise parameter_error(f"{key}.{_short(unknown[0], 40)}",
                              f"unknown key (known: {', '.join(kind.FIELDS)})")
    for f in required:
        if f not in value:
            raise parameter_error(f"{key}.{f}", "missing")
    return dict(value)


def _tables(key, value, kind):
    if value is None:
        return ()
    items = [value] if isinstance(value, (Mapping, kind)) else value
    if isinstance(items, (str, bytes)) or not hasattr(items, "__iter__"):
        raise parameter_error(key, f"tables ([[{key}]]) are needed, not {_short(value)}")
    return tuple(kind._checked(f"{key}[{i}]", v) for i, v in enumerate(items))


def _modes(key, value):
    if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
        raise parameter_error(key, f"a non-empty list of mode numbers is needed, not "
                                   f"{_short(value)}")
    modes = tuple(_integer(f"{key}[{i}]", m, 0, INT32_MAX) for i, m in enumerate(value))
    if not modes:
        raise parameter_error(key, "a non-empty list of mode numbers is needed, not []")
    if len(set(modes)) != len(modes):
        raise parameter_error(key, f"each mode once, not {list(modes)}")
    return modes


def _pair(key, value):
    if isinstance(value, (str, bytes, Mapping)) or not hasattr(value, "__len__") or len(value) != 2:
        raise parameter_error(key, f"[left, right] is needed, not {_short(value)}")
    return tuple(_real(f"{key}[{i}]", v, hi=1e30) for i, v in enumerate(value))


def _range(key, value):
    lo, hi = _pair(key, value)
    if not lo < hi:
        raise parameter_error(key, f"[v_min, v_max] with v_min < v_max, not [{lo:g}, {hi:g}]")
    return lo, hi


def _voltage(key, value):
    if value is None:
        return None
    if isinstance(value, (list, tuple)) and len(value) == 2:
        value = {"amplitude": value[0], "omega": value[1]}
    if not isinstance(value, Mapping):
        raise parameter_error(key, f"a table {{amplitude = ..., omega = ...}} is needed, not "
                                   f"{_short(value)}")
    unknown = sorted(set(value) - {"amplitude", "omega"}, key=str)
    if unknown:
        raise parameter_error(f"{key}.{_short(unknown[0], 40)}",
                              "unknown key (known: amplitude, omega)")
    for f in ("amplitude", "omega"):
        if f not in value:
            raise parameter_error(f"{key}.{f}", "missing")
    return (_real(f"{key}.amplitude", value["amplitude"], hi=1e30),
            _real(f"{key}.omega", value["omega"], hi=1e30))


def _units(key, value):
    if value is None:
        return None
    if not isinstance(value, Mapping):
        raise parameter_error(key, "a table {length = ..., time = ...} is needed, not "
                                   f"{_short(value)}")
    unknown = sorted(set(value) - {"length", "time"}, key=str)
    if unknown:
        raise parameter_error(f"{key}.{_short(unknown[0], 40)}",
                              "unknown key (known: length, time)")
    return tuple(sorted((k, _real(f"{key}.{k}", v, 0.0, strict=True, hi=1e30))
                        for k, v in value.items()))


_TABLES = {"beams": "Beam", "perturbation": "Perturbation", "drive": "Drive",
           "species": "Species"}
_DOTTED = re.compile(r"^(beams|perturbation|drive|species)(?:\[(\d+)\])?\.(\w+)$")
# A species' key by its name: "species.ions.mass".
_NAMED = re.compile(r"^species\.([A-Za-z_][A-Za-z0-9_\-]*)\.(\w+)$")


def _merge_dotted(given: dict) -> dict:
    """Keys of one entry of a table, as a scan gives them ("drive.omega" for the
    first drive, "beams[1].drift"), merged into that table."""
    def dotted(k):
        return isinstance(k, str) and (_DOTTED.match(k) or _NAMED.match(k))

    out = {k: v for k, v in given.items() if not dotted(k)}
    for key, value in given.items():
        named = _NAMED.match(key) if isinstance(key, str) else None
        if named is not None:
            entries = out.get("species")
            entries = [] if entries is None else (
                [entries] if isinstance(entries, Mapping) or dataclasses.is_dataclass(entries)
                else list(entries))
            tables = [dataclasses.asdict(e) if dataclasses.is_dataclass(e) else dict(e)
                      for e in entries]
            for t in tables:
                if t.get("name") == named.group(1):
                    t[named.group(2)] = value
                    break
            else:
                raise parameter_error(key, f"there is no species {named.group(1)!r} to change "
                                      f"(given: {', '.join(str(t.get('name')) for t in tables)})")
            out["species"] = tables
            continue
        m = _DOTTED.match(key) if isinstance(key, str) else None
        if m is None:
            continue
        table, index, field = m.group(1), int(m.group(2) or 0), m.group(3)
        entries = out.get(table)
        entries = [] if entries is None else (
            [entries] if isinstance(entries, Mapping) or dataclasses.is_dataclass(entries)
            else list(entries))
        if index > len(entries) or (index == len(entries) and index > 0):
            raise parameter_error(key, f"there is no {table}[{index}] to change "
                                  f"({len(entries)} given)")
        if index == len(entries):
            entries.append({})
        entry = entries[index]
        entry = dataclasses.asdict(entry) if dataclasses.is_dataclass(entry) else dict(entry)
        entry[field] = value
        entries[index] = entry
        out[table] = entries
    return out


# ---- the description ----

def _key(default, doc, check: Callable, deck=True):
    return dataclasses.field(default=default, metadata={"doc": doc, "check": check,
                                                        "deck": deck})


def _int_key(default, doc, lo, hi=INT32_MAX):
    return _key(default, doc, lambda k, v: _integer(k, v, lo, hi))


@dataclasses.dataclass(frozen=True)
class Setup:
    """A run described once, checked as a whole.

    Build one with `Setup.make(**keywords)` (the keywords of `Plasma` and of a deck,
    `per_cell` and `steps`/`until` resolved); `as_dict()` gives it back as plain
    values that `make` takes again. Units are normalized: time in 1/omega_p,
    omega_p = sqrt(rho0), lengths in the box's units.

    Examples
    --------
    >>> s = Setup.make(cells=64, per_cell=100, boundary="reflecting")
    >>> s.electrons, s.replace(cells=32).cells
    (6400, 32)
    """

    length: float = _key(10.0, "box length",
                         lambda k, v: _real(k, v, 0.0, strict=True, hi=LENGTH_MAX))
    cells: int = _int_key(100, "mesh cells", 1, _core.nx_limit)
    electrons: int = _int_key(5000, "simulation electrons (or per_cell per cell)", 1,
                              _core.ne_limit)
    dt: float = _key(0.2, "time step in 1/omega_p; omega_p dt must stay below 2",
                     lambda k, v: _real(k, v, 0.0, strict=True))
    vte: float = _key(0.1, "thermal velocity of the quiet start",
                      lambda k, v: _real(k, v, 0.0))
    rho0: float = _key(1.0, "ion background density; omega_p = sqrt(rho0)",
                       lambda k, v: _real(k, v, 0.0, strict=True, hi=1e30))
    boundary: str = _key("periodic", "'periodic', 'reflecting' (walls half a cell inside "
                         "the ends) or 'reinjecting' (reflecting left wall, thermal "
                         "re-injection at the right)",
                         lambda k, v: _choice(k, v, tuple(BOUNDARIES)))
    loading: str = _key("program", "'program' (the program's quiet start, shuffled; beams drawn "
                        "at random) or 'quiet' (every population as `levels` cold beamlets at "
                        "its Maxwellian's quantiles, each of evenly spaced electrons)",
                        lambda k, v: _choice(k, v, ("program", "quiet")))
    levels: Optional[int] = _key(None, "velocity levels of a quiet load (none: electrons / 8)",
                                 lambda k, v: _integer(k, v, 1, _core.ne_limit))
    field_walls: str = _key("conducting", "with walls: 'conducting' (the potential held at both "
                            "walls, each wall's charge counted once; energy is kept) or "
                            "'program' (the program's own rule, which heats a bounded plasma)",
                            lambda k, v: _choice(k, v, ("conducting", "program")))
    wall_potential: Tuple[float, float] = _key(
        (0.0, 0.0), "potentials [left, right] of conducting walls", _pair)
    wall_voltage: Optional[Tuple[float, float]] = _key(
        None, "a voltage amplitude sin(omega t) on the right wall, over wall_potential: a "
        "table {amplitude = ..., omega = ...}", _voltage)
    floating: str = _key("none", "conducting walls left to float ('left', 'right', 'both'; "
                         "'none'): a floating wall keeps the charge that reaches it, its "
                         "potential follows", lambda k, v: _choice(k, v, ("none", "left", "right",
                                                                         "both")))
    steps: int = _int_key(200, "steps of the run (or until, a time)", 0)
    seed: int = _int_key(0, "0: the program's own draws; another value: a plasma of its "
                         "own, the same for the same seed", 0, SEED_MAX)
    beams: Tuple[Beam, ...] = _key((), "[[beams]] tables of fraction, drift, vt instead of "
                                   "the quiet thermal start",
                                   lambda k, v: _tables(k, v, Beam))
    species: Tuple[Species, ...] = _key(
        (), "[[species]] tables of name, charge, mass, density, vt, drift, per_cell or count, "
        "loading, sample_vt, load, boundary: particle kinds instead of the program's "
        "electrons (Species('electrons') alone is those electrons)", _species_tables)
    background: Optional[float] = _key(
        None, "with species: the immobile background's charge density (none: the one that "
        "neutralizes the species)", lambda k, v: _real(k, v, hi=1e30))
    perturbation: Tuple[Perturbation, ...] = _key(
        (), "[[perturbation]] tables of mode, amplitude, kind, phase",
        lambda k, v: _tables(k, v, Perturbation))
    drive: Tuple[Drive, ...] = _key(
        (), "[[drive]] (or [drive]) tables of amplitude, omega, mode or k, rise, delay, "
        "duration: external fields that add up", lambda k, v: _tables(k, v, Drive))
    modes: Tuple[int, ...] = _key((1, 2, 3), "Fourier modes of the field recorded", _modes)
    every: int = _int_key(1, "history entry every so many steps", 1)
    profiles_every: int = _int_key(0, "density, field and potential profiles every so many "
                                   "steps (0: off)", 0)
    phase_space_every: int = _int_key(0, "phase-space sample every so many steps (0: off)", 0)
    distribution_every: int = _int_key(0, "the binned distribution function f(v) of each "
                                       "species (or of the electrons) every so many steps "
                                       "(0: off)", 0)
    distribution_bins: int = _int_key(64, "velocity bins of f(v)", 2, 1 << 16)
    distribution_cells: int = _int_key(0, "position bins of f(x, v) beside f(v) (0: f(v) "
                                       "alone)", 0, 1 << 12)
    distribution_range: Optional[Tuple[float, float]] = _key(
        None, "[v_min, v_max] of f(v) (none: each species' drift +- 6 thermal velocities)",
        lambda k, v: _range(k, v))
    phase_space_samples: int = _int_key(2000, "electrons in the phase-space sample", 1)
    snapshots: int = _int_key(100, "the engine's snapshot files every so many steps (0: off)",
                              0)
    history_file: int = _int_key(1, "the engine's hist.data row every so many steps (0: off)",
                                 0)
    sort_every: int = _int_key(0, "the engine sorts the particles by cell every so many steps "
                               "(0: never): at fine meshes each thread's part of the mesh "
                               "then stays in its caches. It changes the particles' order, "
                               "and with it the last bits of sums over them (the kinetic "
                               "energy), and the phase-space sample holds the particles at its "
                               "places in the new order", 0)
    openpmd: int = _int_key(0, "openPMD files every so many steps (0: off)", 0)
    openpmd_units: Optional[Tuple[Tuple[str, float], ...]] = _key(
        None, "SI factors {length = m, time = s} of the openPMD output (none: 1e18 m^-3 "
        "at 1 eV)", _units)

    # ---- making one ----

    @classmethod
    def make(cls, values: Optional[Mapping[str, Any]] = None, /, **keywords) -> "Setup":
        """Check the keys and values of a run as a whole.

        Parameters
        ----------
        values : mapping, optional
            Keys and values, as a deck holds them; dotted keys
            (``"species.ions.vt"``) reach into tables.
        **keywords
            More keys, over `values`. ``per_cell`` may stand for ``electrons`` and
            ``until`` (a time) for ``steps``.

        Returns
        -------
        Setup
            The checked description.

        Raises
        ------
        ParameterError
            For an unknown key (with the nearest known ones) or the first bad
            value, the key named in its `key` attribute.
        """
        given = _merge_dotted({**(values or {}), **keywords})
        known = {f.name for f in dataclasses.fields(cls)} | {"per_cell", "until"}
        unknown = sorted((k for k in given if k not in known), key=str)
        if unknown:
            # The keys are many: the nearest ones by name, and where all are listed.
            import difflib

            near = difflib.get_close_matches(str(unknown[0]), sorted(known), n=3, cutoff=0.6)
            hint = f"; did you mean {' or '.join(near)}?" if near else ""
            raise parameter_error(_short(unknown[0], 40), f"unknown key{hint} (every key: "
                                  "tarvo-run --help, or tarvo.description.reference())")
        for a, b in (("electrons", "per_cell"), ("steps", "until")):
            if given.get(a) is not None and given.get(b) is not None:
                raise parameter_error(b, f"give {a} or {b}, not both")
        values = {}
        for f in dataclasses.fields(cls):
            if given.get(f.name) is not None:
                values[f.name] = f.metadata["check"](f.name, given[f.name])
        cells = values.get("cells", cls.cells)
        if given.get("per_cell") is not None:
            per_cell = _integer("per_cell", given["per_cell"], 1)
            if per_cell * cells > _core.ne_limit:
                raise parameter_error("per_cell", f"{per_cell} per cell of {cells} cells "
                                      f"exceeds the {_core.ne_limit} electrons a run can hold")
            values["electrons"] = per_cell * cells
        dt = values.get("dt", cls.dt)
        if given.get("until") is not None:
            until = _real("until", given["until"], 0.0)
            # The time step as the engine holds it, a float, as Plasma.run(until=) counts.
            dt32 = struct.unpack("f", struct.pack("f", dt))[0]
            steps = until / dt32 - 1e-9
            if steps > INT32_MAX:
                raise parameter_error("until", f"{until:g} is {steps:.3g} steps of {dt:g}, more "
                                      f"than the {INT32_MAX} a run can count")
            values["steps"] = max(0, math.ceil(steps))
        setup = cls(**values)
        setup._check_whole()
        return setup

    def _check_whole(self):
        """What no single key can say: the stability of the leapfrog, the speeds
        against the box, the beams' shares."""
        if self.uses_species:
            self._check_species()
        elif self.background is not None:
            raise parameter_error("background", "only a plasma of species has a background "
                                  "of its own (without species it is rho0)")
        omega_dt = math.sqrt(self.rho0) * self.dt
        if not omega_dt < 2.0:
            raise parameter_error("dt", f"omega_p dt = {omega_dt:g} makes the leapfrog unstable "
                                  "(it must stay below 2)")
        # Something that crosses the box in one step makes the boundaries and the
        # deposit meaningless (and, beyond that, the positions infinite).
        crossing = self.length / self.dt
        # The quiet start's fastest electron: vte sqrt(2 ln 2ne).
        fastest = self.vte * math.sqrt(2.0 * math.log(2.0 * self.electrons))
        if not self.beams and not self.uses_species and fastest >= crossing:
            raise parameter_error("vte", f"{self.vte:g}: the fastest electrons ({fastest:g}) "
                                  f"would cross the box in less than a step (length/dt = "
                                  f"{crossing:g})")
        if self.beams and self.sort_every:
            raise parameter_error("sort_every", "the beams' electrons are told apart by their "
                                  "order, which a sort changes: give each beam as a species")
        if self.beams:
            total = math.fsum(b.fraction for b in self.beams)
            if not math.isclose(total, 1.0, rel_tol=1e-9):
                raise parameter_error("beams", f"the fractions must sum to 1, not {total:g}")
            for i, b in enumerate(self.beams):
                if abs(b.drift) + 6.0 * b.vt >= crossing:
                    key = f"beams[{i}].{'drift' if abs(b.drift) >= 6.0 * b.vt else 'vt'}"
                    raise parameter_error(key, f"a beam at |drift| + 6 vt = "
                                          f"{abs(b.drift) + 6.0 * b.vt:g} crosses the box in "
                                          f"less than a step (length/dt = {crossing:g})")
                if math.floor(b.fraction * self.electrons + 0.5) < 1:
                    raise parameter_error(f"beams[{i}].fraction", f"every beam needs at least one "
                                          f"of the {self.electrons} electrons")
        if self.loading == "quiet":
            levels = self.quiet_levels
            try:
                quiet_counts(self.populations, levels, self.electrons)
            except ValueError as e:
                raise parameter_error("levels", str(e)) from None
        elif self.levels is not None:
            raise parameter_error("levels", "only a quiet load (loading = 'quiet') has levels")
        if self.floating != "none" and self.field_mode != 3:
            raise parameter_error("floating", "only conducting walls float (boundary "
                                  "'reflecting' or 'reinjecting', field_walls 'conducting')")
        if self.floating in ("right", "both") and self.wall_voltage is not None:
            raise parameter_error("wall_voltage", "a floating right wall holds no voltage")
        for key in ("wall_potential", "wall_voltage"):
            if getattr(self, key) not in ((0.0, 0.0), None) and self.field_mode != 3:
                raise parameter_error(key, "only conducting walls hold a potential (boundary "
                                      "'reflecting' or 'reinjecting', field_walls "
                                      "'conducting')")
        names = [s.name for s in self.species]
        for i, p in enumerate(self.perturbation):
            if p.species is not None and p.species not in names:
                raise parameter_error(f"perturbation[{i}].species",
                                      f"no species {p.species!r} (species: "
                                      f"{', '.join(names) or 'none'})")
            if p.kind == "velocity" and abs(p.amplitude) >= crossing:
                raise parameter_error(f"perturbation[{i}].amplitude",
                                      f"a velocity of {abs(p.amplitude):g} crosses the box in less "
                                      f"than a step (length/dt = {crossing:g})")

    def _check_species(self):
        crossing = self.length / self.dt
        for key, value, default in (("beams", self.beams, ()), ("loading", self.loading, "program"),
                                    ("levels", self.levels, None), ("rho0", self.rho0, 1.0)):
            if value != default:
                raise parameter_error(key, f"with species each species has its own {key}: give "
                                      "it there (beams as species of their own, a quiet "
                                      "load as loading = 'quiet', rho0 as density)")
        if self.boundary == "reinjecting":
            raise parameter_error("boundary", "species have periodic, reflecting or absorbing "
                                  "boundaries; 'reinjecting' is the program electrons' own")
        omega2 = 0.0
        for s in self.species:
            key = f"species.{s.name}"
            walls = s._boundary_in(self) != "periodic"
            if walls != (self.boundary != "periodic"):
                raise parameter_error(f"{key}.boundary", f"{s.boundary!r} does not go with the "
                                      f"plasma's boundary {self.boundary!r}")
            vt = s._thermal_velocity(self)
            if s.load is None and abs(s.drift) + 6.0 * max(vt, s.sample_vt or 0.0) >= crossing:
                raise parameter_error(f"{key}.vt", f"|drift| + 6 vt = "
                                      f"{abs(s.drift) + 6.0 * vt:g} crosses the box in less "
                                      f"than a step (length/dt = {crossing:g})")
            if s.emission and not walls:
                raise parameter_error(f"{key}.emission", "only walls emit (boundary "
                                      "'reflecting', the species' 'reflecting' or 'absorbing')")
            for e in s.emission:
                if e.limited and self.field_mode != 3:
                    raise parameter_error(f"{key}.emission", "a space-charge limited emission "
                                          "needs conducting walls (field_walls 'conducting')")
                if e.drift + 6.0 * e.vt >= crossing:
                    raise parameter_error(f"{key}.emission", f"emitted at {e.drift + 6 * e.vt:g}, "
                                          f"faster than the box in a step (length/dt = "
                                          f"{crossing:g})")
            brought = (s.source_per_step if s.source > 0.0 else 0) + sum(
                e.per_step for e in s.emission)
            if brought and s.load is None and s._boundary_in(self) != "absorbing":
                # Nothing leaves a species that no wall absorbs: what its sources bring
                # stays, and the run's end count is known now.
                held = s._particles(self) + self.steps * brought
                if held > _core.ne_limit:
                    raise parameter_error(f"{key}.source_per_step" if s.source > 0.0 else
                                          f"{key}.emission",
                                          f"{brought} particles a step for {self.steps} steps "
                                          f"make {held}, more than the {_core.ne_limit} a species "
                                          "can hold (none leaves: no wall absorbs it)")
            if s.sample_vt is not None and s.loading == "program":
                raise parameter_error(f"{key}.sample_vt", "a weighted load is 'quiet' or "
                                      "'random', not the program's")
            omega2 += s.charge * s.charge * s.density / s.mass
        omega_dt = math.sqrt(omega2) * self.dt
        if not omega_dt < 2.0:
            raise parameter_error("dt", f"omega_p dt = {omega_dt:g} (of all the species) makes "
                                  "the leapfrog unstable (it must stay below 2)")

    @property
    def uses_species(self) -> bool:
        """Whether the plasma is made of species rather than the program's electrons
        (a single Species("electrons") of defaults is those electrons)."""
        return bool(self.species) and not (len(self.species) == 1 and
                                           self.species[0]._is_program_electrons)

    @property
    def background_density(self) -> float:
        """The immobile background's charge density of a plasma of species: given,
        or the one that neutralizes them."""
        if self.background is not None:
            return self.background
        return -math.fsum(s.charge * s.density for s in self.species)

    def replace(self, **changes) -> "Setup":
        """Copy the description with some keys changed, checked again.

        Parameters
        ----------
        **changes
            The keys to change, as `make` takes them.

        Returns
        -------
        Setup
            The new description.
        """
        return Setup.make({**self.as_dict(), **changes})

    # ---- as plain values ----

    def as_dict(self) -> dict:
        """Give the description back as plain values.

        Returns
        -------
        dict
            Every key with its value as a deck or JSON holds it (lists and dicts);
            `make` takes it back.
        """
        out = {}
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if f.name in ("beams", "perturbation", "drive", "species"):
                value = [dataclasses.asdict(v) for v in value]
            elif f.name == "modes":
                value = list(value)
            elif f.name in ("wall_potential", "distribution_range") and value is not None:
                value = list(value)
            elif f.name == "wall_voltage" and value is not None:
                value = {"amplitude": value[0], "omega": value[1]}
            elif f.name == "openpmd_units" and value is not None:
                value = dict(value)
            out[f.name] = value
        return out

    @property
    def quiet_levels(self) -> int:
        """The velocity levels of a quiet load."""
        return self.levels if self.levels is not None else max(1, self.electrons // 8)

    @property
    def populations(self):
        """(density fraction, drift, thermal velocity) of each population: the beams,
        or the one thermal plasma."""
        if self.beams:
            return [(b.fraction, b.drift, b.vt) for b in self.beams]
        return [(1.0, 0.0, self.vte)]

    def _wall_potentials(self, t: float):
        """(left, right) potentials of the walls at time t."""
        left, right = self.wall_potential
        if self.wall_voltage is not None:
            amplitude, omega = self.wall_voltage
            right += amplitude * math.sin(omega * t)
        return left, right

    @property
    def particle_mode(self) -> int:
        """The engine's particle mode of `boundary` (1 periodic, 2 reflecting, 3
        re-injecting)."""
        return BOUNDARIES[self.boundary][0]

    @property
    def field_mode(self) -> int:
        """The engine's field mode: periodic; with walls the conducting solve (3), or
        the program's rule (2)."""
        if self.boundary == "periodic":
            return 1
        return 3 if self.field_walls == "conducting" else BOUNDARIES[self.boundary][1]

    @property
    def units(self) -> Optional[dict]:
        """The openPMD unit factors as a dict, or None for the default."""
        return None if self.openpmd_units is None else dict(self.openpmd_units)


def quiet_split(n, cells):
    """(levels, particles per level) of a species' quiet load of n particles on
    `cells` cells: as many particles per level as there are cells, or the most below
    that divide n evenly. A level of one particle per cell deposits a density
    without Fourier components on the mesh (its particles all at one offset in
    their cells), so that the cold beamlets do not stir each other up; the levels
    left resolve the Maxwellian."""
    per = next(p for p in range(min(n, cells), 0, -1) if n % p == 0)
    return n // per, per


def quiet_counts(populations, levels, electrons):
    """(levels, electrons per level) of each population of a quiet load; they must
    add up to the electrons."""
    counts = []
    for fraction, _, _ in populations:
        n_levels = max(1, round(fraction * levels))
        counts.append((n_levels, round(fraction * electrons / n_levels)))
    total = sum(n * per for n, per in counts)
    if total != electrons:
        raise ValueError(f"{levels} levels give {total} electrons, not {electrons}: the "
                         "electrons of each population must be a multiple of its levels")
    if any(per < 1 for _, per in counts):
        raise ValueError(f"{levels} levels are more than the {electrons} electrons")
    return counts


def quiet_load(length, populations, levels, electrons, left=0.0, exact_spread=False):
    """A quiet start: every population (density fraction, drift, thermal velocity) as
    cold beamlets at the quantiles of its Maxwellian, each beamlet of evenly spaced
    electrons over [left, left + length), shifted against the others by the golden
    ratio. The density of every beamlet, and so of the plasma, has no Fourier
    component below the beamlet spacing's: the thermal noise of a random load is
    gone. With `exact_spread` the levels are scaled so that their standard deviation
    is vt exactly (the midpoint quantiles alone fall short by about log(levels)/levels:
    1.3 % of the energy at 100 levels). Returns (x, v, population index), float64 and
    int arrays."""
    import statistics

    import numpy as np

    normal = statistics.NormalDist()
    xs, vs, which = [], [], []
    shift = 0
    for p, ((_, drift, vt), (n_levels, per)) in enumerate(
            zip(populations, quiet_counts(populations, levels, electrons))):
        j = np.arange(n_levels)
        quantiles = np.array([normal.inv_cdf((k + 0.5) / n_levels) for k in range(n_levels)])
        if exact_spread and n_levels > 1:
            quantiles *= 1.0 / math.sqrt(np.mean(quantiles**2))
        v_level = drift + vt * quantiles
        offset = np.modf((j + shift) * 0.6180339887498949)[0]
        xs.append((left + (np.arange(per)[None, :] + offset[:, None]) * (length / per)).ravel())
        vs.append(np.repeat(v_level, per))
        which.append(np.full(n_levels * per, p))
        shift += n_levels
    return np.concatenate(xs), np.concatenate(vs), np.concatenate(which)


# Keys a deck may hold besides the fields: the resolved ones.
def _parameters_section(cls) -> str:
    """A numpydoc Parameters section of a description's keys, from their own
    meanings and defaults, so that the reference cannot drift from the checks."""
    lines = ["", "    Parameters", "    ----------"]
    for f in dataclasses.fields(cls):
        if not f.metadata.get("deck", True):
            continue
        kind = {bool: "bool", int: "int", float: "float", str: "str",
                tuple: "tuple"}.get(type(f.default), "optional")
        doc = f.metadata["doc"]
        lines.append(f"    {f.name} : {kind}, default {_default_text(f.name, f.default)}")
        lines.append(textwrap.fill(f"{doc[0].upper()}{doc[1:]}.", 84, initial_indent=" " * 8,
                                   subsequent_indent=" " * 8))
    return "\n".join(lines) + "\n"


EXTRA_KEYS = {
    "per_cell": ("electrons per cell, instead of electrons", None),
    "until": ("run until this time, instead of steps", None),
}


def keys() -> dict:
    """Every key of a deck with (meaning, default), in the description's order."""
    out = {}
    for f in dataclasses.fields(Setup):
        if not f.metadata["deck"]:
            continue
        out[f.name] = (f.metadata["doc"], f.default)
        if f.name == "electrons":
            out["per_cell"] = EXTRA_KEYS["per_cell"]
        if f.name == "steps":
            out["until"] = EXTRA_KEYS["until"]
    return out


def _default_text(name, default):
    if name in ("beams", "perturbation", "drive", "species", "emission"):
        return "none"
    if default is None:
        return "none"
    if isinstance(default, tuple) and name == "wall_potential":
        return "[0.0, 0.0]"
    if isinstance(default, tuple):
        return "[" + ", ".join(map(str, default)) + "]"
    if isinstance(default, str):
        return f'"{default}"'
    return repr(default)


def reference(markdown: bool = True) -> str:
    """The deck-key reference: every key, its meaning and its default."""
    rows = [(name, _default_text(name, default), doc) for name, (doc, default) in keys().items()]
    for kind, table in (("species", Species), ("species[].emission", Emission), ("beams", Beam),
                        ("perturbation", Perturbation), ("drive", Drive)):
        defaults = {f.name: f.default for f in dataclasses.fields(table)}
        for field_name, doc in table.FIELDS.items():
            d = defaults[field_name]
            text = "required" if d is dataclasses.MISSING else _default_text(field_name, d)
            rows.append((f"{kind}[].{field_name}", text, doc))
    if markdown:
        lines = ["| key | default | meaning |", "|---|---|---|"]
        lines += [f"| `{k}` | {d} | {m} |" for k, d, m in rows]
        return "\n".join(lines) + "\n"
    width = max(len(k) for k, _, _ in rows)
    return "\n".join(f"  {k:<{width}}  {m} (default {d})" for k, d, m in rows) + "\n"


def _document_keys():
    head, sep, tail = Setup.__doc__.partition("\n    Examples\n")
    Setup.__doc__ = head.rstrip() + "\n" + _parameters_section(Setup) + "\n" + sep.lstrip("\n") + tail


_document_keys()
