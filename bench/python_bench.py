"""A Python loop of sim.step() against one sim.run() on the default plasma, both
with all their output, alternated in one process so that both see the same machine.
Usage: PYTHONPATH=BUILD/python BUILD/venv/bin/python bench/python_bench.py [REPEATS]"""
import statistics
import sys
import tempfile
import time

import tarvo


def one_run(directory, loop):
    sim = tarvo.Simulation(directory, console=False)
    sim.init()
    start = time.perf_counter()
    if loop:
        sim.initial_pass()
        for _ in range(sim.grid.ntrun):
            sim.step()
        sim.close()
    else:
        sim.run()
    return time.perf_counter() - start


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    with tempfile.TemporaryDirectory() as d:
        for _ in range(10):  # warm-up
            one_run(d, False)
            one_run(d, True)
        runs, loops = [], []
        for _ in range(repeats):
            runs.append(one_run(d, False))
            loops.append(one_run(d, True))
    run_ms = statistics.median(runs) * 1e3
    loop_ms = statistics.median(loops) * 1e3
    print(f"python: run() {run_ms:.3f} ms, loop of step() {loop_ms:.3f} ms, "
          f"ratio {loop_ms / run_ms:.3f} (median of {repeats} each)")


if __name__ == "__main__":
    main()
