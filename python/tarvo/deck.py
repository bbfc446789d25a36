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
    """A deck that cannot run: unreadable, not TOML, or a bad key or value; `key`
    names the key (None for the file as a whole)."""

    def __init__(self, message, key=None):
        super().__init__(message)
        self.key = key


def parse_setting(text: str) -> tuple[str, Any]:
    """`key=value` of the command line, the value read as TOML (a bare word is a
    string): cells=64, dt=0.1, boundary=reflecting, modes=[1,2]."""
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
    """The checked description of a deck's values."""
    try:
        return Setup.make(values)
    except DeckError:
        raise
    except ParameterError as e:
        raise DeckError(str(e), getattr(e, "key", None)) from None


def read(path) -> dict:
    """The values of the TOML file at `path`, unchecked."""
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
    """The checked description of the deck at `path` with the command line's
    `key=value` settings over it."""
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
    """The decks that ship with the package, by name."""
    try:
        return sorted(f[:-5] for f in os.listdir(DECKS) if f.endswith(".toml"))
    except OSError:
        return []


def path(name: str) -> str:
    """The file of a deck given by its path, or by the name of a shipped deck."""
    if os.path.exists(name) or os.sep in name or name.endswith(".toml"):
        return name
    shipped = os.path.join(DECKS, f"{name}.toml")
    return shipped if os.path.exists(shipped) else name
