"""The command line: runs of one's own from a deck, and pictures of a run.

    python3 -m tarvo run DECK [--set key=value ...] [--out DIR] [--threads N] [--openpmd EVERY]
    python3 -m tarvo plot DIR
    tarvo-run DECK ...          (the same as python3 -m tarvo run DECK ...)

A run writes the engine's files (hist.data and the snapshots) into DIR and the
diagnostics kept in memory, with everything needed to go on, as DIR/run.npz:
tarvo.History.load reads them back, tarvo.Plasma.resume goes on from there."""
from __future__ import annotations

import argparse
import os
import signal
import sys

from . import deck as decks

RUN_FILE = "run.npz"


def _fail(message, status=2):
    print(f"tarvo: {message}", file=sys.stderr)
    return status


def _run_parser(prog):
    ap = argparse.ArgumentParser(prog=prog, description="Runs the plasma of a TOML deck.")
    ap.add_argument("deck", help="a TOML file of the physicist's layer's keywords")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="a keyword over the deck's (the value read as TOML); repeatable")
    ap.add_argument("--out", default=".", metavar="DIR",
                    help="where the files go (default: the current directory)")
    ap.add_argument("--threads", type=int, default=None, metavar="N",
                    help="engine threads (default: OMP_NUM_THREADS, else the processors)")
    ap.add_argument("--openpmd", type=int, default=None, metavar="EVERY",
                    help="openPMD files every EVERY steps into DIR/openpmd")
    ap.add_argument("--quiet", action="store_true", help="no progress bar, no summary")
    return ap


def run(argv, prog="tarvo run"):
    """A run stopped by SIGINT, SIGTERM or SIGHUP ends at a step boundary with its
    files whole and its diagnostics saved, and exits with 128 + the signal, as the
    program does."""
    args = _run_parser(prog).parse_args(argv)
    try:
        keywords = decks.load(args.deck, args.set)
        if args.openpmd is not None:
            keywords["openpmd"] = decks.KEYS["openpmd"]("--openpmd", args.openpmd)
        if args.threads is not None and args.threads < 1:
            raise decks.DeckError(f"--threads: must be at least 1, not {args.threads}")
    except decks.DeckError as e:
        return _fail(f"{args.deck}: {e}")
    until = keywords.pop("until", None)
    from .plasma import Plasma
    from . import ParameterError

    out = os.path.abspath(args.out)
    try:
        plasma = Plasma(directory=out, threads=args.threads, **keywords)
    except ParameterError as e:
        text = str(e)
        for engine, key in decks.ENGINE_NAMES.items():
            text = text.replace(f"parameter {engine} ", f"parameter {key} ")
        return _fail(f"{args.deck}: {text}")
    except (ValueError, OSError) as e:
        return _fail(f"{args.deck}: {e}")

    stop_on = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    with plasma:
        if until is not None:
            plasma.run(until=until, progress=not args.quiet, stop_on=stop_on)
        else:
            plasma.run(progress=not args.quiet, stop_on=stop_on)
        plasma.save(os.path.join(out, RUN_FILE))
    if plasma.interrupted:
        goal = f" of {plasma._keywords['steps']}" if until is None else ""
        signum = plasma.stopped_by
        return _fail(f"interrupted by {signum.name} after step {plasma.step_number}{goal}",
                     128 + int(signum))
    if not args.quiet:
        print(f"tarvo: {plasma.step_number} steps to t = {plasma.time:g}; "
              f"files in {out}, diagnostics in {os.path.join(out, RUN_FILE)}")
    return 0


def plot(argv, prog="tarvo plot"):
    ap = argparse.ArgumentParser(prog=prog, description="Draws the run in DIR into DIR/run.png.")
    ap.add_argument("dir", help="a directory written by 'tarvo run'")
    args = ap.parse_args(argv)
    path = os.path.join(args.dir, RUN_FILE)
    from .plasma import History
    try:
        history, keywords = History.load(path, keywords=True)
    except (OSError, ValueError, KeyError) as e:
        return _fail(f"{path}: not a run's diagnostics ({e})")
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return _fail("plotting needs matplotlib (pip install 'tarvo[plot]')")
    import numpy as np

    profiles, phase = history.profiles, history.phase_space
    panels = 2 + (len(profiles["step"]) > 0) + (len(phase["step"]) > 0)
    fig, axes = plt.subplots(panels, 1, figsize=(7, 2.6 * panels), constrained_layout=True)
    t = history.time
    ax = axes[0]
    ax.plot(t, history.kinetic_energy, label="kinetic")
    ax.plot(t, history.field_energy, label="field")
    ax.plot(t, history.total_energy, "k--", lw=0.8, label="total")
    ax.set(xlabel=r"time $t\,\omega_p$", ylabel="energy (normalized)")
    ax.legend()
    ax = axes[1]
    for m in history.modes:
        amp = np.abs(history.mode(m))
        if np.any(amp > 0):
            ax.semilogy(t, amp, label=f"mode {m}")
    ax.set(xlabel=r"time $t\,\omega_p$", ylabel=r"field mode amplitude $|E_m|$")
    ax.legend()
    row = 2
    if len(profiles["step"]):
        ax = axes[row]
        nodes = keywords["length"] / keywords["cells"] * np.arange(keywords["cells"] + 1)
        ax.plot(nodes, profiles["density"][-1], label="density $n_e$")
        ax.plot(nodes, profiles["field"][-1], label="field $E$")
        ax.set(xlabel="position $x$", ylabel="on the nodes",
               title=f"profiles at step {profiles['step'][-1]}")
        ax.legend()
        row += 1
    if len(phase["step"]):
        ax = axes[row]
        ax.plot(phase["x"][-1], phase["v"][-1], ",", color="k")
        ax.set(xlabel="position $x$", ylabel="velocity $v$",
               title=f"phase space at step {phase['step'][-1]}")
    fig.suptitle(f"{args.dir}: {keywords['electrons']} electrons, {keywords['cells']} cells")
    picture = os.path.join(args.dir, "run.png")
    fig.savefig(picture + ".part", dpi=110, format="png")
    os.replace(picture + ".part", picture)
    print(f"tarvo: wrote {picture}")
    return 0


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    commands = {"run": run, "plot": plot}
    if not argv or argv[0] not in commands:
        print("usage: python3 -m tarvo {run DECK [options] | plot DIR}  (-h after either)",
              file=sys.stderr)
        return 2
    return commands[argv[0]](argv[1:], prog=f"tarvo {argv[0]}")


def run_main():
    """The console script tarvo-run: python3 -m tarvo run, by another name."""
    return run(sys.argv[1:], prog="tarvo-run")
