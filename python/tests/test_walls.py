"""Bounded plasmas: conducting walls that keep a thermal plasma's energy, where the
program's own wall rule heats it, and walls held at a voltage."""
import numpy as np
import pytest

import tarvo

THERMAL = dict(length=10.0, cells=100, per_cell=100, dt=0.2, vte=0.1, steps=2000,
               snapshots=0, history_file=0, threads=1)


@pytest.mark.parametrize("seed", [1, 2])
def test_conducting_walls_keep_a_thermal_plasmas_energy(seed):
    # (Re-injection, the other wall, sends electrons back at the loader's speeds, not
    # flux-weighted ones: it cools the plasma by itself, whatever the field.)
    with tarvo.Plasma(boundary="reflecting", seed=seed, **THERMAL) as p:
        assert p.sim.grid.bc_field == 3
        p.run(progress=False)
        h = p.history
        k = h.kinetic_energy
        assert np.max(np.abs(k / k[0] - 1)) < 0.01
        assert np.max(h.field_energy / k) < 0.02


def test_the_programs_wall_rule_heats_the_same_plasma():
    with tarvo.Plasma(boundary="reflecting", field_walls="program", seed=1, **THERMAL) as p:
        assert p.sim.grid.bc_field == 2
        p.run(progress=False)
        h = p.history
        # The noise of the deposit grows a uniform field between the walls.
        assert h.kinetic_energy[-1] / h.kinetic_energy[0] > 1.03
        assert np.max(h.field_energy / h.kinetic_energy) > 0.05


@pytest.mark.parametrize("left, right", [(0.0, 1.0), (0.5, -0.25)])
def test_walls_held_at_a_voltage_give_its_field(left, right):
    # A neutral, cold, evenly loaded plasma: the field is the voltage's alone,
    # -(right - left) / L between the conductors on nodes 0 and nx.
    with tarvo.Plasma(boundary="reflecting", vte=0.0, cells=50, electrons=4900,
                      wall_potential=[left, right], **{k: v for k, v in THERMAL.items()
                                                        if k in ("snapshots", "history_file")}) as p:
        want = -(right - left) / p.length
        assert np.allclose(p.field, want, rtol=1e-3, atol=1e-5)
        assert p.potential[0] == pytest.approx(left) and p.potential[-1] == pytest.approx(right)


def test_a_voltage_needs_conducting_walls():
    with pytest.raises(tarvo.ParameterError) as err:
        tarvo.Setup.make(wall_potential=[0, 1])
    assert err.value.key == "wall_potential"
    with pytest.raises(tarvo.ParameterError, match="wall_potential: .left, right. is needed"):
        tarvo.Setup.make(boundary="reflecting", wall_potential=1.0)


def test_the_walls_charges_answer_gauss_law():
    with tarvo.Plasma(boundary="reflecting", vte=0.0, cells=50, electrons=4900,
                      wall_potential=[0.0, 2.0], snapshots=0, history_file=0, threads=1) as p:
        left, right = p.history.wall_charge[0]
        # A capacitor: the plates carry -+V/L per area.
        assert right == pytest.approx(2.0 / p.length, rel=1e-3)
        assert left == pytest.approx(-2.0 / p.length, rel=1e-3)
    with tarvo.Plasma(boundary="reflecting", seed=3, steps=50, **{
            k: v for k, v in THERMAL.items() if k != "steps"}) as p:
        p.run()
        sim = p.sim
        net = (np.sum(sim.grid.rhoe[: p.cells + 1].astype(np.float64)) * p.dx
               + sim.phys.rho0 * (sim.phys.wall_right - sim.phys.wall_left))
        # The walls hold the images of the plasma's net charge, to the float rounding
        # of the potential.
        assert abs(np.sum(p.history.wall_charge[-1]) + net) < 1e-4


@pytest.mark.parametrize("voltage", [{"amplitude": 0.5, "omega": 0.3},
                                     lambda t: 0.5 * np.sin(0.3 * t)])
def test_a_voltage_that_oscillates_holds_the_right_wall_at_it(voltage):
    with tarvo.Plasma(boundary="reflecting", steps=40, wall_voltage=voltage,
                      **{k: v for k, v in THERMAL.items() if k != "steps"}) as p:
        seen = []
        p.run(callback=lambda q: seen.append((q.time, float(q.potential[-1]))))
        for t, phi in seen:
            assert phi == pytest.approx(0.5 * np.sin(0.3 * t), abs=1e-6)
    with pytest.raises(tarvo.ParameterError) as err:
        tarvo.Setup.make(wall_voltage={"amplitude": 1.0})
    assert err.value.key == "wall_voltage.omega"


