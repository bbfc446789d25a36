"""tarvo: a one-dimensional electrostatic particle-in-cell simulation of electrons in
front of an immobile ion background.

- `tarvo.Plasma`, `Setup`, `Species`, `Beam`, `Perturbation`, `Drive`, `History`: the
  physicist's layer, a run described once and its diagnostics in memory.
- `tarvo.scan`, `tarvo.ensemble`: many runs on Dask.
- `tarvo.Simulation`: the engine's own view, its records, fields and stages under
  their C++ names, its arrays as NumPy views of its memory.

Errors: `ParameterError` (a ValueError) for a bad setup, with the key in `key`;
`DeckError`, its kind for decks; `RunFileError` for a saved run that cannot be read;
`FileError` (an OSError) for the engine's files; `AllocationError` (a MemoryError)
for arrays the system will not give.

The names are imported on first use, so that the command line can take its signals
before NumPy and the engine are loaded."""
import importlib
import os as _os


def _load_engine():
    """Loads the engine keeping the process's cores: with OMP_PROC_BIND set, OpenMP's
    runtime binds the process to one core as it loads, and everything started from
    it afterwards (a scan's workers among them) would share that core."""
    keep = _os.sched_getaffinity(0) if hasattr(_os, "sched_getaffinity") else None
    from . import _core  # noqa: F401
    if keep is not None and _os.sched_getaffinity(0) != keep:
        _os.sched_setaffinity(0, keep)
    return keep


# The cores the process had before the engine was loaded.
_CORES = _load_engine()

# Every public name and the module that defines it.
_WHERE = {
    **dict.fromkeys(("AllocationError", "FileError", "ParameterError", "Simulation", "Diag",
                     "Grid", "Las", "Part", "Phys", "ne_limit", "npm", "nx_limit", "nxm",
                     "__version__", "MemoryError"), "._core"),
    **dict.fromkeys(("BOUNDARIES", "Beam", "Drive", "Emission", "Perturbation", "Setup",
                     "Species"),
                    ".description"),
    **dict.fromkeys(("History", "Plasma", "RunFileError", "SpeciesHistory", "SpeciesView"),
                    ".plasma"),
    "DeckError": ".deck",
    **dict.fromkeys(("Results", "ensemble", "scan"), ".scans"),
}

__all__ = sorted(n for n in _WHERE if n not in ("__version__", "MemoryError"))


def __getattr__(name):
    where = _WHERE.get(name)
    if where is None:
        raise AttributeError(f"module 'tarvo' has no attribute {name!r}")
    value = getattr(importlib.import_module(where, __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_WHERE))
