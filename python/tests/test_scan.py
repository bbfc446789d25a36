"""Scans and ensembles on dask.distributed: the runs' own bits whatever the workers,
failures reported with their setup, interrupted scans keeping what finished, a
cluster started by hand surviving a killed worker."""
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import tarvo
from tarvo.scans import SERIES, run_setup

pytest.importorskip("dask.distributed")

# Small runs, each a plasma of its own: two beams and a perturbation, warm and cold.
SETUPS = [
    {"cells": 32, "electrons": 3200, "steps": 40, "seed": 3, "vte": 0.0,
     "beams": [tarvo.Beam(0.5, 0.6, 0.01), tarvo.Beam(0.5, -0.6, 0.01)]},
    {"cells": 64, "electrons": 6400, "steps": 30, "seed": 4,
     "perturbation": {"mode": 2, "amplitude": 0.05}},
    {"cells": 16, "per_cell": 100, "until": 5.0, "boundary": "reinjecting", "seed": 5},
]


def same_bits(result, expected):
    for name in (*SERIES, "modes"):
        assert np.asarray(result[name]).tobytes() == np.asarray(expected[name]).tobytes(), name


@pytest.mark.parametrize("workers, threads", [(1, 1), (3, 1), (2, 3)])
def test_a_scan_gives_the_runs_own_bits_for_any_workers_and_threads(workers, threads):
    r = tarvo.scan(SETUPS, workers=workers, threads=threads, progress=False)
    assert r.complete and r.ok.all() and not r.errors
    for i, setup in enumerate(SETUPS):
        same_bits(r[i], run_setup(setup))
    # Rows of the table line up with the setups; shorter runs are padded.
    assert r.params["cells"].tolist() == [32, 64, 16]
    assert np.isnan(r.time[1, 31:]).all() and not np.isnan(r.time[0]).any()


def test_a_grid_over_common_keywords_and_an_ensemble_of_seeds():
    r = tarvo.scan({"vte": [0.05, 0.1], "cells": [16, 32]}, workers=2, steps=10, per_cell=50)
    assert [tuple(p) for p in r.params] == [(0.05, 16), (0.05, 32), (0.1, 16), (0.1, 32)]
    assert r.setups[3] == {"steps": 10, "per_cell": 50, "vte": 0.1, "cells": 32}
    e = tarvo.ensemble({"steps": 10, "cells": 16, "per_cell": 50}, seeds=[1, 2, 3], workers=2)
    assert e.params["seed"].tolist() == [1, 2, 3]
    # Other seeds, other plasmas.
    assert len({e[i]["modes"][-1, 0] for i in range(3)}) == 3
    with pytest.raises(ValueError, match="seeds must be positive"):
        tarvo.ensemble({}, seeds=[0, 1])
    with pytest.raises(TypeError, match="'boundary': a list of values is needed"):
        tarvo.scan({"boundary": "reflecting"})


def test_a_failing_run_is_reported_with_its_setup_and_the_others_kept():
    bad = [{"steps": 5, "dt": 5.0}, SETUPS[1], {"steps": 5, "cells": 0}, {"colls": 3}]
    r = tarvo.scan(bad, workers=2)
    assert r.ok.tolist() == [False, True, False, False]
    assert r.errors[0][0] == bad[0] and "makes the leapfrog unstable" in r.errors[0][1]
    assert "cells: must be at least 1" in r.errors[2][1]
    assert "colls: unknown key" in r.errors[3][1]
    same_bits(r[1], run_setup(SETUPS[1]))
    assert np.isnan(r.kinetic_energy[0]).all()


def test_an_interrupted_scan_keeps_what_finished():
    seen = []

    def interrupt(i, result, error):
        seen.append(i)
        if len(seen) == 2:
            raise KeyboardInterrupt

    setups = [dict(SETUPS[0], seed=s) for s in range(1, 9)]
    r = tarvo.scan(setups, workers=1, on_result=interrupt)
    assert not r.complete and r.ok.sum() == 2 and sorted(np.flatnonzero(r.ok)) == sorted(seen)
    for i in seen:
        same_bits(r[i], run_setup(setups[i]))
    assert all("interrupted" in r.errors[i][1] for i in range(8) if i not in seen)


def start(args, **kw):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    dask = pathlib.Path(sys.executable).with_name("dask")
    return subprocess.Popen([str(dask), *args], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, **kw)


def test_a_scheduler_and_workers_by_hand_survive_a_killed_worker(tmp_path):
    scheduler_file = tmp_path / "scheduler.json"
    procs = [start(["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                    "--scheduler-file", str(scheduler_file)])]
    try:
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        import json
        address = json.loads(scheduler_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        workers = [start(["worker", address, "--nworkers", "1", "--nthreads", "1", "--no-nanny",
                          "--no-dashboard", "--name", f"w{n}"]) for n in range(2)]
        procs += workers
        from dask.distributed import Client
        with Client(address) as client:
            client.wait_for_workers(2, timeout=60)
        # Runs of about half a second: when the first is in, each worker is in the
        # middle of its next one, and the killed worker's is lost with it.
        setups = [dict(SETUPS[0], electrons=64000, cells=64, steps=1200, seed=s)
                  for s in range(1, 9)]
        killed = []

        def kill_one(i, result, error):
            if not killed:
                workers[0].send_signal(signal.SIGKILL)
                killed.append(workers[0].wait(timeout=30))

        r = tarvo.scan(setups, client=address, on_result=kill_one)
        assert killed == [-signal.SIGKILL]
        assert r.complete and r.ok.all()
        for i, s in enumerate(setups):
            same_bits(r[i], run_setup(s))
    finally:
        for p in procs:
            p.kill()
            p.wait(timeout=30)
