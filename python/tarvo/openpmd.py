"""openPMD output of a run, written with the standard's own library (openpmd-api,
HDF5 files, one file per recorded iteration).

Units. The engine's units are normalized: time in 1/omega_p, lengths in the box's
unit, epsilon_0 = 1 and the electrons' charge-to-mass ratio -1 (-e/m_e). Two SI factors
fix every other unit: `length` (metres per length unit) and `time` (seconds per time
unit). From them, with charge/mass = e/m_e and epsilon_0 = 1:
    charge unit   Q = eps0 L^3 m_e / (e T^2)      mass unit M = Q m_e / e
    velocity      L/T,  field  m_e L / (e T^2),  potential  m_e L^2 / (e T^2)
    density       rho0 = 1 is n = eps0 m_e / (e^2 T^2) electrons per m^3
An electron of the engine is a sheet of charge: its weighting is the number of real
electrons per square metre of it (a transverse area of 1 m^2), its charge and mass
those of one real electron.
The default is the plasma of n = 1e18 electrons per m^3 at 1 eV: T = 1/omega_p of that
density (17.7 ps) and L such that the default thermal velocity 0.1 is the thermal
speed sqrt(kT/m_e) of 1 eV electrons (L = 10 Debye lengths = 74.3 um).

Every value is stored as the engine's float32 number with its unitSI factor, so a
reader that multiplies by unitSI has the SI values; `unitDimension` gives the
dimensions. Each iteration's file is complete when it is closed, so a run stopped at
a step boundary (Ctrl-C, SIGTERM) leaves only whole files."""
from __future__ import annotations

import math
import os

import numpy as np

# CODATA 2018 values, as SciPy's scipy.constants has them.
ELEMENTARY_CHARGE = 1.602176634e-19
ELECTRON_MASS = 9.1093837015e-31
EPSILON_0 = 8.8541878128e-12
SPEED_OF_LIGHT = 299792458.0


def default_units():
    """The SI factors of the default plasma (1e18 m^-3, 1 eV)."""
    n, kT = 1e18, ELEMENTARY_CHARGE
    time = math.sqrt(EPSILON_0 * ELECTRON_MASS / (n * ELEMENTARY_CHARGE**2))
    debye = math.sqrt(EPSILON_0 * kT / (n * ELEMENTARY_CHARGE**2))
    return {"length": 10.0 * debye, "time": time}


class Units:
    """The SI factors of the normalized units, from a length and a time unit."""

    def __init__(self, length=None, time=None):
        d = default_units()
        self.length = float(length if length is not None else d["length"])
        self.time = float(time if time is not None else d["time"])
        L, T = self.length, self.time
        self.charge = EPSILON_0 * L**3 * ELECTRON_MASS / (ELEMENTARY_CHARGE * T**2)
        self.mass = self.charge * ELECTRON_MASS / ELEMENTARY_CHARGE
        self.velocity = L / T
        self.field = ELECTRON_MASS * L / (ELEMENTARY_CHARGE * T**2)
        self.potential = self.field * L
        self.charge_density = self.charge / L**3
        # An engine electron is a sheet: its charge and mass are per area.
        self.sheet_charge = self.charge / L**2
        self.sheet_mass = self.mass / L**2

    def as_dict(self):
        return {"length": self.length, "time": self.time}


# unitDimension: powers of (L, M, T, I, theta, N, J).
_DIM = {
    "length": (1, 0, 0, 0, 0, 0, 0),
    "charge_density": (-3, 0, 1, 1, 0, 0, 0),
    "field": (1, 1, -3, -1, 0, 0, 0),
    "potential": (2, 1, -3, -1, 0, 0, 0),
    "momentum": (1, 1, -1, 0, 0, 0, 0),
    "charge": (0, 0, 1, 1, 0, 0, 0),
    "mass": (0, 1, 0, 0, 0, 0, 0),
    "none": (0, 0, 0, 0, 0, 0, 0),
}


def _dimension(io, name):
    u = io.Unit_Dimension
    axes = (u.L, u.M, u.T, u.I, u.theta, u.N, u.J)
    return {a: float(p) for a, p in zip(axes, _DIM[name]) if p}


