"""Decks: a plasma of one's own in a TOML file, with the physicist's layer's keywords.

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

Every key and value is checked before anything runs; a bad one is a DeckError that
names it. An empty deck is the default plasma."""
from __future__ import annotations

import math

try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib
from typing import Any, Iterable, Mapping

from .plasma import BOUNDARIES, Beam, Perturbation


class DeckError(ValueError):
    """A deck that cannot run: an unknown key or a bad value, the key named."""


def _int(lo=None):
    def check(key, value):
        if isinstance(value, bool) or not isinstance(value, int):
            raise DeckError(f"{key}: an integer is needed, not {value!r}")
        if lo is not None and value < lo:
            raise DeckError(f"{key}: must be at least {lo}, not {value}")
        return value
    return check


def _real(lo=None, strict=False):
    def check(key, value):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise DeckError(f"{key}: a number is needed, not {value!r}")
        value = float(value)
        if not math.isfinite(value):
            raise DeckError(f"{key}: must be finite, not {value}")
        if lo is not None and (value <= lo if strict else value < lo):
            raise DeckError(f"{key}: must be {'above' if strict else 'at least'} {lo:g}, not {value:g}")
        return value
    return check


def _boundary(key, value):
    if value not in BOUNDARIES:
        raise DeckError(f"{key}: must be one of {', '.join(map(repr, BOUNDARIES))}, not {value!r}")
    return value


def _modes(key, value):
    if not isinstance(value, list) or not value:
        raise DeckError(f"{key}: a non-empty list of mode numbers is needed, not {value!r}")
    return [_int(0)(f"{key}[{i}]", m) for i, m in enumerate(value)]


def _tables(kind, fields, required):
    def check(key, value):
        tables = [value] if isinstance(value, dict) else value
        if not isinstance(tables, list) or not all(isinstance(t, dict) for t in tables):
            raise DeckError(f"{key}: tables ([[{key}]]) are needed, not {value!r}")
        made = []
        for i, table in enumerate(tables):
            where = f"{key}[{i}]"
            unknown = sorted(set(table) - set(fields))
            if unknown:
                raise DeckError(f"{where}.{unknown[0]}: unknown key (known: {', '.join(fields)})")
            missing = [f for f in required if f not in table]
            if missing:
                raise DeckError(f"{where}.{missing[0]}: missing")
            made.append(kind(**{f: fields[f](f"{where}.{f}", v) for f, v in table.items()}))
        return made
    return check


def _kind(key, value):
    if value not in ("density", "velocity"):
        raise DeckError(f"{key}: must be 'density' or 'velocity', not {value!r}")
    return value


def _fraction(key, value):
    value = _real(0.0, strict=True)(key, value)
    if value > 1.0:
        raise DeckError(f"{key}: must be at most 1, not {value:g}")
    return value


def _units(key, value):
    if not isinstance(value, dict):
        raise DeckError(f"{key}: a table {{length = ..., time = ...}} is needed, not {value!r}")
    unknown = sorted(set(value) - {"length", "time"})
    if unknown:
        raise DeckError(f"{key}.{unknown[0]}: unknown key (known: length, time)")
    return {k: _real(0.0, strict=True)(f"{key}.{k}", v) for k, v in value.items()}


# Every key of a deck and its check; the values go to tarvo.Plasma (until to run()).
KEYS = {
    "length": _real(0.0, strict=True),
    "cells": _int(1),
    "electrons": _int(1),
    "per_cell": _int(1),
    "dt": _real(0.0, strict=True),
    "vte": _real(0.0),
    "rho0": _real(0.0, strict=True),
    "boundary": _boundary,
    "steps": _int(0),
    "until": _real(0.0),
    "seed": _int(0),
    "modes": _modes,
    "every": _int(1),
    "profiles_every": _int(0),
    "phase_space_every": _int(0),
    "phase_space_samples": _int(1),
    "snapshots": _int(0),
    "history_file": _int(0),
    "openpmd": _int(0),
    "openpmd_units": _units,
    "beams": _tables(Beam, {"fraction": _fraction, "drift": _real(), "vt": _real(0.0)},
                     ("fraction", "drift")),
    "perturbation": _tables(Perturbation, {"mode": _int(1), "amplitude": _real(), "kind": _kind,
                                           "phase": _real()}, ()),
}

# The engine's names of the parameters it checks itself, and the deck's.
ENGINE_NAMES = {"nx": "cells", "ne": "electrons", "grid_length": "length"}


def parse_setting(text: str) -> tuple[str, Any]:
    """`key=value` of the command line, the value read as TOML (a bare word is a
    string): cells=64, dt=0.1, boundary=reflecting, modes=[1,2]."""
    key, sep, value = text.partition("=")
    key = key.strip()
    if not sep or not key:
        raise DeckError(f"--set {text!r}: key=value is needed")
    try:
        parsed = tomllib.loads(f"v = {value}")["v"]
    except tomllib.TOMLDecodeError:
        parsed = value.strip()
    return key, parsed


def check(values: Mapping[str, Any]) -> dict:
    """The checked keywords of a deck: unknown keys and bad values refused."""
    unknown = sorted(set(values) - set(KEYS))
    if unknown:
        raise DeckError(f"{unknown[0]}: unknown key (known: {', '.join(KEYS)})")
    for a, b in (("electrons", "per_cell"), ("steps", "until")):
        if a in values and b in values:
            raise DeckError(f"{b}: give {a} or {b}, not both")
    keywords = {key: KEYS[key](key, value) for key, value in values.items()}
    beams = keywords.get("beams")
    if beams is not None:
        total = sum(b.fraction for b in beams)
        if not math.isclose(total, 1.0, rel_tol=1e-9):
            raise DeckError(f"beams: the fractions must sum to 1, not {total:g}")
    return keywords


def load(path, settings: Iterable[str] = ()) -> dict:
    """The checked keywords of the deck at `path` with the command line's
    `key=value` settings over it."""
    try:
        with open(path, "rb") as f:
            values = tomllib.load(f)
    except tomllib.TOMLDecodeError as e:
        raise DeckError(f"not a TOML file: {e}") from None
    except OSError as e:
        raise DeckError(f"cannot read it: {e.strerror}") from None
    # A setting of the command line replaces the deck's: steps or until the length
    # of the run, electrons or per_cell its size.
    other = {"steps": "until", "until": "steps", "electrons": "per_cell", "per_cell": "electrons"}
    for text in settings:
        key, value = parse_setting(text)
        values.pop(other.get(key, ""), None)
        values[key] = value
    return check(values)
