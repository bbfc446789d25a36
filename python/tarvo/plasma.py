"""The physicist's layer: a plasma set up in the words of the field, run with its
diagnostics kept in memory, saved and resumed.

Units are normalized: time in 1/omega_p, lengths in the units of the box, the ion
background density rho0 (1 by default, so omega_p = 1), velocities in length per
time; the Debye length is vte/omega_p.

    >>> p = Plasma(cells=64, electrons=64_000, beams=[Beam(0.5, 1.0), Beam(0.5, -1.0)])
    >>> p.run(until=30.0)
    >>> p.history.time, p.history.field_energy, p.history.mode(1)
"""
from __future__ import annotations

import dataclasses
import json
import math
import os
import signal
import tempfile
import threading
import warnings
from typing import Callable, Optional, Sequence

import numpy as np

from . import _core

BOUNDARIES = {
    # name: (particle mode, field mode)
    "periodic": (1, 1),
    "reflecting": (2, 2),
    "reinjecting": (3, 2),
}


@dataclasses.dataclass(frozen=True)
class Beam:
    """A drifting population: `fraction` of the electrons, drift velocity `drift`,
    thermal spread `vt` (a Gaussian of that standard deviation; 0: a cold beam)."""

    fraction: float
    drift: float
    vt: float = 0.0


@dataclasses.dataclass(frozen=True)
class Perturbation:
    """A sinusoidal perturbation of Fourier mode `mode` (k = 2 pi mode / length):
    kind "density" displaces the electrons so that dn/n0 = amplitude cos(k x + phase),
    kind "velocity" adds amplitude cos(k x + phase) to every velocity."""

    mode: int = 1
    amplitude: float = 0.01
    kind: str = "density"
    phase: float = 0.0


class History:
    """The diagnostics of a run in memory, one entry per recorded step, as NumPy
    arrays; readable at any time."""

    def __init__(self, modes: Sequence[int]):
        self.modes = tuple(int(m) for m in modes)
        self._rows = {k: [] for k in ("step", "time", "kinetic", "field", "momentum")}
        self._modes = []
        self._profiles = {k: [] for k in ("step", "density", "field", "potential")}
        self._phase = {k: [] for k in ("step", "x", "v")}

    # The scalar histories.
    step = property(lambda self: np.array(self._rows["step"], dtype=np.int64),
                    doc="Step numbers of the entries.")
    time = property(lambda self: np.array(self._rows["time"]), doc="Time of each entry.")
    kinetic_energy = property(lambda self: np.array(self._rows["kinetic"]),
                              doc="Kinetic energy, the sum of m v^2/2 (as in hist.data).")
    field_energy = property(lambda self: np.array(self._rows["field"]),
                            doc="Field energy, the sum of E^2/2 dx over the cells.")
    total_energy = property(lambda self: self.kinetic_energy + self.field_energy,
                            doc="Kinetic plus field energy.")
    momentum = property(lambda self: np.array(self._rows["momentum"]),
                        doc="Total momentum, the sum of m v.")

    @property
    def mode_amplitudes(self):
        """Complex amplitudes of the field's Fourier modes, one column per mode of
        `modes`: E(x) = sum of Re(a_m exp(i k_m x))."""
        return np.array(self._modes, dtype=complex).reshape(-1, len(self.modes))

    def mode(self, m: int):
        """The complex amplitude of the field's mode m at every entry."""
        return self.mode_amplitudes[:, self.modes.index(m)]

    @property
    def profiles(self):
        """Steps, density -rho_e, field and potential on nodes 0..nx, every
        `profiles_every` steps: a dict of arrays (entries by rows)."""
        return {k: np.array(v) for k, v in self._profiles.items()}

    @property
    def phase_space(self):
        """Steps, and positions and velocities of the sampled electrons, every
        `phase_space_every` steps: a dict of arrays (entries by rows)."""
        return {k: np.array(v) for k, v in self._phase.items()}

    def __len__(self):
        return len(self._rows["step"])

    @classmethod
    def load(cls, path, *, keywords=False):
        """The history of a run saved by `Plasma.save` (or by `tarvo run`, as its
        run.npz); with keywords=True also the plasma's keywords."""
        with np.load(path) as data:
            state = json.loads(str(data["state"]))
        h = cls(state["keywords"]["modes"])
        h._restore(state["history"])
        return (h, state["keywords"]) if keywords else h

    def __repr__(self):
        return f"History({len(self)} entries, modes {self.modes})"

    def _state(self):
        return {"rows": self._rows, "modes": [[(z.real, z.imag) for z in r] for r in self._modes],
                "profiles": {k: [np.asarray(v).tolist() for v in vs] for k, vs in self._profiles.items()},
                "phase": {k: [np.asarray(v).tolist() for v in vs] for k, vs in self._phase.items()}}

    def _restore(self, state):
        self._rows = {k: list(v) for k, v in state["rows"].items()}
        self._modes = [[complex(a, b) for a, b in r] for r in state["modes"]]
        self._profiles = {k: [np.array(v) if k != "step" else v for v in vs]
                          for k, vs in state["profiles"].items()}
        self._phase = {k: [np.array(v) if k != "step" else v for v in vs]
                       for k, vs in state["phase"].items()}


