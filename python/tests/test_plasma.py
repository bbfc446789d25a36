"""The physicist's layer: a plasma in the words of the field, diagnostics in memory,
save and resume."""
import math
import os
import pickle
import select
import signal
import threading

import numpy as np
import pytest

import tarvo
import tarvo.plasma as plasma_module
from conftest import files_of


def test_the_default_plasma_writes_the_programs_files(tmp_path, program):
    (tmp_path / "program").mkdir()
    program(tmp_path / "program")
    with tarvo.Plasma(directory=tmp_path / "layer") as p:
        p.run()
        assert p.step_number == 200 and len(p.history) == 201
        # The history in memory is the one in the file, row by row.
        rows = np.loadtxt(tmp_path / "program" / "hist.data")
        assert np.allclose(p.history.kinetic_energy, rows[:, 1], atol=5e-7)
    assert files_of(tmp_path / "layer") == files_of(tmp_path / "program")


def test_views_are_sized_to_the_run_and_setup_reads_as_the_field_does():
    with tarvo.Plasma(cells=50, per_cell=40, length=5.0, boundary="reflecting") as p:
        assert (p.ne, p.cells) == (2000, 50)
        assert p.x.shape == p.v.shape == (2000,)
        assert p.density.shape == p.field.shape == p.potential.shape == p.nodes.shape == (51,)
        assert p.nodes[-1] == pytest.approx(5.0)
        assert p.x.min() > p.sim.phys.wall_left and p.x.max() < p.sim.phys.wall_right
        assert "boundary='reflecting'" in repr(p) and "electrons=2000" in repr(p)
        assert p.debye_length == pytest.approx(0.1)


def test_two_beams_grow_the_unstable_mode_from_a_seed():
    # k v0 = 0.61 omega_p for mode 1 of a box of 2 pi: the fastest two-stream growth.
    v0 = 0.61
    with tarvo.Plasma(length=2 * math.pi, cells=64, electrons=6400, vte=0.0,
                      beams=[tarvo.Beam(0.5, v0), tarvo.Beam(0.5, -v0)],
                      perturbation=tarvo.Perturbation(1, 1e-4)) as p:
        assert np.allclose(np.sort(np.unique(p.v)), [-v0, v0], atol=1e-6)
        p.run(until=22.0)
        a = np.abs(p.history.mode(1))
        t = p.history.time
        # Linear phase, once the seed's oscillating roots have died (t > 10), until a
        # tenth of saturation: the growth rate of the cold theory, omega_p/(2 sqrt 2),
        # within 10 %.
        window = (t >= 12) & (t <= 22)
        gamma = np.polyfit(t[window], np.log(a[window]), 1)[0]
        assert gamma == pytest.approx(1 / (2 * math.sqrt(2)), rel=0.1)


@pytest.mark.parametrize("fractions", [(0.5, 0.5), (0.9, 0.1), (0.2, 0.3, 0.5)])
def test_each_beam_is_spread_evenly_over_the_box(fractions):
    # A beam's own density must be quiet, not only the plasma's: an uneven pick of
    # electrons seeds every mode of each beam (a random pick at 1/sqrt(n) = 0.01-0.03,
    # a golden-ratio pick of the even load at 2e-3 to 2e-2 over the first 40 modes;
    # the even picks stay below 1e-6).
    beams = [tarvo.Beam(f, 0.5 * (-1) ** b) for b, f in enumerate(fractions)]
    with tarvo.Plasma(cells=100, electrons=10000, vte=0.0, beams=beams) as p:
        k = p.k(np.arange(1, 41))[:, None]
        for b, f in enumerate(fractions):
            x = p.x[p.beam == b].astype(np.float64)
            assert len(x) == round(f * 10000)
            assert np.all(np.abs(np.exp(1j * k * x).mean(axis=1)) < 1e-5), (b, f)


