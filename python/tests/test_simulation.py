"""The module as a user meets it: the same files as the program, records and NumPy
views of the simulation's own memory, and one plasma explored step by step."""
import gc
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import tarvo
from conftest import files_of


def test_a_run_writes_the_programs_files_byte_for_byte(tmp_path, program, capsys):
    (tmp_path / "program").mkdir()
    (tmp_path / "python").mkdir()
    printed = program(tmp_path / "program")
    sim = tarvo.Simulation(tmp_path / "python")
    sim.parameters()
    sim.setup()
    sim.run()
    assert capsys.readouterr().out == printed
    expected = files_of(tmp_path / "program")
    assert len(expected) == 7
    assert files_of(tmp_path / "python") == expected


def test_a_python_loop_of_steps_is_the_same_run(tmp_path, program):
    program(tmp_path)
    expected = files_of(tmp_path)
    (tmp_path / "py").mkdir()
    with tarvo.Simulation(tmp_path / "py", console=False) as sim:
        sim.init()
        sim.initial_pass()
        for _ in range(sim.grid.ntrun):
            sim.step()
        assert sim.grid.itime == 200
    assert files_of(tmp_path / "py") == expected


def test_records_start_at_zero_and_take_their_parameters(tmp_path):
    sim = tarvo.Simulation(tmp_path, console=False)
    assert (sim.grid.nx, sim.phys.ne, sim.grid.dt, sim.isnap) == (0, 0, 0.0, 0)
    assert not sim.part.x.any()
    sim.parameters()
    assert (sim.grid.nx, sim.phys.ne, sim.grid.ntrun, sim.diag.igraph) == (100, 5000, 200, 100)
    assert sim.las.a0 == np.float32(0.1)
    # A Python float is stored as the record's 32-bit float.
    sim.grid.dt = 0.1
    assert sim.grid.dt == float(np.float32(0.1))
    sim.phys.ne = 4999
    sim.setup()
    assert sim.grid.dx == float(np.float32(0.1))
    sim.close()


def test_arrays_are_views_of_the_simulations_memory(sim):
    x, vx, rhoe = sim.part.x, sim.part.vx, sim.grid.rhoe
    assert (x.dtype, x.shape, rhoe.shape) == (np.float32, (5001,), (501,))
    assert x.flags.writeable and not x.flags.owndata
    sim.loadx()
    assert x[1] == np.float32(0.001) and x[5000] == sim.part.x[5000]
    # What NumPy writes, the stages read: every electron at x = 3 (node 30) gives
    # its charge to that node, the whole -rho0 * L within the float sum's rounding.
    x[1:5001] = np.float32(3.0)
    sim.density()
    assert rhoe[30] * sim.grid.dx == pytest.approx(-10.0, rel=1e-4)
    assert np.count_nonzero(rhoe[:101]) == 1
    # Two views of one array share one memory.
    sim.part.vx[7] = 2.5
    assert vx[7] == np.float32(2.5)


def test_views_outlive_the_simulation(tmp_path):
    sim = tarvo.Simulation(tmp_path, console=False)
    sim.init()
    sim.initial_pass()
    x = sim.part.x
    grid = sim.grid
    first = x[1:10].copy()
    del sim
    gc.collect()
    # The history file was closed by the collection, with its one row.
    assert (tmp_path / "hist.data").read_text().count("\n") == 1
    np.testing.assert_array_equal(x[1:10], first)
    x[:] = 1.0
    assert grid.nx == 100 and grid.ex.shape == (501,)


def test_cold_plasma_oscillates_at_the_schemes_frequency(tmp_path):
    """A user's experiment: displace a cold plasma by a sine of mode 1 and time the
    field at a node, stepping from Python."""
    sim = tarvo.Simulation(tmp_path, console=False)
    sim.init()
    sim.diag.igraph = 0
    sim.phys.vte = 0.0
    sim.loadx()
    sim.loadv()
    ne, length = sim.phys.ne, sim.phys.grid_length
    k = 2 * math.pi / length
    x = sim.part.x
    x[1 : ne + 1] += np.float32(0.001) * np.sin(k * x[1 : ne + 1]).astype(np.float32)
    sim.density()
    sim.field()
    signal = []
    for _ in range(150):
        sim.step()
        signal.append(float(sim.grid.ex[25]))
    # Zero crossings of the field, interpolated: half a period apart.
    s = np.array(signal)
    t = sim.grid.dt * np.arange(1, len(s) + 1)
    i = np.nonzero(np.sign(s[:-1]) != np.sign(s[1:]))[0]
    crossings = t[i] - s[i] * (t[i + 1] - t[i]) / (s[i + 1] - s[i])
    omega = math.pi / np.mean(np.diff(crossings))
    dt, dx = sim.grid.dt, sim.grid.dx
    theory = 2 / dt * math.asin(dt / 2 * math.cos(k * dx / 2))
    assert omega == pytest.approx(theory, rel=1e-3)
    sim.close()


def test_the_documentations_examples_run_as_written(tmp_path):
    """Each Python block of the README and of the documentation's pages saved as a
    file and run from a directory outside the checkout, as a reader would."""
    pytest.importorskip("matplotlib")
    pytest.importorskip("dask.distributed")
    root = pathlib.Path(__file__).parents[2]
    pages = [root / "README.md", root / "docs" / "getting_started.md",
             *sorted((root / "docs" / "guide").glob("*.md"))]
    blocks = [b[:b.index("\n```")] for page in pages
              for b in page.read_text().split("```python\n")[1:]]
    assert len(blocks) >= 8
    assert any("tarvo.scan(" in b for b in blocks) and any("tarvo.Simulation(" in b for b in blocks)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for i, block in enumerate(blocks):
        script = tmp_path / f"block{i}.py"
        script.write_text(block)
        done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, f"block {i}:\n{block}\n{done.stderr[-3000:]}"
    png = tmp_path / "run-python" / "ex.png"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    rows = (tmp_path / "run-python" / "hist.data").read_text().splitlines()
    assert len(rows) == 101
