"""Driven plasmas: an external field that the electrons feel and the recorded field
does not contain, the work it does, and the plasma's linear response."""
import math

import numpy as np
import pytest

import tarvo
from tarvo.description import Setup

QUIET = dict(snapshots=0, history_file=0)


def test_a_drive_of_amplitude_zero_gives_the_bits_of_no_drive():
    with tarvo.Plasma(steps=60, drive=tarvo.Drive(0.0, omega=1.1), **QUIET) as p, \
            tarvo.Plasma(steps=60, **QUIET) as q:
        p.run()
        q.run()
        assert p.v.tobytes() == q.v.tobytes() and p.x.tobytes() == q.x.tobytes()
        assert np.array_equal(p.history.mode_amplitudes, q.history.mode_amplitudes)


def test_the_response_of_a_cold_plasma_is_the_drive_over_epsilon():
    """Below omega_p a cold plasma answers E_d with E = E_d / eps, eps = 1 - 1/omega^2:
    the self-consistent field (the recorded one) is E_d (1/eps - 1)."""
    omega, a0 = 0.5, 1e-3
    drive = tarvo.Drive(a0, omega=omega, mode=1, rise=30.0)
    with tarvo.Plasma(vte=0.0, dt=0.05, until=80.0, modes=(1,), drive=drive, **QUIET) as p:
        p.run()
        h = p.history
        late = h.time > 50.0
        t = h.time[late]
        drive_mode = -1j * a0 * np.exp(-1j * omega * t)  # a0 sin(kx - wt) = Re(-i a0 e^{i(kx-wt)})
        eps = 1.0 - 1.0 / omega**2
        want = (1.0 / eps - 1.0) * drive_mode
        got = h.mode(1)[late]
        assert np.max(np.abs(got - want)) < 0.03 * abs(want[0])


def test_the_energy_budget_closes_with_the_drives_work():
    with tarvo.Plasma(vte=0.0, steps=300, drive=tarvo.Drive(0.01, omega=1.0, mode=1),
                      **QUIET) as p:
        p.run()
        h = p.history
        budget = (h.total_energy - h.drive_work_centred)[:-1]
        assert np.max(h.drive_work) > 0.1  # the drive pumps the resonance
        assert np.max(np.abs(budget - budget[0])) < 0.02 * np.max(h.drive_work)
        # Without the work the energy is not kept at all.
        assert np.ptp(h.total_energy[:-1]) > 10 * np.ptp(budget)


def test_drives_add_up_and_functions_are_drives_too():
    a = tarvo.Drive(0.002, omega=0.8, mode=1)
    b = tarvo.Drive(0.001, omega=1.3, mode=2)
    with tarvo.Plasma(steps=40, drive=[a, b], **QUIET) as p, \
            tarvo.Plasma(steps=40, drive=[a, lambda t, x: b.field(t, x, 10.0)], **QUIET) as q:
        p.run()
        q.run()
        assert p.v.tobytes() == q.v.tobytes()
        assert np.array_equal(p.history.drive_work, q.history.drive_work)


def test_the_engine_forms_the_drives_field_as_drive_field_does():
    """The layer has the engine form its drives' field: the doubles of Drive.field in
    NumPy, summed in the drives' order, in every part of the envelope (before, rising,
    flat, falling, after), on a fine mesh whose nodes the threads share."""
    drives = [tarvo.Drive(0.01, omega=1.1, mode=1, rise=5.0, delay=2.0, duration=20.0),
              tarvo.Drive(0.003, omega=0.7, k=0.9),
              tarvo.Drive(0.002, omega=1.3, mode=3, rise=4.0)]
    length = 10.0
    table = np.array([[d.amplitude, d.wave_number(length), d.omega, d.delay, d.rise,
                       math.inf if d.duration is None else d.duration] for d in drives])
    with tarvo.Plasma(cells=100, electrons=1000, threads=3, **QUIET) as p:
        for n in (101, 40001):
            dx = np.float32(length / (n - 1))
            nodes = np.float64(dx) * np.arange(n)
            for t in (0.0, 1.0, 3.3, 7.0, 20.0, 27.0, 30.5, 32.0, 40.0, 1234.5):
                want = np.zeros(n)
                for d in drives:
                    want += d.field(t, nodes, length)
                got = np.zeros(n)
                p.sim._add_sine_drives(table, t, dx, got)
                assert got.tobytes() == want.tobytes(), (n, t)
        with pytest.raises(ValueError, match="rows of 6"):
            p.sim._add_sine_drives(table[:, :5], 0.0, 0.1, np.zeros(3))


