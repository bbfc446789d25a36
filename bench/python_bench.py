"""A Python loop of sim.step() against one sim.run() on the default plasma, both
with all their output, alternated in one process so that both see the same machine.
Usage: PYTHONPATH=BUILD/python BUILD/venv/bin/python bench/python_bench.py [REPEATS]
       ... bench/python_bench.py --layer   Plasma.run() against the engine's loop"""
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
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 200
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


if __name__ == "__main__" and "--layer" not in sys.argv:
    main()


def layer_against_engine(particles=1_000_000, steps=256, threads=(1, 6), repeats=5, settle=200):
    """Plasma.run() with its per-step history against the engine's own loop of
    steps on the same plasma (10^6 particles, 1000 cells): the program's electrons,
    electrons and ions as two species, and the program's electrons in two beams. In
    each plasma the two go in turn, layer, engine, engine, layer, so that both meet the
    same machine and the same order of the particles; the ratio is of their sums. Both
    start after `settle` steps: the loaded particles leave their cell order over the
    first hundred or so, and a step's time there moves from 1.3 to 0.8 of its later
    time, which in runs of 20 steps from the second one weighed more than the layer
    itself. The beams start after 1000: their instability grows and traps them over
    the first few hundred steps, while a step's time moves from 1.0 to 2.7 and back to
    1.05 ms (one thread). Each run of
    the layer is 256 steps, the history's batch at 1000 cells, so that each forms the
    field energies and modes of one batch: in shorter runs the one that met a batch
    took its whole cost."""
    half = particles // 2
    beams_settle = 1000
    kinds = {
        "electrons": dict(electrons=particles),
        "two species": dict(species=[
            tarvo.Species("electrons", vt=1.0, count=half),
            tarvo.Species("ions", charge=1.0, mass=100.0, vt=0.1, count=half)]),
        # the two-stream plasma: each beam's rows too
        "two beams": dict(electrons=particles, vte=0.0,
                          beams=[tarvo.Beam(0.5, 0.2), tarvo.Beam(0.5, -0.2)]),
    }
    for name, kind in kinds.items():
        for t in threads:
            ratios = []
            for _ in range(repeats):
                with tarvo.Plasma(cells=1000, steps=10**6, threads=t, snapshots=0, **kind) as p:
                    p.run(beams_settle if "beams" in kind else settle, progress=False)
                    layer = engine = 0.0
                    for order in ("layer", "engine", "engine", "layer"):
                        start = time.perf_counter()
                        if order == "layer":
                            p.run(steps, progress=False)
                            layer += time.perf_counter() - start
                        else:
                            # As the engine's run steps, and the layer's: the potential
                            # of the last step alone.
                            p.sim._defer_potential = True
                            for _ in range(steps):
                                p.sim.step()
                            p.sim._defer_potential = False
                            engine += time.perf_counter() - start
                ratios.append(layer / engine)
            print(f"python: Plasma.run() over the engine's loop of step(), 10^6 particles "
                  f"({name}), {t} threads: {statistics.median(ratios):.3f} "
                  f"[{min(ratios):.3f}, {max(ratios):.3f}]")


if __name__ == "__main__" and "--layer" in sys.argv:
    layer_against_engine()
