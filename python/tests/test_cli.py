"""The command line: runs from decks, their diagnostics read back, bad decks refused
before anything runs, interrupted runs, pictures of a run."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import tarvo
from conftest import files_of

DECKS = pathlib.Path(__file__).resolve().parents[1] / "tarvo" / "decks"


def tarvo_cli(*args, cwd=None, check=False):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-m", "tarvo", *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def test_an_empty_deck_writes_the_programs_files_and_its_diagnostics(tmp_path, program):
    (tmp_path / "program").mkdir()
    program(tmp_path / "program")
    deck = tmp_path / "empty.toml"
    deck.write_text("")
    tarvo_cli("run", deck, "--out", tmp_path / "out", "--quiet", check=True)
    files = files_of(tmp_path / "out")
    assert files.pop("run.npz")
    assert files == files_of(tmp_path / "program")
    with tarvo.Plasma() as p:
        p.run()
        h = tarvo.History.load(tmp_path / "out" / "run.npz")
        assert np.array_equal(h.kinetic_energy, p.history.kinetic_energy)
        assert np.array_equal(h.mode_amplitudes, p.history.mode_amplitudes)


def test_a_deck_of_two_beams_and_a_perturbation_runs_as_the_layer_does(tmp_path):
    deck = tmp_path / "beams.toml"
    deck.write_text("""
