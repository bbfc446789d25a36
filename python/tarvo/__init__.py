"""tarvo: a one-dimensional electrostatic particle-in-cell simulation of electrons in
front of an immobile ion background.

`tarvo.Simulation` is the engine's own view: its records, fields and stages under
their C++ names, its arrays as NumPy views of its memory."""
from ._core import (  # noqa: F401
    FileError,
    MemoryError,
    ParameterError,
    Simulation,
    Diag,
    Grid,
    Las,
    Part,
    Phys,
    ne_limit,
    npm,
    nx_limit,
    nxm,
    __version__,
)
from .plasma import BOUNDARIES, Beam, History, Perturbation, Plasma  # noqa: E402,F401
from .deck import DeckError  # noqa: E402,F401
from .scans import Results, ensemble, scan  # noqa: E402,F401