class Writer:
    """Writes a plasma's meshes and electrons every `every` steps into
    `directory/data_%06T.h5`."""

    def __init__(self, plasma, directory, every, units=None):
        try:
            import openpmd_api as io
        except ImportError:
            raise ImportError("openPMD output needs openpmd-api (pip install 'tarvo[openpmd]')") from None
        self._io = io
        self.every = int(every)
        self.units = units if isinstance(units, Units) else Units(**(units or {}))
        self.directory = os.path.abspath(directory)
        os.makedirs(self.directory, exist_ok=True)
        self.series = io.Series(os.path.join(self.directory, "data_%06T.h5"), io.Access.create)
        s = self.series
        s.set_software("tarvo", _version())
        s.set_attribute("softwareDescription",
                        "1D electrostatic PIC in normalized units (omega_p = sqrt(rho0), eps0 = 1)")
        s.set_attribute("tarvoLengthUnitSI", self.units.length)
        s.set_attribute("tarvoTimeUnitSI", self.units.time)
        s.iteration_encoding = io.Iteration_Encoding.file_based
        s.set_meshes_path("fields")
        s.set_particles_path("particles")
        self._written = set()

    def record(self, plasma):
        """Writes the plasma's state if its step is one to record.

        Raises
        ------
        OSError
            If the files cannot be written (a full disk, say); the series is then
            given up, its earlier files stay whole, and nothing more is written.
        """
        it = plasma.step_number
        if self.series is None or it % self.every or it in self._written:
            return
        try:
            self._record(plasma, it)
        except Exception as e:
            self._give_up()
            raise OSError(f"openPMD output into {self.directory} failed at step {it}: {e}") from None

    def _give_up(self):
        """Drops a series whose last write failed: its handles are released now, so
        that nothing is flushed again at exit."""
        series, self.series = self.series, None
        try:
            series.close()
        except Exception:
            pass
        del series

    def _record(self, plasma, it):
        io, u = self._io, self.units
        iteration = self.series.iterations[it]
        iteration.set_time(float(plasma.time))
        iteration.set_dt(float(plasma.dt))
        iteration.set_time_unit_SI(u.time)
        n = plasma.cells + 1

        def mesh(name, data, unit, dim):
            m = iteration.meshes[name]
            m.geometry = io.Geometry.cartesian
            m.set_axis_labels(["x"])
            m.set_grid_spacing([plasma.dx])
            m.set_grid_global_offset([0.0])
            m.set_grid_unit_SI(u.length)
            m.set_attribute("fieldSmoothing", "none")
            m.unit_dimension = _dimension(io, dim)
            comp = m[io.Mesh_Record_Component.SCALAR] if name != "E" else m["x"]
            comp.position = [0.0]  # values on the nodes
            comp.unit_SI = unit
            comp.reset_dataset(io.Dataset(np.dtype(np.float32), [n]))
            comp.store_chunk(np.ascontiguousarray(data, dtype=np.float32))

        rho0 = np.float64(plasma.sim.phys.rho0)
        total = (plasma.sim.grid.rhoe[:n].astype(np.float64) + rho0).astype(np.float32)
        mesh("rho", total, u.charge_density, "charge_density")
        mesh("E", plasma.field, u.field, "field")
        mesh("phi", plasma.potential, u.potential, "potential")

        if plasma.sim.grid.bc_field == 3:
            # Conducting walls: their potentials (V) and charges per area (C/m^2), left
            # and right, as attributes of the iteration.
            left, right = plasma.sim.wall_potentials
            iteration.set_attribute("wallPotential", [float(left) * u.potential,
                                                      float(right) * u.potential])
            charge = plasma._wall_charges()
            iteration.set_attribute("wallCharge", [charge[0] * u.sheet_charge,
                                                   charge[1] * u.sheet_charge])
        for name, x, v, weight, charge, mass in _populations(plasma, u):
            self._particles(io, iteration.particles[name], x, v, weight, charge, mass, u,
                            plasma.dt)
        self.series.flush()
        iteration.close()
        self._written.add(it)

    @staticmethod
    def _particles(io, e, x, v, weight, charge, mass, u, dt):
        """One particle species: positions, momenta of one real particle, weights."""
        n = len(x)

        def component(record, key, data, unit, dim):
            rec = e[record]
            rec.unit_dimension = _dimension(io, dim)
            comp = rec[key]
            comp.unit_SI = unit
            if np.ndim(data) == 0 or n == 0:
                # A species that has no particles left is an empty, constant record.
                comp.reset_dataset(io.Dataset(np.dtype(np.float64), [n]))
                comp.make_constant(float(data) if np.ndim(data) == 0 else 0.0)
            else:
                comp.reset_dataset(io.Dataset(np.dtype(np.float32), [n]))
                comp.store_chunk(np.ascontiguousarray(data, dtype=np.float32))

        # Values of one real particle (macroWeighted 0): its momentum is the engine's
        # velocity times its mass, so the stored numbers are the run's own.
        scalar = io.Record_Component.SCALAR
        component("position", "x", x, u.length, "length")
        component("positionOffset", "x", 0.0, u.length, "length")
        component("momentum", "x", v, mass * u.velocity, "momentum")
        component("weighting", scalar, weight, 1.0, "none")
        component("charge", scalar, charge, 1.0, "charge")
        component("mass", scalar, mass, 1.0, "mass")
        for name in ("position", "positionOffset", "momentum", "charge", "mass"):
            e[name].set_attribute("macroWeighted", np.uint32(0))
            e[name].set_attribute("weightingPower", 1.0 if name != "position" and
                                  name != "positionOffset" else 0.0)
        # The leapfrog's velocities are half a step behind the positions and fields:
        # v(n - 1/2) at the iteration of step n.
        e["momentum"].time_offset = -0.5 * float(dt)
        e["weighting"].set_attribute("macroWeighted", np.uint32(1))
        e["weighting"].set_attribute("weightingPower", 1.0)

    def close(self):
        series, self.series = self.series, None
        if series is None:
            return
        try:
            series.close()
        except Exception:
            # A series that never got an iteration has nothing to write; anything
            # else is a real failure.
            if self._written:
                raise


def _populations(plasma, u):
    """(name, x, v, weighting, charge, mass) of every particle species: the
    program's electrons, or each species of a plasma of species. A particle of the
    engine is a sheet: its weighting is the number of real particles per square
    metre of it, its charge and mass (SI) those of one real particle."""
    phys = plasma.sim.phys
    if not plasma.species:
        weight = abs(float(phys.qe)) * u.sheet_charge / ELEMENTARY_CHARGE
        return [("electrons", plasma.x, plasma.v, weight,
                 float(phys.qe) / weight * u.sheet_charge,
                 float(phys.e_mass) / weight * u.sheet_mass)]
    out = []
    for view in plasma.species.values():
        q, _ = plasma._species_q[view.index]
        z = view.charge
        weight = np.abs(q * view.w.astype(np.float64)) * u.sheet_charge / (abs(z) *
                                                                          ELEMENTARY_CHARGE)
        out.append((view.name, view.x, view.v, weight, z * ELEMENTARY_CHARGE,
                    view.mass * ELECTRON_MASS))
    return out


def _version():
    from . import __version__
    return __version__
