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