def test_a_density_perturbation_oscillates_at_the_plasma_frequency():
    with tarvo.Plasma(cells=100, electrons=10000, vte=0.0,
                      perturbation=tarvo.Perturbation(mode=1, amplitude=0.01)) as p:
        assert np.max(p.density) == pytest.approx(1.01, abs=2e-3)  # dn/n0 = 0.01 cos(kx)
        p.run(until=40.0)
        e1 = p.history.mode(1).imag  # the field of a cosine density is a sine
        crossings = np.flatnonzero(np.diff(np.sign(e1)) != 0)
        period = 2 * np.mean(np.diff(p.history.time[crossings]))
        assert 2 * math.pi / period == pytest.approx(1.0, rel=0.01)
        # Gauss's law: E = (A/k) sin(kx) for dn/n0 = A cos(kx), a field energy L A^2/(4 k^2).
        k = p.k(1)
        assert p.history.field_energy[0] == pytest.approx(10.0 * 0.01**2 / (4 * k * k), rel=0.01)


def test_diagnostics_are_readable_during_a_run_and_profiles_on_request():
    seen = []
    with tarvo.Plasma(profiles_every=5, phase_space_every=10, phase_space_samples=100) as p:
        p.run(20, callback=lambda q: seen.append(len(q.history)), callback_every=5)
        assert seen == [6, 11, 16, 21]
        prof = p.history.profiles
        assert list(prof["step"]) == [0, 5, 10, 15, 20] and prof["field"].shape == (5, 101)
        ps = p.history.phase_space
        assert ps["x"].shape == (3, 100) and ps["v"].shape == (3, 100)
        # Momentum of a periodic plasma is conserved, up to the rounding of the updates.
        assert np.ptp(p.history.momentum) < 1e-5


def test_a_users_own_load_is_kept_by_the_run():
    x = np.linspace(0.0, 10.0, 1000, endpoint=False) + 0.005
    v = np.full(1000, 0.05)
    with tarvo.Plasma(electrons=1000, load=(x, v), cells=100) as p:
        assert np.array_equal(p.x, x.astype(np.float32)) and np.all(p.v == np.float32(0.05))
        p.run(10)
        # A uniform drift in a neutral box: nothing acts, everything moves 10 dt v.
        assert np.allclose(p.v, 0.05, atol=1e-6)


@pytest.mark.parametrize("boundary, seed, beams", [
    ("periodic", 0, None), ("reinjecting", 11, None), ("reflecting", 3, None),
    ("periodic", 5, [tarvo.Beam(0.4, 0.3), tarvo.Beam(0.6, -0.2, 0.01)]),
])
def test_a_resumed_run_gives_the_same_bits_as_the_run_that_went_on(tmp_path, boundary, seed,
                                                                  beams):
    kw = dict(boundary=boundary, seed=seed, electrons=20000, cells=200, modes=(1, 4))
    if beams:
        kw.update(vte=0.0, beams=beams)
    with tarvo.Plasma(**kw) as straight:
        straight.run(30)
        straight.save(tmp_path / "at30.npz")
        straight.run(30)
        with tarvo.Plasma.resume(tmp_path / "at30.npz", directory=tmp_path / "resumed") as again:
            assert again.step_number == 30
            again.run(30)
            for a, b in [(again.x, straight.x), (again.v, straight.v),
                         (again.field, straight.field), (again.density, straight.density)]:
                assert a.tobytes() == b.tobytes()
            assert np.array_equal(again.history.kinetic_energy, straight.history.kinetic_energy)
            assert np.array_equal(again.history.mode_amplitudes, straight.history.mode_amplitudes)
            for name, rows in straight.history.species.items():  # each beam's
                assert again.history.species[name].kinetic_energy.tobytes() == \
                    rows.kinetic_energy.tobytes()
                assert again.history.species[name].momentum.tobytes() == rows.momentum.tobytes()
            assert len(straight.history.species) == (2 if beams else 0)


