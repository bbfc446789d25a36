"""Decks: a plasma of one's own in a TOML file, with the keys of `tarvo.Setup`.

    length = 6.283185307179586
    cells = 64
    electrons = 64000
    vte = 0.0
    until = 40.0

    [[beams]]
    fraction = 0.5
    drift = 0.61

    [[beams]]
    fraction = 0.5
    drift = -0.61

    [[perturbation]]
    mode = 1
    amplitude = 0.001

Every key and value is checked before anything runs, by the one description of a
run; a bad one is a DeckError (a ParameterError) whose `key` names it. An empty
deck is the default plasma. The decks of the gallery ship with the package:
`names()` lists them and `path(name)` finds one."""
from __future__ import annotations

import os
import sys
from typing import Any, Iterable

if sys.version_info >= (3, 11):
    import tomllib
else:  # declared as a dependency for these versions
    import tomli as tomllib

from .description import ParameterError, Setup

DECKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "decks")


class DeckError(ParameterError):
    """A deck that cannot run: unreadable, not TOML, or a bad key or value.

    Parameters
    ----------
    message : str
        What is wrong, in one line.
    key : str, optional
        The key that is wrong, in its `key` attribute (None: the file as a whole).
    """

    def __init__(self, message, key=None):
        super().__init__(message)
        self.key = key


def parse_setting(text: str) -> tuple[str, Any]:
    """Read one `key=value` setting of the command line.

    Parameters
    ----------
    text : str
        The setting; the value is read as TOML, and a bare word is a string.

    Returns
    -------
    tuple of (str, object)
        The key and its value.

    Raises
    ------
    DeckError
        If there is no ``=`` or no key.

    Examples
    --------
    >>> parse_setting("modes=[1, 2]")
    ('modes', [1, 2])
    >>> parse_setting("boundary=reflecting")
    ('boundary', 'reflecting')
    """
    key, sep, value = text.partition("=")
    key = key.strip()
    if not sep or not key:
        raise DeckError(f"--set {text[:60]!r}: key=value is needed")
    try:
        parsed = tomllib.loads(f"v = {value}")["v"]
    except (tomllib.TOMLDecodeError, RecursionError):
        parsed = value.strip()
    return key, parsed


def check(values) -> Setup:
    """Check a deck's values as a whole.

    Parameters
    ----------
    values : mapping
        The keys and values of a deck, as TOML gives them.

    Returns
    -------
    Setup
        The checked description of the run.

    Raises
    ------
    DeckError
        For the first bad key or value, named in its `key` attribute.
    """
    try:
        return Setup.make(values)
    except DeckError:
        raise
    except ParameterError as e:
        raise DeckError(str(e), getattr(e, "key", None)) from None


def read(path) -> dict:
    """Read the TOML file of a deck, unchecked.

    Parameters
    ----------
    path : str or path-like
        The file.

    Returns
    -------
    dict
        Its keys and values.

    Raises
    ------
    DeckError
        If the file cannot be read or is not UTF-8 TOML.
    """
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise DeckError(f"cannot read it: {e.strerror or e}") from None
    try:
        text = raw.decode("utf-8-sig")  # a byte-order mark is no reason to refuse
    except UnicodeDecodeError as e:
        raise DeckError(f"not a TOML file: not UTF-8 text (byte {e.start})") from None
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise DeckError(f"not a TOML file: {e}") from None
    except RecursionError:
        raise DeckError("not a TOML file: nested too deeply") from None


def load(path, settings: Iterable[str] = ()) -> Setup:
    """Read and check a deck, with settings of the command line over it.

    A species' ``load`` file is named from the deck's own directory. A setting
    of ``steps`` or ``until`` replaces the deck's run length, ``electrons`` or
    ``per_cell`` its size.

    Parameters
    ----------
    path : str or path-like
        The deck.
    settings : iterable of str, optional
        ``key=value`` settings (`parse_setting`), applied in order.

    Returns
    -------
    Setup
        The checked description of the run.

    Raises
    ------
    DeckError
        If the file cannot be read, or for the first bad key or value.
    """
    values = read(path)
    # A species' load file is named from the deck's own directory.
    species = values.get("species")
    for table in species if isinstance(species, list) else [species]:
        if isinstance(table, dict) and isinstance(table.get("load"), str):
            table["load"] = os.path.join(os.path.dirname(os.path.abspath(os.fspath(path))),
                                         os.path.expanduser(table["load"]))
    # A setting of the command line replaces the deck's: steps or until the length
    # of the run, electrons or per_cell its size.
    other = {"steps": "until", "until": "steps", "electrons": "per_cell", "per_cell": "electrons"}
    for text in settings:
        key, value = parse_setting(text)
        values.pop(other.get(key, ""), None)
        values[key] = value
    return check(values)


def names() -> list:
    """Name the decks that ship with the package.

    Returns
    -------
    list of str
        Their names, sorted; each runs as ``tarvo-run NAME``.
    """
    try:
        return sorted(f[:-5] for f in os.listdir(DECKS) if f.endswith(".toml"))
    except OSError:
        return []


def path(name: str) -> str:
    """Find the file of a deck.

    Parameters
    ----------
    name : str
        A path, or the name of a shipped deck.

    Returns
    -------
    str
        The shipped deck's file where `name` is one and no file of that name
        exists; otherwise `name` itself.
    """
    if os.path.exists(name) or os.sep in name or name.endswith(".toml"):
        return name
    shipped = os.path.join(DECKS, f"{name}.toml")
    return shipped if os.path.exists(shipped) else name
