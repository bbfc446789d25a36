"""A scan of 64 independent runs on 1, 2, 4 and 8 local Dask workers against the
same runs in a plain loop in this process, in one session so that every figure sees
the same machine. Each run: 64 cells, 32000 electrons, 600 steps, one engine thread.
Usage: PYTHONPATH=BUILD/python BUILD/venv/bin/python bench/scan_bench.py [RUNS]"""
import os
import sys
import time

import tarvo
from tarvo.scans import run_setup

SETUP = {"cells": 64, "electrons": 32000, "steps": 600, "vte": 0.0,
         "beams": [tarvo.Beam(0.5, 0.6, 0.01), tarvo.Beam(0.5, -0.6, 0.01)]}


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 64
    setups = [dict(SETUP, seed=s) for s in range(1, runs + 1)]
    cores = len(os.sched_getaffinity(0))
    start = time.perf_counter()
    for s in setups:
        run_setup(s)
    loop = time.perf_counter() - start
    print(f"{runs} runs, {cores} cores; plain loop {loop:.2f} s")
    print(f"{'workers':>8} {'seconds':>8} {'speed-up':>9}  "
          "(against the plain loop; the cluster's start included)")
    for workers in (1, 2, 4, 8):
        start = time.perf_counter()
        r = tarvo.scan(setups, workers=workers, progress=False)
        took = time.perf_counter() - start
        assert r.ok.all()
        note = "" if workers <= cores else "  (more workers than cores)"
        print(f"{workers:>8} {took:>8.2f} {loop / took:>9.2f}{note}")


if __name__ == "__main__":
    main()
