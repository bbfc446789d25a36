"""What can go wrong from Python: file failures, parameters out of their limits,
stages out of order, hostile values in every field and array, and Ctrl-C."""
import gc
import math
import os
import subprocess

import numpy as np
import pytest

import tarvo

STAGES = ["loadx", "loadv", "density", "field", "push", "boundaries", "diagnostics",
          "plots", "histories", "initial_pass", "step", "kinetic_energy"]


def test_a_file_failure_is_an_oserror_with_the_programs_message(tmp_path):
    sim = tarvo.Simulation(tmp_path / "missing", console=False)
    sim.parameters()
    with pytest.raises(tarvo.FileError) as err:
        sim.setup()
    assert isinstance(err.value, OSError)
    assert str(err.value) == (f"cannot open '{tmp_path}/missing/hist.data': "
                              "No such file or directory")


def test_a_snapshot_in_the_way_fails_the_run_and_keeps_the_history(tmp_path):
    (tmp_path / "field1.data").mkdir()
    sim = tarvo.Simulation(tmp_path, console=False)
    sim.init()
    with pytest.raises(tarvo.FileError, match="field1.data': Is a directory"):
        sim.run()
    sim.close()
    assert (tmp_path / "hist.data").read_text().count("\n") == 100


@pytest.mark.parametrize("record, name, value", [
    ("phys", "ne", 2**30 + 1), ("phys", "ne", 0), ("phys", "ne", -1),
    ("grid", "nx", 2**17 + 1), ("grid", "nx", 0), ("grid", "nx", -2**31),
    ("grid", "dt", 0.0), ("grid", "dt", math.nan), ("phys", "grid_length", -1.0),
])
def test_setup_refuses_a_parameter_out_of_its_limits(tmp_path, record, name, value):
    sim = tarvo.Simulation(tmp_path, console=False)
    sim.parameters()
    setattr(getattr(sim, record), name, value)
    with pytest.raises(tarvo.ParameterError, match=f"parameter {name} = .* outside its range"):
        sim.setup()
    assert isinstance(tarvo.ParameterError(), ValueError)
    assert not (tmp_path / "hist.data").exists()


def test_integers_beyond_32_bits_are_refused(tmp_path):
    sim = tarvo.Simulation(tmp_path, console=False)
    for name in ["nx", "itime", "bc_field"]:
        with pytest.raises(ValueError, match="does not fit a 32-bit integer"):
            setattr(sim.grid, name, 2**31)
    with pytest.raises(ValueError):
        sim.isnap = -2**40


@pytest.mark.parametrize("stage", STAGES + ["run"])
def test_a_stage_before_setup_is_a_clear_error(tmp_path, stage):
    sim = tarvo.Simulation(tmp_path, console=False)
    sim.parameters()
    with pytest.raises(RuntimeError, match=rf"{stage}\(\) before setup\(\)"):
        getattr(sim, stage)()
    assert list(tmp_path.iterdir()) == []


def test_closed_history_is_reported_and_with_closes_it(tmp_path):
    with tarvo.Simulation(tmp_path, console=False) as sim:
        sim.init()
        sim.initial_pass()
    assert (tmp_path / "hist.data").read_text().count("\n") == 1
    with pytest.raises(RuntimeError, match="the run has ended and hist.data is closed"):
        sim.histories()


# Assignments after setup that the stages index with: each is refused by the
# stage that would use it, never written through.
HOSTILE_FIELDS = [
    ("phys", "ne", 2**31 - 1), ("phys", "ne", 5001), ("phys", "ne", -5),
    ("grid", "nx", 10**9), ("grid", "nx", -1), ("grid", "nx", 500),
    ("grid", "dx", 0.0), ("grid", "dx", math.nan), ("grid", "dx", -math.inf),
    ("grid", "dt", math.nan), ("grid", "dt", 0.0),
]


@pytest.mark.parametrize("record, name, value", HOSTILE_FIELDS)
def test_hostile_fields_are_refused_by_every_stage(sim, record, name, value):
    sim.initial_pass()
    setattr(getattr(sim, record), name, value)
    for stage in STAGES + ["run"]:
        with pytest.raises(tarvo.ParameterError, match=name):
            getattr(sim, stage)()


