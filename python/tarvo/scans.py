"""Scans and ensembles: many independent runs of the physicist's layer, each one a
task of dask.distributed, on a local cluster of this machine or on a cluster whose
scheduler is given.

    r = tarvo.scan({"vte": [0.05, 0.1], "per_cell": [100, 1000]}, until=20.0)
    r.params["vte"], r.field_energy          # one row per run
    e = tarvo.ensemble({"until": 20.0}, seeds=range(1, 33))
    e.mean("modes")[:, 0], e.spread("modes")[:, 0]

A setup is a dict of the keywords of a deck (tarvo.deck: the Plasma keywords, beams
and perturbations as dicts or as Beam/Perturbation, `until` or `steps`); `{}` is
the default plasma. A run depends on its setup alone, its seed included, so results
are the same bits whatever the workers, their number and the order of finishing.

The results are NumPy arrays, one row per run in the order of the setups (NaN-
padded where runs record different numbers of entries): NumPy alone, no further
dependency, and rows that line up with the structured array of parameters."""
from __future__ import annotations

import itertools
import logging
import os
import traceback
from typing import Any, Iterable, Mapping, Optional, Sequence

import numpy as np

from .description import ParameterError, Setup

# The diagnostics a run returns, as History names them.
SERIES = ("step", "time", "kinetic_energy", "field_energy", "total_energy", "momentum")


def _setup(setup) -> Setup:
    """A scan point as the one description of a run."""
    return setup if isinstance(setup, Setup) else Setup.make(dict(setup))


def run_setup(setup, threads: int = 1) -> dict:
    """Runs one setup to its end; returns its history as arrays (the task of a
    scan: it raises for a bad setup, and the scan reports that with the setup)."""
    from .plasma import Plasma

    with Plasma(_setup(setup), threads=threads) as p:
        p.run(progress=False)
        h = p.history
        out = {name: getattr(h, name) for name in SERIES}
        out["modes"] = h.mode_amplitudes
        out["mode_numbers"] = np.array(h.modes)
        return out


def _task(index: int, setup: Mapping[str, Any], threads: int):
    """A scan's task: (index, result, None) or (index, None, error text)."""
    try:
        return index, run_setup(setup, threads), None
    except Exception as e:  # reported with the setup; the other runs go on
        detail = "".join(traceback.format_exception_only(type(e), e)).strip()
        return index, None, detail


class Results:
    """The runs of a scan, one row per setup, in the order of the setups.

    Made by `scan` and `ensemble`; ``results[i]`` is run i's diagnostics (a dict
    of arrays), or None if it has none.

    Attributes
    ----------
    params : numpy.ndarray
        Structured array of the scanned parameters, one row per run.
    setups : list of dict
        The full setup of each run (common keywords included).
    ok : numpy.ndarray
        True where the run finished.
    errors : dict
        ``{index: (setup, error text)}`` of the runs that raised or never ran.
    complete : bool
        False when the scan was interrupted before every run finished.
    step, time, kinetic_energy, field_energy, total_energy, momentum : numpy.ndarray
        (runs, entries) arrays, NaN past a run's own entries and for runs
        without result.
    modes : numpy.ndarray
        (runs, entries, modes) complex mode amplitudes, aligned by mode number:
        NaN where a run did not record that mode.
    mode_numbers : numpy.ndarray
        The Fourier modes of the last axis of `modes`, every mode that any run
        recorded, in increasing order.
    """

    def __init__(self, setups, scanned, results, errors, complete):
        self.setups = setups
        self.params = _structured(setups, scanned)
        self.errors = errors
        self.complete = complete
        self.ok = np.array([r is not None for r in results], dtype=bool)
        self._results = results
        done = [r for r in results if r is not None]
        n = max((len(r["time"]) for r in done), default=0)
        self.mode_numbers = np.array(sorted({int(m) for r in done for m in r["mode_numbers"]}),
                                     dtype=np.int64)
        for name in SERIES:
            table = np.full((len(results), n), np.nan)
            for i, r in enumerate(results):
                if r is not None:
                    table[i, : len(r[name])] = r[name]
            setattr(self, name, table)
        # Each run's modes under their own numbers, never by position.
        column = {int(m): c for c, m in enumerate(self.mode_numbers)}
        self.modes = np.full((len(results), n, len(self.mode_numbers)), np.nan + 0j)
        for i, r in enumerate(results):
            if r is not None:
                for c, m in enumerate(r["mode_numbers"]):
                    self.modes[i, : len(r["modes"]), column[int(m)]] = r["modes"][:, c]

    def __len__(self):
        return len(self.setups)

    def __getitem__(self, i):
        """Run i's diagnostics (a dict of arrays), or None if it has none."""
        return self._results[i]

    def mean(self, name):
        """Average a diagnostic over the finished runs.

        Parameters
        ----------
        name : str
            The diagnostic: ``"field_energy"``, ``"modes"``, ...

        Returns
        -------
        numpy.ndarray
            Its mean at every entry (of ``"modes"``: the complex mean).
        """
        return np.nanmean(getattr(self, name)[self.ok], axis=0)

    def spread(self, name):
        """Spread of a diagnostic over the finished runs.

        Parameters
        ----------
        name : str
            The diagnostic: ``"field_energy"``, ``"modes"``, ...

        Returns
        -------
        numpy.ndarray
            Its standard deviation at every entry (of ``"modes"``: of the complex
            amplitude, the square root of the mean ``|a - mean|**2``).
        """
        values = getattr(self, name)[self.ok]
        if np.iscomplexobj(values):
            return np.sqrt(np.nanmean(np.abs(values - np.nanmean(values, axis=0)) ** 2, axis=0))
        return np.nanstd(values, axis=0)

    def __repr__(self):
        return (f"Results({len(self)} runs, {int(self.ok.sum())} finished, "
                f"{len(self.errors)} failed or not run{'' if self.complete else ', interrupted'})")