def test_the_field_energy_and_modes_are_each_entrys_own():
    """The history forms its field energies and mode amplitudes for many entries at
    once: each has the bits of its own field's sum and transform, across the batches
    (more entries than one holds, and a read in the middle of the run)."""
    seen = []
    cells = 50
    with tarvo.Plasma(cells=cells, electrons=5000, steps=300, profiles_every=1, snapshots=0,
                      modes=(1, 3, 40)) as p:
        p.run(callback=lambda q: seen.append(q.history.field_energy[-1]), callback_every=120)
        h = p.history
        fields = np.array(h.profiles["field"])[:, :cells].astype(np.float64)
        assert len(h) == fields.shape[0] == 301
        energy = [float(0.5 * np.sum(e * e) * p.dx) for e in fields]
        assert h.field_energy.tolist() == energy
        modes = np.array([np.fft.rfft(e)[[1, 3]] * (2.0 / cells) for e in fields])
        assert np.array_equal(h.mode_amplitudes[:, :2], modes)
        assert np.all(h.mode_amplitudes[:, 2] == 0)  # above the mesh's highest mode
        assert seen == [energy[120], energy[240]]


@pytest.mark.parametrize("history_file", [1, 0, 3])
def test_the_record_takes_the_steps_own_sums_whether_or_not_the_engine_writes_a_row(
        history_file):
    """The record takes the kinetic energy and momentum the step formed in its pass, not
    a second pass over the particles, also where the engine writes no row of its own
    (its history file off, or on other steps): the bits of a fresh sum."""
    seen = []

    def check(p):
        assert p.sim._step_energy() is not None  # the step formed it
        h = p.history
        assert h.kinetic_energy[-1] == p.sim.kinetic_energy()
        mass = float(p.sim.phys.e_mass)
        assert h.momentum[-1] == pytest.approx(mass * np.sum(p.v.astype(np.float64)), rel=1e-12)
        seen.append(p.step_number)

    with tarvo.Plasma(cells=64, electrons=20_000, steps=8, history_file=history_file,
                      snapshots=0, threads=2) as p:
        p.run(callback=check, callback_every=1)
    assert seen == list(range(1, 9))


_ABSORBED = [{"name": "electrons", "vt": 1.0, "per_cell": 60, "loading": "random",
              "boundary": "absorbing", "source": 0.01, "source_per_step": 4},
             {"name": "ions", "charge": 1.0, "mass": 100.0, "vt": 0.1, "per_cell": 60,
              "loading": "random", "boundary": "absorbing"}]


@pytest.mark.parametrize("case", [
    dict(electrons=8000, every=1, threads=1),
    dict(electrons=8000, every=3, threads=2),
    dict(species=[tarvo.Species("electrons", vt=1.0, count=4000),
                  tarvo.Species("ions", charge=1.0, mass=100.0, vt=0.1, count=3000)],
         every=2, threads=2),
    # conducting walls: held apart by a voltage in time, and floating with absorbing
    # walls, a source and the circuit's charge
    dict(electrons=8000, boundary="reflecting", wall_voltage=lambda t: 0.1 * t,
         threads=2),
    dict(length=20.0, cells=40, dt=0.2, boundary="reflecting", species=_ABSORBED,
         floating="left", wall_potential=[0.0, 0.5], threads=2),
    # two beams of the program's electrons, the second's first electron inside a block
    dict(electrons=8000, vte=0.0, beams=[tarvo.Beam(0.3, 0.5), tarvo.Beam(0.7, -0.2, 0.02)],
         every=2, threads=2),
], ids=["electrons", "every-3", "two-species", "held-walls", "floating-absorbing", "beams"])
def test_the_one_call_entry_has_the_bits_of_the_entry_gathered_piece_by_piece(case):
    """The engine writes each entry in one call; every array of the history, each
    species' too, the start's entry and the centred values across entries included,
    has the bits the general record gathers."""
    kw = {**dict(cells=64, steps=30, snapshots=0, modes=(1, 2)), **case}
    histories = []
    for plain in (True, False):
        with tarvo.Plasma(**kw) as p:
            if plain:
                assert p._plain_entries() is not None
            else:
                p._plain_entries = lambda: None
            p.run()
            histories.append(p.history._arrays())
    fast, general = histories
    assert fast.keys() == general.keys()
    assert any(k.startswith("history.species.ions.") for k in fast) == ("species" in case)
    assert any(k.startswith("history.species.beam1.") for k in fast) == ("beams" in case)
    for name in fast:
        assert fast[name].tobytes() == general[name].tobytes(), name
    if "floating" in case or "wall_voltage" in case:
        assert np.any(fast["history.wall_charge_left"] != 0.0)
        assert np.any(fast["history.wall_potential_right"] != 0.0)
    if "floating" in case:
        assert np.any(fast["history.species.electrons.absorbed_left"] != 0.0)
        assert np.any(fast["history.circuit_charge_right"] != 0.0)


