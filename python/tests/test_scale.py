"""Sizes chosen before setup, threads, and the engine working while other Python
threads run."""
import threading
import time

import numpy as np
import pytest

import tarvo
from conftest import files_of


def large(directory, ne=200_000, nx=2000, threads=None, ntrun=5):
    sim = tarvo.Simulation(directory, console=False, threads=threads)
    sim.parameters()
    sim.phys.ne = ne
    sim.grid.nx = nx
    sim.grid.ntrun = ntrun
    return sim


def test_arrays_take_the_sizes_of_the_run_and_old_views_keep_their_memory(tmp_path):
    sim = large(tmp_path)
    before = sim.part.x  # the compiled-in capacity until setup sizes it
    assert before.shape == (5001,)
    sim.setup()
    assert sim.part.x.shape == (200_001,) and sim.grid.ex.shape == (2002,)
    before[:] = 7.0  # the old memory, still valid, no longer the simulation's
    sim.run()
    assert np.all(before == 7.0)
    x = sim.part.x[1:]
    assert x.min() >= 0.0 and x.max() < 10.0
    sim.phys.ne = 300_000  # larger than the arrays: refused until setup sizes them
    with pytest.raises(tarvo.ParameterError, match="ne = 300000 is larger than the particle"):
        sim.step()


@pytest.mark.parametrize("bc", [(1, 1), (2, 2), (3, 1)])
def test_every_thread_count_writes_the_same_bytes(tmp_path, bc):
    runs = {}
    for threads in (1, 3, 8):
        d = tmp_path / str(threads)
        d.mkdir()
        with large(d, threads=threads) as sim:
            sim.grid.bc_particle, sim.grid.bc_field = bc
            sim.setup()
            assert sim.threads == threads
            sim.run()
            runs[threads] = (files_of(d), sim.part.vx.tobytes(), sim.grid.rhoe.tobytes())
    assert runs[3] == runs[1] and runs[8] == runs[1]


def test_threads_are_checked(tmp_path):
    with pytest.raises(ValueError, match="threads = 0"):
        tarvo.Simulation(tmp_path, threads=0)
    sim = tarvo.Simulation(tmp_path, console=False)
    assert sim.threads >= 1  # as OpenMP gives
    sim.threads = 2
    assert sim.threads == 2


def test_run_lets_other_threads_work_and_refuses_changes_meanwhile(tmp_path):
    sim = large(tmp_path, ne=1_000_000, nx=1000, threads=1, ntrun=40)
    sim.setup()
    ticks = []
    refused = []
    stop = threading.Event()

    def other():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            try:
                sim.diag.iout = 10
            except RuntimeError as e:
                refused.append(str(e))
            time.sleep(0.001)

    t = threading.Thread(target=other)
    t.start()
    time.sleep(0.01)
    start = time.perf_counter()
    sim.run()
    end = time.perf_counter()
    stop.set()
    t.join()
    during = [x for x in ticks if start < x < end]
    # With the interpreter lock held for the run, the other thread would not tick.
    assert len(during) > 10, (len(during), end - start)
    assert refused and "running" in refused[0]
    assert sim.diag.iout == 10


def test_a_run_that_sorts_moves_every_electron_as_one_that_does_not():
    """Above 5000 electrons an electron's path depends on its own position and
    velocity and on the field, whose density is exact in any order: sorting them by
    cell changes their order and the last bits of the kinetic energy, nothing else."""
    runs = {}
    for every, threads in ((0, 2), (4, 2), (4, 1)):
        with tarvo.Plasma(cells=2048, electrons=40_000, steps=9, sort_every=every,
                          threads=threads, snapshots=0) as p:
            held = p.x  # a view into the engine's memory, which the sort keeps
            p.run(progress=False)
            assert p.sim.sort_every == every
            np.testing.assert_array_equal(held, p.x)
            h = p.history
            runs[every, threads] = (p.x.copy(), p.v.copy(), p.density.copy(), p.field.copy(),
                                    h.field_energy, h.kinetic_energy)
    plain, sorted_, one = runs[0, 2], runs[4, 2], runs[4, 1]
    assert not np.array_equal(plain[0], sorted_[0])  # the order did change
    order = [np.lexsort((r[1], r[0])) for r in (plain, sorted_)]
    np.testing.assert_array_equal(plain[0][order[0]], sorted_[0][order[1]])
    np.testing.assert_array_equal(plain[1][order[0]], sorted_[1][order[1]])
    for k in (2, 3, 4):
        np.testing.assert_array_equal(plain[k], sorted_[k])
    np.testing.assert_allclose(plain[5], sorted_[5], rtol=1e-6)
    for a, b in zip(sorted_, one):
        assert a.tobytes() == b.tobytes()  # a run that sorts, on any thread count


def test_a_plasma_of_beams_has_the_same_history_on_every_thread_count():
    """Each beam's rows come from the step's block sums, formed on the team: the whole
    history, every beam's included, has the same bytes on 1, 3 and 8 threads."""
    beams = [tarvo.Beam(0.3, 0.4), tarvo.Beam(0.7, -0.2, 0.02)]  # a beam ends inside a block
    histories = []
    for threads in (1, 3, 8):
        with tarvo.Plasma(electrons=60_000, cells=256, vte=0.0, beams=beams, steps=12,
                          snapshots=0, threads=threads) as p:
            p.run()
            histories.append(p.history._arrays())
    assert any(k.startswith("history.species.beam1.") for k in histories[0])
    for other in histories[1:]:
        assert other.keys() == histories[0].keys()
        for name, values in histories[0].items():
            assert other[name].tobytes() == values.tobytes(), name
