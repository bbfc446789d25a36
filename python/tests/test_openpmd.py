"""openPMD output: files the standard's validator passes, read back by the field's
viewer equal to the run's arrays, whole after an interrupted run."""
import glob
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import tarvo

pytest.importorskip("openpmd_api")
viewer = pytest.importorskip("openpmd_viewer")
from tarvo.openpmd import SPEED_OF_LIGHT, Units  # noqa: E402


def validate(directory):
    """Runs the standard's validator on every file; returns their number."""
    check = shutil.which("openPMD_check_h5") or os.path.join(os.path.dirname(sys.executable),
                                                             "openPMD_check_h5")
    files = sorted(glob.glob(os.path.join(directory, "data_*.h5")))
    for f in files:
        done = subprocess.run([check, "-i", f], capture_output=True, text=True)
        assert done.returncode == 0 and "Result: 0 Errors" in done.stdout, done.stdout
    return len(files)


@pytest.mark.parametrize("units", [None, {"length": 1e-3, "time": 2e-9}])
def test_meshes_and_electrons_read_back_equal_in_the_viewer(tmp_path, units):
    kept = {}

    def keep(p):
        kept[p.step_number] = dict(x=p.x.copy(), v=p.v.copy(), E=p.field.copy(),
                                   phi=p.potential.copy(), rhoe=p.sim.grid.rhoe[:p.cells + 1].copy())

    with tarvo.Plasma(cells=40, electrons=4000, boundary="reflecting", directory=tmp_path,
                      openpmd=5, openpmd_units=units,
                      perturbation=tarvo.Perturbation(1, 0.05)) as p:
        keep(p)
        p.run(10, callback=keep, callback_every=5)
        dx, rho0, qe = p.dx, p.sim.phys.rho0, p.sim.phys.qe
    assert validate(tmp_path / "openpmd") == 3
    u = Units(**(units or {}))
    ts = viewer.OpenPMDTimeSeries(str(tmp_path / "openpmd"), check_all_files=True)
    assert list(ts.iterations) == [0, 5, 10]
    assert np.allclose(ts.t, [0.0, 1.0 * u.time, 2.0 * u.time], rtol=1e-6)
    for it, want in kept.items():
        E, info = ts.get_field("E", coord="x", iteration=it)
        assert np.allclose(info.x, dx * np.arange(41) * u.length, rtol=1e-6)
        # The viewer multiplies the stored float32 numbers by unitSI in float32.
        assert np.allclose(E / u.field, want["E"], rtol=1e-6, atol=1e-12)
        phi, _ = ts.get_field("phi", iteration=it)
        assert np.allclose(phi / u.potential, want["phi"], rtol=1e-6, atol=1e-12)
        rho, _ = ts.get_field("rho", iteration=it)
        total = (want["rhoe"].astype(np.float64) + rho0).astype(np.float32)
        assert np.allclose(rho / u.charge_density, total, rtol=1e-6, atol=1e-12)
        x, ux, w = ts.get_particle(["x", "ux", "w"], species="electrons", iteration=it)
        assert np.allclose(x / u.length, want["x"], rtol=1e-12, atol=0)
        assert np.allclose(ux * SPEED_OF_LIGHT / u.velocity, want["v"], rtol=1e-12, atol=1e-15)
        # The weights carry the plasma's charge: the electrons' total per square metre.
        assert np.sum(w) * 1.602176634e-19 == pytest.approx(4000 * abs(qe) * u.sheet_charge,
                                                            rel=1e-9)
    # The velocities are the leapfrog's, half a step behind the positions.
    import openpmd_api as io
    series = io.Series(str(tmp_path / "openpmd" / "data_%06T.h5"), io.Access.read_only)
    momentum = series.iterations[5].particles["electrons"]["momentum"]
    assert momentum.time_offset == pytest.approx(-0.5 * np.float32(0.2), rel=1e-7)
    assert series.iterations[5].particles["electrons"]["position"].time_offset == 0.0
    series.close()