# At 16384 cells the field's row is written on the simulation's threads.
@pytest.mark.parametrize("cells", [64, 16384])
def test_the_one_call_entry_sums_the_particles_where_the_step_did_not(cells):
    with tarvo.Plasma(cells=cells, electrons=8000, history_file=0, snapshots=0, threads=2) as p:
        p.sim._sums_wanted = False
        p.sim.step()
        assert p.sim._step_energy() is None  # the step formed no sums
        columns = tarvo._core.ENTRY_COLUMNS
        c = {name: i for i, name in enumerate(columns)}
        table, fields = np.zeros((2, len(columns))), np.zeros((2, cells))
        table[0, [c["step"], c["kinetic"], c["drive_work"]]] = (0, 0.5, 0.125)
        p.sim._entry(table, 1, fields, 1, 0.25, [], [], 0.0, 0.0)
        row = dict(zip(columns, table[1]))
        assert (row["step"], row["time"], row["drive_work"]) == (1, p.time, 0.25)
        assert row["kinetic"] == p.sim.kinetic_energy()
        assert row["momentum"] == p.sim._momenta()[0]
        assert fields[1].tolist() == p.field[:cells].tolist() and not fields[0].any()
        # The entry before, of the step before, gets its centred values.
        assert table[0, c["kinetic_centred"]] == 0.5 * (0.5 + row["kinetic"])
        assert table[0, c["drive_work_centred"]] == 0.5 * (0.125 + 0.25)
        for bad in (np.zeros((2, cells - 1)), np.zeros((2, cells), dtype=np.float32),
                    np.zeros((cells, 2)).T):
            with pytest.raises((ValueError, TypeError)):
                p.sim._entry(table, 0, bad, 0, 0.0, [], [], 0.0, 0.0)
            with pytest.raises((ValueError, TypeError)):
                p.sim._entry(bad, 0, fields, 0, 0.0, [], [], 0.0, 0.0)
        for n, k in ((2, 0), (-1, 0), (0, 2)):
            with pytest.raises(ValueError):
                p.sim._entry(table, n, fields, k, 0.0, [], [], 0.0, 0.0)


def test_a_history_pickles_with_its_last_centred_energy(tmp_path):
    """A history copied away from its plasma (pickle, as multiprocessing and Dask do),
    or from a saved run, keeps every array, the last entry's centred kinetic energy
    too, which comes from the state it leaves behind."""
    species = [tarvo.Species("electrons", vt=1.0, count=3000),
               tarvo.Species("ions", charge=1.0, mass=100.0, vt=0.1, count=3000)]
    for kw in (dict(electrons=5000), dict(species=species)):
        with tarvo.Plasma(cells=32, steps=12, snapshots=0, **kw) as p:
            p.run()
            p.save(tmp_path / "run.npz")
            originals = [p.history, tarvo.History.load(tmp_path / "run.npz")]
            for h in originals:
                copy = pickle.loads(pickle.dumps(h))
                assert not math.isnan(h.kinetic_energy_centred[-1])
                assert copy.kinetic_energy_centred.tobytes() == h.kinetic_energy_centred.tobytes()
                assert copy.total_energy.tobytes() == h.total_energy.tobytes()
                a, b = copy._arrays(), h._arrays()
                assert a.keys() == b.keys()
                assert all(a[k].tobytes() == b[k].tobytes() for k in a)
            p.run(3)  # the copy's last value stays that of its own last entry
            assert copy.kinetic_energy_centred[-1] == originals[1].kinetic_energy_centred[-1]


