"""The physicist's layer: a plasma set up in the words of the field, run with its
diagnostics kept in memory, saved and resumed.

Units are normalized: time in 1/omega_p, lengths in the units of the box, the ion
background density rho0 (1 by default, so omega_p = 1), velocities in length per
time; the Debye length is vte/omega_p.

    >>> p = Plasma(cells=64, electrons=6400, vte=0.0, beams=[Beam(0.5, 1.0), Beam(0.5, -1.0)])
    >>> h = p.run(until=30.0).history
    >>> h.time.shape, h.field_energy.shape, h.mode(1).dtype
    ((151,), (151,), dtype('complex128'))
"""
from __future__ import annotations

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
from .description import (  # noqa: F401
    BOUNDARIES,
    INT32_MAX,
    Beam,
    Perturbation,
    Setup,
    Species,
    _integer,
    parameter_error,
    quiet_load,
    quiet_split,
)
from .scans import _cores

# The layout of a saved run, written into it: a file of another layout is refused.
SAVE_FORMAT = "tarvo-run-2"


class RunFileError(ValueError):
    """A saved run that cannot be resumed or read: not one, or inconsistent."""


class _Table:
    """Rows of scalars, one column each of a table of float64 values (integers such
    as step numbers exactly), grown by doubling: an entry is one row of it, which
    the engine writes in one call where it forms the whole entry."""

    def __init__(self, columns, entries=0):
        self.columns = columns
        self.index = {name: c for c, name in enumerate(columns)}
        self.values = np.full((max(entries, 64), len(columns)), math.nan)
        self.n = entries

    def __len__(self):
        return self.n

    def column(self, name):
        """A copy of the entries' values of one row."""
        return self.values[: self.n, self.index[name]].copy()

    def last(self, name):
        """The last entry's value of one row (there is one)."""
        return float(self.values[self.n - 1, self.index[name]])

    def room(self):
        """The table, with room for one more entry."""
        if self.n == len(self.values):
            grown = np.empty((2 * len(self.values), len(self.columns)))
            grown[: self.n] = self.values
            self.values = grown
        return self.values

    def append(self, **values):
        """Appends an entry with these values of its rows; the rest are NaN."""
        row = self.room()[self.n]
        row[:] = math.nan
        for name, value in values.items():
            row[self.index[name]] = value
        self.n += 1

    def __getstate__(self):
        return {**self.__dict__, "values": self.values[: self.n].copy()}

    def __setstate__(self, state):
        self.__dict__.update(state)
        if len(self.values) == 0:
            self.values = np.empty((64, len(self.columns)))


class _NextKinetic:
    """The kinetic energy of v(n + 1/2) at one step, kept as its value (NaN at any
    other step), for a history copied away from the state it came from."""

    def __init__(self, step, value):
        self.step = step
        self.value = value

    def __call__(self, step):
        return self.value if step == self.step else math.nan


def _field_sums(fields, dx, modes, keep=False):
    """The field energies and the amplitudes of `modes` of the rows of `fields` (which
    it squares in place unless `keep`): each row's own transform and sum, the same
    bits wherever they run."""
    cells = fields.shape[1]
    spectrum = np.fft.rfft(fields, axis=1)
    spectrum *= 2.0 / cells
    squares = np.multiply(fields, fields, out=None if keep else fields)
    energy = 0.5 * np.sum(squares, axis=1) * dx
    top = spectrum.shape[1]
    return energy, [[row[m] if m < top else 0j for m in modes] for row in spectrum]


_TRANSFORMS = None  # (process, executor): the field transforms' thread


def _transforms():
    """The thread that transforms full buffers of fields behind a run (History._flush)."""
    global _TRANSFORMS
    # A process forked from this one has the executor's object but not its thread.
    if _TRANSFORMS is None or _TRANSFORMS[0] != os.getpid():
        from concurrent.futures import ThreadPoolExecutor
        executor = ThreadPoolExecutor(1, "tarvo-modes")
        # Its thread started now, not at the first full buffer: started beside the
        # engine's threads on a machine they fill, it took 3.6 ms.
        executor.submit(int)
        _TRANSFORMS = (os.getpid(), executor)
    return _TRANSFORMS[1]


def _free_processor(threads):
    """Whether the process may use more processors than the engine's `threads`: a
    thread beside them then takes none from them (on a full machine it would hold up
    the whole team)."""
    return 0 < threads < _cores()


