"""tarvo: a one-dimensional electrostatic particle-in-cell simulation of electrons in
front of an immobile ion background.

- `tarvo.Plasma`, `Setup`, `Beam`, `Perturbation`, `History`: the physicist's layer,
  a run described once and its diagnostics in memory.
- `tarvo.scan`, `tarvo.ensemble`: many runs on Dask.
- `tarvo.Simulation`: the engine's own view, its records, fields and stages under
  their C++ names, its arrays as NumPy views of its memory.

Errors: `ParameterError` (a ValueError) for a bad setup, with the key in `key`;
`DeckError`, its kind for decks; `RunFileError` for a saved run that cannot be read;
`FileError` (an OSError) for the engine's files; `AllocationError` (a MemoryError)
for arrays the system will not give."""
from ._core import (  # noqa: F401
    AllocationError,
    Diag,
    FileError,
    Grid,
    Las,
    MemoryError,  # noqa: F401,A004  (the name of tarvo 0.4)
    ParameterError,
    Part,
    Phys,
    Simulation,
    __version__,
    ne_limit,
    npm,
    nx_limit,
    nxm,
)
from .deck import DeckError  # noqa: E402,F401
from .description import BOUNDARIES, Beam, Perturbation, Setup  # noqa: E402,F401
from .plasma import History, Plasma, RunFileError  # noqa: E402,F401
from .scans import Results, ensemble, scan  # noqa: E402,F401

__all__ = ["AllocationError", "BOUNDARIES", "Beam", "DeckError", "Diag", "FileError", "Grid",
           "History", "Las", "Part", "ParameterError", "Perturbation", "Phys", "Plasma",
           "Results", "RunFileError", "Setup", "Simulation", "ensemble", "ne_limit", "npm",
           "nx_limit", "nxm", "scan"]