def test_ctrl_c_returns_at_a_step_boundary():
    def interrupt(p):
        if p.step_number == 5:
            os.kill(os.getpid(), 2)  # SIGINT, as Ctrl-C sends it

    with tarvo.Plasma() as p:
        p.run(100, callback=interrupt)
        assert p.interrupted and 5 <= p.step_number < 100
        assert len(p.history) == p.step_number + 1
        p.run(3)  # and goes on from there
        assert not p.interrupted and len(p.history) == p.step_number + 1


def test_a_progress_bar_on_request(capsys):
    with tarvo.Plasma(electrons=500, cells=20) as p:
        p.run(50, progress=True)
    assert "/50 [" in capsys.readouterr().err  # tqdm's bar, cleared at the end


@pytest.mark.parametrize("kwargs, says", [
    (dict(steps=-3), "steps: must be at least 0, not -3"),
    (dict(steps=2.5), "steps: an integer is needed, not 2.5"),
    (dict(steps=10, until=1.0), "give steps or until, not both"),
    (dict(steps=10, callback=print, callback_every=0), "callback_every: must be at least 1, not 0"),
    (dict(until=math.inf), "until: must be finite"),
])
def test_a_run_that_cannot_be_what_was_asked_is_refused_before_any_step(kwargs, says):
    with tarvo.Plasma(electrons=500, cells=20) as p:
        with pytest.raises(ValueError, match=says):
            p.run(**kwargs)
        assert p.step_number == 0 and len(p.history) == 1


def test_a_run_until_a_time_already_reached_takes_no_step():
    with tarvo.Plasma(electrons=500, cells=20) as p:
        p.run(until=1.0)
        reached = p.step_number
        assert reached > 0 and p.time >= 1.0
        p.run(until=0.5)
        assert p.step_number == reached
        p.run(np.int64(2))  # NumPy's integers count as integers
        assert p.step_number == reached + 2


@pytest.mark.parametrize("kwargs, error, says", [
    (dict(boundary="open"), ValueError, "boundary: must be one of 'periodic', 'reflecting'"),
    (dict(electrons=100, per_cell=3), ValueError, "electrons or per_cell"),
    (dict(beams=[tarvo.Beam(0.5, 1.0)]), ValueError, "sum to 1"),
    (dict(electrons=10, load=(np.zeros(9), np.zeros(9))), ValueError, "two arrays of 10"),
    (dict(perturbation=tarvo.Perturbation(kind="spin")), ValueError,
     r"perturbation\[0\].kind: must be one of 'density', 'velocity'"),
    (dict(dt=3.0), tarvo.ParameterError, "makes the leapfrog unstable"),
    (dict(vte=-1.0), tarvo.ParameterError, "vte: must be at least 0, not -1"),
])
def test_a_bad_setup_is_refused_with_what_is_wrong(kwargs, error, says):
    with pytest.raises(error, match=says):
        tarvo.Plasma(**kwargs)


@pytest.mark.parametrize("cells, walls", [
    (100, {}), (4096, {}), (4096, {"boundary": "reflecting", "field_walls": "program"}),
    # Conducting walls solve the potential with the field: nothing is left to the readers.
    (4096, {"boundary": "reflecting"}),
], ids=["coarse", "fine", "program walls", "conducting walls"])
def test_the_runs_potential_is_that_of_the_step_wherever_it_is_read(cells, walls):
    # The run's steps leave the potential to its readers: the profiles, a callback and
    # the run's end must each meet that of their step, bit for bit, as the engine's
    # steps called one by one leave it.
    def plasma():
        return tarvo.Plasma(cells=cells, electrons=20000, profiles_every=5, snapshots=0,
                            threads=2, **walls)

    def phi(q):
        return q.sim.grid.phi[: cells + 1].copy().view(np.uint32)

    with plasma() as twin:
        stepped = []
        for _ in range(13):
            twin.sim.step()
            stepped.append(phi(twin))
    with plasma() as p:
        called = []
        p.run(13, callback=lambda q: called.append(phi(q)), callback_every=3)
        profiles = np.array(p.history.profiles["potential"]).view(np.uint32)
        assert np.array_equal(profiles[1:], [stepped[4], stepped[9]])
        assert np.array_equal(called, [stepped[2], stepped[5], stepped[8], stepped[11]])
        assert np.array_equal(phi(p), stepped[12])  # a step after the last callback
        assert not np.array_equal(stepped[2], stepped[5])


