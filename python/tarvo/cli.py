"""The command line: runs of one's own from a deck, and pictures of a run.

    python3 -m tarvo run DECK [--set key=value ...] [--out DIR] [--threads N] [--openpmd EVERY]
    python3 -m tarvo plot DIR
    python3 -m tarvo decks      the decks that ship with the package
    tarvo-run DECK ...          (the same as python3 -m tarvo run DECK ...)

DECK is a TOML file or the name of a shipped deck (two_stream, landau_damping, ...).
A run writes the engine's files (hist.data and the snapshots) into DIR and the
diagnostics kept in memory, with everything needed to go on, as DIR/run.npz:
tarvo.History.load reads them back, tarvo.Plasma.resume goes on from there."""
from __future__ import annotations

import argparse
import os
import re
import signal
import sys

# The signals are taken before anything heavy is imported (NumPy, the engine): the
# deck, the description and the layer are imported inside the commands.

RUN_FILE = "run.npz"
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _say(text, stream):
    """One line to a stream that may be closed or full; False if it was lost."""
    if stream is None:
        return False
    try:
        print(text, file=stream, flush=True)
        return True
    except (OSError, ValueError):
        return False


def _fail(message, status=2):
    _say(f"tarvo: {message}", sys.stderr)
    return status


class _Signals:
    """Signals caught from the start of a command to its end: each only marks the
    command to stop at the next safe point, and a second one during the final writes
    cannot cut them. A signal the caller ignores (nohup) stays ignored."""

    def __init__(self):
        self.caught = []
        self._previous = {}
        self.take()

    def take(self):
        for signum in STOP_SIGNALS:
            if signal.getsignal(signum) is signal.SIG_IGN:
                continue
            self._previous[signum] = signal.signal(signum, self._mark)

    def _mark(self, signum, _frame):
        self.caught.append(signum)

    @property
    def first(self):
        return signal.Signals(self.caught[0]) if self.caught else None

    def restore(self):
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)
        self._previous = {}

    def ignore(self):
        """Ignores the signals taken: the interpreter's exit gives a handler of Python's
        back its default action, which a signal in the process's last moments would take
        and kill a command that has finished its work; an ignored one stays ignored."""
        for signum in self._previous:
            signal.signal(signum, signal.SIG_IGN)


def _run_parser(prog):
    from .description import reference

    ap = argparse.ArgumentParser(
        prog=prog, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Runs the plasma of a TOML deck (a file, or the name of a shipped deck).",
        epilog="The keys of a deck (and of --set):\n" + reference(markdown=False))
    ap.add_argument("deck", nargs="?", help="a TOML file of the keys below, or a shipped deck's name")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="a key over the deck's (the value read as TOML); repeatable")
    ap.add_argument("--out", default=".", metavar="DIR",
                    help="where the files go (default: the current directory)")
    ap.add_argument("--threads", type=int, default=None, metavar="N",
                    help="engine threads (default: OMP_NUM_THREADS, else the processors)")
    ap.add_argument("--openpmd", type=int, default=None, metavar="EVERY",
                    help="openPMD files every EVERY steps into DIR/openpmd")
    ap.add_argument("--quiet", action="store_true", help="no progress bar, no summary")
    ap.add_argument("--list-decks", action="store_true", help="name the shipped decks and exit")
    return ap


def run(argv, prog="tarvo run", keep_signals=False):
    """A run stopped by SIGINT, SIGTERM or SIGHUP at any moment ends with one line
    and 128 + the signal; once the steps have begun, it ends at a step boundary
    with its files whole and its diagnostics saved, as the program does."""
    signals = _Signals()
    try:
        return _run(argv, prog, signals)
    finally:
        # A command of its own keeps them to its exit: a signal after the last write
        # must not kill it with its default action in the last moment.
        if keep_signals:
            signals.ignore()
        else:
            signals.restore()


def _interrupted(signals, plasma=None, goal=None):
    signum = signals.first
    where = "before the run began" if plasma is None else f"after step {plasma.step_number}"
    return _fail(f"interrupted by {signum.name} {where}{'' if goal is None else f' of {goal}'}",
                 128 + int(signum))


def _set_by(error, settings):
    """ " (--set KEY=VALUE)" where the key of a deck's error was last given by a
    setting of the command line, else nothing: the value to mend is not in the file."""
    key = re.split(r"[.\[]", getattr(error, "key", None) or "", maxsplit=1)[0]
    for text in reversed(settings):
        if text.partition("=")[0].strip() == key:
            return f" (--set {text[:60]})"
    return ""