def _structured(setups, scanned):
    columns = []
    for key in scanned:
        values = [s.get(key) for s in setups]
        if all(isinstance(v, (bool, np.bool_)) for v in values):
            kind = bool
        elif all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in values):
            kind = np.int64
        elif all(isinstance(v, (int, float, np.integer, np.floating)) for v in values):
            kind = np.float64
        else:
            kind = object
        columns.append((key, kind, values))
    table = np.zeros(len(setups), dtype=[(k, t) for k, t, _ in columns])
    for key, _, values in columns:
        table[key] = values
    return table


def grid(parameters: Mapping[str, Sequence[Any]]) -> list:
    """The setups of a parameter grid: every combination, the last key fastest."""
    keys = list(parameters)
    for key, values in parameters.items():
        # A string would be scanned letter by letter, a number not at all.
        if isinstance(values, (str, bytes, Mapping)) or not hasattr(values, "__iter__"):
            raise TypeError(f"scan parameter {key!r}: a list of values is needed, not {values!r}")
    return [dict(zip(keys, values)) for values in itertools.product(*parameters.values())]


def _cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


class _Cluster:
    """The client to run on: one given, one to an address, or a local cluster of
    worker processes (workers x threads per run not more than the cores)."""

    def __init__(self, client, threads, workers, connect_timeout):
        try:
            from dask.distributed import Client, LocalCluster
        except ImportError:
            raise ImportError("scans need dask.distributed (pip install 'tarvo[dask]')") from None
        self._own = []
        if client is None:
            n = workers or max(1, _cores() // threads)
            # Its own cluster's log stays quiet (workers lose the scheduler's heartbeat
            # as it shuts down); what goes wrong in a run reaches the scan as an error.
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                   dashboard_address=None, silence_logs=logging.CRITICAL)
            self.client = Client(cluster)
            self._own = [self.client, cluster]
        elif isinstance(client, str):
            try:
                self.client = Client(client, timeout=connect_timeout)
            except (OSError, TimeoutError) as e:
                raise ConnectionError(f"scan: no scheduler answered at {client} within "
                                      f"{connect_timeout:g} s ({type(e).__name__})") from None
            self._own = [self.client]
        else:
            self.client = client

    def close(self):
        for thing in self._own:
            try:
                thing.close()
            except (Exception, KeyboardInterrupt):
                pass  # a cluster already gone, or a second Ctrl-C: the results stay


