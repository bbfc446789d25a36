"""Ways a run could go silently wrong from Python, each refused or made sound."""
import math
import os
import warnings

import numpy as np
import pytest

import tarvo


def fresh(directory, **fields):
    sim = tarvo.Simulation(directory, console=False)
    sim.parameters()
    for name, value in fields.items():
        record = "phys" if hasattr(sim.phys, name) else "grid"
        setattr(getattr(sim, record), name, value)
    return sim


@pytest.mark.parametrize("name, value, says", [
    ("vte", math.nan, "vte = nan"), ("vte", -0.1, "vte = -0.1"),
    ("rho0", math.inf, "rho0 = inf"), ("rho0", -1.0, "rho0 = -1"),
    ("q_over_me", 0.0, "q_over_me = 0"), ("q_over_me", 1.0, "q_over_me = 1"),
    ("q_over_me", -math.inf, "q_over_me = -inf"),
    ("dt", 5.0, "omega_p\\*dt = 5 makes the leapfrog unstable"),
])
def test_unphysical_parameters_are_refused_by_setup(tmp_path, name, value, says):
    sim = fresh(tmp_path, **{name: value})
    with pytest.raises(tarvo.ParameterError, match=says):
        sim.setup()
    assert not (tmp_path / "hist.data").exists()


@pytest.mark.parametrize("change", [{"nx": 50}, {"grid_length": 20.0}, {"grid_length": 1e6}])
def test_a_mesh_changed_after_setup_is_refused_until_setup(tmp_path, change):
    sim = fresh(tmp_path, bc_field=2, bc_particle=2)
    sim.setup()
    for name, value in change.items():
        setattr(sim.grid if name == "nx" else sim.phys, name, value)
    x = sim.part.x.copy()
    for stage in (sim.initial_pass, sim.run, sim.density):
        with pytest.raises(tarvo.ParameterError, match="does not match grid_length/nx.*call setup"):
            stage()
    assert np.array_equal(sim.part.x, x)  # nothing moved, nothing written
    sim.close()
    sim.setup()
    sim.run()  # re-derived by setup, the run goes through


@pytest.mark.parametrize("pair, warns", [
    ((1, 1), False), ((2, 2), False), ((3, 2), False), ((2, 3), False), ((3, 3), False),
    ((2, 1), True), ((1, 2), True), ((0, 1), True), ((3, 7), True), ((1, 3), True),
])
def test_only_consistent_boundary_pairs_pass_without_a_warning(tmp_path, pair, warns):
    sim = fresh(tmp_path, bc_particle=pair[0], bc_field=pair[1])
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        sim.setup()
    assert any("consistent pairs" in str(w.message) for w in seen) == warns
    sim.close()


def test_a_directory_in_use_is_refused_and_keeps_its_history(tmp_path):
    first = fresh(tmp_path)
    first.setup()
    first.initial_pass()
    first.step()
    second = fresh(tmp_path)
    with pytest.raises(tarvo.FileError, match="in use by another simulation"):
        second.setup()
    first.close()
    assert (tmp_path / "hist.data").read_text().count("\n") == 2
    second.setup()  # free again once the first has closed it
    second.close()


def test_running_again_is_a_clear_error_before_anything_changes(tmp_path):
    sim = fresh(tmp_path, ntrun=5)
    sim.setup()
    sim.run()
    x, itime = sim.part.x.copy(), sim.grid.itime
    for again in (sim.run, sim.step, sim.initial_pass):
        with pytest.raises(RuntimeError, match="call setup\\(\\) to start a new run"):
            again()
    assert sim.grid.itime == itime and np.array_equal(sim.part.x, x)
    sim.setup()
    sim.run()  # a new run from setup
    assert (tmp_path / "hist.data").read_text().count("\n") == 6


def test_a_failing_run_leaves_the_history_whole_without_close(tmp_path):
    os.symlink("/dev/full", tmp_path / "edens1.data")
    sim = fresh(tmp_path)
    sim.setup()
    with pytest.raises(tarvo.FileError, match="edens1.data"):
        sim.run()
    assert (tmp_path / "hist.data").read_text().count("\n") == 100  # steps 0..99


def test_a_forked_child_never_writes_the_parents_rows(tmp_path):
    sim = fresh(tmp_path, ntrun=100)
    sim.setup()
    sim.initial_pass()
    for _ in range(50):
        sim.step()
    pid = os.fork()
    if pid == 0:
        try:
            sim.close()
            del sim
        finally:
            os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    for _ in range(50):
        sim.step()
    sim.close()
    assert (tmp_path / "hist.data").read_text().count("\n") == 101


def test_the_directory_is_fixed_at_construction(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    monkeypatch.chdir(tmp_path / "a")
    sim = tarvo.Simulation(".", console=False)
    sim.init()
    monkeypatch.chdir(tmp_path / "b")
    sim.run()
    assert sorted(p.name for p in (tmp_path / "a").iterdir())[:2] == ["edens0.data", "edens1.data"]
    assert list((tmp_path / "b").iterdir()) == []
    with tarvo.Simulation(os.fsencode(tmp_path / "b"), console=False) as other:
        other.init()
    assert (tmp_path / "b" / "hist.data").exists()


@pytest.mark.parametrize("value, stored", [
    (np.int64(80), 80), (2000.0, 2000), (np.array(64), 64), (np.float32(32.0), 32),
])
def test_integer_fields_take_integers_of_any_kind(tmp_path, value, stored):
    sim = tarvo.Simulation(tmp_path, console=False)
    sim.grid.nx = value
    assert sim.grid.nx == stored


@pytest.mark.parametrize("value, error, says", [
    (np.array(99.9), TypeError, "nx must be an integer, not array\\(99.9\\)"),
    (99.5, TypeError, "nx must be an integer"),
    ("100", TypeError, "nx must be an integer"),
    (2**63, ValueError, "does not fit a 32-bit integer"),
    (math.inf, TypeError, "nx must be an integer"),
])
def test_integer_fields_refuse_other_values_naming_the_field(tmp_path, value, error, says):
    sim = tarvo.Simulation(tmp_path, console=False)
    with pytest.raises(error, match=says):
        sim.grid.nx = value


def test_real_fields_take_any_real_scalar(tmp_path):
    sim = tarvo.Simulation(tmp_path, console=False)
    sim.phys.vte = np.float64(0.25)
    sim.grid.dt = np.array(0.1)
    assert sim.phys.vte == 0.25 and sim.grid.dt == np.float32(0.1)
    with pytest.raises(TypeError, match="vte must be a real number"):
        sim.phys.vte = "fast"


def test_setup_starts_the_random_streams_afresh(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    again = fresh(tmp_path / "a", bc_particle=3, bc_field=2, ntrun=30)
    again.setup()
    again.run()
    again.setup()
    again.run()
    first = fresh(tmp_path / "b", bc_particle=3, bc_field=2, ntrun=30)
    first.setup()
    first.run()
    assert np.array_equal(again.part.vx, first.part.vx)
    assert (tmp_path / "a" / "hist.data").read_bytes() == (tmp_path / "b" / "hist.data").read_bytes()


def test_a_seed_gives_another_plasma_and_the_same_one_again(tmp_path):
    runs = []
    for k, seed in enumerate([0, 7, 7]):
        d = tmp_path / str(k)
        d.mkdir()
        sim = fresh(d, ntrun=3)
        sim.seed = seed
        sim.setup()
        sim.run()
        runs.append(sim.part.vx.copy())
    assert not np.array_equal(runs[0], runs[1]) and np.array_equal(runs[1], runs[2])