def test_field_walls_off_the_mesh_are_refused(sim):
    sim.grid.bc_field = 2
    sim.grid.bc_particle = 2
    sim.loadx()
    for wall, value in [("wall_right", 50.1), ("wall_left", -0.2), ("wall_right", math.nan)]:
        saved = getattr(sim.phys, wall)
        setattr(sim.phys, wall, value)
        with pytest.raises(tarvo.ParameterError, match=wall):
            sim.density()
        setattr(sim.phys, wall, saved)
    sim.density()


SPECIALS = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 3e38, -3e38, 1e-45, 2.2e9, -2.2e9,
                     10.0, -10.0, 9.9999995, 0.05, 9.95], dtype=np.float32)


@pytest.mark.parametrize("bc_particle", [0, 1, 2, 3, 7])
@pytest.mark.parametrize("bc_field", [0, 1, 2, -3])
def test_hostile_positions_velocities_and_fields_stay_inside_the_arrays(
        tmp_path, bc_particle, bc_field):
    sim = tarvo.Simulation(tmp_path, console=False)
    sim.init()
    sim.grid.bc_particle, sim.grid.bc_field = bc_particle, bc_field
    sim.diag.igraph = 1
    sim.initial_pass()
    rng = np.random.default_rng([bc_particle, bc_field + 10])
    x, vx, ex = sim.part.x, sim.part.vx, sim.grid.ex
    canary = np.float32(12345.0)
    phi, a = sim.grid.phi, sim.grid.a
    for _ in range(5):
        with np.errstate(over="ignore"):  # several system lengths away, or infinite
            x[:] = rng.choice(SPECIALS, x.size) * rng.choice([1, 1, 8], x.size).astype(np.float32)
        vx[:] = rng.choice(SPECIALS, vx.size)
        ex[:] = rng.choice(SPECIALS, ex.size)
        x[0] = vx[0] = canary
        a[:] = canary
        phi[sim.grid.nx + 2:] = canary
        sim.step()
        sim.kinetic_energy()
        assert x[0] == canary and vx[0] == canary
        assert (a == canary).all() and (phi[sim.grid.nx + 2:] == canary).all()
    # Whatever the values, the files hold whole records.
    for path in tmp_path.iterdir():
        width = 24 if path.name == "hist.data" else 20
        lines = path.read_bytes().split(b"\n")
        assert lines[-1] == b"" and all(len(line) == width for line in lines[:-1])


def test_hostile_snapshot_counter_names_only_digit_files(sim, tmp_path):
    sim.isnap = -1
    sim.plots()
    sim.isnap = 2**31 - 1
    sim.plots()
    assert sim.isnap == -2**31  # the counter wraps
    names = sorted(p.name for p in tmp_path.iterdir())
    assert names == ["edens5.data", "edens7.data", "field5.data", "field7.data", "hist.data"]


def test_ctrl_c_stops_a_long_run_at_a_step_boundary(tmp_path):
    sim = tarvo.Simulation(tmp_path, console=False)
    sim.init()
    sim.grid.ntrun = 10**7
    sim.diag.igraph = 0
    # Ctrl-C comes from outside: the run holds the interpreter, so no Python thread
    # could send it.
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt):
            sim.run()
    finally:
        killer.wait()
    reached = sim.grid.itime
    assert 0 < reached < 10**7
    # The history is closed and holds the whole rows of steps 0..reached.
    rows = (tmp_path / "hist.data").read_text().splitlines()
    assert len(rows) == reached + 1
    assert all(len(r) == 24 for r in rows)
    with pytest.raises(RuntimeError, match="the run has ended"):
        sim.histories()


def test_a_failure_when_collected_is_said_on_stderr(tmp_path, capfd):
    (tmp_path / "hist.data").symlink_to("/dev/full")
    sim = tarvo.Simulation(tmp_path, console=False)
    sim.init()
    sim.initial_pass()  # the row of step 0 waits in the buffer
    del sim
    gc.collect()
    assert capfd.readouterr().err == (f"tarvo: cannot write '{tmp_path}/hist.data': "
                                      "No space left on device\n")
