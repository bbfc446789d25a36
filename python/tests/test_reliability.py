"""The layers under faults: interpreter exit with a run in a daemon thread, a fork
after threads were used, clusters that die or never answer, and signals at any
moment of a command-line run."""
import glob
import multiprocessing
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tarvo

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


# Under UBSan pybind11's own dispatcher (Debian's 2.10) is reported for binding a
# reference to the forced unwind that ends the thread; the regular build checks it.
@pytest.mark.skipif(os.environ.get("TARVO_SANITIZED") == "1",
                    reason="pybind11's dispatcher trips UBSan on a thread's forced unwind")
@pytest.mark.parametrize("layer", ["plasma", "simulation"])
def test_exit_with_a_run_in_a_daemon_thread_does_not_abort(tmp_path, layer):
    script = textwrap.dedent(f"""
        import threading, time
        import tarvo

        def work():
            if {layer!r} == "plasma":
                tarvo.Plasma(cells=64, electrons=100000, steps=10**6, snapshots=0,
                             history_file=0, threads=2).run(progress=False)
            else:
                sim = tarvo.Simulation({str(tmp_path)!r}, console=False, threads=2)
                sim.parameters()
                sim.grid.ntrun = 10**6
                sim.phys.ne = 100000
                sim.setup()
                sim.run()

        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.5)
    """)
    done = subprocess.run([sys.executable, "-c", script], env=ENV, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "terminate" not in done.stderr


def test_at_exit_a_run_under_way_stops_at_a_step_boundary_and_none_starts(tmp_path):
    """What the interpreter's exit does first (the module's atexit callback, called
    here by hand): the run in another thread ends at a step boundary, its rows whole,
    and an engine call after it ends its thread quietly, by SystemExit."""
    script = textwrap.dedent(f"""
        import threading, time
        import tarvo
        from tarvo import _core

        sim = tarvo.Simulation({str(tmp_path)!r}, console=False, threads=2)
        sim.parameters()
        sim.grid.ntrun = 10**6
        sim.phys.ne = 100000
        sim.setup()
        ended = []

        def work():
            try:
                sim.run()
            except SystemExit:
                ended.append(sim.grid.itime)

        thread = threading.Thread(target=work, daemon=True)
        thread.start()
        time.sleep(0.3)
        _core._drain(30.0)
        thread.join(30.0)
        print(ended[0])
        try:
            sim.kinetic_energy()
        except SystemExit:
            print("refused")
    """)
    done = subprocess.run([sys.executable, "-c", script], env=ENV, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    steps, refused = done.stdout.split()
    assert 0 < int(steps) < 10**6 and refused == "refused"
    rows = (tmp_path / "hist.data").read_text().splitlines()
    assert len(rows) == int(steps) + 1 and all(len(r.split()) == 2 for r in rows)


def _kinetic(threads):
    with tarvo.Plasma(cells=64, electrons=60000, threads=threads, snapshots=0,
                      history_file=0) as p:
        p.run(5)
        return p.history.kinetic_energy.tolist()


def _child(queue):
    queue.put(_kinetic(2))


def test_a_forked_child_runs_with_the_same_bits():
    before = _kinetic(2)  # the parent's thread team exists now
    pid = os.fork()
    if pid == 0:  # the child: a run on two threads must neither hang nor differ
        os._exit(0 if _kinetic(2) == before else 3)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the forked child hung")
    assert os.waitstatus_to_exitcode(status) == 0
    # And through multiprocessing's fork context.
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    worker = context.Process(target=_child, args=(queue,))
    worker.start()
    assert queue.get(timeout=60) == before
    worker.join(timeout=60)


SETUP = {"steps": 5, "cells": 16, "electrons": 800}


def test_a_scheduler_that_never_answers_is_said_soon():
    start = time.monotonic()
    with pytest.raises(ConnectionError, match="no scheduler answered at tcp://127.0.0.1:9"):
        tarvo.scan([SETUP], client="tcp://127.0.0.1:9", connect_timeout=1.0)
    assert time.monotonic() - start < 20


def test_a_scan_without_workers_ends_at_its_timeout():
    from dask.distributed import Client, LocalCluster
    with LocalCluster(n_workers=0, dashboard_address=None, processes=False) as cluster, \
            Client(cluster) as client:
        start = time.monotonic()
        r = tarvo.scan([SETUP, SETUP], client=client, timeout=2.0)
    assert time.monotonic() - start < 30
    assert not r.complete and not r.ok.any()
    assert all("timeout of 2 s passed" in r.errors[i][1] for i in (0, 1))


def test_a_lost_scheduler_keeps_what_finished():
    from dask.distributed import Client, LocalCluster
    cluster = LocalCluster(n_workers=1, threads_per_worker=1, dashboard_address=None)
    client = Client(cluster)
    setups = [dict(SETUP, seed=s) for s in range(1, 7)]

    def lose_it(i, result, error):
        if result is not None:
            cluster.close()  # the scheduler and its worker gone after the first run

    r = tarvo.scan(setups, client=client, on_result=lose_it, timeout=60)
    client.close()
    assert not r.complete and 1 <= r.ok.sum() < len(setups)
    for i in np.flatnonzero(r.ok):
        assert r[i]["kinetic_energy"].tolist() == tarvo.scans.run_setup(setups[i])[
            "kinetic_energy"].tolist()
    assert all(i in r.errors for i in np.flatnonzero(~r.ok))


def test_modes_of_different_runs_keep_their_numbers():
    r = tarvo.scan([dict(SETUP, modes=[1, 2]), dict(SETUP, modes=[2, 5])], workers=1)
    assert r.mode_numbers.tolist() == [1, 2, 5]
    own = tarvo.scans.run_setup(dict(SETUP, modes=[2, 5]))
    assert np.array_equal(r.modes[1, :, 1], own["modes"][:, 0])  # mode 2 under mode 2
    assert np.isnan(r.modes[1, :, 0]).all() and np.isnan(r.modes[0, :, 2]).all()


def test_a_finished_command_is_not_killed_by_a_signal_in_its_last_moments(tmp_path):
    """The interpreter's exit gives Python's handlers back the default action: a
    command that has written everything ignores the stop signals from then on, so
    that one arriving as it exits cannot kill it (seen once in 10 random SIGTERMs)."""
    deck = tmp_path / "d.toml"
    deck.write_text("steps = 5\ncells = 32\nelectrons = 2000\n")
    code = ("import os, signal, sys; from tarvo import cli\n"
            f"status = cli.run([{str(deck)!r}, '--out', {str(tmp_path / 'out')!r}, '--quiet'],"
            " keep_signals=True)\n"
            "assert all(signal.getsignal(s) is signal.SIG_IGN for s in cli.STOP_SIGNALS)\n"
            "os.kill(os.getpid(), signal.SIGTERM)\n"
            "sys.exit(status)\n")
    done = subprocess.run([sys.executable, "-c", code], env=ENV, stderr=subprocess.PIPE,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "run.npz").exists()


def test_a_command_line_run_signalled_at_any_moment_is_whole(tmp_path):
    """SIGTERM at random moments from start-up to the end: one line and 143 (or a
    finished run), and what is left is consistent: the history rows, run.npz and
    the snapshots end on the same step, and no .part file is left."""
    deck = tmp_path / "d.toml"
    deck.write_text("steps = 3000\ncells = 32\nelectrons = 20000\nsnapshots = 100\n")
    rng = random.Random(20261223)
    for k in range(10):
        out = tmp_path / f"run{k}"
        proc = subprocess.Popen([sys.executable, "-m", "tarvo", "run", str(deck), "--out",
                                 str(out), "--quiet"], env=ENV, stderr=subprocess.PIPE,
                                text=True)
        time.sleep(rng.uniform(0.0, 1.5))
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=120)
        if proc.returncode == -signal.SIGTERM:
            # Python's own start-up, before any code of the package runs, keeps the
            # default action of the signal: nothing can have been written then.
            assert not out.exists() and not err, err
            continue
        assert proc.returncode in (0, 143), err
        assert "Traceback" not in err
        assert not glob.glob(str(out / "*.part"))
        if proc.returncode == 0:
            continue
        lines = err.strip().splitlines()
        assert len(lines) == 1 and lines[0].startswith("tarvo: interrupted by SIGTERM"), err
        if "before the run began" in err:
            assert not (out / "run.npz").exists()
            continue
        h = tarvo.History.load(out / "run.npz")
        rows = (out / "hist.data").read_text().splitlines()
        assert len(rows) == h.step[-1] + 1 == int(lines[0].split("after step ")[1].split()[0]) + 1


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 2 MB, mounted for the test (root only)."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(disk)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small file system here (needs root)")
    yield disk
    subprocess.run(["umount", "-l", str(disk)], capture_output=True)