@pytest.mark.parametrize("function, error, says", [
    (lambda t, x: np.zeros(3), ValueError, "must return 101 finite values"),
    (lambda t, x: np.full_like(x, np.nan), ValueError, "finite values"),
    (lambda t, x: 1 / 0 if t > 1.0 else np.zeros_like(x), RuntimeError,
     "raised at t = 1.2: ZeroDivisionError"),
])
def test_a_failing_drive_stops_the_run_at_a_step_boundary(function, error, says):
    with tarvo.Plasma(steps=20, drive=function, **QUIET) as p:
        with pytest.raises(error, match=says):
            p.run()
        assert len(p.history) == p.step_number + 1  # the histories are whole


@pytest.mark.parametrize("values, key, says", [
    ({"drive": {"omega": 1.0}}, "drive[0].amplitude", "missing"),
    ({"drive": {"amplitude": math.inf, "omega": 1.0}}, "drive[0].amplitude", "finite"),
    ({"drive": {"amplitude": 0.1, "omega": 1.0, "k": -1.0}}, "drive[0].k", "above 0"),
    ({"drive": {"amplitude": 0.1, "omega": 1.0, "k": 1.0, "mode": 2}}, "drive[0].k",
     "mode or k"),
    ({"drive.omega": 1.0, "beams[3].drift": 1.0}, "beams[3].drift", "no beams[3]"),
])
def test_a_bad_drive_is_refused_with_its_key(values, key, says):
    with pytest.raises(tarvo.ParameterError) as err:
        Setup.make(values)
    assert err.value.key == key and says in str(err.value)


def test_a_scan_point_changes_one_key_of_a_drive():
    common = {"drive": {"amplitude": 0.01, "omega": 1.0, "rise": 5.0}}
    s = Setup.make({**common, "drive.omega": 1.2})
    assert s.drive == (tarvo.Drive(0.01, 1.2, rise=5.0),)
    assert Setup.make(s.as_dict()) == s


def test_a_driven_run_resumes_to_the_same_bits(tmp_path):
    drive = tarvo.Drive(0.005, omega=1.1, mode=1, rise=4.0)
    with tarvo.Plasma(steps=60, drive=drive, seed=3, **QUIET) as p:
        p.run(30)
        p.save(tmp_path / "at30.npz")
        p.run()
        with tarvo.Plasma.resume(tmp_path / "at30.npz") as q:
            q.run()
            assert q.v.tobytes() == p.v.tobytes()
            assert np.array_equal(q.history.drive_work, p.history.drive_work)


@pytest.mark.parametrize("cells", [200, 20_000])
def test_a_driven_run_between_conducting_walls_gives_the_same_bits_on_any_thread_count(cells):
    # Above the one-chunk size, so that the threads share the electrons: the drive's
    # field and work and the conducting walls' solve must not depend on them; at 20000
    # cells the threads share the nodes of the drive's field and tables too.
    runs = []
    for threads in (1, 2, 7):
        with tarvo.Plasma(cells=cells, electrons=200_000, boundary="reflecting", steps=30,
                          wall_voltage={"amplitude": 0.1, "omega": 0.5}, threads=threads,
                          drive=[tarvo.Drive(0.01, omega=1.1, mode=2, rise=5.0)], **QUIET) as p:
            p.run()
            h = p.history
            runs.append((p.x.tobytes(), p.v.tobytes(), p.field.tobytes(),
                         h.drive_work.tobytes(), h.wall_charge.tobytes(),
                         h.kinetic_energy.tobytes()))
    assert runs[1] == runs[0] and runs[2] == runs[0]