def _run(argv, prog, signals):
    from . import deck as decks
    from .description import ParameterError

    args = _run_parser(prog).parse_args(argv)
    if args.list_decks:
        return 0 if _say("\n".join(decks.names()), sys.stdout) else 1
    if args.deck is None:
        return _fail(f"{prog}: a deck is needed (a TOML file or one of: "
                     f"{', '.join(decks.names())})")
    # An option of the command is no fault of the deck's: named alone.
    if args.threads is not None and not 1 <= args.threads <= 4096:
        return _fail(f"--threads: must be in 1..4096, not {args.threads}")
    deck = decks.path(args.deck)
    try:
        setup = decks.load(deck, args.set)
    except ParameterError as e:
        return _fail(f"{deck}{_set_by(e, args.set)}: {e}")
    if args.openpmd is not None:
        try:
            setup = decks.check({**setup.as_dict(), "openpmd": args.openpmd})
        except ParameterError as e:
            return _fail(f"--openpmd: {str(e).partition(': ')[2] or e}")
    if signals.caught:
        return _interrupted(signals)
    from .plasma import Plasma

    out = os.path.abspath(args.out)
    quiet = args.quiet or sys.stderr is None
    try:
        plasma = Plasma(setup, directory=out, threads=args.threads)
    except ParameterError as e:
        return _fail(f"{deck}: {e}")
    except MemoryError as e:
        return _fail(f"{deck}: {e}", 1)
    except OSError as e:
        return _fail(f"{out}: {e}", 1)
    # The directory's history is this run's from now on: an earlier run's run.npz
    # would no longer match it.
    try:
        os.unlink(os.path.join(out, RUN_FILE))
    except FileNotFoundError:
        pass
    except OSError as e:
        plasma.close()
        return _fail(f"{os.path.join(out, RUN_FILE)}: {e.strerror or e}", 1)

    status = 0
    try:
        if not signals.caught:
            # The run takes the signals over from the command's own handlers, which it
            # puts back at its end: at no moment between them does a signal have its
            # default action. The run stops at a step boundary.
            plasma.run(progress=False if quiet else None, stop_on=STOP_SIGNALS)
            if plasma.interrupted:
                signals.caught.insert(0, int(plasma.stopped_by))
        # The history closed first, so that its rows are whole before the save takes
        # the disk; then the save, with the signals held off until it is done.
        plasma.sim.close()
        blocked = hasattr(signal, "pthread_sigmask")
        if blocked:
            signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            plasma.save(os.path.join(out, RUN_FILE))
        finally:
            if blocked:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    except OSError as e:
        status = _fail(f"{getattr(e, 'filename', None) or out}: {e.strerror or e}", 1)
    finally:
        try:
            plasma.close()
        except OSError as e:
            status = status or _fail(f"{out}: {e}", 1)
    if status:
        return status
    if signals.caught:
        return _interrupted(signals, plasma, plasma.setup.steps)
    if not args.quiet and not _say(f"tarvo: {plasma.step_number} steps to t = {plasma.time:g}; "
                                   f"files in {out}, diagnostics in "
                                   f"{os.path.join(out, RUN_FILE)}", sys.stdout):
        return _fail("cannot write standard output: the summary is lost", 1)
    return 0


def plot(argv, prog="tarvo plot"):
    ap = argparse.ArgumentParser(prog=prog, description="Draws the run in DIR into DIR/run.png.")
    ap.add_argument("dir", help="a directory written by 'tarvo run'")
    args = ap.parse_args(argv)
    path = os.path.join(args.dir, RUN_FILE)
    from .plasma import History, RunFileError
    try:
        history, keywords = History.load(path, keywords=True)
    except RunFileError as e:
        return _fail(f"not a run's diagnostics: {e}")
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return _fail("plotting needs matplotlib (pip install 'tarvo[plot]')")
    import numpy as np

    profiles, phase = history.profiles, history.phase_space
    species = history.species
    # A phase-space panel for each species (their velocities differ by the square
    # root of their masses), or one for the electrons.
    groups = ([(name, phase["species"] == k) for k, name in enumerate(species)]
              if species and "species" in phase else [(None, slice(None))])
    panels = 2 + (len(profiles["step"]) > 0) + (len(groups) if len(phase["step"]) else 0)
    fig, axes = plt.subplots(panels, 1, figsize=(7, 2.6 * panels), constrained_layout=True)
    t = history.time
    ax = axes[0]
    ax.plot(t, history.kinetic_energy, label=r"kinetic, $v(t-\Delta t/2)$")
    for name, h in species.items():
        ax.plot(t, h.kinetic_energy, lw=0.8, label=f"kinetic, {name}")
    ax.plot(t, history.field_energy, label="field")
    ax.plot(t, history.total_energy, "k--", lw=0.8, label="total (kinetic time-centred)")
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
        ax.plot(nodes, profiles["density"][-1],
                label="charge density $-\\rho$ of the species" if species else "density $n_e$")
        ax.plot(nodes, profiles["field"][-1], label="field $E$")
        ax.set(xlabel="position $x$", ylabel="on the nodes",
               title=f"profiles at step {profiles['step'][-1]}")
        ax.legend()
        row += 1
    if len(phase["step"]):
        for name, mine in groups:
            ax = axes[row]
            ax.plot(phase["x"][-1][mine], phase["v"][-1][mine], ",", color="k")
            ax.set(xlabel="position $x$", ylabel="velocity $v$",
                   title=f"{name or 'electrons'}: phase space at step {phase['step'][-1]}")
            row += 1
    if species:
        who = ", ".join(f"{h.count[0]} {name}" for name, h in species.items() if len(h.count))
    else:
        who = f"{keywords['electrons']} electrons"
    fig.suptitle(f"{args.dir}: {who}, {keywords['cells']} cells")
    picture = os.path.join(args.dir, "run.png")
    try:
        fig.savefig(picture + ".part", dpi=110, format="png")
        os.replace(picture + ".part", picture)
    except OSError as e:
        return _fail(f"{picture}: {e.strerror or e}", 1)
    return 0 if _say(f"tarvo: wrote {picture}", sys.stdout) else 1


def list_decks(argv, prog="tarvo decks"):
    from . import deck as decks

    argparse.ArgumentParser(prog=prog, description="Names the decks that ship with the "
                            "package.").parse_args(argv)
    return 0 if _say("\n".join(decks.names()), sys.stdout) else 1


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    commands = {"run": lambda a, prog: run(a, prog, keep_signals=True), "plot": plot,
                "decks": list_decks}
    if not argv or argv[0] not in commands:
        _say("usage: python3 -m tarvo {run DECK [options] | plot DIR | decks}  "
             "(-h after any)", sys.stderr)
        return 2
    return commands[argv[0]](argv[1:], prog=f"tarvo {argv[0]}")


def run_main():
    """The console script tarvo-run: python3 -m tarvo run, by another name."""
    return run(sys.argv[1:], prog="tarvo-run", keep_signals=True)