def test_a_floating_wall_keeps_its_charge_and_draws_no_current(tmp_path):
    """Electrons and ions absorbed at the walls, the right one at +1: the floating
    left wall's charge is what it collected, its potential settles where electron
    and ion currents to it cancel, below the plasma's; and a resumed run goes on
    with the same bits."""
    species = [{"name": "electrons", "vt": 1.0, "per_cell": 100, "loading": "quiet",
                "boundary": "absorbing"},
               {"name": "ions", "charge": 1.0, "mass": 100.0, "vt": 0.1, "per_cell": 100,
                "loading": "quiet", "boundary": "absorbing"}]
    setup = dict(length=60.0, cells=120, dt=0.2, until=300.0, boundary="reflecting",
                 species=species, floating="left", wall_potential=[0.0, 1.0], every=5)
    with tarvo.Plasma(**setup, threads=1) as p:
        p.run(steps=750)
        p.save(tmp_path / "half.npz")
        p.run()
        h = p.history
        collected = sum(s.absorbed[:, 0] for s in h.species.values())
        np.testing.assert_allclose(h.wall_charge[:, 0], h.wall_charge[0, 0] + collected,
                                   atol=1e-5)
        late = h.time > 150.0
        net = np.polyfit(h.time[late], collected[late], 1)[0]
        electrons = np.polyfit(h.time[late], h.species["electrons"].absorbed[late, 0], 1)[0]
        assert abs(net) < 0.05 * abs(electrons) and electrons < 0
        left = p.sim.wall_potentials[0]
        assert left < p.potential[60]
        x = p.species["electrons"].x.copy()
    with tarvo.Plasma.resume(tmp_path / "half.npz") as rest:
        rest.run()
        assert np.array_equal(rest.species["electrons"].x, x)
        assert rest.sim.wall_potentials[0] == left


def test_two_floating_walls_each_keep_what_they_collected():
    """Both walls floating: each wall's charge is what it started with plus what
    reached it, step by step, and their potentials stay about their mean (the level
    nothing fixes) instead of running apart."""
    species = [{"name": "electrons", "vt": 1.0, "per_cell": 100, "loading": "random",
                "boundary": "absorbing"},
               {"name": "ions", "charge": 1.0, "mass": 100.0, "vt": 0.1, "per_cell": 100,
                "loading": "random", "boundary": "absorbing"}]
    with tarvo.Plasma(length=40.0, cells=80, dt=0.2, steps=400, boundary="reflecting",
                      species=species, floating="both", seed=2, threads=1) as p:
        p.run()
        h = p.history
        for side in (0, 1):
            collected = sum(s.absorbed[:, side] for s in h.species.values())
            np.testing.assert_allclose(h.wall_charge[:, side], h.wall_charge[0, side] + collected,
                                       atol=1e-4)
            assert collected[-1] < 0.0  # the electrons came first: the wall is negative
        potentials = h.wall_potential
        np.testing.assert_allclose(potentials.sum(axis=1), 0.0, atol=1e-4)
        assert np.abs(potentials).max() < 2.0  # they slosh a little, never run apart
        assert p.potential[40] - potentials[-1, 0] > 0.5  # the plasma above its walls


@pytest.mark.parametrize("moves", [[(0, 0.3)], [(1, -0.7)], [(0, 0.25), (1, -0.25)]])
@pytest.mark.parametrize("inset", [(0, 0), (5, 11)])  # walls at the ends, and inside the mesh
def test_the_walls_move_by_the_vacuum_solution_with_numpys_bits(moves, inset):
    """The engine's shift of a floating wall's potential and field has, node by node,
    the bits of the NumPy formulas: d times the potential falling linearly from the
    wall to the other (clipped beyond them), and d / gap of uniform field between them."""
    with tarvo.Plasma(length=10.0, cells=50, electrons=2000, boundary="reflecting",
                      wall_potential=[0.0, 1.0], threads=1) as p:
        p.run(5)
        s = p.sim
        dx = float(s.grid.dx)
        a = int(float(s.phys.wall_left) / dx) + inset[0]
        b = int(float(s.phys.wall_right) / dx) + 1 - inset[1]
        gap = (b - a) * dx
        j = np.arange(len(s.grid.phi), dtype=np.float64)
        phi = s.grid.phi.astype(np.float64)
        ex = s.grid.ex.astype(np.float64)
        inside = (j >= a) & (j <= b)
        for side, d in moves:
            shape = np.clip((b - j) / (b - a) if side == 0 else (j - a) / (b - a), 0.0, 1.0)
            phi += d * shape
            ex[inside] += d / gap if side == 0 else -d / gap
        ex[s.grid.nx + 1] = 0.0
        s._shift_walls(moves, a, b, gap)
        assert s.grid.phi.tobytes() == phi.astype(np.float32).tobytes()
        assert s.grid.ex.tobytes() == ex.astype(np.float32).tobytes()
        assert np.any(phi != 0.0) and np.any(ex != 0.0)
        with pytest.raises(ValueError):
            s._shift_walls([(2, 0.1)], a, b, gap)