class History:
    """The diagnostics of a run in memory, one entry per recorded step, as NumPy
    arrays; readable at any time.

    Time levels. The leapfrog holds positions and fields at whole steps and
    velocities half a step behind. The entry of step n therefore has `time`,
    `field_energy`, `mode_amplitudes`, profiles and phase-space positions at
    t_n = n dt, while `kinetic_energy` (as in hist.data) and `momentum` are those
    of v(n - 1/2), and the phase-space velocities are v(n - 1/2).
    `kinetic_energy_centred` is the kinetic energy at t_n, the mean of those of
    v(n - 1/2) and v(n + 1/2); `total_energy` adds it to the field energy, both at
    t_n. The last entry's centred value needs v(n + 1/2): until the next step gives
    it, it is formed from the state at the entry (the push's velocity update without
    the move), and replaced by the step's own value once that step is done.

    Parameters
    ----------
    modes : sequence of int
        The Fourier modes of the field that are recorded.
    """

    _ROWS = ("step", "time", "kinetic", "field", "momentum", "kinetic_centred", "drive_work",
             "drive_work_centred", "wall_charge_left", "wall_charge_right")
    # Rows that runs saved before them lack (read back as NaN).
    _LATER_ROWS = ("wall_potential_left", "wall_potential_right", "circuit_charge_left",
                   "circuit_charge_right")
    _SPECIES_ROWS = ("kinetic", "momentum", "count", "absorbed_left", "absorbed_right",
                     "emitted", "energy_left", "energy_right")

    # The rows of an entry, and of each species' entry, are the columns of tables
    # in the engine's order: it writes whole entries (of every plasma but one of beams).
    _COLUMNS = tuple(_core.ENTRY_COLUMNS)
    _SPECIES_COLUMNS = tuple(_core.SPECIES_ENTRY_COLUMNS)
    assert sorted(_COLUMNS) == sorted(_ROWS + _LATER_ROWS)
    assert sorted(_SPECIES_COLUMNS) == sorted(_SPECIES_ROWS)

    def __init__(self, modes: Sequence[int]):
        self.modes = tuple(int(m) for m in modes)
        self._entries = _Table(self._COLUMNS)
        self._modes = []
        self._profiles = {k: [] for k in ("step", "density", "field", "potential")}
        # f(v) every distribution_every steps: its steps, each population's rows by
        # name, and the bin edges of each.
        self._distribution = {"step": []}
        self._edges = {}
        self._phase_density = {}
        self._phase = {k: [] for k in ("step", "x", "v")}
        # Per species, by name: its rows (_SPECIES_ROWS), one per entry; the species'
        # index of each phase-space column.
        self._species = {}
        self._phase_species = None
        # A function giving the kinetic energy of v(n + 1/2) from the state at the
        # last entry, where that state is at hand (a plasma's, a saved run's).
        self._next_kinetic = None
        # The field of recent entries (float32 rows) whose energy and modes are formed
        # later, many at once and before any is read: a NumPy call right after a step
        # costs tens of microseconds, its code and data no longer in the caches, and
        # the row-wise sums and transforms of a stack give each row's bits. The rows
        # go into one buffer as they come, with no array made per entry.
        self._pending = []
        self._pending_dx = 0.0
        self._field_rows = None

    # The scalar histories.
    def _column(self, name):
        return self._entries.column(name)

    step = property(lambda self: self._column("step").astype(np.int64),
                    doc="Step numbers of the entries.")
    time = property(lambda self: self._column("time"),
                    doc="Time t_n of each entry, as the engine writes it.")
    kinetic_energy = property(lambda self: self._column("kinetic"),
                              doc="Kinetic energy of v(n - 1/2), the sum of m v^2/2 "
                                  "(as in hist.data).")
    @property
    def kinetic_energy_centred(self):
        """Kinetic energy at t_n: the mean of those of v(n - 1/2) and v(n + 1/2)."""
        out = self._column("kinetic_centred")
        if len(out) and math.isnan(out[-1]) and self._next_kinetic is not None:
            e = self._entries
            out[-1] = 0.5 * (e.last("kinetic") + self._next_kinetic(int(e.last("step"))))
        return out

    @property
    def field_energy(self):
        """Field energy at t_n, the sum of E^2/2 dx over the cells."""
        self._flush()
        return self._column("field")

    total_energy = property(lambda self: self.kinetic_energy_centred + self.field_energy,
                            doc="Kinetic plus field energy, both at t_n.")
    momentum = property(lambda self: self._column("momentum"),
                        doc="Total momentum of v(n - 1/2), the sum of m v.")
    def _sides(self, name):
        """The (left, right) columns of a pair of rows, as an (entries, 2) array."""
        return np.stack([self._column(f"{name}_{side}") for side in ("left", "right")], axis=1)

    wall_charge = property(
        lambda self: self._sides("wall_charge"),
        doc="Charge per area on the (left, right) conducting walls at t_n, from Gauss's law "
            "at each wall (0 without conducting walls): with the plasma's net charge they "
            "add up to zero.")
    wall_potential = property(
        lambda self: self._sides("wall_potential"),
        doc="Potentials (left, right) of conducting walls at t_n (held, driven or floating).")
    circuit_charge = property(
        lambda self: self._sides("circuit_charge"),
        doc="Charge per area the external circuit has brought to each (left, right) wall up to "
            "t_n: the wall's charge less its start and less what the particles brought (0 for a "
            "floating wall); its rate is the circuit's current.")

    @property
    def circuit_current(self):
        """The external circuit's current per area into each (left, right) wall at t_n,
        the time derivative of `circuit_charge`."""
        q = self.circuit_charge
        t = self.time
        return np.gradient(q, t, axis=0) if len(t) > 1 else np.zeros_like(q)

    drive_work = property(lambda self: self._column("drive_work"),
                          doc="Work the drives have done on the electrons through the push "
                              "of step n (the level of v(n - 1/2)), the sum of q v E_d dt.")
    drive_work_centred = property(
        lambda self: self._column("drive_work_centred"),
        doc="The drives' work at t_n, the mean of the values of steps n and n + 1 (NaN for "
            "the last entry until the next step): total_energy - drive_work_centred stays "
            "constant to the scheme's error.")

    @property
    def mode_amplitudes(self):
        """Complex amplitudes of the field's Fourier modes at t_n, one column per
        mode of `modes`: E(x) = sum of Re(a_m exp(i k_m x))."""
        self._flush()
        return np.array(self._modes, dtype=np.complex128).reshape(-1, len(self.modes))

    def mode(self, m: int):
        """The complex amplitude of one Fourier mode of the field at every entry.

        Parameters
        ----------
        m : int
            The mode number, one of the recorded `modes`.

        Returns
        -------
        numpy.ndarray
            a_m at each entry (complex), with E = sum of Re(a_m exp(i k_m x)).

        Raises
        ------
        KeyError
            If mode `m` is not one of the recorded `modes`.
        """
        try:
            column = self.modes.index(int(m))
        except ValueError:
            raise KeyError(f"mode {m} is not recorded (recorded: "
                           f"{', '.join(map(str, self.modes))}; set modes=...)") from None
        return self.mode_amplitudes[:, column]

    @property
    def distribution(self):
        """The binned distribution function, every `distribution_every` steps: "step",
        and for each species (or the electrons) by name its f(v) of v(n - 1/2), the
        number density per unit velocity averaged over the box (rows by entry), and
        "NAME.edges", its bins' edges."""
        out = {k: np.array(v, dtype=np.int64 if k == "step" else np.float64)
               for k, v in self._distribution.items()}
        for name, edges in self._edges.items():
            out[f"{name}.edges"] = np.asarray(edges, dtype=np.float64)
        return out

    @property
    def phase_density(self):
        """f(x, v) every `distribution_every` steps when `distribution_cells` is set: for
        each species (or the electrons) by name, rows of (position bin, velocity bin)
        number densities per unit length and velocity, the velocity bins those of
        `distribution`, the position bins even over the loaded region."""
        return {k: np.array(v, dtype=np.float64) for k, v in self._phase_density.items()}

    @property
    def profiles(self):
        """Steps, density -rho_e, field and potential on nodes 0..nx at t_n, every
        `profiles_every` steps: a dict of arrays (entries by rows, float32). A plasma
        of species adds each one's number density as "density.NAME"."""
        return {k: np.array(v, dtype=np.int64 if k == "step" else np.float32)
                for k, v in self._profiles.items()}

    @property
    def phase_space(self):
        """Steps, positions (t_n) and velocities (v(n - 1/2)) of the sampled
        electrons, every `phase_space_every` steps: a dict of arrays (entries by
        rows, float32). A plasma of species samples each one: "species" gives the
        species' index of each column, and a particle that left is NaN."""
        out = {k: np.array(v, dtype=np.int64 if k == "step" else np.float32)
               for k, v in self._phase.items()}
        if self._phase_species is not None:
            out["species"] = self._phase_species.copy()
        return out

    @property
    def species(self):
        """Each species' history by name (a plasma of species; empty otherwise): its
        `kinetic_energy` and `momentum` of v(n - 1/2), its particle `count`, and the
        charge it has lost to the walls, `absorbed` (left, right), at each entry; the
        plasma's totals are their sums."""
        return {name: SpeciesHistory(rows, self, name) for name, rows in self._species.items()}

    def __len__(self):
        return self._entries.n

    @classmethod
    def load(cls, path, *, keywords=False):
        """The history of a run saved by `Plasma.save` (or by `tarvo run`, as its
        run.npz).

        Parameters
        ----------
        path : str or path-like
            The saved run.
        keywords : bool, optional
            Also return the run's description as plain values (a dict).

        Raises
        ------
        RunFileError
            If the file is not a saved run or is inconsistent.
        """
        saved = _read_run(path)
        return (saved.history, saved.setup.as_dict()) if keywords else saved.history

    def __repr__(self):
        return f"History({len(self)} entries, modes {self.modes})"

    def _record_kinetic(self, step, kinetic, work):
        """The kinetic energy of v(step - 1/2) and the drives' work through step: they
        complete the previous entry's centred values when it is the step before."""
        e = self._entries
        if e.n and e.last("step") == step - 1:
            row, c = e.values[e.n - 1], e.index
            row[c["kinetic_centred"]] = 0.5 * (row[c["kinetic"]] + kinetic)
            row[c["drive_work_centred"]] = 0.5 * (row[c["drive_work"]] + work)

    # Entries' fields kept before their energy and modes are formed: at most this
    # many, and at most _PENDING_VALUES values of the field in all.
    _PENDING_ROWS = 256
    _PENDING_VALUES = 1 << 20

    def _record_field(self, ex, dx):
        """The field energy and mode amplitudes of the entry just appended, from its
        field ex (float32, one value per cell; copied here, so that a view of the
        engine's field will do) and the cell size dx: placeholders now, formed by
        _flush."""
        rows, k = self._field_slot(ex.size)
        rows[k] = ex
        self._field_written(dx)

    def _field_slot(self, cells):
        """The buffer of pending fields and the row that the next entry's field of
        `cells` values goes to (then _field_written)."""
        rows = getattr(self, "_field_rows", None)
        if rows is None or rows.shape[1] != cells:
            self._flush()
            self._spare_rows = None
            count = min(self._PENDING_ROWS, -(-self._PENDING_VALUES // max(cells, 1)))
            # In double already (each float exactly): the transform and the sums take
            # the rows in place, with no arrays of their size made at every flush.
            rows = self._field_rows = np.empty((count, cells), dtype=np.float64)
        return rows, len(self._pending)

    def _field_written(self, dx):
        """A placeholder of the modes of the entry just appended (its field energy is
        NaN), whose field is in its slot; both formed by _flush."""
        self._modes.append(None)
        self._pending.append(len(self._modes) - 1)
        self._pending_dx = dx
        if len(self._pending) >= self._field_rows.shape[0]:
            self._flush(behind=True)

    # Whether a full buffer is transformed on a thread of its own while the run goes
    # on; None: where a processor is left beside the engine's threads (_workers).
    _BEHIND = None

    def _flush(self, behind=False):
        """Forms the pending entries' field energies and mode amplitudes; with
        `behind`, where a processor is free, on the transforms' thread while the
        run goes on (taken in by the next flush, which every reader calls)."""
        self._take_behind()
        if not self._pending:
            return
        fields = self._field_rows[: len(self._pending)]
        pending, self._pending = self._pending, []
        if behind and self._behind_wanted():
            # The next entries' fields go to the other buffer meanwhile.
            spare = getattr(self, "_spare_rows", None)
            self._spare_rows = self._field_rows
            self._field_rows = spare if spare is not None else np.empty_like(fields)
            dx = self._pending_dx
            # The rows kept whole, for a process forked meanwhile (which has no thread
            # to finish the job) to transform them itself.
            job = _transforms().submit(_field_sums, fields, dx, self.modes, True)
            self._job = (os.getpid(), pending, fields, dx, job)
            self._busy = job
            return
        self._take(pending, _field_sums(fields, self._pending_dx, self.modes))

    def _behind_wanted(self):
        """Whether full buffers go to the transforms' thread."""
        wanted = self._BEHIND
        if wanted is None:
            wanted = getattr(self, "_room", False) or _free_processor(getattr(self, "_workers", 0))
        return wanted

    def _behind_busy(self):
        """Whether the transforms' thread is still at a buffer of this history (asked at
        every step of a run that lends it a thread: a finished job is not asked again)."""
        job = getattr(self, "_busy", None)
        if job is None:
            return False
        if job.done():
            self._busy = None
            return False
        return True

    def _take_behind(self):
        """Takes in the transforms' thread's last job, if any (its errors raised here)."""
        job = getattr(self, "_job", None)
        if job is not None:
            self._job = self._busy = None
            process, pending, fields, dx, future = job
            if process == os.getpid():
                self._take(pending, future.result())
            else:
                self._take(pending, _field_sums(fields, dx, self.modes))

    def _take(self, pending, sums):
        energy, modes = sums
        column = self._entries.index["field"]
        for k, i in enumerate(pending):
            self._entries.values[i, column] = energy[k]
            self._modes[i] = modes[k]

    def __getstate__(self):
        self._flush()
        # The rows' buffer holds nothing once flushed; it is made again when needed.
        state = {**self.__dict__, "_field_rows": None, "_spare_rows": None, "_job": None,
                 "_busy": None}
        # The last entry's v(n + 1/2) comes from the plasma's (or a saved run's) state,
        # which stays behind: its value goes instead.
        f = self._next_kinetic
        if f is not None and not isinstance(f, _NextKinetic):
            step = int(self._entries.last("step")) if len(self) else -1
            state["_next_kinetic"] = _NextKinetic(step, f(step) if len(self) else math.nan)
        return state

    def _arrays(self):
        """The history as arrays of their own dtypes, by name."""
        self._flush()
        out = {f"history.{k}": (self.step if k == "step" else self._column(k))
               for k in self._ROWS + self._LATER_ROWS}
        out["history.modes"] = self.mode_amplitudes
        out["history.mode_numbers"] = np.array(self.modes, dtype=np.int64)
        for name, rows in self._species.items():
            for k in self._SPECIES_ROWS:
                out[f"history.species.{name}.{k}"] = rows.column(k)
        for name, rows in self.phase_density.items():
            out[f"phase_density.{name}"] = rows
        for group, table in (("profiles", self.profiles), ("phase", self.phase_space),
                             ("distribution", self.distribution)):
            for k, v in table.items():
                if group == "phase" and k == "species":
                    continue  # saved by the plasma beside its samples
                out[f"{group}.{k}"] = v
        return out

    @classmethod
    def _from_arrays(cls, a, cells, samples, species=(), populations=(), bins=0, beams=(),
                     phase_cells=0):
        """A history from `_arrays`' output, every shape checked."""
        h = cls(a["history.mode_numbers"].tolist())
        for name in populations:
            key = f"phase_density.{name}"
            if phase_cells and key in a:
                rows = a[key]
                if rows.ndim != 3 or rows.shape[1:] != (phase_cells, bins) or \
                        rows.shape[0] != len(a["distribution.step"]):
                    raise RunFileError(f"{key}: shape {rows.shape}, not (entries, "
                                       f"{phase_cells}, {bins})")
                h._phase_density[name] = list(rows)
        n = len(a["history.step"])
        h._entries = e = _Table(cls._COLUMNS, n)
        for k in cls._ROWS + cls._LATER_ROWS:
            if k not in cls._ROWS and f"history.{k}" not in a:
                continue  # a run saved before the row: NaN
            column = a[f"history.{k}"]
            if column.shape != (n,):
                raise RunFileError(f"history.{k}: {column.shape[0] if column.ndim else 0} "
                                   f"entries where history.step has {n}")
            e.values[:n, e.index[k]] = column
        if a["history.modes"].shape != (n, len(h.modes)):
            raise RunFileError(f"history.modes: shape {a['history.modes'].shape}, not "
                               f"{(n, len(h.modes))}")
        h._modes = [list(r) for r in a["history.modes"]]
        for name in tuple(species) + tuple(beams):
            h._species[name] = rows = _Table(cls._SPECIES_COLUMNS, n)
            for k in cls._SPECIES_ROWS:
                column = a[f"history.species.{name}.{k}"]
                if column.shape != (n,):
                    raise RunFileError(f"history.species.{name}.{k}: shape {column.shape}, not "
                                       f"{(n,)}")
                rows.values[:n, rows.index[k]] = column
        for name in species:
            h._profiles[f"density.{name}"] = []
        for name in populations:
            h._distribution[name] = []
            edges = a[f"distribution.{name}.edges"]
            if edges.shape != (bins + 1,) or np.any(np.diff(edges) <= 0):
                raise RunFileError(f"distribution.{name}.edges: not {bins + 1} increasing edges")
            h._edges[name] = edges.copy()
        for group, store, names, width in (
                ("profiles", h._profiles, ("density", "field", "potential") +
                 tuple(f"density.{n}" for n in species), cells + 1),
                ("phase", h._phase, ("x", "v"), samples),
                ("distribution", h._distribution, tuple(populations), bins)):
            steps = a[f"{group}.step"]
            store["step"] = steps.tolist()
            for name in names:
                table = a[f"{group}.{name}"]
                if len(steps) == 0 and table.size == 0:
                    continue
                if table.shape != (len(steps), width):
                    raise RunFileError(f"{group}.{name}: shape {table.shape}, not "
                                       f"{(len(steps), width)}")
                store[name] = list(table)
        return h


class SpeciesHistory:
    """One species' history (`History.species[name]`), as NumPy arrays."""

    def __init__(self, rows, history=None, name=None):
        self._rows = rows
        self._history = history
        self._name = name

    @property
    def density(self):
        """Its number density on the nodes at t_n, every `profiles_every` steps (rows
        by entry of `History.profiles`)."""
        return self._history.profiles.get(f"density.{self._name}", np.zeros((0, 0)))

    @property
    def distribution(self):
        """(edges, f): its f(v) every `distribution_every` steps (rows by entry of
        `History.distribution`) and the bins' edges."""
        d = self._history.distribution
        return d.get(f"{self._name}.edges"), d.get(self._name, np.zeros((0, 0)))

    kinetic_energy = property(lambda self: self._rows.column("kinetic"),
                              doc="Its kinetic energy of v(n - 1/2), the sum of w m v^2/2.")
    momentum = property(lambda self: self._rows.column("momentum"),
                        doc="Its momentum of v(n - 1/2), the sum of w m v.")
    count = property(lambda self: self._rows.column("count").astype(np.int64),
                     doc="Its particles at t_n.")
    absorbed = property(
        lambda self: np.stack([self._rows.column("absorbed_left"),
                               self._rows.column("absorbed_right")], axis=1),
        doc="Charge it has lost to the (left, right) absorbing walls up to t_n.")
    absorbed_energy = property(
        lambda self: np.stack([self._rows.column("energy_left"),
                               self._rows.column("energy_right")], axis=1),
        doc="Kinetic energy it has carried to the (left, right) absorbing walls up to t_n.")
    emitted = property(lambda self: self._rows.column("emitted"),
                       doc="Charge its emitting walls and its volume source have brought in "
                           "up to t_n.")

    def __repr__(self):
        return f"SpeciesHistory({len(self._rows)} entries)"


class SpeciesView:
    """A species of a running plasma, ``Plasma.species[name]``.

    Its particles are writable views of the engine's arrays, valid until the next
    step.
    """

    def __init__(self, plasma, index, species):
        self._plasma = plasma
        self.index = index
        self.kind = species
        self.name = species.name

    count = property(lambda self: self._plasma.sim._species_n(self.index),
                     doc="Its particles now.")
    x = property(lambda self: self._plasma.sim._species_arrays(self.index)[0][: self.count],
                 doc="Positions at t_n (a writable view).")
    v = property(lambda self: self._plasma.sim._species_arrays(self.index)[1][: self.count],
                 doc="Velocities v(n - 1/2) (a writable view).")
    w = property(lambda self: self._plasma.sim._species_arrays(self.index)[2][: self.count],
                 doc="Weights, mean 1 at the load (a writable view).")
    charge = property(lambda self: self.kind.charge, doc="Charge per particle, in e.")
    mass = property(lambda self: self.kind.mass, doc="Mass per particle, in electron masses.")

    def density(self):
        """Number density of the species on the nodes.

        Returns
        -------
        numpy.ndarray
            The density on the nodes 0..nx at t_n, by the deposit's linear
            weights (float64).
        """
        p = self._plasma
        q, _ = p._species_q[self.index]
        n = _deposit(self.x, self.w, p.dx, p.cells) * (q / self.kind.charge / p.dx)
        if p.boundary == "periodic":
            n[0] += n[-1]  # node 0 and node nx are one point
            n[-1] = n[0]
        return n

    def kinetic_energy(self):
        """Kinetic energy of the species.

        Returns
        -------
        float
            The sum of w m v^2 / 2 over its particles, of v(n - 1/2).
        """
        return self._plasma.sim._species_energy(self.index)

    def __repr__(self):
        return (f"SpeciesView({self.name!r}, charge={self.charge:g}, mass={self.mass:g}, "
                f"{self.count} particles)")


def _stream(*words):
    """The generator of the layer's draws named by `words` (the run's seed, a species,
    a kind of draw, a step): ``np.random.default_rng(list(words))``. Words that fit 32
    bits go in as one array of them, which seeds the same stream in a third less time
    than a list of Python integers (a few of them a step in a plasma with sources)."""
    if all(0 <= w < 2**32 for w in words):
        return np.random.default_rng(np.array(words, dtype=np.uint32))
    return np.random.default_rng(list(words))


def _deposit(x, w, dx, cells):
    """Linear weights of positions x with weights w on nodes 0..cells (walls not
    folded, periodic ends not joined)."""
    xa = np.asarray(x, dtype=np.float32) / np.float32(dx)
    inside = (xa > -1.0) & (xa < cells + 1)
    xa = xa[inside].astype(np.float64)
    ww = np.asarray(w, dtype=np.float64)[inside]
    j = np.floor(xa).astype(np.int64)
    f = xa - j
    out = np.bincount(j + 1, ww * (1.0 - f), minlength=cells + 3)
    out += np.bincount(j + 2, ww * f, minlength=cells + 3)
    return out[1: cells + 2]


class Plasma:
    """A one-dimensional electron plasma in front of an immobile ion background, or
    a plasma of several species (electrons, mobile ions, beams).

    Parameters
    ----------
    setup : Setup, optional
        The run's description; keywords given as well change it. Without it the
        keywords are the description (`Setup`'s keys, every one checked once):
        length (10), cells (100), electrons (5000) or per_cell, dt (0.2), vte (0.1),
        rho0 (1), boundary ("periodic", "reflecting", "reinjecting"), steps (200)
        or until, seed (0: the program's own draws), beams (`Beam`), perturbation
        (`Perturbation` or a list), modes ((1, 2, 3)), every (1), profiles_every,
        phase_space_every (0: off), phase_space_samples (2000), snapshots (100),
        history_file (1), sort_every (0: never), openpmd (0: off), openpmd_units
        (None), drive (`Drive` or a list of them; functions E(t, x_nodes) too,
        evaluated once per step on the nodes and not saved).
    load : tuple of arrays, optional
        (x, v): positions and velocities of one's own, `electrons` of each.
    directory : str or path-like, optional
        Where the engine writes its files (hist.data, snapshots); None: a temporary
        directory of its own, removed at `close()`.
    threads : int, optional
        Threads of the engine (None: OMP_NUM_THREADS, else the processors, fewer
        while other work holds some of them). The results do not depend on it.
    console : bool, optional
        The engine's run summary and progress lines on sys.stdout (False).
    openpmd_path : str or path-like, optional
        Where openPMD files go (directory/"openpmd").
    **keywords
        Keys of `Setup` (every key: the deck-key reference): the description, or
        with `setup` the keys that change it.

    Raises
    ------
    ParameterError
        A bad key or value, with the key in its `key` attribute.

    Examples
    --------
    >>> p = Plasma(cells=64, electrons=6400, beams=[Beam(0.5, 1.0), Beam(0.5, -1.0)])
    >>> p.run(until=10.0).history.field_energy.shape
    (51,)

    The engine's own view stays reachable as `.sim` (a `tarvo.Simulation`).
    """

    def __init__(self, setup: Optional[Setup] = None, /, *, load=None, directory=None,
                 threads=None, console=False, openpmd_path=None, _resume=None, _drive_calls=(),
                 _species=None, _voltage_call=None, **keywords):
        # Drives given as functions E(t, x_nodes) run in Python and are not part of
        # the description (they cannot be saved); Drive tables are.
        calls = list(_drive_calls)
        if "drive" in keywords and keywords["drive"] is not None:
            items = keywords["drive"]
            items = list(items) if isinstance(items, (list, tuple)) else [items]
            calls = [d for d in items if callable(d)]
            keywords["drive"] = [d for d in items if not callable(d)]
        self._drive_calls = tuple(calls)
        self._sine_table = None  # the drives as the engine takes them, made at the first step
        # A wall voltage given as a function V(t) is, like a drive function, not part
        # of the description.
        self._voltage_call = _voltage_call
        if callable(keywords.get("wall_voltage")):
            self._voltage_call = keywords.pop("wall_voltage")
        if setup is None:
            setup = Setup.make(keywords)
        elif not isinstance(setup, Setup):
            raise TypeError(f"setup must be a tarvo.Setup, not {type(setup).__name__}")
        elif keywords:
            setup = setup.replace(**keywords)
        self.setup = setup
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
        s.grid.nx = setup.cells
        s.phys.ne = 0 if setup.uses_species else setup.electrons
        s.phys.grid_length = setup.length
        s.grid.dt = setup.dt
        s.phys.vte = setup.vte
        s.phys.rho0 = setup.background_density if setup.uses_species else setup.rho0
        s.grid.bc_particle, s.grid.bc_field = setup.particle_mode, setup.field_mode
        if self._voltage_call is not None:
            if setup.field_mode != 3:
                raise parameter_error("wall_voltage", "only conducting walls hold a potential "
                                      "(boundary 'reflecting' or 'reinjecting', field_walls "
                                      "'conducting')")
            if setup.wall_voltage is not None or setup.floating in ("right", "both"):
                raise parameter_error("wall_voltage", "a function V(t) is the right wall's "
                                      "voltage alone: no voltage table and no floating right "
                                      "wall beside it")
        s.wall_potentials = self._potentials(0.0, None)
        s.grid.ntrun = setup.steps
        s.diag.igraph = setup.snapshots
        s.diag.ihist = setup.history_file
        s.sort_every = setup.sort_every
        s.seed = setup.seed
        # Drives: their field on the nodes is made here each step (las.ilas 2).
        s.las.ilas = 2 if (setup.drive or self._drive_calls) else 0
        s._power_wanted = bool(s.las.ilas)
        rng = np.random.default_rng(setup.seed)
        # A plasma of species: their particles are in the engine before its setup,
        # which checks them (a resumed run's as saved).
        self._species_q = []
        # Charge each species' emission has sent in, in order.
        self._emitted = [0.0] * (len(setup.species) if setup.uses_species else 0)
        self._brings = setup.uses_species and any(sp.emission or sp.source or sp.collision_rate
                                                  for sp in setup.species)
        if setup.uses_species:
            loads = _species if _species is not None else self._load_species(threads)
            for kind, entry in zip(setup.species, loads):
                x, v, w, n, absorbed = entry[:5]
                q, qm = entry[5] if len(entry) > 5 else self._species_constants(kind, w)
                s._add_species(q, qm, _SPECIES_MODES[kind._boundary_in(setup)], x, v, w,
                               len(x))
                self._species_q.append((q, qm))
                energy = entry[6] if len(entry) > 6 else (0.0, 0.0)
                s._set_species_state(len(self._species_q) - 1, n, absorbed[0], absorbed[1],
                                     energy[0], energy[1])
        s.setup()
        self._work = 0.0
        self.history = History(setup.modes)
        self._dist_scale = {}
        for name, lo_v, hi_v, scale in self._populations_for_f():
            self.history._edges[name] = np.linspace(lo_v, hi_v, setup.distribution_bins + 1)
            self.history._distribution[name] = []
            if setup.distribution_cells:
                self.history._phase_density[name] = []
            self._dist_scale[name] = scale
        for kind in (setup.species if setup.uses_species else ()):
            self.history._profiles[f"density.{kind.name}"] = []
        self.history._next_kinetic = self._next_kinetic
        self.interrupted = False
        self.stopped_by = None
        self.beam = None
        n_sample = min(setup.phase_space_samples, self.ne)
        self._sample = np.sort(rng.choice(max(self.ne, 1), size=n_sample, replace=False)) + 1
        # Each species' phase-space sample: particles of its load, drawn from its own
        # stream (those taken out by a wall show as NaN).
        self._species_sample = []
        for k in range(len(self._species_q)):
            n0 = len(s._species_arrays(k)[0])  # its load's count, the capacity
            pick = _stream(setup.seed, k, 1)
            self._species_sample.append(np.sort(pick.choice(
                n0, size=min(setup.phase_space_samples, n0), replace=False)))
        if self._species_q:
            self.history._phase_species = np.concatenate(
                [np.full(len(p), k, dtype=np.int64) for k, p in enumerate(self._species_sample)])
        if setup.openpmd:
            from .openpmd import Writer
            self._openpmd = Writer(self, openpmd_path if openpmd_path is not None else
                                   os.path.join(self.directory, "openpmd"), setup.openpmd,
                                   setup.units)
        if _resume is not None:
            _resume(self)
            return
        self._load(load, rng)

    # ---- loading ----

    def _populations_for_f(self):
        """(name, v_min, v_max, density per unit weight) of each population whose f(v)
        is binned: the species, or the program's electrons."""
        setup = self.setup
        lo, hi = self._walls()
        out = []
        if setup.uses_species:
            for kind in setup.species:
                vt = max(kind._thermal_velocity(setup), kind.sample_vt or 0.0,
                         *(e.vt for e in kind.emission))
                centre = kind.drift
                if kind.emission:
                    reach = max(e.drift + 6.0 * e.vt for e in kind.emission)
                    centre, vt = 0.0, max(vt, reach / 6.0)
                width = 6.0 * vt if vt > 0.0 else max(1e-3, 0.1 * abs(centre))
                rng = setup.distribution_range or (centre - width, centre + width)
                out.append((kind.name, rng[0], rng[1], None))
        else:
            reach = max([setup.vte] + [b.vt + abs(b.drift) / 6.0 for b in setup.beams])
            width = 6.0 * reach if reach > 0.0 else 1e-3
            rng = setup.distribution_range or (-width, width)
            out.append(("electrons", rng[0], rng[1], setup.rho0 / max(setup.electrons, 1)))
        return out

    def _walls(self):
        """The walls of the loaded region, (left, right), as the engine's loadx sets them."""
        setup = self.setup
        dx = np.float32(np.float64(np.float32(setup.length)) / setup.cells)
        if setup.particle_mode == 2:
            return (float(np.float32(np.float64(dx) / 2.0)),
                    float(np.float32(np.float64(np.float32(setup.length)) - np.float64(dx) / 2.0)))
        return 0.0, float(np.float32(setup.length))

    def _load_species(self, threads):
        """Each species' particles as its loading makes them: (x, v, w, count,
        absorbed), float32 arrays with weights of mean 1."""
        setup = self.setup
        lo, hi = self._walls()
        out = []
        for k, kind in enumerate(setup.species):
            key = f"species.{kind.name}"
            vt = kind._thermal_velocity(setup)
            drift = kind.drift
            if kind.load is not None:
                x, v, w = _read_load(key, kind.load, lo, hi, setup.boundary == "periodic")
            else:
                n = kind._particles(setup)
                vl = kind.sample_vt if kind.sample_vt is not None else vt
                if n == 0:  # brought in by its emission
                    x = v = np.zeros(0)
                elif kind.loading == "program":
                    x, v = _program_start(setup, n, vt, threads, k)
                    v = v.astype(np.float64) + drift
                elif kind.loading == "quiet":
                    levels, _ = quiet_split(n, setup.cells)
                    x, v, _ = quiet_load(hi - lo, [(1.0, drift, vl)], levels, n, lo,
                                         exact_spread=True)
                else:
                    r = _stream(setup.seed, k)
                    x = lo + (hi - lo) * r.random(n)
                    v = drift + vl * r.standard_normal(n)
                w = np.ones(n)
                if kind.sample_vt is not None:
                    # f/g of the species' Maxwellian f against the one loaded, g.
                    if vt == 0.0:
                        raise parameter_error(f"{key}.sample_vt", "a cold species has no "
                                              "distribution to weight")
                    u = (np.asarray(v, dtype=np.float64) - drift) ** 2
                    w = np.exp(-0.5 * u / vt**2 + 0.5 * u / vl**2)
            if kind.profile is not None and len(x):
                # Even (or uniform random) positions mapped through the profile's
                # cumulative density: a quiet load stays quiet along the profile.
                x = _profiled(f"{key}.profile", kind.profile, lo, hi,
                              (np.asarray(x, dtype=np.float64) - lo) / (hi - lo))
            w = np.asarray(w, dtype=np.float64)
            if len(w):
                w = w * (len(w) / math.fsum(w))
            x = np.asarray(x, dtype=np.float32)
            if setup.boundary != "periodic":
                x = np.clip(x, np.float32(lo), np.nextafter(np.float32(hi), np.float32(lo)))
            out.append((x, np.asarray(v, dtype=np.float32), w.astype(np.float32), len(x),
                        (0.0, 0.0)))
        return out

    def _species_constants(self, kind, w):
        """The engine's charge of a particle of weight 1 and charge-to-mass ratio: the
        species' charge spread over its load's weights."""
        lo, hi = self._walls()
        if len(w) == 0:
            # No particles yet: a particle of weight 1 is the species' density over a cell.
            q = kind.charge * kind.density * (hi - lo) / self.setup.cells
            return float(np.float32(q)), float(np.float32(kind.charge / kind.mass))
        total = math.fsum(np.asarray(w, dtype=np.float64))
        if not total > 0.0:
            raise parameter_error(f"species.{kind.name}", "its weights sum to no charge")
        q = kind.charge * kind.density * (hi - lo) / total
        return float(np.float32(q)), float(np.float32(kind.charge / kind.mass))

    def _load(self, load, rng):
        s = self.sim
        setup = self.setup
        s.grid.itime = 0
        s.loadx()  # walls, charge and mass, even positions
        if setup.uses_species:
            if (float(s.phys.wall_left), float(s.phys.wall_right)) != self._walls():
                raise RuntimeError("the engine's walls are not those the species were loaded in")
            if load is not None:
                raise parameter_error("load", "a plasma of species takes each one's load in "
                                      "its table")
            self._start()
            return
        s.loadv()  # the quiet thermal start
        ne = self.ne
        if setup.loading == "quiet":
            lo, hi = float(s.phys.wall_left), float(s.phys.wall_right)
            x, v, which = quiet_load(hi - lo, setup.populations, setup.quiet_levels, ne, lo)
            self.x[:] = x
            self.v[:] = v
            if setup.beams:
                self.beam = which
        elif setup.beams:
            beams = setup.beams
            fractions = np.array([b.fraction for b in beams], dtype=float)
            # Every beam spread evenly over the box on its own: beam b takes n_b of
            # the even load's positions, equally spaced among them, so that its
            # density, and not only the plasma's, has no noise (two equal beams
            # take every other position). Beams may share a position.
            counts = np.floor(fractions * ne + 0.5).astype(np.int64)
            counts[-1] = ne - counts[:-1].sum()
            if np.any(counts < 1):
                raise parameter_error("beams", f"every beam needs at least one of the {ne} "
                                      "electrons")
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
                raise parameter_error("load", f"two arrays of {ne} entries are needed, not "
                                      f"{x.shape} and {v.shape}")
            if not (np.all(np.isfinite(x)) and np.all(np.isfinite(v))):
                raise parameter_error("load", "positions and velocities must be finite")
            self.x[:] = x
            self.v[:] = v
        self._start()

    def _start(self):
        """The start's field and first record, once the particles are loaded: the
        perturbations, the density and field of step 0, the walls' charges it begins
        with, and its diagnostics."""
        s = self.sim
        for p in self.setup.perturbation:
            self._perturb(p)
        s.density()
        s.field()
        self._sigma0 = self._wall_charges()
        s.diagnostics()
        self._record()

    def _perturb(self, p: Perturbation):
        if self.setup.uses_species:
            for view in self.species.values():
                if p.species is None or p.species == view.name:
                    self._perturb_arrays(p, view.x, view.v)
        else:
            self._perturb_arrays(p, self.x, self.v)

    def _perturb_arrays(self, p, xs, vs):
        k = 2 * math.pi * p.mode / self.length
        x = xs.astype(np.float64)
        if p.kind == "density":
            # x -> x - (a/k) sin(k x + phase): the displacement whose divergence
            # gives n = n0 (1 + a cos(k x + phase)) to first order.
            x = x - p.amplitude / k * np.sin(k * x + p.phase)
            lo, hi = self.sim.phys.wall_left, self.sim.phys.wall_right
            if self.boundary == "periodic":
                x = np.mod(x, self.length)
            else:
                x = np.clip(x, lo, np.nextafter(np.float32(hi), np.float32(lo)))
            xs[:] = x
        else:
            vs[:] = vs + p.amplitude * np.cos(k * x + p.phase)

    # ---- running ----

    def run(self, steps: Optional[int] = None, *, until: Optional[float] = None,
            callback: Optional[Callable[["Plasma"], None]] = None, callback_every: int = 1,
            progress: Optional[bool] = None, stop_on: Sequence[int] = (signal.SIGINT,)):
        """Advances the plasma.

        Parameters
        ----------
        steps : int, optional
            Steps to go, none or more (default: up to the setup's `steps`).
        until : float, optional
            Or the time to reach (in 1/omega_p): the steps that take the plasma to
            it or just past it, none where it is there already.
        callback : callable, optional
            ``callback(plasma)`` every `callback_every` steps.
        callback_every : int, optional
            Steps between calls of `callback` (1), at least 1.
        progress : bool, optional
            A progress bar (tqdm); by default on runs of 1000 steps or more.
        stop_on : sequence of signals, optional
            Signals that stop the run at the next step boundary (SIGINT): the step,
            its diagnostics and its files are finished first, then `interrupted` is
            set and the signal is in `stopped_by`.

        Returns
        -------
        Plasma
            The plasma itself.
        """
        if steps is not None and until is not None:
            raise ValueError("give steps or until, not both")
        # A negative or fractional count ran no step, and a callback_every of 0 or
        # below called back never or at every step: refused rather than taken silently.
        if steps is not None:
            steps = _integer("steps", steps, 0)
        callback_every = _integer("callback_every", callback_every, 1)
        if until is not None:
            until = float(until)
            if not math.isfinite(until):
                raise parameter_error("until", f"must be finite, not {until}")
            steps = max(0, math.ceil((until - self.time) / self.dt - 1e-9))
        elif steps is None:
            steps = max(0, self.setup.steps - self.step_number)
        steps = int(steps)
        if steps > INT32_MAX - self.step_number:
            raise parameter_error("steps", f"{steps} more steps exceed the {INT32_MAX} a run "
                                  "can count")
        bar = None
        if progress or (progress is None and steps >= 1000):
            try:
                from tqdm.auto import tqdm
                bar = tqdm(total=steps, unit="step", leave=False)
            except ImportError:
                if progress:
                    warnings.warn("tqdm is not installed: no progress bar", RuntimeWarning, stacklevel=2)
        self.interrupted = False
        self.stopped_by = None
        caught = []
        previous = {}
        # A signal only marks the run to stop: the step, its diagnostics and its
        # files are finished first, so none of them is left half written. A signal
        # that is ignored (nohup) stays ignored.
        if threading.current_thread() is threading.main_thread():
            for signum in stop_on:
                if signal.getsignal(signum) is signal.SIG_IGN:
                    continue
                previous[signum] = signal.signal(signum, lambda n, _f: caught.append(n))
        # What the loop asks at every step, read once and again after a callback
        # (which may change the plasma): each read of the engine's records costs a
        # microsecond after a step on many threads.
        s = self.sim

        def settings():
            voltage = self.setup.wall_voltage is not None or self._voltage_call is not None
            return (bool(s.las.ilas), voltage, self.setup.floating != "none",
                    self.setup.every, self.step_number)

        driven, voltage, floating, every, it = settings()
        wanted = None
        # The history's transforms of the field go beside the engine's threads where a
        # processor is free; on a machine they fill, the steps lend one of their threads
        # to the transforms while a buffer is behind (the results are the same on any
        # count), rather than the transforms holding up the run's thread.
        h = self.history
        h._workers = s.threads
        h._room = h._workers > 1 and not _free_processor(h._workers)
        if h._behind_wanted():
            _transforms()  # its thread started before the engine's are
        lent = False
        try:
            # Nothing in the loop reads the potential but through `potential` (profiles,
            # openPMD), which solves it where a step left it; a callback meets it
            # solved, and the run's end too, however it ends.
            s._defer_potential = True
            for n in range(steps):
                if driven:
                    self._apply_drive()
                if self._brings:
                    self._emit()
                if voltage:
                    # The field of the coming step is solved at its end, t_(n+1).
                    t_next = float(np.float32((it + 1) * np.float64(self.dt)))
                    s.wall_potentials = self._potentials(t_next, s.wall_potentials)
                # The record after the step takes its sums where a row is due and at
                # the step after one: the step's pass forms them then.
                want = (it + 1) % every == 0 or it % every == 0
                if want is not wanted:
                    s._sums_wanted = wanted = want
                if h._room:
                    lend = h._behind_busy()
                    if lend is not lent:
                        s._lend_thread = lent = lend
                try:
                    s.step()
                except KeyboardInterrupt:
                    # The step finished (the engine ran it to the end); stop here.
                    caught.append(signal.SIGINT)
                it += 1
                if driven:
                    # The drives' work in that push: the sum of q E_d v dt at the
                    # particles, v at mid-push, which the step formed before it moved
                    # them (with the push's own weights).
                    power = s._step_power()
                    if power is None:
                        raise RuntimeError("the step formed no drive power")
                    self._work += self.dt * power
                if floating:
                    self._float_walls()
                self._record(it)
                if bar is not None:
                    bar.update()
                if callback is not None and (n + 1) % callback_every == 0:
                    s._defer_potential = False
                    if lent:
                        s._lend_thread = lent = False
                    callback(self)
                    s._defer_potential = True
                    driven, voltage, floating, every, it = settings()
                    wanted = None
                if caught:
                    break
        except KeyboardInterrupt:
            caught.append(signal.SIGINT)
        finally:
            s._defer_potential = False
            if lent:
                s._lend_thread = False
            for signum, handler in previous.items():
                signal.signal(signum, handler)
            if bar is not None:
                bar.close()
        if caught:
            self.interrupted = True
            self.stopped_by = signal.Signals(caught[0])
        return self

    def _record(self, it=None):
        """The entry (and whatever else is due) of step it, the plasma's step."""
        if it is None:
            it = self.step_number
        setup = self.setup
        if self._openpmd is not None:
            self._openpmd.record(self)
        due = it % setup.every == 0
        h = self.history
        plain = self._plain_entries() if due else None
        if plain is not None:
            # The common entry in one call of the engine's: this runs after every
            # step, right after the step's own threads, when little of it is cached.
            tables, cells, dx, bounds = plain
            e = h._entries
            fields, k = h._field_slot(cells)
            self.sim._entry(e.room(), e.n, fields, k, self._work, [t.room() for t in tables],
                            self._emitted, *self._sigma0, bounds)
            e.n += 1
            for t in tables:
                t.n += 1
            h._field_written(dx)
            self._record_more(it, setup, h)
            return
        kinetic = None
        if due or (len(h) and h._entries.last("step") == it - 1):
            # The step's own sum where it wrote one (nothing has changed the velocities
            # since: this runs right after the step), else a pass of the engine's.
            kinetic = self.sim._step_energy()
            kinetic = float(self.sim.kinetic_energy() if kinetic is None else kinetic)
            h._record_kinetic(it, kinetic, self._work)
        if due:
            left, right = self._wall_charges()
            phi_l, phi_r = self.sim.wall_potentials if self.sim.grid.bc_field == 3 else (0.0, 0.0)
            start = getattr(self, "_sigma0", (left, right))
            got = self._collected()
            entry = dict(step=it, time=float(np.float32(it * np.float64(self.dt))),
                         kinetic=kinetic, drive_work=self._work,
                         wall_charge_left=left, wall_charge_right=right,
                         wall_potential_left=float(phi_l), wall_potential_right=float(phi_r),
                         circuit_charge_left=left - start[0] - got[0],
                         circuit_charge_right=right - start[1] - got[1])
            # The momenta from the engine: the step's own sums, else a pass over the
            # particles on every thread.
            momentum, species_momenta = self.sim._momenta()
            if self._species_q:
                momentum = 0.0
                # The step's own sums where its pass formed them (nothing has changed
                # the particles since: this runs right after the step), else a pass.
                own = self.sim._step_species()
                for view in self.species.values():
                    m = species_momenta[view.index]
                    sums = own[view.index]
                    kinetic_k = sums[0] if sums is not None else view.kinetic_energy()
                    left, right = self.sim._species_absorbed(view.index)
                    e_left, e_right = self.sim._species_absorbed_energy(view.index)
                    r = h._species.setdefault(view.name, _Table(h._SPECIES_COLUMNS))
                    r.append(energy_left=e_left, energy_right=e_right, kinetic=kinetic_k,
                             momentum=float(m), count=view.count, absorbed_left=left,
                             absorbed_right=right, emitted=self._emitted[view.index])
                    momentum += float(m)
            elif self.beam is not None:
                # Each beam of the program's electrons has the diagnostics of a species:
                # the engine's sums of each beam's run of the electrons (the step's own
                # block sums), else NumPy's over each beam's electrons.
                mass = float(self.sim.phys.e_mass)
                bounds = self._beam_bounds()
                if bounds is not None:
                    sums = [(energy, mass * velocity, int(bounds[b + 1] - bounds[b]))
                            for b, (energy, velocity)
                            in enumerate(self.sim._electron_range_sums(bounds))]
                else:
                    v = self.v.astype(np.float64)
                    sums = [(float(0.5 * mass * np.sum(vb * vb)), float(mass * np.sum(vb)),
                             len(vb)) for vb in (v[self.beam == b]
                                                 for b in range(len(setup.beams)))]
                for b, (kinetic_b, momentum_b, count_b) in enumerate(sums):
                    r = h._species.setdefault(f"beam{b}", _Table(h._SPECIES_COLUMNS))
                    r.append(kinetic=kinetic_b, momentum=momentum_b, count=count_b,
                             absorbed_left=0.0, absorbed_right=0.0, emitted=0.0,
                             energy_left=0.0, energy_right=0.0)
            h._entries.append(momentum=momentum, **entry)
            h._record_field(self.sim.grid.ex[: self.cells], self.dx)
        self._record_more(it, setup, h)

    def _plain_entries(self):
        """(the species' or the beams' tables, cells, dx, the beams' bounds or None)
        where the engine writes whole entries: every plasma but one of beams that are
        not each a run of the electrons; else None."""
        cached = getattr(self, "_plain", None)
        if cached is None or cached[0] is not self.history:
            cached = self._plain = (self.history, self._entries_plan())
        return cached[1]

    def _entries_plan(self):
        h = self.history
        bounds = None
        if self.beam is not None:
            bounds = self._beam_bounds()
            if bounds is None:
                return None
            names = [f"beam{b}" for b in range(len(bounds) - 1)]
        else:
            names = [kind.name for kind in (self.setup.species if self._species_q else ())]
        tables = [h._species.setdefault(name, _Table(h._SPECIES_COLUMNS)) for name in names]
        if any(len(t) != len(h) for t in tables):
            return None  # not an entry of each species at each entry: the general record
        return tables, self.cells, self.dx, bounds

    def _beam_bounds(self):
        """The first electron of each beam and the count (int32), where each beam is one
        run of the electrons in beam order, as the loads give them; else None."""
        cached = getattr(self, "_bounds", None)
        if cached is None or cached[0] is not self.beam:
            beam = np.asarray(self.beam)
            bounds = None
            if beam.shape == (self.ne,) and not np.any(np.diff(beam) < 0):
                bounds = np.searchsorted(beam, np.arange(len(self.setup.beams) + 1))
                bounds = bounds.astype(np.int32)
            cached = self._bounds = (self.beam, bounds)
        return cached[1]

    def _record_more(self, it, setup, h):
        """The profiles, distributions and phase-space samples due at step it."""
        if setup.profiles_every and it % setup.profiles_every == 0:
            p = h._profiles
            p["step"].append(it)
            p["density"].append(self.density.copy())
            p["field"].append(self.field.copy())
            p["potential"].append(self.potential.copy())
        if setup.profiles_every and it % setup.profiles_every == 0 and self._species_q:
            for view in self.species.values():
                h._profiles[f"density.{view.name}"].append(view.density().astype(np.float32))
        if setup.distribution_every and it % setup.distribution_every == 0:
            d = h._distribution
            d["step"].append(it)
            length = self._walls()[1] - self._walls()[0]
            lo, hi = self._walls()
            if self._species_q:
                binned = [(view.name, view.x, view.v, view.w,
                           self._species_q[view.index][0] / view.charge / length)
                          for view in self.species.values()]
            else:
                binned = [("electrons", self.x, self.v, None, self._dist_scale["electrons"])]
            for name, x, v, w, scale in binned:
                edges = h._edges[name]
                bins = len(edges) - 1
                # One binning for f(v) and f(x, v), so that the one is the mean of the
                # other over x exactly.
                iv = np.searchsorted(edges, v, side="right") - 1
                iv[v == edges[-1]] = bins - 1  # the last edge closes the last bin
                keep = (iv >= 0) & (iv < bins)
                weight = np.ones(len(v)) if w is None else w.astype(np.float64)
                counts = np.bincount(iv[keep], weight[keep], minlength=bins)
                d[name].append(counts * scale / np.diff(edges))
                if setup.distribution_cells:
                    cells = setup.distribution_cells
                    ix = np.clip(((x.astype(np.float64) - lo) / (hi - lo) * cells).astype(np.int64),
                                 0, cells - 1)
                    xv = np.bincount(ix[keep] * bins + iv[keep], weight[keep],
                                     minlength=cells * bins).reshape(cells, bins)
                    # Per unit velocity and per unit length: each position bin is
                    # length / cells long.
                    h._phase_density[name].append(xv * scale * cells / np.diff(edges))
        if setup.phase_space_every and it % setup.phase_space_every == 0:
            q = h._phase
            q["step"].append(it)
            if self._species_q:
                views = list(self.species.values())
                for name, attr in (("x", "x"), ("v", "v")):
                    q[name].append(np.concatenate([
                        _picked(getattr(view, attr), pick)
                        for view, pick in zip(views, self._species_sample)]))
            else:
                q["x"].append(self.sim.part.x[self._sample].copy())
                q["v"].append(self.sim.part.vx[self._sample].copy())

    def _emit(self):
        """Particles that the emitting walls send in during the coming step. Each is
        born at a time within the step, evenly spread (cold) or drawn (thermal), and
        placed behind its wall by the distance it covers before that time, so that the
        step's push brings it in: the same push, boundaries and deposit as any other.
        The draws of a step come from the run's seed, the species and the step alone,
        so a resumed run draws the same."""
        s = self.sim
        lo, hi = float(s.phys.wall_left), float(s.phys.wall_right)
        dt = self.dt
        faces = self._wall_charges() if any(e.limited for sp in self.setup.species
                                            for e in sp.emission) else (0.0, 0.0)
        for k, kind in enumerate(self.setup.species):
            q, _ = self._species_q[k]
            for i, e in enumerate(kind.emission):
                charge = e.current * dt  # its magnitude, per area
                if e.limited:
                    # The field at the face, E = sigma of the wall: it pulls the species
                    # in where charge * E points into the plasma.
                    field = faces[0] if e.wall == "left" else -faces[1]
                    pull = math.copysign(1.0, kind.charge) * field
                    charge = min(charge, pull) if pull > 0.0 else 0.0
                if charge == 0.0:
                    continue
                n = e.per_step
                r = _stream(self.setup.seed, k, i, 2, self.step_number)
                if e.vt == 0.0:
                    speed = np.full(n, e.drift)
                    born = (np.arange(n) + 0.5) / n
                else:
                    # Through a wall the flux of a half-Maxwellian goes as v exp(-v^2 /
                    # 2 vt^2): speeds of the Rayleigh distribution.
                    speed = e.drift + e.vt * np.sqrt(-2.0 * np.log1p(-r.random(n)))
                    born = r.random(n)
                behind = speed * dt * (1.0 - born)
                x = lo - behind if e.wall == "left" else hi + behind
                v = speed if e.wall == "left" else -speed
                w = np.full(n, charge / (n * abs(q)))
                s._append_species(k, x.astype(np.float32), v.astype(np.float32),
                                  w.astype(np.float32))
                self._emitted[k] += math.copysign(float(np.float32(w[0])) * n * abs(q),
                                                  kind.charge)
            if kind.source > 0.0:
                # A volume source: born at the start of the step, uniform between the
                # walls, from the species' Maxwellian. The positions depend on the step
                # alone, so that sources of one source_per_step create their particles
                # in pairs at the same places, as ionization does.
                n = kind.source_per_step
                where = _stream(self.setup.seed, 3, self.step_number)
                r = _stream(self.setup.seed, k, 3, self.step_number)
                x = lo + (hi - lo) * where.random(n)
                vt = kind._thermal_velocity(self.setup)
                v = kind.drift + vt * r.standard_normal(n)
                created = kind.charge * kind.source * (hi - lo) * dt
                w = np.full(n, created / (n * q))
                s._append_species(k, x.astype(np.float32), v.astype(np.float32),
                                  w.astype(np.float32))
                self._emitted[k] += float(np.float32(w[0])) * n * q
            if kind.collision_rate > 0.0:
                self._collide(k, kind)

    def _collide(self, k, kind):
        """Krook collisions: each particle takes a fresh velocity from the species'
        Maxwellian with the probability 1 - exp(-rate dt). The draws, like the
        sources', come from the run's seed, the species and the step alone."""
        v = self.sim._species_arrays(k)[1][: self.sim._species_n(k)]
        if v.size == 0:
            return
        r = _stream(self.setup.seed, k, 4, self.step_number)
        hit = np.flatnonzero(r.random(v.size) < -math.expm1(-kind.collision_rate * self.dt))
        vt = kind._thermal_velocity(self.setup)
        v[hit] = (kind.drift + vt * r.standard_normal(hit.size)).astype(np.float32)

    def _potentials(self, t, now):
        """The walls' potentials at time t: the setup's, a function V(t) over the right
        one's, and a floating left wall's own (`now`)."""
        left, right = self.setup._wall_potentials(t)
        if self._voltage_call is not None:
            try:
                v = float(self._voltage_call(t))
            except Exception as e:
                raise RuntimeError(f"wall_voltage {self._voltage_call!r} raised at t = {t:g}: "
                                   f"{type(e).__name__}: {e} (the run stopped after step "
                                   f"{self.sim.grid.itime})") from e
            if not math.isfinite(v):
                raise ValueError(f"wall_voltage {self._voltage_call!r} gave {v} at t = {t:g} "
                                 f"(the run stopped after step {self.sim.grid.itime})")
            right += v
        if now is not None and self.setup.floating == "left":
            left = now[0]  # its own, not the setup's
        return left, right

    def _collected(self):
        """The charge the species have brought to the (left, right) walls."""
        left = right = 0.0
        for k in range(len(self._species_q)):
            a, b = self.sim._species_absorbed(k)
            left, right = left + a, right + b
        return left, right

    def _float_walls(self):
        """A floating wall keeps the charge that reaches it: after the step's field
        solve its potential is moved until Gauss's law at its face gives the charge
        it started with plus what it has collected. Poisson's equation is linear, so
        the move adds the vacuum solution, a potential falling linearly from the
        wall to the other one and a uniform field, to the solved one."""
        s = self.sim
        dx = float(s.grid.dx)
        a = int(float(s.phys.wall_left) / dx)
        b = int(float(s.phys.wall_right) / dx) + 1
        gap = (b - a) * dx
        sigma = self._wall_charges()
        collected = self._collected()
        phi_l, phi_r = s.wall_potentials
        # A potential d on one wall adds d/gap to its charge and takes as much from
        # the other's: one wall floating against a held one moves alone; two
        # floating walls, whose charges and the plasma's add up to what they
        # started with, move apart by the difference that gives both their charge,
        # about their mean, which is the level nothing fixes.
        miss = [self._sigma0[side] + collected[side] - sigma[side] for side in (0, 1)]
        if self.setup.floating == "both":
            d = 0.5 * (miss[0] - miss[1]) * gap
            moves = ((0, 0.5 * d), (1, -0.5 * d))
        else:
            side = 0 if self.setup.floating == "left" else 1
            moves = ((side, miss[side] * gap),)
        # The engine adds them node by node in double (NumPy's formulas took 25 µs a
        # step at a few hundred nodes).
        s._shift_walls(list(moves), a, b, gap)
        for side, d in moves:
            if side == 0:
                phi_l += d
            else:
                phi_r += d
        s.wall_potentials = (phi_l, phi_r)

    def _wall_charges(self):
        """Gauss's law at each conducting wall: the charge per area on it."""
        s = self.sim
        if s.grid.bc_field != 3:
            return 0.0, 0.0
        dx = float(s.grid.dx)
        a = int(float(s.phys.wall_left) / dx)
        b = int(float(s.phys.wall_right) / dx) + 1
        phi = s.grid.phi
        return (-(float(phi[a + 1]) - float(phi[a])) / dx, (float(phi[b]) - float(phi[b - 1])) / dx)

    def _apply_drive(self):
        """The drives' field for the next push, on the nodes, at the time of the field
        that push uses (the current one); the step forms the work it does."""
        t = self.time
        n = self.cells + 1
        ed = np.zeros(n)
        if self.setup.drive:
            # Drive.field of each, in order, formed by the engine.
            if self._sine_table is None:
                self._sine_table = np.array(
                    [[d.amplitude, d.wave_number(self.length), d.omega, d.delay, d.rise,
                      math.inf if d.duration is None else d.duration] for d in self.setup.drive],
                    dtype=np.float64)
            self.sim._add_sine_drives(self._sine_table, t, np.float32(self.dx), ed)
        if self._drive_calls:
            nodes = np.float64(np.float32(self.dx)) * np.arange(n)
        for f in self._drive_calls:
            try:
                value = np.asarray(f(t, nodes), dtype=np.float64)
            except Exception as e:
                raise RuntimeError(f"drive {f!r} raised at t = {t:g}: {type(e).__name__}: {e} "
                                   f"(the run stopped after step {self.step_number})") from e
            if value.shape != (n,) or not np.all(np.isfinite(value)):
                raise ValueError(f"drive {f!r} must return {n} finite values on the nodes, not "
                                 f"shape {value.shape} (the run stopped after step "
                                 f"{self.step_number})")
            ed += value
        drive = self.sim.drive
        drive[:] = 0.0
        drive[:n] = ed

    def _next_kinetic(self, step):
        """The kinetic energy of v(step + 1/2), from the state at `step`: the push's
        velocity update with the field gathered by the same linear weights, no
        move. NaN once the plasma has gone past `step`."""
        if step != self.step_number:
            return math.nan
        if self._species_q:
            return math.fsum(
                _next_kinetic(view.x, view.v, self.sim.grid.ex, self.sim.grid.dx, qm,
                              self.sim.grid.dt, q / qm, view.w.astype(np.float64))
                for view, (q, qm) in zip(self.species.values(), self._species_q))
        return _next_kinetic(self.sim.part.x[1: self.ne + 1], self.sim.part.vx[1: self.ne + 1],
                             self.sim.grid.ex, self.sim.grid.dx, self.sim.phys.q_over_me,
                             self.sim.grid.dt, self.sim.phys.e_mass)

    # ---- plain views ----

    ne = property(lambda self: self.sim.phys.ne, doc="Number of electrons.")
    cells = property(lambda self: self.sim.grid.nx, doc="Number of mesh cells.")
    length = property(lambda self: float(self.sim.phys.grid_length), doc="Box length.")
    dt = property(lambda self: float(self.sim.grid.dt), doc="Time step.")
    dx = property(lambda self: float(self.sim.grid.dx), doc="Mesh spacing.")
    boundary = property(lambda self: self.setup.boundary, doc="Boundary conditions.")
    step_number = property(lambda self: self.sim.grid.itime, doc="Steps done.")
    time = property(lambda self: float(np.float32(self.step_number * np.float64(self.dt))),
                    doc="Time reached, as the engine writes it.")
    x = property(lambda self: self.sim.part.x[1: self.ne + 1],
                 doc="Positions of the ne electrons at t_n (a writable view).")
    v = property(lambda self: self.sim.part.vx[1: self.ne + 1],
                 doc="Velocities of the ne electrons, v(n - 1/2) (a writable view).")
    nodes = property(lambda self: (self.dx * np.arange(self.cells + 1)).astype(np.float32),
                     doc="Positions of the mesh nodes 0..nx.")
    density = property(lambda self: -self.sim.grid.rhoe[: self.cells + 1],
                       doc="Electron density -rho_e on the nodes (a copy).")
    field = property(lambda self: self.sim.grid.ex[: self.cells + 1],
                     doc="Electric field on the nodes (a view).")
    def _potential(self):
        # The run's steps leave the potential to its readers (Plasma.run).
        self.sim._solve_potential()
        return self.sim.grid.phi[: self.cells + 1]

    potential = property(_potential, doc="Potential on the nodes (a view).")

    @property
    def species(self):
        """The species of a plasma of species, by name.

        Each is a `SpeciesView` (positions, velocities, weights, density); the
        dict is empty for the program's electrons alone.
        """
        if not self._species_q:
            return {}
        return {kind.name: SpeciesView(self, k, kind)
                for k, kind in enumerate(self.setup.species)}

    def k(self, m: int) -> float:
        """Wave number of a Fourier mode of the box.

        Parameters
        ----------
        m : int
            The mode number.

        Returns
        -------
        float
            2 pi m / length.
        """
        return 2 * math.pi * m / self.length

    @property
    def debye_length(self):
        """The Debye length vte / omega_p."""
        return self.setup.vte / math.sqrt(self.setup.rho0)

    def __repr__(self):
        s = self.setup
        if self._species_q:
            kinds = ", ".join(f"{v.name} {v.count}" for v in self.species.values())
            return (f"Plasma(length={s.length}, cells={s.cells}, species: {kinds}, dt={s.dt}, "
                    f"boundary={s.boundary!r}, seed={s.seed}; step {self.step_number}, "
                    f"t = {self.time:g})")
        return (f"Plasma(length={s.length}, cells={s.cells}, electrons={s.electrons}, "
                f"dt={s.dt}, vte={s.vte}, rho0={s.rho0}, boundary={s.boundary!r}, "
                f"seed={s.seed}; step {self.step_number}, t = {self.time:g})")

    # ---- save and resume ----

    # The engine's scalars a saved run holds, by record, with their types.
    _RECORDS = {
        "grid": {"nx": np.int32, "dx": np.float32, "dt": np.float32, "itime": np.int32,
                 "bc_particle": np.int32, "bc_field": np.int32, "ntrun": np.int32},
        "phys": {"qe": np.float32, "vte": np.float32, "q_over_me": np.float32,
                 "e_mass": np.float32, "ne": np.int32, "xload": np.float32,
                 "wall_left": np.float32, "wall_right": np.float32, "rho0": np.float32,
                 "grid_length": np.float32},
        "diag": {"iout": np.int32, "ihist": np.int32, "igraph": np.int32},
    }

    def save(self, path):
        """Saves the run at the step boundary it is at.

        The arrays, every parameter and counter, the random streams' states, the
        description and the history go into one .npz file of arrays of their own
        dtypes that `Plasma.resume` and `History.load` read back. It is written
        beside `path` and renamed, so a failed save never replaces a good one.

        Parameters
        ----------
        path : str or path-like
            The file, written exactly there.
        """
        s = self.sim
        if any(callable(sp.profile) for sp in self.setup.species):
            raise TypeError("save: a density profile given as a function cannot be saved; give "
                            "it as a table [[x, n], ...]")
        arrays = {"format": np.array(SAVE_FORMAT), "setup": np.array(json.dumps(self.setup.as_dict())),
                  "x": s.part.x, "vx": s.part.vx, "rhoe": s.grid.rhoe, "ex": s.grid.ex,
                  "phi": s.grid.phi, "isnap": np.array(s.isnap, dtype=np.int64),
                  "drive.work": np.array(self._work, dtype=np.float64),
                  "walls.potentials": np.array(s.wall_potentials, dtype=np.float64),
                  "walls.charge0": np.array(self._sigma0, dtype=np.float64),
                  "sample": self._sample.astype(np.int64)}
        for r, fields in self._RECORDS.items():
            for f, dtype in fields.items():
                arrays[f"{r}.{f}"] = np.array(getattr(getattr(s, r), f), dtype=dtype)
        streams = s._stream_states()
        arrays["streams.seed"] = np.array([t[0] for t in streams], dtype=np.int64)
        arrays["streams.started"] = np.array([t[1] for t in streams], dtype=bool)
        arrays["streams.run_seed"] = np.array([t[2] for t in streams], dtype=np.int64)
        arrays["streams.engine"] = np.array([t[3] for t in streams])
        if self.beam is not None:
            arrays["beam"] = self.beam.astype(np.int64)
        for k, (q, qm) in enumerate(self._species_q):
            x, v, w = s._species_arrays(k)
            arrays.update({f"species.{k}.x": x, f"species.{k}.v": v, f"species.{k}.w": w,
                           f"species.{k}.n": np.array(s._species_n(k), dtype=np.int64),
                           f"species.{k}.absorbed": np.array(s._species_absorbed(k),
                                                             dtype=np.float64),
                           f"species.{k}.absorbed_energy": np.array(
                               s._species_absorbed_energy(k), dtype=np.float64),
                           f"species.{k}.constants": np.array([q, qm], dtype=np.float32),
                           f"species.{k}.emitted": np.array(self._emitted[k], dtype=np.float64),
                           f"species.{k}.sample": self._species_sample[k].astype(np.int64)})
        arrays.update(self.history._arrays())
        if self.history._phase_species is not None:
            arrays["phase.species"] = self.history._phase_species
        path = os.fspath(path)
        part = path + ".part"
        try:
            with open(part, "wb") as f:
                np.savez(f, **arrays)
            os.replace(part, path)
        except BaseException:
            try:
                os.unlink(part)
            except OSError:
                pass
            raise

    @classmethod
    def resume(cls, path, *, directory=None, threads=None, console=False, openpmd=0,
               openpmd_path=None, openpmd_units=None, drive=None, wall_voltage=None):
        """A run saved by `save`, ready to go on.

        Stepping it gives the same bits as the run that went on would have. The
        engine's files start afresh in `directory` from the saved step; openPMD
        files (`openpmd=N`) go on from it, into the same series when
        `openpmd_path` is the earlier run's. Drives and a wall voltage that are
        functions are not saved: give them again as `drive` and `wall_voltage`.

        Parameters
        ----------
        path : str or path-like
            The file written by `save` (or the ``run.npz`` of ``tarvo-run``).
        directory : str or path-like, optional
            Where the engine writes its files from the saved step on (None: a
            temporary directory of its own).
        threads : int, optional
            Threads of the engine; the results do not depend on it.
        console : bool, optional
            The engine's console lines on sys.stdout (False).
        openpmd : int, optional
            Write openPMD files every so many steps (0: off).
        openpmd_path : str or path-like, optional
            Where they go; the earlier run's path continues its series.
        openpmd_units : mapping, optional
            SI factors ``{"length": m, "time": s}`` (None: the saved run's).
        drive : callable or list of callable, optional
            Drive functions E(t, x_nodes) of the saved run, given again.
        wall_voltage : callable, optional
            A wall voltage V(t) of the saved run, given again.

        Returns
        -------
        Plasma
            The run at its saved step.

        Raises
        ------
        RunFileError
            If the file is not a saved run, or its parts do not agree with each
            other (sizes, modes, shapes, dtypes, ranges, unknown entries).
        """
        saved = _read_run(path)
        setup = saved.setup
        if directory is not None:
            # The engine starts its files afresh from the saved step: in a directory
            # that holds a longer history, its rows past that step would be lost.
            hist = os.path.join(os.fspath(directory), "hist.data")
            if os.path.isfile(hist) and setup.history_file:
                with open(hist, "rb") as f:
                    rows = sum(1 for _ in f)
                kept = int(saved.scalars["grid.itime"]) // setup.history_file + 1
                if rows > kept:
                    raise FileExistsError(
                        f"resume: {hist} holds {rows} rows, more than the {kept} of the saved "
                        f"step {int(saved.scalars['grid.itime'])}; resuming there would start it "
                        "afresh and lose the rest: give another directory")
        # openPMD output is the resumed run's own choice, off unless asked for.
        changes = {"openpmd": openpmd}
        if openpmd_units is not None:
            changes["openpmd_units"] = openpmd_units
        if any(getattr(setup, k) != v for k, v in changes.items()):
            setup = setup.replace(**changes)

        def restore(p):
            s = p.sim
            # Only the fields named in _RECORDS, never a name from the file.
            for r, fields in cls._RECORDS.items():
                for f in fields:
                    setattr(getattr(s, r), f, saved.scalars[f"{r}.{f}"].item())
            s.isnap = int(saved.isnap)
            s._set_stream_states(saved.streams)
            for name, record, field in (("x", "part", "x"), ("vx", "part", "vx"),
                                        ("rhoe", "grid", "rhoe"), ("ex", "grid", "ex"),
                                        ("phi", "grid", "phi")):
                getattr(getattr(s, record), field)[:] = saved.arrays[name]
            p.history = saved.history
            p.history._next_kinetic = p._next_kinetic
            p._sample = saved.sample
            p.beam = saved.beam
            p._work = saved.work
            if saved.charge0 is not None:
                p._sigma0 = saved.charge0
                s.wall_potentials = saved.potentials
            else:
                p._sigma0 = (0.0, 0.0)
            if saved.species is not None:
                p._emitted = list(saved.emitted)
                p._species_sample = list(saved.samples)

        calls = [] if drive is None else (list(drive) if isinstance(drive, (list, tuple))
                                          else [drive])
        if any(not callable(d) for d in calls):
            raise TypeError("resume: drive takes the functions E(t, x_nodes) of the run; its "
                            "Drive tables are in the file")
        return cls(setup, directory=directory, threads=threads, console=console,
                   openpmd_path=openpmd_path, _resume=restore, _drive_calls=calls,
                   _species=saved.species, _voltage_call=wall_voltage)

    # ---- files ----

    def close(self):
        """Close the engine's history file and the openPMD series.

        The temporary directory, if the plasma made one, is removed. Each is
        closed even when another fails; the first failure is raised after.
        """
        failure = None
        for close in (self.sim.close, self._close_openpmd, self._remove_scratch):
            try:
                close()
            except Exception as e:
                failure = failure or e
        if failure is not None:
            raise failure

    def _close_openpmd(self):
        writer, self._openpmd = self._openpmd, None
        if writer is not None:
            writer.close()

    def _remove_scratch(self):
        scratch, self._scratch = self._scratch, None
        if scratch is not None:
            scratch.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _picked(a, pick):
    """a[pick] where the index is still among a's, NaN where that particle is gone."""
    out = np.full(len(pick), np.nan, dtype=np.float32)
    there = pick < len(a)
    out[there] = a[pick[there]]
    return out


# The engine's particle boundary mode of a species' boundary.
_SPECIES_MODES = {"periodic": 1, "reflecting": 2, "absorbing": 4}


def _program_start(setup, n, vt, threads, index):
    """The program's own start for n particles of thermal velocity vt: its even
    positions and shuffled quiet-start velocities, from an engine of their own (the
    k-th species' with the run's seed plus k, so that species do not share draws)."""
    with tempfile.TemporaryDirectory(prefix="tarvo-load-") as d:
        with _core.Simulation(d, console=False, threads=threads) as s:
            s.parameters()
            s.grid.nx = setup.cells
            s.phys.ne = n
            s.phys.grid_length = setup.length
            s.phys.vte = vt
            s.grid.dt = 0.1  # not used by the loaders
            s.grid.bc_particle = setup.particle_mode
            s.grid.bc_field = 1 if setup.particle_mode == 1 else 2
            s.diag.ihist = 0
            s.diag.igraph = 0
            s.seed = (setup.seed + index) % 2**32
            s.setup()
            s.loadx()
            s.loadv()
            return s.part.x[1: n + 1].copy(), s.part.vx[1: n + 1].copy()


def _profiled(key, profile, lo, hi, u):
    """Positions of the fractions u of the way along the cumulative density of a
    profile (a table of [x, n] or a function n(x)) over [lo, hi)."""
    xs = np.linspace(lo, hi, 4097)
    if callable(profile):
        try:
            n = np.asarray(profile(xs), dtype=np.float64)
        except Exception as e:
            raise parameter_error(key, f"the profile {profile!r} raised {type(e).__name__}: "
                                  f"{e}") from e
        if n.shape != xs.shape or not np.all(np.isfinite(n)) or np.any(n < 0):
            raise parameter_error(key, "the profile must give a finite density >= 0 at each "
                                  "position")
    else:
        table = np.asarray(profile, dtype=np.float64)
        n = np.interp(xs, table[:, 0], table[:, 1])
    cumulative = np.concatenate([[0.0], np.cumsum(0.5 * (n[1:] + n[:-1]) * np.diff(xs))])
    if not cumulative[-1] > 0.0:
        raise parameter_error(key, "a profile of no density between the walls")
    return np.interp(u, cumulative / cumulative[-1], xs)


def _read_load(key, path, lo, hi, periodic):
    """A species' particles from a .npz file of x, v and optionally w."""
    try:
        with np.load(os.fspath(path), allow_pickle=False) as f:
            arrays = {k: f[k] for k in f.files}
    except (OSError, ValueError) as e:
        raise parameter_error(f"{key}.load", f"cannot read {path}: {e}") from None
    unknown = sorted(set(arrays) - {"x", "v", "w"})
    if unknown or "x" not in arrays or "v" not in arrays:
        raise parameter_error(f"{key}.load", f"{path}: arrays x, v and optionally w are needed, "
                              f"not {', '.join(sorted(arrays)) or 'none'}")
    x, v = arrays["x"], arrays["v"]
    w = arrays.get("w", np.ones(x.shape))
    if x.ndim != 1 or x.shape != v.shape or x.shape != w.shape or len(x) < 1:
        raise parameter_error(f"{key}.load", f"{path}: x, v and w must be of one length, not "
                              f"{x.shape}, {v.shape}, {w.shape}")
    if len(x) > _core.ne_limit:
        raise parameter_error(f"{key}.load", f"{path}: more than {_core.ne_limit} particles")
    for name, a in (("x", x), ("v", v), ("w", w)):
        if a.dtype.kind not in "fiu" or not np.all(np.isfinite(a)):
            raise parameter_error(f"{key}.load", f"{path}: {name} must be finite numbers")
    if np.any(w < 0) or not np.any(w > 0):
        raise parameter_error(f"{key}.load", f"{path}: weights must be >= 0 and not all 0")
    if periodic:
        x = np.mod(x.astype(np.float64) - lo, hi - lo) + lo
    elif np.any(x < lo) or np.any(x >= hi):
        raise parameter_error(f"{key}.load", f"{path}: positions must lie between the walls "
                              f"[{lo:g}, {hi:g})")
    return x, v, w


def _next_kinetic(x, v, ex, dx, q_over_me, dt, e_mass, w=None):
    xa = (x / np.float32(dx)).astype(np.float64)
    j = np.clip(np.floor(xa).astype(np.int64), 0, len(ex) - 2)
    f = xa - j
    e = (1.0 - f) * ex[j] + f * ex[j + 1]
    v_next = v.astype(np.float64) + float(q_over_me) * float(dt) * e
    if w is not None:
        return float(0.5 * float(e_mass) * np.sum(w * v_next * v_next))
    return float(0.5 * float(e_mass) * np.sum(v_next * v_next))


class _Saved:
    """A saved run read back and checked."""


def _read_run(path) -> _Saved:
    """Reads a saved run and checks it as a whole: every entry known and of its
    dtype and shape, the engine's scalars consistent with the description."""
    where = os.fspath(path)
    try:
        with open(where, "rb") as f:
            magic = f.read(4)
        if magic != b"PK\x03\x04":
            # Anything but a zip of arrays; NumPy would take it for a pickle.
            raise RunFileError(f"{where}: not a saved run (not an .npz file of arrays)")
        with np.load(where, allow_pickle=False) as data:
            entries = {k: data[k] for k in data.files}
    except RunFileError:
        raise
    except OSError as e:
        raise RunFileError(f"{where}: cannot read it ({e.strerror or e})") from None
    except Exception as e:  # a truncated or foreign zip
        raise RunFileError(f"{where}: not a saved run ({type(e).__name__}: {e})") from None
    try:
        return _check_run(entries)
    except RunFileError as e:
        raise RunFileError(f"{where}: {e}") from None
    except _core.ParameterError as e:
        raise RunFileError(f"{where}: its description: {e}") from None


def _check_run(a) -> _Saved:
    if "format" not in a:
        if "state" in a:
            raise RunFileError("saved by tarvo 0.4 (JSON history); this version reads its "
                               f"own layout {SAVE_FORMAT} only")
        raise RunFileError("not a saved run (no format entry)")
    if a["format"].shape != () or str(a["format"]) != SAVE_FORMAT:
        raise RunFileError(f"layout {_text(a['format'])}, not {SAVE_FORMAT}")
    try:
        values = json.loads(str(a["setup"]))
    except (ValueError, KeyError) as e:
        raise RunFileError(f"setup: not a description ({e})") from None
    if not isinstance(values, dict):
        raise RunFileError("setup: not a description")
    setup = Setup.make(values)
    ne, nx = (0 if setup.uses_species else setup.electrons), setup.cells
    n_species = len(setup.species) if setup.uses_species else 0
    n_particles = max(_core.npm, ne) + 1
    n_grid = max(_core.nxm, nx + 1) + 1
    expected = {"x": ((n_particles,), np.float32), "vx": ((n_particles,), np.float32),
                "rhoe": ((n_grid,), np.float32), "ex": ((n_grid,), np.float32),
                "phi": ((n_grid,), np.float32), "isnap": ((), np.int64),
                "drive.work": ((), np.float64),
                "walls.potentials": ((2,), np.float64), "walls.charge0": ((2,), np.float64),
                "sample": (None, np.int64), "beam": ((ne,), np.int64),
                "streams.seed": ((4,), np.int64), "streams.started": ((4,), np.bool_),
                "streams.run_seed": ((4,), np.int64), "streams.engine": ((4,), None),
                "history.mode_numbers": ((len(setup.modes),), np.int64),
                "history.modes": (None, np.complex128), "history.step": (None, np.int64)}
    for k in History._ROWS[1:] + History._LATER_ROWS:
        expected[f"history.{k}"] = (None, np.float64)
    for group, names in (("profiles", ("density", "field", "potential")), ("phase", ("x", "v"))):
        expected[f"{group}.step"] = (None, np.int64)
        for name in names:
            expected[f"{group}.{name}"] = (None, np.float32)
    for r, fields in Plasma._RECORDS.items():
        for f, dtype in fields.items():
            expected[f"{r}.{f}"] = ((), dtype)
    for k in range(n_species):
        for f in ("x", "v", "w"):
            expected[f"species.{k}.{f}"] = (None, np.float32)
        expected[f"species.{k}.n"] = ((), np.int64)
        expected[f"species.{k}.absorbed"] = ((2,), np.float64)
        expected[f"species.{k}.absorbed_energy"] = ((2,), np.float64)
        expected[f"species.{k}.constants"] = ((2,), np.float32)
        expected[f"species.{k}.emitted"] = ((), np.float64)
        expected[f"species.{k}.sample"] = (None, np.int64)
        for f in History._SPECIES_ROWS:
            expected[f"history.species.{setup.species[k].name}.{f}"] = (None, np.float64)
    if n_species:
        expected["phase.species"] = (None, np.int64)
        for s in setup.species:
            expected[f"profiles.density.{s.name}"] = (None, np.float32)
    populations = ([s.name for s in setup.species] if n_species else ["electrons"]) \
        if "distribution.step" in a else []
    beams = [f"beam{b}" for b in range(len(setup.beams))] \
        if setup.beams and "history.species.beam0.kinetic" in a else []
    for name in beams:
        for f in History._SPECIES_ROWS:
            expected[f"history.species.{name}.{f}"] = (None, np.float64)
    if populations:
        expected["distribution.step"] = (None, np.int64)
        for name in populations:
            expected[f"distribution.{name}"] = (None, np.float64)
            expected[f"distribution.{name}.edges"] = (None, np.float64)
            if setup.distribution_cells:
                expected[f"phase_density.{name}"] = (None, np.float64)
    known = set(expected) | {"format", "setup"}
    unknown = sorted(set(a) - known)
    if unknown:
        raise RunFileError(f"{_text(unknown[0])}: an entry this version does not know")
    for name, (shape, dtype) in expected.items():
        if name not in a:
            if name in ("beam", "walls.potentials", "walls.charge0") or \
                    name[len("history."):] in History._LATER_ROWS:
                continue
            raise RunFileError(f"{name}: missing")
        if dtype is not None and a[name].dtype != dtype:
            raise RunFileError(f"{name}: dtype {a[name].dtype}, not {np.dtype(dtype)}")
        if shape is not None and a[name].shape != shape:
            raise RunFileError(f"{name}: shape {a[name].shape}, not {shape}")
    if ("beam" in a) != bool(setup.beams):
        raise RunFileError("beam: labels without beams, or beams without labels")
    if "beam" in a and (a["beam"].min() < 0 or a["beam"].max() >= len(setup.beams)):
        raise RunFileError("beam: labels outside the beams")
    if a["streams.engine"].dtype.kind != "U":
        raise RunFileError("streams.engine: not text")
    # The engine's scalars against the description.
    agree = {"grid.nx": nx, "phys.ne": ne, "grid.bc_particle": setup.particle_mode,
             "grid.bc_field": setup.field_mode,
             "grid.dt": np.float32(setup.dt), "phys.grid_length": np.float32(setup.length),
             "phys.rho0": np.float32(setup.background_density if n_species else setup.rho0),
             "phys.vte": np.float32(setup.vte),
             "grid.ntrun": setup.steps, "diag.igraph": setup.snapshots,
             "diag.ihist": setup.history_file}
    for name, value in agree.items():
        if a[name].item() != value:
            raise RunFileError(f"{name} = {a[name].item()} disagrees with the description's "
                               f"{value}")
    itime = int(a["grid.itime"])
    if itime < 0:
        raise RunFileError(f"grid.itime = {itime}: a step number cannot be negative")
    if int(a["isnap"]) < 0:
        raise RunFileError("isnap: negative")
    sample = a["sample"]
    n_sample = min(setup.phase_space_samples, ne)
    if (sample.shape != (n_sample,) or (n_sample and (sample.min() < 1 or sample.max() > ne))
            or np.any(np.diff(sample) <= 0)):
        raise RunFileError(f"sample: not {n_sample} increasing electron numbers in 1..{ne}")
    if not np.array_equal(a["history.mode_numbers"], np.array(setup.modes)):
        raise RunFileError("history.mode_numbers: not the description's modes")
    for group in ("history", "profiles", "phase") + (("distribution",) if populations else ()):
        steps = a[f"{group}.step"]
        if steps.ndim != 1 or np.any(steps < 0) or np.any(steps > itime) or np.any(np.diff(steps) <= 0):
            raise RunFileError(f"{group}.step: not increasing steps in 0..{itime}")
    saved = _Saved()
    saved.species = None
    widths = 0
    if n_species:
        saved.species = []
        saved.emitted = []
        saved.samples = []
        for k in range(n_species):
            x, v, w = (a[f"species.{k}.{f}"] for f in ("x", "v", "w"))
            n = int(a[f"species.{k}.n"])
            if x.ndim != 1 or x.shape != v.shape or x.shape != w.shape or not 0 <= n <= len(x):
                raise RunFileError(f"species.{k}: arrays of unequal length, or a count outside "
                                   "them")
            q, qm = (float(c) for c in a[f"species.{k}.constants"])
            if not (math.isfinite(q) and math.isfinite(qm) and q != 0.0 and qm != 0.0):
                raise RunFileError(f"species.{k}.constants: not a charge and a charge-to-mass "
                                   "ratio")
            left, right = (float(c) for c in a[f"species.{k}.absorbed"])
            saved.species.append((x.copy(), v.copy(), w.copy(), n, (left, right), (q, qm),
                                  tuple(float(c) for c in a[f"species.{k}.absorbed_energy"])))
            saved.emitted.append(float(a[f"species.{k}.emitted"]))
            pick = a[f"species.{k}.sample"]
            if (pick.ndim != 1 or len(pick) > setup.phase_space_samples or
                    (len(pick) and (pick.min() < 0 or np.any(np.diff(pick) <= 0)))):
                raise RunFileError(f"species.{k}.sample: not increasing particle numbers")
            saved.samples.append(pick.copy())
            widths += len(pick)
        if a["phase.species"].shape != (widths,):
            raise RunFileError(f"phase.species: shape {a['phase.species'].shape}, not {(widths,)}")
    saved.setup = setup
    saved.history = History._from_arrays(a, nx, widths if n_species else n_sample,
                                         [s.name for s in setup.species] if n_species else (),
                                         populations, setup.distribution_bins, beams,
                                         setup.distribution_cells)
    if n_species:
        labels = a["phase.species"]
        if labels.size and (labels.min() < 0 or labels.max() >= n_species):
            raise RunFileError("phase.species: labels outside the species")
        saved.history._phase_species = labels.copy()
    ne1 = ne + 1

    def species_next(step):
        if step != itime:
            return math.nan
        return math.fsum(
            _next_kinetic(x[:n], v[:n], a["ex"], a["grid.dx"].item(), qm, a["grid.dt"].item(),
                          q / qm, w[:n].astype(np.float64))
            for x, v, w, n, _, (q, qm), _ in saved.species)

    saved.history._next_kinetic = species_next if n_species else lambda step: (
        _next_kinetic(a["x"][1:ne1], a["vx"][1:ne1], a["ex"], a["grid.dx"].item(),
                      a["phys.q_over_me"].item(), a["grid.dt"].item(), a["phys.e_mass"].item())
        if step == itime else math.nan)
    saved.scalars = {k: v for k, v in a.items() if k.split(".")[0] in Plasma._RECORDS}
    saved.isnap = int(a["isnap"])
    saved.work = float(a["drive.work"])
    # The walls' state (files of this version before floating walls have none).
    saved.charge0 = saved.potentials = None
    if "walls.charge0" in a and "walls.potentials" in a:
        saved.charge0 = tuple(float(c) for c in a["walls.charge0"])
        saved.potentials = tuple(float(c) for c in a["walls.potentials"])
        if not all(math.isfinite(c) for c in saved.charge0 + saved.potentials):
            raise RunFileError("walls: charges or potentials that are not finite")
    elif setup.floating != "none":
        raise RunFileError("walls.potentials: missing for floating walls")
    saved.streams = [(int(a["streams.seed"][k]), bool(a["streams.started"][k]),
                      int(a["streams.run_seed"][k]), str(a["streams.engine"][k]))
                     for k in range(4)]
    saved.arrays = {k: a[k] for k in ("x", "vx", "rhoe", "ex", "phi")}
    saved.sample = sample.copy()
    saved.beam = a["beam"].copy() if "beam" in a else None
    return saved


def _text(value, limit=60):
    text = str(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."