class Plasma:
    """A one-dimensional electron plasma in front of an immobile ion background.

    Keywords (normalized units):
      length        box length (10)
      cells         mesh cells (100)
      electrons     simulation electrons (5000), or per_cell electrons per cell
      dt            time step (0.2); omega_p dt must stay below 2
      vte           thermal velocity of the quiet start (0.1)
      rho0          ion background density (1); omega_p = sqrt(rho0)
      boundary      "periodic", "reflecting" (walls half a cell inside each end)
                    or "reinjecting" (reflecting left wall, thermal re-injection at
                    the right one)
      steps         steps of a run() without arguments (200)
      seed          0: the program's own draws; another value: a plasma of its own,
                    the same for the same seed
      beams         Beam(fraction, drift, vt) populations instead of the quiet
                    thermal start; their fractions sum to 1
      perturbation  a Perturbation (or a list of them) applied to the load
      load          (x, v): arrays of ne positions and velocities of one's own
      modes         Fourier modes of the field recorded in the history ((1, 2, 3))
      every         record the history every `every` steps (1)
      profiles_every, phase_space_every: also record the profiles and a phase-space
                    sample (phase_space_samples electrons) every so many steps (0: off)
      directory     where the engine writes its files (hist.data, snapshots);
                    None: a temporary directory of its own, removed at close
      threads       threads of the engine (None: OMP_NUM_THREADS, else the processors)
      console       the engine's run summary and progress lines on sys.stdout (False)
      snapshots, history_file: the engine's snapshot interval (100) and history-row
                    interval (1), 0 to switch off
      openpmd       write openPMD files (meshes and electrons, tarvo.openpmd) every
                    so many steps (0: off), into openpmd_path (directory/"openpmd"),
                    in the SI units of openpmd_units ({"length": m, "time": s};
                    None: the documented default of tarvo.openpmd)

    The engine's own view stays reachable as `.sim` (a tarvo.Simulation)."""

    def __init__(self, *, length=10.0, cells=100, electrons=None, per_cell=None, dt=0.2,
                 vte=0.1, rho0=1.0, boundary="periodic", steps=200, seed=0, beams=None,
                 perturbation=None, load=None, modes=(1, 2, 3), every=1, profiles_every=0,
                 phase_space_every=0, phase_space_samples=2000, directory=None, threads=None,
                 console=False, snapshots=100, history_file=1, openpmd=0, openpmd_path=None,
                 openpmd_units=None, _resume=None):
        if electrons is not None and per_cell is not None:
            raise ValueError("give electrons or per_cell, not both")
        if boundary not in BOUNDARIES:
            raise ValueError(f"boundary must be one of {', '.join(BOUNDARIES)}, not {boundary!r}")
        ne = int(electrons) if electrons is not None else (
            int(per_cell) * int(cells) if per_cell is not None else 5000)
        self._keywords = dict(length=float(length), cells=int(cells), electrons=ne, dt=float(dt),
                              vte=float(vte), rho0=float(rho0), boundary=boundary,
                              steps=int(steps), seed=int(seed),
                              modes=[int(m) for m in modes], every=int(every),
                              profiles_every=int(profiles_every),
                              phase_space_every=int(phase_space_every),
                              phase_space_samples=int(phase_space_samples),
                              snapshots=int(snapshots), history_file=int(history_file))
        if self._keywords["every"] < 1:
            raise ValueError("every must be at least 1")
        if int(openpmd) < 0:
            raise ValueError("openpmd must be 0 (off) or a positive step interval")
        self._scratch = None
        self._openpmd = None
        if directory is None:
            self._scratch = tempfile.TemporaryDirectory(prefix="tarvo-")
            directory = self._scratch.name
        self.directory = os.path.abspath(os.fsdecode(directory))
        os.makedirs(self.directory, exist_ok=True)
        self.sim = _core.Simulation(self.directory, console=console, threads=threads)
        s = self.sim
        s.parameters()
        s.grid.nx = cells
        s.phys.ne = ne
        s.phys.grid_length = length
        s.grid.dt = dt
        s.phys.vte = vte
        s.phys.rho0 = rho0
        s.grid.bc_particle, s.grid.bc_field = BOUNDARIES[boundary]
        s.grid.ntrun = steps
        s.diag.igraph = snapshots
        s.diag.ihist = history_file
        s.seed = seed
        s.setup()
        self.history = History(modes)
        self.interrupted = False
        self.stopped_by = None
        rng = np.random.default_rng(seed)
        n_sample = min(self._keywords["phase_space_samples"], ne)
        self._sample = np.sort(rng.choice(ne, size=n_sample, replace=False)) + 1
        if int(openpmd):
            from .openpmd import Writer
            self._openpmd = Writer(self, openpmd_path if openpmd_path is not None else
                                   os.path.join(self.directory, "openpmd"), openpmd,
                                   openpmd_units)
        if _resume is not None:
            _resume(self)
            return
        self._load(beams, perturbation, load, rng)

    # ---- loading ----

    def _load(self, beams, perturbation, load, rng):
        s = self.sim
        s.grid.itime = 0
        s.loadx()  # walls, charge and mass, even positions
        s.loadv()  # the quiet thermal start
        ne = self.ne
        if beams:
            beams = list(beams)
            fractions = np.array([b.fraction for b in beams], dtype=float)
            if np.any(fractions <= 0) or not math.isclose(fractions.sum(), 1.0, rel_tol=1e-9):
                raise ValueError("beam fractions must be positive and sum to 1")
            # Every beam spread evenly over the box on its own: beam b takes n_b of
            # the even load's positions, equally spaced among them, so that its
            # density, and not only the plasma's, has no noise (two equal beams
            # take every other position). Beams may share a position.
            counts = np.floor(fractions * ne + 0.5).astype(np.int64)
            counts[-1] = ne - counts[:-1].sum()
            if np.any(counts < 1):
                raise ValueError(f"every beam needs at least one of the {ne} electrons")
            even = np.sort(self.x.astype(np.float64))
            which = np.repeat(np.arange(len(beams)), counts)
            x = np.empty(ne)
            v = np.empty(ne)
            for b, beam in enumerate(beams):
                mine = which == b
                n_b = int(counts[b])
                x[mine] = even[((np.arange(n_b) + 0.5) * ne / n_b).astype(np.int64)]
                v[mine] = beam.drift + (beam.vt * rng.standard_normal(n_b) if beam.vt else 0)
            self.x[:] = x
            self.v[:] = v
            self.beam = which
        if load is not None:
            x, v = load
            x = np.asarray(x, dtype=np.float32)
            v = np.asarray(v, dtype=np.float32)
            if x.shape != (ne,) or v.shape != (ne,):
                raise ValueError(f"load must be two arrays of {ne} entries")
            self.x[:] = x
            self.v[:] = v
        perturbations = perturbation if isinstance(perturbation, (list, tuple)) else (
            [] if perturbation is None else [perturbation])
        for p in perturbations:
            self._perturb(p)
        s.density()
        s.field()
        s.diagnostics()
        self._record()

    def _perturb(self, p: Perturbation):
        k = 2 * math.pi * p.mode / self.length
        x = self.x.astype(np.float64)
        if p.kind == "density":
            x = x - p.amplitude / k * np.sin(k * x + p.phase)
            lo, hi = self.sim.phys.wall_left, self.sim.phys.wall_right
            if self.boundary == "periodic":
                x = np.mod(x, self.length)
            else:
                x = np.clip(x, lo, np.nextafter(np.float32(hi), np.float32(lo)))
            self.x[:] = x
        elif p.kind == "velocity":
            self.v[:] = self.v + p.amplitude * np.cos(k * x + p.phase)
        else:
            raise ValueError(f"perturbation kind must be 'density' or 'velocity', not {p.kind!r}")

    # ---- running ----

    def run(self, steps: Optional[int] = None, *, until: Optional[float] = None,
            callback: Optional[Callable[["Plasma"], None]] = None, callback_every: int = 1,
            progress: Optional[bool] = None, stop_on: Sequence[int] = (signal.SIGINT,)):
        """Advances `steps` steps (default: to the `steps` of the setup), or until
        the time `until`. `callback(plasma)` is called every `callback_every` steps.
        A progress bar (tqdm) shows on runs of 1000 steps or more unless `progress`
        is False. Ctrl-C (or another signal of `stop_on`) returns at the next step
        boundary, after that step's diagnostics, with `interrupted` set and the
        signal in `stopped_by`; every diagnostic up to it is kept."""
        if steps is not None and until is not None:
            raise ValueError("give steps or until, not both")
        if until is not None:
            steps = max(0, math.ceil((until - self.time) / self.dt - 1e-9))
        elif steps is None:
            steps = max(0, self._keywords["steps"] - self.step_number)
        steps = int(steps)
        bar = None
        if progress or (progress is None and steps >= 1000):
            try:
                from tqdm.auto import tqdm
                bar = tqdm(total=steps, unit="step", leave=False)
            except ImportError:
                if progress:
                    warnings.warn("tqdm is not installed: no progress bar", RuntimeWarning)
        self.interrupted = False
        self.stopped_by = None
        caught = []
        previous = {}
        # A signal only marks the run to stop: the step, its diagnostics and its
        # files are finished first, so none of them is left half written.
        if threading.current_thread() is threading.main_thread():
            for signum in stop_on:
                previous[signum] = signal.signal(signum, lambda n, _f: caught.append(n))
        try:
            for n in range(steps):
                try:
                    self.sim.step()
                except KeyboardInterrupt:
                    # The step finished (the engine ran it to the end); stop here.
                    caught.append(signal.SIGINT)
                self._record()
                if bar is not None:
                    bar.update()
                if callback is not None and (n + 1) % callback_every == 0:
                    callback(self)
                if caught:
                    break
        except KeyboardInterrupt:
            caught.append(signal.SIGINT)
        finally:
            for signum, handler in previous.items():
                signal.signal(signum, handler)
            if bar is not None:
                bar.close()
        if caught:
            self.interrupted = True
            self.stopped_by = signal.Signals(caught[0])
        return self

    def _record(self):
        it = self.step_number
        kw = self._keywords
        if self._openpmd is not None:
            self._openpmd.record(self)
        if it % kw["every"] == 0:
            h = self.history._rows
            ex = self.sim.grid.ex[: self.cells].astype(np.float64)
            h["step"].append(it)
            h["time"].append(float(np.float32(it * np.float64(self.dt))))
            h["kinetic"].append(float(self.sim.kinetic_energy()))
            h["field"].append(float(0.5 * np.sum(ex * ex) * self.dx))
            h["momentum"].append(float(self.sim.phys.e_mass * np.sum(self.v, dtype=np.float64)))
            spectrum = np.fft.rfft(ex) * (2.0 / self.cells)
            self.history._modes.append([spectrum[m] if m < spectrum.size else 0j
                                        for m in self.history.modes])
        if kw["profiles_every"] and it % kw["profiles_every"] == 0:
            p = self.history._profiles
            p["step"].append(it)
            p["density"].append(self.density.copy())
            p["field"].append(self.field.copy())
            p["potential"].append(self.potential.copy())
        if kw["phase_space_every"] and it % kw["phase_space_every"] == 0:
            q = self.history._phase
            q["step"].append(it)
            q["x"].append(self.sim.part.x[self._sample].copy())
            q["v"].append(self.sim.part.vx[self._sample].copy())

    # ---- plain views ----

    ne = property(lambda self: self.sim.phys.ne, doc="Number of electrons.")
    cells = property(lambda self: self.sim.grid.nx, doc="Number of mesh cells.")
    length = property(lambda self: float(self.sim.phys.grid_length), doc="Box length.")
    dt = property(lambda self: float(self.sim.grid.dt), doc="Time step.")
    dx = property(lambda self: float(self.sim.grid.dx), doc="Mesh spacing.")
    boundary = property(lambda self: self._keywords["boundary"], doc="Boundary conditions.")
    step_number = property(lambda self: self.sim.grid.itime, doc="Steps done.")
    time = property(lambda self: float(np.float32(self.step_number * np.float64(self.dt))),
                    doc="Time reached, as the engine writes it.")
    x = property(lambda self: self.sim.part.x[1: self.ne + 1],
                 doc="Positions of the ne electrons (a writable view).")
    v = property(lambda self: self.sim.part.vx[1: self.ne + 1],
                 doc="Velocities of the ne electrons (a writable view).")
    nodes = property(lambda self: (self.dx * np.arange(self.cells + 1)).astype(np.float32),
                     doc="Positions of the mesh nodes 0..nx.")
    density = property(lambda self: -self.sim.grid.rhoe[: self.cells + 1],
                       doc="Electron density -rho_e on the nodes (a copy).")
    field = property(lambda self: self.sim.grid.ex[: self.cells + 1],
                     doc="Electric field on the nodes (a view).")
    potential = property(lambda self: self.sim.grid.phi[: self.cells + 1],
                         doc="Potential on the nodes (a view).")

    def k(self, m: int) -> float:
        """Wave number of Fourier mode m of the box."""
        return 2 * math.pi * m / self.length

    @property
    def debye_length(self):
        return self._keywords["vte"] / math.sqrt(self._keywords["rho0"])

    def __repr__(self):
        kw = self._keywords
        return (f"Plasma(length={kw['length']}, cells={kw['cells']}, electrons={kw['electrons']}, "
                f"dt={kw['dt']}, vte={kw['vte']}, rho0={kw['rho0']}, boundary={kw['boundary']!r}, "
                f"seed={kw['seed']}; step {self.step_number}, t = {self.time:g})")

    # ---- save and resume ----

    _RECORDS = {
        "grid": ("nx", "dx", "dt", "itime", "bc_particle", "bc_field", "ntrun"),
        "phys": ("qe", "vte", "q_over_me", "e_mass", "ne", "xload", "wall_left", "wall_right",
                 "rho0", "grid_length"),
        "diag": ("iout", "ihist", "igraph"),
    }

    def save(self, path):
        """Saves the run at the step boundary it is at: the arrays, every parameter
        and counter, the random streams' states and the history, in one .npz file
        that `Plasma.resume` reads back."""
        s = self.sim
        scalars = {f"{r}.{f}": getattr(getattr(s, r), f) for r, fs in self._RECORDS.items()
                   for f in fs}
        state = {"keywords": self._keywords, "scalars": scalars, "isnap": s.isnap,
                 "streams": s._stream_states(), "history": self.history._state(),
                 "sample": self._sample.tolist()}
        # Into a file beside it first, so that a failed save never replaces a good one.
        path = os.fspath(path)
        part = path + ".part"
        with open(part, "wb") as f:
            np.savez(f, x=s.part.x, vx=s.part.vx, rhoe=s.grid.rhoe, ex=s.grid.ex,
                     phi=s.grid.phi, state=np.array(json.dumps(state)))
        os.replace(part, path)

    @classmethod
    def resume(cls, path, *, directory=None, threads=None, console=False, openpmd=0,
               openpmd_path=None, openpmd_units=None):
        """A run saved by `save`, ready to go on: stepping it gives the same bits as
        the run that went on would have. The engine's files start afresh in
        `directory` from the saved step; openPMD files (`openpmd=N`) go on from it,
        into the same series when `openpmd_path` is the earlier run's."""
        with np.load(path) as data:
            arrays = {k: data[k].copy() for k in ("x", "vx", "rhoe", "ex", "phi")}
            state = json.loads(str(data["state"]))
        kw = dict(state["keywords"])
        per_cell = None

        def restore(p):
            s = p.sim
            for name, value in state["scalars"].items():
                r, f = name.split(".")
                setattr(getattr(s, r), f, value)
            s.isnap = state["isnap"]
            s._set_stream_states([tuple(t) for t in state["streams"]])
            for k, record, field in (("x", "part", "x"), ("vx", "part", "vx"),
                                     ("rhoe", "grid", "rhoe"), ("ex", "grid", "ex"),
                                     ("phi", "grid", "phi")):
                getattr(getattr(s, record), field)[:] = arrays[k]
            p.history._restore(state["history"])
            p._sample = np.array(state["sample"], dtype=np.int64)

        return cls(length=kw["length"], cells=kw["cells"], electrons=kw["electrons"],
                   per_cell=per_cell, dt=kw["dt"], vte=kw["vte"], rho0=kw["rho0"],
                   boundary=kw["boundary"], steps=kw["steps"], seed=kw["seed"],
                   modes=kw["modes"], every=kw["every"], profiles_every=kw["profiles_every"],
                   phase_space_every=kw["phase_space_every"],
                   phase_space_samples=kw["phase_space_samples"], snapshots=kw["snapshots"],
                   history_file=kw["history_file"], directory=directory, threads=threads,
                   console=console, openpmd=openpmd, openpmd_path=openpmd_path,
                   openpmd_units=openpmd_units, _resume=restore)

    # ---- files ----

    def close(self):
        """Closes the engine's history file (and removes the temporary directory, if
        the plasma made one) and the openPMD series."""
        if self._openpmd is not None:
            self._openpmd.close()
            self._openpmd = None
        self.sim.close()
        if self._scratch is not None:
            self._scratch.cleanup()
            self._scratch = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