def scan(parameters, client=None, *, threads: int = 1, workers: Optional[int] = None,
         progress: Optional[bool] = None, on_result=None, connect_timeout: float = 10.0,
         timeout: Optional[float] = None, **common) -> Results:
    """Run many setups as the tasks of a Dask cluster.

    Every setup is checked before anything runs; a run that raises anyway is
    reported in `errors` with its setup and the other runs' results are kept.
    Whatever happens to the cluster (a worker killed, the scheduler gone, the time
    out, Ctrl-C once or twice), the runs that finished are kept: ``complete`` is
    False and the others are in ``errors`` with the failure named.

    Parameters
    ----------
    parameters : mapping or sequence of mapping
        A grid ``{key: [values]}`` (every combination, the last key fastest) or a
        list of setups (dicts of a deck's keys).
    client : dask.distributed.Client or str, optional
        None (the default): a local cluster of this machine; a Client; or a
        scheduler's address (``"tcp://host:8786"``).
    threads : int, optional
        Engine threads of each run (1).
    workers : int, optional
        Worker processes of the local cluster (default: the cores // `threads`).
    progress : bool, optional
        A progress bar over the runs (default: on for 8 runs or more, if tqdm is
        there).
    on_result : callable, optional
        ``on_result(index, result or None, error or None)`` as each run ends.
    connect_timeout : float, optional
        Seconds to reach a scheduler given by its address (10).
    timeout : float, optional
        Seconds the whole scan may take (None: no limit); past it the runs that
        finished are returned, ``complete`` False.
    **common
        Keys of every setup.

    Returns
    -------
    Results
        One row per setup, in their order.

    Raises
    ------
    ValueError
        If `threads` is below 1.

    Examples
    --------
    >>> r = scan({"vte": [0.05, 0.1]}, until=2.0, cells=32, electrons=3200,
    ...          workers=1)  # doctest: +SKIP
    >>> r.params["vte"]  # doctest: +SKIP
    array([0.05, 0.1 ])
    """
    if isinstance(parameters, Mapping):
        scanned = list(parameters)
        points = grid(parameters)
    else:
        points = [dict(p) for p in parameters]
        scanned = list(dict.fromkeys(k for p in points for k in p))
    setups = [{**common, **p} for p in points]
    if int(threads) < 1:
        raise ValueError("threads must be at least 1")
    results: list = [None] * len(setups)
    errors = {}
    pending = []
    described: list = [None] * len(setups)
    for i, s in enumerate(setups):
        try:
            described[i] = _setup(s)
            pending.append(i)
        except ParameterError as e:
            errors[i] = (s, f"ParameterError: {e}")
    complete = True
    if pending:
        cluster = _Cluster(client, int(threads), workers, connect_timeout)
        bar = None
        if progress or (progress is None and len(pending) >= 8):
            try:
                from tqdm.auto import tqdm
                bar = tqdm(total=len(pending), unit="run", leave=False)
            except ImportError:
                pass
        futures = {}
        failure = "the scan was interrupted"
        try:
            from dask.distributed import as_completed
            futures = {cluster.client.submit(_task, i, described[i], int(threads), pure=False): i
                       for i in pending}
            for future in as_completed(list(futures), timeout=timeout):
                i = futures[future]
                try:
                    _, result, error = future.result()
                except Exception as e:  # a worker killed under the run, a lost scheduler
                    result, error = None, f"{type(e).__name__}: {e}"
                    complete = False  # the run did not fail by itself: it was lost
                if error is None:
                    results[i] = result
                else:
                    errors[i] = (setups[i], error)
                if bar is not None:
                    bar.update()
                if on_result is not None:
                    on_result(i, result, error)
        except KeyboardInterrupt:
            complete = False
        except TimeoutError:
            complete = False
            failure = f"the scan's timeout of {timeout:g} s passed"
        except Exception as e:  # the cluster itself failed
            complete = False
            failure = f"{type(e).__name__}: {e}"
        finally:
            try:
                for f in futures:
                    f.cancel()
            except (Exception, KeyboardInterrupt):
                pass
            if bar is not None:
                bar.close()
            cluster.close()
        for i in pending:
            if results[i] is None and i not in errors:
                complete = False
                errors[i] = (setups[i], f"not run: {failure}")
    return Results(setups, scanned, results, errors, complete)


def ensemble(setup: Mapping[str, Any], seeds: Iterable[int], client=None, **options) -> Results:
    """Run one setup for many seeds, each a plasma of its own.

    The mean of the complex mode amplitudes over M runs (`Results.mean`) has a
    noise floor lower by sqrt(M) than one run's.

    Parameters
    ----------
    setup : mapping
        A deck's keys, without ``seed``.
    seeds : iterable of int
        One run per seed, each positive.
    client : dask.distributed.Client or str, optional
        Where to run, as for `scan`.
    **options
        The options of `scan` (``threads``, ``workers``, ``timeout``, ...).

    Returns
    -------
    Results
        One row per seed.

    Raises
    ------
    ValueError
        If a seed is not positive, or the setup has a seed of its own.
    """
    seeds = [int(s) for s in seeds]
    if any(s <= 0 for s in seeds):
        raise ValueError("ensemble seeds must be positive (0 is the program's own draws)")
    if "seed" in setup:
        raise ValueError("the ensemble's seeds come from `seeds`, not from the setup")
    return scan({"seed": seeds}, client, **options, **dict(setup))