@pytest.mark.parametrize("cells, steps", [(1000, 600), (65536, 40)])
def test_the_fields_transforms_behind_the_run_give_the_history_they_give_in_it(
        cells, steps, monkeypatch):
    # Full buffers of the entries' fields are transformed on a thread of their own
    # while the run goes on: every reader, mid-run too, must meet the same bits as
    # where they are transformed in the run's own thread.
    def history(behind):
        monkeypatch.setattr(plasma_module.History, "_BEHIND", behind)
        with tarvo.Plasma(cells=cells, electrons=20000, snapshots=0, threads=1) as p:
            seen = []
            p.run(steps, callback=lambda q: seen.append(q.history.field_energy.copy()),
                  callback_every=steps // 3)
            p.run(steps // 2)  # a buffer left behind at the end
            h = p.history
            copied = pickle.loads(pickle.dumps(h))
            return [*seen, h.field_energy, h.mode_amplitudes, copied.field_energy]

    inline, behind = history(False), history(True)
    assert not np.isnan(behind[-1]).any() and len(behind[-1]) == steps + steps // 2 + 1
    for a, b in zip(inline, behind):
        assert a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def test_a_process_forked_behind_the_fields_transforms_forms_them_itself(monkeypatch):
    monkeypatch.setattr(plasma_module.History, "_BEHIND", True)
    with tarvo.Plasma(cells=65536, electrons=20000, snapshots=0, threads=1) as p:
        gate = threading.Event()
        plasma_module._transforms().submit(gate.wait)  # holds the thread's queue
        p.run(16)  # one full buffer, its job queued behind the gate
        reader, writer = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(reader)
            os.write(writer, p.history.field_energy.tobytes())
            os._exit(0)
        os.close(writer)
        gate.set()
        # A child that waited for the parent's thread would never answer.
        answered = select.select([reader], [], [], 60)[0]
        if not answered:
            os.kill(child, signal.SIGKILL)
        with os.fdopen(reader, "rb") as r:
            got = np.frombuffer(r.read() if answered else b"", dtype=np.float64)
        assert os.waitpid(child, 0)[1] == 0
        assert np.array_equal(got, p.history.field_energy) and not np.isnan(got).any()


def test_a_full_machine_lends_a_thread_to_the_transforms_and_takes_it_back(monkeypatch):
    # Where the engine's threads fill the machine, its steps give one of them up while a
    # buffer is behind: the same plasma and history, and the team whole again after.
    monkeypatch.setattr(plasma_module, "_free_processor", lambda threads: False)
    step = tarvo._core.Simulation.step
    teams = []

    def counted(sim):
        teams.append(sim.threads)
        step(sim)

    monkeypatch.setattr(tarvo._core.Simulation, "step", counted)

    def run(behind):
        monkeypatch.setattr(plasma_module.History, "_BEHIND", None if behind else False)
        teams.clear()
        with tarvo.Plasma(cells=65536, electrons=20000, snapshots=0, threads=2) as p:
            gate = threading.Event()
            if behind:
                plasma_module._transforms().submit(gate.wait)  # a buffer stays behind
            p.run(40, callback=lambda q: gate.set(), callback_every=30)
            gate.set()
            assert not p.sim._lend_thread and p.sim.threads == 2
            return list(teams), [p.x, p.v, p.history.field_energy, p.history.mode_amplitudes]

    inline_teams, inline = run(False)
    behind_teams, behind = run(True)
    # The first buffer fills with the 16th entry (the load's is the first); the gate
    # holds it behind until the callback of step 30.
    assert set(inline_teams) == {2} and behind_teams[:15] == [2] * 15
    assert set(behind_teams[16:30]) == {1}
    for a, b in zip(inline, behind):
        assert np.array_equal(a, b) and not np.isnan(b).any()