length = 6.283185307179586
cells = 32
electrons = 6400
vte = 0.0
until = 40.0
seed = 5
phase_space_every = 10
[[beams]]
fraction = 0.5
drift = 0.61
vt = 0.01
[[beams]]
fraction = 0.5
drift = -0.61
vt = 0.01
[[perturbation]]
mode = 1
amplitude = 0.001
""")
    done = tarvo_cli("run", deck, "--set", "until=10", "--set", "seed=6", "--threads", 2,
                     "--out", tmp_path / "out", check=True)
    assert "50 steps to t = 10" in done.stdout
    h = tarvo.History.load(tmp_path / "out" / "run.npz")
    beams = [tarvo.Beam(0.5, 0.61, 0.01), tarvo.Beam(0.5, -0.61, 0.01)]
    with tarvo.Plasma(length=6.283185307179586, cells=32, electrons=6400, vte=0.0, seed=6,
                      phase_space_every=10, beams=beams,
                      perturbation=tarvo.Perturbation(1, 0.001)) as p:
        p.run(until=10.0)
        assert np.array_equal(h.mode(1), p.history.mode(1))
        assert np.array_equal(h.phase_space["v"], p.history.phase_space["v"])
    # The run goes on from where the command line left it.
    with tarvo.Plasma.resume(tmp_path / "out" / "run.npz") as q:
        assert q.step_number == 50
        q.run(10)
        assert len(q.history) == 61


@pytest.mark.parametrize("deck, settings, says", [
    ("colls = 64", (), "colls: unknown key"),
    ("cells = 'many'", (), "cells: an integer is needed"),
    ("cells = true", (), "cells: an integer is needed"),
    ("cells = 0", (), "cells: must be at least 1"),
    ("dt = nan", (), "dt: must be finite"),
    ("vte = -0.1", (), "vte: must be at least 0"),
    ("boundary = 'sticky'", (), "boundary: must be one of"),
    ("modes = []", (), "modes: a non-empty list"),
    ("steps = 5\nuntil = 1.0", (), "until: give steps or until, not both"),
    ("electrons = 5\nper_cell = 1", (), "per_cell: give electrons or per_cell"),
    ("[[beams]]\nfraction = 0.5\ndrift = 1", (), "beams: the fractions must sum to 1"),
    ("[[beams]]\nfraction = 1\nspeed = 1", (), r"beams\[0\].speed: unknown key"),
    ("[[beams]]\nfraction = 1", (), r"beams\[0\].drift: missing"),
    ("beams = 3", (), r"beams: tables"),
    ("[[perturbation]]\nkind = 'spin'", (), r"perturbation\[0\].kind: must be"),
    ("openpmd_units = {length = -1}", (), r"openpmd_units.length: must be above 0"),
    ("cells = = 3", (), "not a TOML file"),
    ("", ("cells",), "--set 'cells': key=value is needed"),
    ("", ("cels=3",), "cels: unknown key"),
    ("", ("dt=3",), "dt: omega_p dt = 3 makes the leapfrog unstable"),
    ("", ("cells=200000",), "cells: must be at most 131072, not 200000"),
])
def test_a_bad_deck_is_refused_with_the_key_named_before_anything_runs(tmp_path, deck, settings,
                                                                       says):
    path = tmp_path / "bad.toml"
    path.write_text(deck)
    args = [a for s in settings for a in ("--set", s)]
    done = tarvo_cli("run", path, *args, "--out", tmp_path / "out")
    assert done.returncode == 2
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"tarvo: {path}"), done.stderr
    assert re.search(says, lines[0]), lines[0]
    assert not (tmp_path / "out" / "hist.data").exists()


@pytest.mark.parametrize("deck, settings, blamed", [
    ("cells = 10", ("cells=-3",), " (--set cells=-3): cells: must be at least 1"),
    ("cells = -3", ("cells=20", "cells=-4"), " (--set cells=-4): cells"),
    ("cells = -3", ("steps=20",), ": cells: must be at least 1"),
    ("", ("beams=3",), " (--set beams=3): beams: tables"),
])
def test_a_bad_value_is_blamed_on_the_setting_that_gave_it(tmp_path, deck, settings, blamed):
    path = tmp_path / "d.toml"
    path.write_text(deck)
    args = [a for s in settings for a in ("--set", s)]
    done = tarvo_cli("run", path, *args, "--out", tmp_path / "out")
    assert done.returncode == 2
    assert done.stderr.startswith(f"tarvo: {path}{blamed}"), done.stderr


def test_a_missing_deck_and_bad_options_are_refused(tmp_path):
    done = tarvo_cli("run", tmp_path / "nowhere.toml")
    assert done.returncode == 2 and "cannot read it" in done.stderr
    empty = tmp_path / "e.toml"
    empty.write_text("")
    done = tarvo_cli("run", empty, "--threads", 0, "--out", tmp_path)
    assert done.returncode == 2 and done.stderr == "tarvo: --threads: must be in 1..4096, not 0\n"
    done = tarvo_cli("run", empty, "--openpmd", -2, "--out", tmp_path)
    assert done.returncode == 2 and done.stderr == "tarvo: --openpmd: must be at least 0, not -2\n"
    done = tarvo_cli("plot", tmp_path)
    assert done.returncode == 2 and "not a run's diagnostics" in done.stderr
    assert tarvo_cli().returncode == 2


@pytest.mark.parametrize("content, says", [
    (b"a = " + b"[" * 3000 + b"]" * 3000, "not a TOML file"),
    (bytes(range(256)), "not UTF-8 text"),
    ("cells = 64 # caf\u00e9\n".encode("latin-1"), "not UTF-8 text"),
    (b"boundary = [1]", "boundary: must be one of"),
    (b"seed = 18446744073709551616", "seed: must be at most"),
    (b"until = 1e308", "until: 1e+308 is"),
    (b"[[perturbation]]\nmode = " + b"9" * 400, "perturbation[0].mode: must be at most"),
    (b"openpmd_units = {length = 1e300}", "openpmd_units.length: must be at most"),
    (b"length = 1e30", "length: must be at most"),
    (b"vte = 1e19", "vte: 1e+19: the fastest electrons"),
])
def test_a_crafted_deck_is_one_line_never_a_traceback(tmp_path, content, says):
    path = tmp_path / "bad.toml"
    path.write_bytes(content)
    done = tarvo_cli("run", path, "--out", tmp_path / "out")
    assert done.returncode == 2, done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and says in lines[0], done.stderr
    assert not (tmp_path / "out").exists()


def test_a_deck_with_a_byte_order_mark_runs(tmp_path):
    path = tmp_path / "bom.toml"
    path.write_bytes(b"\xef\xbb\xbfsteps = 2\ncells = 20\n")
    tarvo_cli("run", path, "--out", tmp_path, "--quiet", check=True)
    assert tarvo.History.load(tmp_path / "run.npz").step[-1] == 2


@pytest.mark.parametrize("content", [b"", b"PK\x03\x04", bytes(range(256))])
def test_plot_of_a_damaged_run_file_is_one_line(tmp_path, content):
    (tmp_path / "run.npz").write_bytes(content)
    done = tarvo_cli("plot", tmp_path)
    assert done.returncode == 2 and len(done.stderr.strip().splitlines()) == 1, done.stderr
    assert "not a saved run" in done.stderr and "allow_pickle" not in done.stderr


def test_a_lost_standard_output_is_a_failure(tmp_path):
    deck = tmp_path / "d.toml"
    deck.write_text("steps = 2\ncells = 20\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(f"'{sys.executable}' -m tarvo run '{deck}' --out '{tmp_path}' >&-",
                          shell=True, env=env, capture_output=False, stderr=subprocess.PIPE,
                          text=True, timeout=120)
    assert done.returncode == 1 and "cannot write standard output" in done.stderr
    assert tarvo.History.load(tmp_path / "run.npz").step[-1] == 2  # the run is kept


def test_nohup_protects_a_run(tmp_path):
    deck = tmp_path / "long.toml"
    deck.write_text("steps = 1000000\ncells = 20\nelectrons = 200\nsnapshots = 0\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-m", "tarvo", "run", str(deck), "--out", str(tmp_path),
                             "--quiet"], env=env, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    hist = tmp_path / "hist.data"
    deadline = time.monotonic() + 60
    while (not hist.exists() or hist.stat().st_size < 100_000) and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGHUP)
    time.sleep(0.5)
    assert proc.poll() is None  # the hang-up was ignored
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 143 and "interrupted by SIGTERM" in err


@pytest.mark.parametrize("deck", sorted(DECKS.glob("*.toml")), ids=lambda p: p.stem)
def test_every_shipped_deck_runs_a_few_steps_and_draws(tmp_path, deck):
    tarvo_cli("run", deck, "--set", "steps=3", "--out", tmp_path, "--quiet", check=True)
    h = tarvo.History.load(tmp_path / "run.npz")
    assert list(h.step) == [0, 1, 2, 3]
    assert np.all(np.isfinite(h.total_energy))
    tarvo_cli("plot", tmp_path, check=True)
    assert (tmp_path / "run.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_signal_stops_a_run_at_a_step_boundary_with_its_diagnostics_saved(tmp_path, signum,
                                                                            status):
    deck = tmp_path / "long.toml"
    deck.write_text("steps = 1000000\nevery = 100\nsnapshots = 0\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-m", "tarvo", "run", str(deck), "--out",
                             str(tmp_path), "--quiet"], env=env, stderr=subprocess.PIPE, text=True)
    hist = tmp_path / "hist.data"
    deadline = time.monotonic() + 60
    while (not hist.exists() or hist.stat().st_size < 1) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == status, err
    name = signal.Signals(signum).name
    assert f"tarvo: interrupted by {name} after step " in err and "of 1000000" in err
    steps = int(err.split("after step ")[1].split()[0])
    h = tarvo.History.load(tmp_path / "run.npz")
    assert h.step[-1] == steps - steps % 100
    rows = np.loadtxt(hist)
    assert rows.shape == (steps + 1, 2)


DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"


@pytest.mark.parametrize("page", ["getting_started.md", "guide/decks.md"])
def test_the_documentations_deck_runs(tmp_path, page):
    block = (DOCS / page).read_text().split("```toml\n")[1].split("\n```")[0]
    deck = tmp_path / "doc.toml"
    deck.write_text(block)
    tarvo_cli("run", deck, "--set", "steps=2", "--out", tmp_path, "--quiet", check=True)
    assert list(tarvo.History.load(tmp_path / "run.npz").step) == [0, 1, 2]


def test_the_documentations_command_lines_run_as_written(tmp_path):
    block = (DOCS / "guide" / "decks.md").read_text().split("```sh\n")[1].split("\n```")[0]
    commands = [line.split("#")[0].split() for line in block.splitlines()
                if line.startswith("python3 -m tarvo ")]
    assert [c[3] for c in commands] == ["run", "plot"]
    for words in commands:
        args = words[3:]
        if args[0] == "run":
            args += ["--set", "steps=5", "--quiet"]  # a few steps of the same run
        tarvo_cli(*args, cwd=tmp_path, check=True)
    assert tarvo.History.load(tmp_path / "ts" / "run.npz").step[-1] == 5
    assert (tmp_path / "ts" / "run.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_deck_of_species_runs_and_its_picture_shows_each(tmp_path):
    deck = tmp_path / "ions.toml"
    deck.write_text('cells = 16\nsteps = 10\nphase_space_every = 5\nprofiles_every = 5\n'
                    '[[species]]\nname = "electrons"\nper_cell = 20\n'
                    '[[species]]\nname = "ions"\ncharge = 1\nmass = 100\nvt = 0.01\n'
                    'per_cell = 10\n')
    tarvo_cli("run", deck, "--out", tmp_path, "--quiet", check=True)
    h = tarvo.History.load(tmp_path / "run.npz")
    assert sorted(h.species) == ["electrons", "ions"]
    assert list(np.unique(h.phase_space["species"])) == [0, 1]
    tarvo_cli("plot", tmp_path, check=True)
    from PIL import Image

    with Image.open(tmp_path / "run.png") as picture:
        # Energy, modes, profiles and a phase-space panel for each species: five.
        assert picture.size[1] == pytest.approx(5 * 2.6 * 110, rel=0.02)


def test_a_signal_never_meets_its_default_action_while_a_command_runs(tmp_path, monkeypatch):
    """From the command's start to its end the stop signals are the command's or the
    run's: a SIGTERM at the moment the run takes them over, or gives them back,
    still ends the command at a step boundary with its files whole."""
    from tarvo import cli
    from tarvo.plasma import Plasma

    seen = []
    run = Plasma.run

    def watched(self, *args, **keywords):
        seen.append(signal.getsignal(signal.SIGTERM))
        try:
            return run(self, *args, **keywords)
        finally:
            seen.append(signal.getsignal(signal.SIGTERM))

    monkeypatch.setattr(Plasma, "run", watched)
    before = signal.getsignal(signal.SIGTERM)
    deck = tmp_path / "d.toml"
    deck.write_text("steps = 3\ncells = 16\nelectrons = 1600\n")
    assert cli.run([str(deck), "--out", str(tmp_path / "out"), "--quiet"]) == 0
    assert len(seen) == 2 and all(h not in (signal.SIG_DFL, None) for h in seen)
    assert signal.getsignal(signal.SIGTERM) == before  # and the caller's are back
