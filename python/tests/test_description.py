"""The one description of a run: every key checked once with the key named, the
physics of a setup against the field it must produce, energies at one time level,
and saved runs in binary, checked as a whole on resume."""
import json
import math
import pathlib
import re
import zipfile

import numpy as np
import pytest

import tarvo
from tarvo.description import Setup

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("values, key, says", [
    ({"colls": 64}, "colls", "unknown key"),
    ({"cells": 0}, "cells", "must be at least 1"),
    ({"cells": True}, "cells", "an integer is needed"),
    ({"electrons": 2**31}, "electrons", "must be at most"),
    ({"dt": math.nan}, "dt", "must be finite"),
    ({"dt": 2.5}, "dt", "makes the leapfrog unstable"),
    ({"length": 1e30}, "length", "must be at most"),
    ({"vte": 1e19}, "vte", "cross the box in less than a step"),
    ({"seed": 2**64}, "seed", "must be at most"),
    ({"steps": 2**31}, "steps", "must be at most"),
    ({"until": 1e300}, "until", "more than the 2147483647 a run can count"),
    ({"until": 1e308, "dt": 0.1}, "until", "a run can count"),
    ({"boundary": [1]}, "boundary", "must be one of"),
    ({"modes": []}, "modes", "non-empty list"),
    ({"modes": [1, 1]}, "modes", "each mode once"),
    ({"electrons": 10, "per_cell": 1}, "per_cell", "give electrons or per_cell"),
    ({"beams": [{"fraction": 1.0, "drift": 1e300}]}, "beams[0].drift", "crosses the box"),
    ({"beams": [{"fraction": 0.5, "drift": 0.1}]}, "beams", "must sum to 1"),
    ({"beams": [{"fraction": 1.0}]}, "beams[0].drift", "missing"),
    ({"beams": [{"fraction": 1.0, "drift": 0, "speed": 1}]}, "beams[0].speed", "unknown key"),
    ({"perturbation": {"mode": 10**400}}, "perturbation[0].mode", "must be at most"),
    ({"perturbation": {"kind": "velocity", "amplitude": 1e300}}, "perturbation[0].amplitude",
     "crosses the box"),
    ({"sort_every": -1}, "sort_every", "must be at least 0"),
    ({"sort_every": 5, "beams": [{"fraction": 1.0, "drift": 0.1}]}, "sort_every",
     "told apart by their order"),
    ({"openpmd_units": {"length": -1.0}}, "openpmd_units.length", "must be above 0"),
    ({"openpmd_units": {"time": math.nan}}, "openpmd_units.time", "must be finite"),
    ({"x" * 1_000_000: 1}, "x" * 37 + "...", "unknown key"),
])
def test_a_bad_value_is_refused_once_with_its_key(values, key, says):
    with pytest.raises(tarvo.ParameterError) as err:
        Setup.make(values)
    assert err.value.key == key
    assert str(err.value).startswith(f"{key}: ") and says in str(err.value)
    assert len(str(err.value)) < 400  # a long key or value is never echoed whole
    # The same refusal, in the same words, from the layer and from a deck.
    with pytest.raises(tarvo.ParameterError, match=re.escape(str(err.value))):
        tarvo.Plasma(**values)


def test_a_setup_goes_to_plain_values_and_back():
    s = Setup.make(cells=64, per_cell=10, until=10.0, seed=5, modes=[1, 4],
                   beams=[tarvo.Beam(0.5, 0.3), {"fraction": 0.5, "drift": -0.3, "vt": 0.01}],
                   perturbation=tarvo.Perturbation(2, 1e-3, "velocity"),
                   openpmd_units={"length": 1e-3, "time": 1e-9})
    assert s.electrons == 640 and s.steps == 50 and s.modes == (1, 4)
    assert s.beams[1] == tarvo.Beam(0.5, -0.3, 0.01)
    plain = json.loads(json.dumps(s.as_dict()))
    assert Setup.make(plain) == s
    assert s.replace(cells=32).cells == 32 and s.replace(cells=32).electrons == 640
    with pytest.raises(tarvo.ParameterError, match="cells: must be at least 1"):
        s.replace(cells=0)


# A perturbation must produce the field that Gauss's law and the cold plasma give:
# for n = n0 (1 + a cos(k x + phase)), E = -(a/k) sin(k x + phase), so the mode's
# complex amplitude is a_m = i (a/k) e^{i phase}; for v = a cos(k x + phase) in a
# cold plasma, E = a sin(omega_p t) cos(k x + phase), a_m = a sin(t) e^{i phase}.
# A flipped sign, a lost phase or a halved amplitude each fails.
@pytest.mark.parametrize("kind, mode, amplitude, phase", [
    ("density", 1, 0.01, 0.0),
    ("density", 2, -0.02, 1.0),
    ("density", 3, 0.005, -2.0),
    ("velocity", 1, 0.01, 0.0),
    ("velocity", 2, -0.005, 0.5),
])
def test_a_perturbation_makes_the_field_it_must(kind, mode, amplitude, phase):
    with tarvo.Plasma(vte=0.0, modes=(mode,), snapshots=0, history_file=0,
                      perturbation=tarvo.Perturbation(mode, amplitude, kind, phase)) as p:
        k = p.k(mode)
        if kind == "density":
            want = 1j * amplitude / k * np.exp(1j * phase)
            got = p.history.mode(mode)[0]
        else:
            assert abs(p.history.mode(mode)[0]) < 1e-3 * abs(amplitude)  # no field at first
            p.run(8)  # a quarter period
            want = amplitude * math.sin(p.time) * np.exp(1j * phase)
            got = p.history.mode(mode)[-1]
        assert abs(got - want) < 0.01 * abs(want), (got, want)