def test_a_full_disk_under_openpmd_output_is_a_failure_not_a_crash(tmp_path, small_disk):
    pytest.importorskip("openpmd_api")
    deck = tmp_path / "d.toml"
    deck.write_text("steps = 200\ncells = 32\nelectrons = 3200\n")
    done = subprocess.run([sys.executable, "-m", "tarvo", "run", str(deck), "--out",
                           str(small_disk / "cli"), "--openpmd", "1", "--quiet"], env=ENV,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    ours = [line for line in done.stderr.splitlines() if line.startswith("tarvo: ")]
    assert len(ours) == 1 and "openPMD output" in ours[0], done.stderr
    assert "Traceback" not in done.stderr
    # From Python: the failure is an OSError, and the process ends normally after it.
    script = textwrap.dedent(f"""
        import tarvo
        try:
            with tarvo.Plasma(cells=32, electrons=3200, directory={str(small_disk / "py")!r},
                              openpmd=1) as p:
                p.run(200)
        except OSError as e:
            print("caught")
    """)
    done = subprocess.run([sys.executable, "-c", script], env=ENV, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "caught", done.stderr


@pytest.mark.skipif(os.environ.get("TARVO_SANITIZED") == "1",
                    reason="the sanitizers' runtime reserves more address space than the limit")
def test_threads_that_cannot_be_made_give_a_run_on_fewer():
    """libgomp ends the process when a thread of its team cannot be created: under an
    address-space limit the engine must run on the threads it can have, with the
    same bits."""
    script = textwrap.dedent("""
        import resource
        import tarvo
        # Everything the run needs is loaded first; then the address space is limited
        # to what is used now, the run's arrays and room for a few threads' stacks.
        with tarvo.Plasma(cells=10, electrons=100, threads=1) as p:
            p.run(1, progress=False)
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        limit = used + 150 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            with tarvo.Plasma(cells=100, electrons=10**7, threads=15, snapshots=0,
                              history_file=0) as p:
                p.run(2, progress=False)
                print(repr(p.history.kinetic_energy.tolist()))
        finally:
            print("finally")
    """)
    env = dict(ENV, OPENBLAS_NUM_THREADS="1")  # OpenBLAS's own buffers need room too
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=300)
    assert "Thread creation failed" not in done.stderr
    assert done.returncode == 0 and done.stdout.splitlines()[-1] == "finally", done.stderr
    with tarvo.Plasma(cells=100, electrons=10**7, threads=1, snapshots=0, history_file=0) as p:
        p.run(2)
        assert done.stdout.splitlines()[0] == repr(p.history.kinetic_energy.tolist())


def test_a_killed_worker_costs_only_the_runs_it_held():
    import dask
    from dask.distributed import Client, LocalCluster
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = LocalCluster(n_workers=1, threads_per_worker=1, dashboard_address=None)
        client = Client(cluster)
        long_run = dict(SETUP, steps=2_000_000)
        setups = [SETUP, long_run, dict(SETUP, seed=3)]
        pids = list(client.run(os.getpid).values())

        def kill_after_first(i, result, error):
            if i == 0:
                time.sleep(0.5)  # the long run is under way on the one worker
                os.kill(pids[0], signal.SIGKILL)

        r = tarvo.scan(setups, client=client, on_result=kill_after_first, timeout=120)
        client.close()
        cluster.close()
    # The first finished before; the long one, and whatever else the worker held, are
    # reported lost; every result that came back is kept.
    assert r.ok[0] and not r.ok[1] and not r.complete
    assert "KilledWorker" in r.errors[1][1]
    assert r.ok[2] or "KilledWorker" in r.errors[2][1]


def test_closed_standard_error_still_runs(tmp_path):
    deck = tmp_path / "d.toml"
    deck.write_text("steps = 2\ncells = 20\n")
    done = subprocess.run(f"'{sys.executable}' -m tarvo run '{deck}' --out '{tmp_path}' 2>&-",
                          shell=True, env=ENV, capture_output=False, stdout=subprocess.PIPE,
                          text=True, timeout=120)
    assert done.returncode == 0 and "2 steps to t = 0.4" in done.stdout
    assert tarvo.History.load(tmp_path / "run.npz").step[-1] == 2


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: nothing to narrow")
def test_the_engine_never_narrows_the_cores_of_the_process():
    script = textwrap.dedent("""
        import os
        before = os.sched_getaffinity(0)
        import tarvo
        tarvo.Simulation
        with tarvo.Plasma(electrons=20000, cells=50, threads=2) as p:
            p.run(3)
        print(len(before), len(os.sched_getaffinity(0)))
    """)
    done = subprocess.run([sys.executable, "-c", script], env=dict(ENV, OMP_PROC_BIND="true"),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    before, after = map(int, done.stdout.split())
    assert after == before


def test_resuming_into_a_longer_runs_directory_is_refused(tmp_path):
    with tarvo.Plasma(cells=20, electrons=2000, directory=tmp_path, steps=30) as p:
        p.run(10)
        p.save(tmp_path / "at10.npz")
        p.run()
    rows = (tmp_path / "hist.data").read_text()
    with pytest.raises(FileExistsError, match="holds 31 rows, more than the 11"):
        tarvo.Plasma.resume(tmp_path / "at10.npz", directory=tmp_path)
    assert (tmp_path / "hist.data").read_text() == rows  # nothing lost
    with tarvo.Plasma.resume(tmp_path / "at10.npz", directory=tmp_path / "again") as q:
        q.run()
    again = (tmp_path / "again" / "hist.data").read_text().splitlines()
    assert again == rows.splitlines()[-len(again):] and len(again) >= 20


def test_a_second_ctrl_c_while_a_scan_cleans_up_keeps_the_results(monkeypatch):
    from dask.distributed import Client

    real_close = Client.close

    def interrupted_close(self, *args, **kwargs):
        real_close(self, *args, **kwargs)
        raise KeyboardInterrupt  # the second Ctrl-C, during the clean-up

    def first_ctrl_c(i, result, error):
        raise KeyboardInterrupt

    monkeypatch.setattr(Client, "close", interrupted_close)
    r = tarvo.scan([dict(SETUP, seed=s) for s in (1, 2, 3)], workers=1, on_result=first_ctrl_c)
    assert not r.complete and r.ok.sum() == 1
    assert sum("not run" in e for _, e in r.errors.values()) == 2