def test_a_collisional_source_fed_plasma_between_floating_walls_is_the_same_on_any_thread_count():
    """Sources, Krook collisions, absorbing walls that both float: the particles, the
    walls' potentials and the histories have the same bytes on 1 and 4 threads."""
    species = [{"name": "electrons", "vt": 1.0, "per_cell": 300, "loading": "random",
                "boundary": "absorbing", "source": 0.01, "source_per_step": 8,
                "collision_rate": 0.1},
               {"name": "ions", "charge": 1.0, "mass": 100.0, "vt": 0.1, "per_cell": 300,
                "loading": "random", "boundary": "absorbing", "source": 0.01,
                "source_per_step": 8}]
    runs = []
    for threads in (1, 4):
        with tarvo.Plasma(length=40.0, cells=80, dt=0.2, steps=60, boundary="reflecting",
                          species=species, floating="both", seed=4, threads=threads) as p:
            p.run()
            h = p.history
            runs.append([p.species[n].v.tobytes() for n in ("electrons", "ions")] +
                        [p.potential.tobytes(), h.wall_potential.tobytes(),
                         h.kinetic_energy.tobytes(), h.species["ions"].absorbed.tobytes()])
    assert runs[1] == runs[0]


def test_only_conducting_walls_float():
    with pytest.raises(tarvo.ParameterError) as err:
        tarvo.Setup.make(floating="left")
    assert err.value.key == "floating"


def test_a_voltage_function_that_fails_stops_the_run_at_a_step_boundary():
    def failing(t):
        if t > 1.0:
            raise ZeroDivisionError("no supply")
        return 0.1 * t

    with tarvo.Plasma(boundary="reflecting", steps=40, wall_voltage=failing,
                      **{k: v for k, v in THERMAL.items() if k != "steps"}) as p:
        with pytest.raises(RuntimeError, match="no supply.*stopped after step"):
            p.run()
        assert p.step_number == len(p.history) - 1 == 5  # t = 1.2 was asked before step 6
    with pytest.raises(tarvo.ParameterError) as err:
        tarvo.Plasma(wall_voltage=failing)  # periodic: no walls to hold it
    assert err.value.key == "wall_voltage"


def test_a_biased_wall_records_its_potential_and_its_circuit_current(tmp_path):
    """Electrons absorbed between walls held 0 and 2 apart: the circuit brings the
    charge that keeps the potentials; the particles carry charge and energy into the
    walls; a plasma that loses every particle ends cleanly with its histories whole."""
    species = [{"name": "electrons", "vt": 1.0, "per_cell": 20, "loading": "quiet",
                "boundary": "absorbing"}]
    with tarvo.Plasma(length=10.0, cells=50, dt=0.1, steps=300, boundary="reflecting",
                      species=species, background=0.0, wall_potential=[0.0, 2.0],
                      openpmd=100, directory=tmp_path, threads=1) as p:
        p.run()
        h = p.history
        e = h.species["electrons"]
        assert e.count[-1] == 0 and np.all(np.isfinite(h.total_energy[:-1]))
        np.testing.assert_allclose(h.wall_potential, [[0.0, 2.0]] * len(h), atol=1e-6)
        # Gauss's law: each wall's charge is its start, plus the particles', plus the
        # circuit's; with no plasma left the walls hold the vacuum field's charges.
        np.testing.assert_allclose(h.wall_charge[-1], [-0.2, 0.2], atol=1e-5)
        np.testing.assert_allclose(h.circuit_charge[-1], h.wall_charge[-1] - h.wall_charge[0]
                                   - e.absorbed[-1], atol=1e-9)
        # The charge that left is all the electrons': -1 per unit length of plasma.
        assert e.absorbed[-1].sum() == pytest.approx(-float(p.sim.phys.wall_right -
                                                            p.sim.phys.wall_left), rel=1e-6)
        assert np.all(e.absorbed_energy[-1] > 0)
        assert h.circuit_current.shape == (len(h), 2)
    import openpmd_api as io
    series = io.Series(str(tmp_path / "openpmd" / "data_%06T.h5"), io.Access.read_only)
    from tarvo.openpmd import Units
    u = Units()
    assert series.iterations[300].get_attribute("wallPotential")[1] == pytest.approx(
        2.0 * u.potential, rel=1e-6)
    series.close()