def test_every_species_is_a_particle_species_of_its_own_charge_and_mass(tmp_path):
    species = [tarvo.Species("electrons", vt=0.1, per_cell=50, loading="random",
                             sample_vt=0.2),
               tarvo.Species("ions", charge=2.0, mass=400.0, density=0.5, vt=0.01,
                             per_cell=20)]
    with tarvo.Plasma(cells=32, species=species, directory=tmp_path, openpmd=4, steps=4,
                      seed=3) as p:
        p.run()
        views = {n: (s.x.copy(), s.v.copy()) for n, s in p.species.items()}
    assert validate(tmp_path / "openpmd") == 2
    u = Units()
    ts = viewer.OpenPMDTimeSeries(str(tmp_path / "openpmd"), check_all_files=True)
    assert sorted(ts.avail_species) == ["electrons", "ions"]
    import openpmd_api as io
    series = io.Series(str(tmp_path / "openpmd" / "data_%06T.h5"), io.Access.read_only)
    charges = {}
    for name, (charge, mass) in {"electrons": (-1.0, 1.0), "ions": (2.0, 400.0)}.items():
        x, ux, w = ts.get_particle(["x", "ux", "w"], species=name, iteration=4)
        assert np.allclose(x / u.length, views[name][0], rtol=1e-12, atol=0)
        assert np.allclose(ux * SPEED_OF_LIGHT / u.velocity, views[name][1], rtol=1e-12,
                           atol=1e-15)
        record = series.iterations[4].particles[name]
        scalar = io.Record_Component.SCALAR
        assert record["charge"][scalar].get_attribute("value") == pytest.approx(
            charge * 1.602176634e-19, rel=1e-12)
        assert record["mass"][scalar].get_attribute("value") == pytest.approx(
            mass * 9.1093837015e-31, rel=1e-12)
        charges[name] = charge * 1.602176634e-19 * np.sum(w, dtype=np.float64)
    series.close()
    # Weighted electrons and doubly charged ions, a neutral plasma: its charge per
    # square metre, the electrons' density times the box.
    assert charges["ions"] == pytest.approx(-charges["electrons"], rel=1e-6)
    assert -charges["electrons"] == pytest.approx(10.0 * u.sheet_charge, rel=1e-6)


def test_the_files_stay_readable_after_a_run_stopped_by_sigterm(tmp_path):
    deck = tmp_path / "long.toml"
    deck.write_text("steps = 1000000\ncells = 32\nelectrons = 3200\nopenpmd = 1\n"
                    "snapshots = 0\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-m", "tarvo", "run", str(deck), "--out",
                             str(tmp_path), "--quiet"], env=env, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while len(glob.glob(str(tmp_path / "openpmd" / "data_*.h5"))) < 5 and \
            time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 143, err
    steps = int(err.split("after step ")[1].split()[0])
    assert validate(tmp_path / "openpmd") == steps + 1
    ts = viewer.OpenPMDTimeSeries(str(tmp_path / "openpmd"), check_all_files=True)
    assert ts.iterations[-1] == steps
    with tarvo.Plasma.resume(tmp_path / "run.npz") as p:
        x, = ts.get_particle(["x"], iteration=steps)
        assert np.allclose(x / Units().length, p.x, rtol=1e-12, atol=0)


def test_a_resumed_run_goes_on_in_the_same_series(tmp_path):
    series = tmp_path / "series"
    with tarvo.Plasma(cells=32, electrons=3200, directory=tmp_path / "a", openpmd=5,
                      openpmd_path=series) as p:
        p.run(10)
        p.save(tmp_path / "at10.npz")
    with tarvo.Plasma.resume(tmp_path / "at10.npz", directory=tmp_path / "b", openpmd=5,
                             openpmd_path=series) as q:
        q.run(10)
        x, v = q.x.copy(), q.v.copy()
    assert validate(series) == 5
    ts = viewer.OpenPMDTimeSeries(str(series), check_all_files=True)
    assert list(ts.iterations) == [0, 5, 10, 15, 20]
    xs, ux = ts.get_particle(["x", "ux"], iteration=20)
    u = Units()
    assert np.allclose(xs / u.length, x, rtol=1e-12, atol=0)
    assert np.allclose(ux * SPEED_OF_LIGHT / u.velocity, v, rtol=1e-12, atol=1e-15)