@pytest.mark.parametrize("dt, swing", [(0.2, 0.025), (0.05, 0.002)])
def test_a_cold_oscillation_keeps_its_total_energy_at_one_time_level(dt, swing):
    with tarvo.Plasma(vte=0.0, dt=dt, until=40.0, snapshots=0, history_file=0,
                      perturbation=tarvo.Perturbation(1, 0.01)) as p:
        p.run()
        h = p.history
        total = h.total_energy
        assert np.all(np.isfinite(total))
        assert np.ptp(total) < swing * total.mean()
        # Half a step apart, the same energies swing ten times as much.
        assert np.ptp(h.kinetic_energy + h.field_energy) > 5 * np.ptp(total)
        # The last entry's value, formed before the next step, is the step's own.
        last = h.kinetic_energy_centred[-1]
        p.run(1)
        assert p.history.kinetic_energy_centred[-2] == pytest.approx(last, rel=1e-6)


def test_a_saved_run_is_binary_and_comes_back_with_its_dtypes_and_labels(tmp_path):
    beams = [tarvo.Beam(0.5, 0.2), tarvo.Beam(0.5, -0.2)]
    with tarvo.Plasma(cells=1000, electrons=20000, vte=0.0, beams=beams, steps=200,
                      profiles_every=1, phase_space_every=10, snapshots=0, history_file=0) as p:
        p.run()
        p.save(tmp_path / "run.npz")
        raw = sum(v.nbytes for v in p.history.profiles.values())
        raw += sum(v.nbytes for v in p.history.phase_space.values())
        with tarvo.Plasma.resume(tmp_path / "run.npz") as q:
            for name in ("profiles", "phase_space"):
                for k, v in getattr(q.history, name).items():
                    want = getattr(p.history, name)[k]
                    assert v.dtype == want.dtype and np.array_equal(v, want), (name, k)
            assert np.array_equal(q.beam, p.beam) and q.setup == p.setup
            assert np.array_equal(q.history.total_energy, p.history.total_energy)
    assert (tmp_path / "run.npz").stat().st_size < 2 * raw
    with zipfile.ZipFile(tmp_path / "run.npz") as z:
        assert all(n.endswith(".npy") for n in z.namelist())


def _craft(tmp_path, change):
    """A saved run with one entry changed by `change(entries)`."""
    with tarvo.Plasma(cells=20, electrons=2000, phase_space_every=5, phase_space_samples=50,
                      snapshots=0, history_file=0) as p:
        p.run(10)
        p.save(tmp_path / "good.npz")
    with np.load(tmp_path / "good.npz") as data:
        entries = {k: data[k] for k in data.files}
    change(entries)
    np.savez(tmp_path / "bad.npz", **entries)
    return tmp_path / "bad.npz"


def _setup_change(**changes):
    def change(e):
        e["setup"] = np.array(json.dumps({**json.loads(str(e["setup"])), **changes}))
    return change


@pytest.mark.parametrize("change, says", [
    (lambda e: e.update({"phys.ne": np.array(1000, np.int32)}), "phys.ne = 1000 disagrees"),
    (lambda e: e.update({"grid.bc_particle": np.array(3, np.int32)}), "grid.bc_particle"),
    (_setup_change(dt=0.1), "grid.dt"),
    (_setup_change(boundary="reinjecting"), "grid.bc_particle"),
    (lambda e: e.update({"x": np.zeros(1, np.float32)}), "x: shape"),
    (lambda e: e.update({"vx": e["vx"].astype(np.float64)}), "vx: dtype float64"),
    (lambda e: e.update({"grid.itime": np.array(-3, np.int32)}), "negative"),
    (lambda e: e.update({"sample": -e["sample"]}), "sample"),
    (lambda e: e.update({"history.field": e["history.field"][:-1]}), "history.field"),
    (lambda e: e.update({"history.modes": e["history.modes"][:, :2]}), "history.modes"),
    (lambda e: e.update({"__class__.step": np.array(1)}), "__class__.step: an entry"),
    (lambda e: e.pop("streams.engine"), "streams.engine: missing"),
    (_setup_change(cells=0), "cells: must be at least 1"),
    (lambda e: e.update({"format": np.array("other")}), "layout other"),
])
def test_a_crafted_save_is_refused_naming_what_is_wrong(tmp_path, change, says):
    path = _craft(tmp_path, change)
    with pytest.raises(tarvo.RunFileError, match=re.escape(says)):
        tarvo.Plasma.resume(path)
    with pytest.raises(tarvo.RunFileError):
        tarvo.History.load(path)
    # Nothing from the file reached the engine's classes.
    assert not hasattr(tarvo.Simulation, "step") or callable(tarvo.Simulation.step)


@pytest.mark.parametrize("content", [b"", b"PK\x03\x04 torn", bytes(range(256)) * 4])
def test_a_file_that_is_no_saved_run_is_refused(tmp_path, content):
    path = tmp_path / "run.npz"
    path.write_bytes(content)
    with pytest.raises(tarvo.RunFileError, match="not a saved run"):
        tarvo.History.load(path)


def test_an_unrecorded_mode_is_named():
    with tarvo.Plasma(cells=20, electrons=200, modes=(1, 2)) as p:
        with pytest.raises(KeyError, match="mode 7 is not recorded \\(recorded: 1, 2"):
            p.history.mode(7)
