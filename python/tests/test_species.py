"""Species: particle kinds of their own charge, mass and weights beside (or instead of)
the program's electrons. The program's electrons as a species are the program; bad
species are refused with the species and the key named; a plasma of electrons and
mobile ions keeps its energy; weights carry charge and mass; runs save and resume."""
import filecmp
import math
import os

import numpy as np
import pytest

import tarvo
from tarvo.description import Setup

ELECTRONS = {"name": "electrons", "vt": 1.0, "per_cell": 100, "loading": "quiet"}
IONS = {"name": "ions", "charge": 1.0, "mass": 100.0, "vt": 0.1, "per_cell": 100,
        "loading": "quiet"}


def two_species(**keywords):
    values = dict(cells=32, length=20.0, dt=0.1, steps=100, species=[ELECTRONS, IONS])
    values.update(keywords)
    return values


def test_the_programs_electrons_as_a_species_write_the_programs_files(tmp_path):
    plain, as_species = tmp_path / "plain", tmp_path / "species"
    tarvo.Plasma(directory=plain, threads=1).run().close()
    with tarvo.Plasma(species=[tarvo.Species("electrons")], directory=as_species, threads=1) as p:
        p.run()
        assert p.species == {}  # the program's path, not a species of the engine
    names = sorted(os.listdir(plain))
    assert "hist.data" in names and names == sorted(os.listdir(as_species))
    for name in names:
        assert filecmp.cmp(plain / name, as_species / name, shallow=False), name


@pytest.mark.parametrize("species, key, says", [
    ([{**IONS, "mass": 0.0}], "species.ions.mass", "must be above 0"),
    ([{**IONS, "mass": -1.0}], "species.ions.mass", "must be above 0"),
    ([{**IONS, "charge": 0.0}], "species.ions.charge", "needs a charge"),
    ([ELECTRONS, {**ELECTRONS, "vt": 2.0}], "species.electrons.name", "two species of one name"),
    ([{**IONS, "speed": 1.0}], "species[0].speed", "unknown key"),
    ([{**IONS, "count": 10}], "species.ions.count", "give per_cell or count"),
    ([{**IONS, "loading": "shuffled"}], "species.ions.loading", "must be one of"),
    ([{**IONS, "boundary": "absorbing"}], "species.ions.boundary", "does not go with"),
    ([{**IONS, "vt": 1e6}], "species.ions.vt", "crosses the box"),
    ([{"name": "a b"}], "species[0].name", "a name of letters"),
    ([{**IONS, "name": "ions", "loading": "program", "sample_vt": 0.3}], "species.ions.sample_vt",
     "not the program's"),
    ([{**IONS, "collision_rate": -0.1}], "species.ions.collision_rate", "must be at least 0"),
    ([{**IONS, "collision_rate": float("nan")}], "species.ions.collision_rate", "finite"),
])
def test_a_bad_species_is_refused_naming_it_and_its_key(tmp_path, species, key, says):
    with pytest.raises(tarvo.ParameterError) as err:
        Setup.make(two_species(species=species))
    assert err.value.key == key and says in str(err.value), str(err.value)
    with pytest.raises(tarvo.ParameterError):
        tarvo.Plasma(directory=tmp_path / "run", **two_species(species=species))
    assert not (tmp_path / "run").exists()  # nothing run, nothing written


@pytest.mark.parametrize("keywords, key", [
    ({"beams": [{"fraction": 1.0, "drift": 0.1}]}, "beams"),
    ({"rho0": 2.0}, "rho0"),
    ({"loading": "quiet"}, "loading"),
    ({"boundary": "reinjecting"}, "boundary"),
    ({"perturbation": [{"species": "positrons"}]}, "perturbation[0].species"),
    ({"dt": 1.9, "species": [{**ELECTRONS, "density": 4.0}, IONS]}, "dt"),
])
def test_keys_of_the_programs_electrons_do_not_mix_with_species(keywords, key):
    with pytest.raises(tarvo.ParameterError) as err:
        Setup.make(two_species(**keywords))
    assert err.value.key == key


@pytest.mark.parametrize("name, w, x", [
    ("negative weights", [1.0, -1.0, 1.0], [1.0, 2.0, 3.0]),
    ("wrong length", [1.0, 1.0], [1.0, 2.0, 3.0]),
    ("not finite", [1.0, 1.0, 1.0], [1.0, np.nan, 3.0]),
])
def test_a_bad_load_file_is_refused(tmp_path, name, w, x):
    path = tmp_path / "load.npz"
    np.savez(path, x=np.array(x), v=np.zeros(len(x)), w=np.array(w))
    with pytest.raises(tarvo.ParameterError) as err:
        tarvo.Plasma(**two_species(species=[ELECTRONS, {"name": "ions", "charge": 1.0,
                                                        "mass": 100.0, "load": str(path)}]))
    assert err.value.key == "species.ions.load", name


def test_electrons_and_mobile_ions_keep_their_energy_and_add_up():
    with tarvo.Plasma(**two_species(steps=400), threads=1,
                      perturbation=[tarvo.Perturbation(1, 0.05, species="ions")]) as p:
        assert set(p.species) == {"electrons", "ions"}
        start = p.species["ions"].density()
        # The ions' density of the perturbation, on the nodes (the ends one point), to
        # the displacement's second order, a^2 = 2.5e-3; the electrons' stays even.
        nodes = p.nodes.astype(np.float64)
        np.testing.assert_allclose(start, 1.0 + 0.05 * np.cos(p.k(1) * nodes), atol=4e-3)
        np.testing.assert_allclose(p.species["electrons"].density(), 1.0, atol=1e-3)
        p.run()
        h = p.history
        total = h.total_energy[:-1]
        assert np.ptp(total) / total.mean() < 2e-3
        parts = h.species
        np.testing.assert_allclose(parts["electrons"].kinetic_energy + parts["ions"].kinetic_energy,
                                   h.kinetic_energy, rtol=1e-6)
        np.testing.assert_allclose(parts["electrons"].momentum + parts["ions"].momentum,
                                   h.momentum, rtol=1e-9, atol=1e-9)
        # Te = Ti: each species holds half of the thermal energy, n m vt^2 L / 2 = 10.
        for s in parts.values():
            assert s.kinetic_energy[0] == pytest.approx(10.0, rel=5e-3)
        assert list(parts["ions"].count) == [3200] * len(h)
        # The ions moved: their perturbation made an ion wave, not a frozen pattern.
        assert np.abs(p.species["ions"].density() - start).max() > 0.02


def test_a_weight_carries_charge_and_mass(tmp_path):
    """Ions of weight 2 beside ions of weight 1 are the same plasma as the heavy ones
    given twice: the same field and the same kinetic energy, to rounding."""
    rng = np.random.default_rng(3)
    x = rng.uniform(0.0, 20.0, 3000)
    v = 0.05 * rng.standard_normal(3000)
    w = np.where(np.arange(3000) < 2000, 2.0, 1.0)
    np.savez(tmp_path / "weighted.npz", x=x, v=v, w=w)
    twice = np.concatenate([np.arange(3000), np.arange(2000)])
    np.savez(tmp_path / "pairs.npz", x=x[twice], v=v[twice])

    def run(load):
        ions = {"name": "ions", "charge": 1.0, "mass": 50.0, "load": str(tmp_path / load)}
        with tarvo.Plasma(**two_species(species=[ELECTRONS, ions], steps=30), threads=1) as p:
            p.run()
            return p.field.copy(), p.history.species["ions"].kinetic_energy

    field_pairs, ke_pairs = run("pairs.npz")
    field_half, ke_half = run("weighted.npz")
    np.testing.assert_allclose(field_half, field_pairs, atol=1e-5 * np.abs(field_pairs).max())
    np.testing.assert_allclose(ke_half, ke_pairs, rtol=1e-5)


def test_absorbing_walls_count_the_charge_that_leaves():
    setup = dict(cells=40, length=10.0, dt=0.1, steps=200, boundary="reflecting",
                 species=[{"name": "electrons", "vt": 0.5, "per_cell": 50, "loading": "quiet",
                           "boundary": "absorbing"},
                          {"name": "ions", "charge": 1.0, "mass": 100.0, "vt": 0.05,
                           "per_cell": 50, "loading": "quiet"}])
    with tarvo.Plasma(**setup, threads=1) as p:
        p.run()
        e = p.history.species["electrons"]
        lost = e.absorbed[-1]
        left = 2000 - e.count[-1]
        assert left > 100 and np.all(np.diff(e.count) <= 0)
        # Every electron carries -xload/2000 of charge; both walls take some.
        q = -float(p.sim.phys.wall_right - p.sim.phys.wall_left) / 2000
        assert lost.sum() == pytest.approx(left * q, rel=1e-6)
        assert lost[0] < 0 and lost[1] < 0
        # The plasma charges up positively: its potential rises above the walls'.
        assert p.potential[20] > 0.1


@pytest.mark.parametrize("sort_every", [0, 7])
def test_a_plasma_of_species_resumes_with_the_same_bits(tmp_path, sort_every):
    setup = two_species(steps=40, boundary="reflecting",
                        species=[{**ELECTRONS, "boundary": "absorbing", "loading": "random"},
                                 IONS], phase_space_every=10, phase_space_samples=50, seed=4,
                        sort_every=sort_every)
    with tarvo.Plasma(**setup, threads=1) as whole:
        whole.run()
        expected = {n: (s.x.copy(), s.v.copy(), s.w.copy()) for n, s in whole.species.items()}
        history = whole.history
    with tarvo.Plasma(**setup, threads=1) as first:
        first.run(steps=20)
        first.save(tmp_path / "run.npz")
    with tarvo.Plasma.resume(tmp_path / "run.npz", threads=2) as rest:
        rest.run()
        for name, (x, v, w) in expected.items():
            s = rest.species[name]
            assert np.array_equal(s.x, x) and np.array_equal(s.v, v) and np.array_equal(s.w, w)
        np.testing.assert_array_equal(rest.history.kinetic_energy, history.kinetic_energy)
        np.testing.assert_array_equal(rest.history.species["electrons"].count,
                                      history.species["electrons"].count)
        phase = rest.history.phase_space
        assert phase["x"].shape == (5, 100) and list(np.unique(phase["species"])) == [0, 1]


def test_a_deck_and_a_scan_take_species_keys(tmp_path):
    deck = tmp_path / "ions.toml"
    deck.write_text('cells = 32\nlength = 20.0\ndt = 0.1\nsteps = 5\n'
                    '[[species]]\nname = "electrons"\nvt = 1.0\nper_cell = 20\n'
                    '[[species]]\nname = "ions"\ncharge = 1.0\nmass = 25.0\nvt = 0.1\n'
                    'per_cell = 20\n')
    from tarvo import deck as decks

    setup = decks.load(deck, ["species.ions.mass=400"])
    assert setup.species[1].mass == 400.0 and setup.species[0].mass == 1.0
    with pytest.raises(tarvo.ParameterError) as err:
        decks.load(deck, ["species.positrons.mass=1"])
    assert err.value.key == "species.positrons.mass"
    r = tarvo.scan({"species.ions.mass": [25.0, 400.0]}, workers=1, threads=1, progress=False,
                   **two_species(steps=5))
    assert r.ok.all() and r.params["species.ions.mass"].tolist() == [25.0, 400.0]
    # The ions' thermal energy, n m vt^2 L / 2, is the scanned mass's.
    ions = r.kinetic_energy[:, 0] - 10.0
    assert ions.tolist() == pytest.approx([2.5, 40.0], rel=2e-2)


def diode(**emission):
    cathode = {"wall": "left", "current": 0.2, "drift": 0.5, "per_step": 8, **emission}
    return dict(length=1.0, cells=50, dt=0.01, steps=400, boundary="reflecting",
                wall_potential=[0.0, 1.0], background=0.0,
                species=[{"name": "electrons", "vt": 0.0, "count": 0, "boundary": "absorbing",
                          "emission": [cathode]}])


def test_the_record_takes_the_steps_own_sums_of_every_species():
    """The history's energy and momentum of a species are those of a fresh pass over
    its particles as they are after the step, emitted ones among them, although the
    record takes the sums the step formed on its way."""
    cathode = {"wall": "left", "current": 0.2, "drift": 0.5, "per_step": 8}
    species = [{"name": "electrons", "vt": 0.2, "count": 3000, "emission": [cathode]},
               {"name": "ions", "charge": 1.0, "mass": 100.0, "vt": 0.02, "count": 3000}]
    seen = []

    def check(p):
        own = p.sim._step_species()
        for view in p.species.values():
            rows = p.history.species[view.name]
            assert own[view.index] is not None  # the step formed them
            assert rows.kinetic_energy[-1] == view.kinetic_energy()
            q, qm = p._species_q[view.index]  # the engine's charge and q/m
            m = q / qm * float(np.sum(view.w.astype(np.float64) * view.v))
            assert rows.momentum[-1] == pytest.approx(m, rel=1e-12, abs=1e-12)
            seen.append(view.count)

    with tarvo.Plasma(length=20.0, cells=64, dt=0.1, steps=30, boundary="reflecting",
                      species=species, threads=2) as p:
        p.run(callback=check, callback_every=1)
    assert len(seen) == 60 and seen[-2] > seen[0]  # every step; the electrons grew


@pytest.mark.parametrize("emission", [{}, {"vt": 0.1, "drift": 0.0}])
def test_an_emitting_wall_keeps_every_charge_accounted_for(emission):
    """Below the space-charge limit what the cathode emits reaches the anode: the
    emitted charge is the charge collected on the walls plus the charge in flight."""
    with tarvo.Plasma(**diode(**emission), threads=1) as p:
        p.run()
        e = p.history.species["electrons"]
        view = p.species["electrons"]
        q, _ = p._species_q[0]
        in_flight = q * float(np.sum(view.w, dtype=np.float64))
        assert e.emitted[-1] == pytest.approx(-0.2 * p.history.time[-1], rel=1e-6)
        assert e.emitted[-1] == pytest.approx(e.absorbed[-1].sum() + in_flight, rel=1e-6)
        # In the steady state the anode collects the emitted current.
        late = p.history.time > 2.0
        collected = np.polyfit(p.history.time[late], -e.absorbed[late, 1], 1)[0]
        assert collected == pytest.approx(0.2, rel=0.03)
        assert view.count > 0 and np.all(view.x > p.sim.phys.wall_left)


def test_an_emitting_run_resumes_with_the_same_bits(tmp_path):
    setup = diode(vt=0.1, drift=0.0, limited=True, current=5.0)
    with tarvo.Plasma(**setup, threads=1) as whole:
        whole.run()
        x, v = whole.species["electrons"].x.copy(), whole.species["electrons"].v.copy()
        emitted = whole.history.species["electrons"].emitted
    with tarvo.Plasma(**setup, threads=1) as first:
        first.run(steps=150)
        first.save(tmp_path / "run.npz")
    with tarvo.Plasma.resume(tmp_path / "run.npz") as rest:
        rest.run()
        assert np.array_equal(rest.species["electrons"].x, x)
        assert np.array_equal(rest.species["electrons"].v, v)
        np.testing.assert_array_equal(rest.history.species["electrons"].emitted, emitted)


@pytest.mark.parametrize("change, key", [
    ({"boundary": "periodic", "wall_potential": [0.0, 0.0]}, "species.electrons.boundary"),
    ({"field_walls": "program", "wall_potential": [0.0, 0.0]}, "species.electrons.emission"),
    ({"emission": {"wall": "left", "current": 1.0}}, "species.electrons.emission[0].drift"),
    ({"emission": {"wall": "top", "current": 1.0, "drift": 1.0}},
     "species.electrons.emission[0].wall"),
    ({"count": 0, "emission": []}, "species.electrons.count"),
])
def test_a_bad_emission_is_refused(change, key):
    values = diode(limited=True)
    species = dict(values["species"][0])
    for k in ("emission", "count"):
        if k in change:
            species[k] = change.pop(k)
    values.update(change, species=[species])
    with pytest.raises(tarvo.ParameterError) as err:
        Setup.make(values)
    assert err.value.key == key, str(err.value)


def test_a_volume_source_creates_pairs_at_its_rate():
    species = [{**ELECTRONS, "source": 0.01, "source_per_step": 4},
               {**IONS, "source": 0.01, "source_per_step": 4}]
    with tarvo.Plasma(**two_species(species=species, steps=50), threads=1) as p:
        before = {n: s.count for n, s in p.species.items()}
        p.run()
        for name, h in p.history.species.items():
            assert p.species[name].count == before[name] + 4 * 50
            charge = 1.0 if name == "ions" else -1.0
            # The rate times the box and the time, as charge.
            assert h.emitted[-1] == pytest.approx(charge * 0.01 * 20.0 * 50 * 0.1, rel=1e-6)
            view = p.species[name]
            q, _ = p._species_q[view.index]
            created = view.w[before[name]:].astype(np.float64).sum() * q
            assert created == pytest.approx(h.emitted[-1], rel=1e-6)
        # Pairs are born at one place, as ionization makes them: what the source
        # brings for the coming step has the electrons on the ions.
        p._emit()
        e, i = p.species["electrons"], p.species["ions"]
        assert np.array_equal(e.x[-4:], i.x[-4:]) and not np.array_equal(e.v[-4:], i.v[-4:])


def test_a_source_that_would_outgrow_a_species_is_refused_before_the_run(tmp_path):
    """Where no wall absorbs a species, its count at the run's end is known: a
    source that would take it past what a species holds is refused up front, where
    an absorbing one is left to run (what it holds depends on what leaves)."""
    ions = {**IONS, "source": 1.0, "source_per_step": 1 << 20}
    with pytest.raises(tarvo.ParameterError) as err:
        tarvo.Plasma(directory=tmp_path / "run", **two_species(species=[ELECTRONS, ions],
                                                               steps=2000))
    assert err.value.key == "species.ions.source_per_step"
    assert "more than the 1073741824 a species can hold" in str(err.value)
    assert not (tmp_path / "run").exists()
    absorbed = [{**s, "boundary": "absorbing"} for s in (ELECTRONS, ions)]
    Setup.make(two_species(species=absorbed, steps=2000, boundary="reflecting"))


def test_krook_collisions_renew_velocities_at_their_rate(tmp_path):
    """A cold beam of electrons too thin to make a field: a particle keeps its
    velocity until it collides, so the share of the untouched falls as exp(-nu t),
    and the velocities drawn are the species' Maxwellian. The draws repeat in a
    resumed run."""
    n, rate, steps = 20000, 0.05, 100
    x = np.linspace(0.0, 20.0, n, endpoint=False)
    np.savez(tmp_path / "beam.npz", x=x, v=np.full(n, 0.5))
    beam = {"name": "electrons", "density": 1e-8, "vt": 0.3, "load": str(tmp_path / "beam.npz"),
            "collision_rate": rate}
    values = two_species(species=[beam], steps=steps, seed=5)
    with tarvo.Plasma(**values, threads=1) as p:
        p.run(steps // 2)
        p.save(tmp_path / "half.npz")
        p.run()
        v = p.species["electrons"].v.astype(np.float64)
    kept = np.abs(v - 0.5) < 1e-4
    expected = math.exp(-rate * steps * 0.1)
    assert abs(kept.mean() - expected) < 4 * math.sqrt(expected * (1 - expected) / n)
    drawn = v[~kept]
    assert abs(drawn.mean()) < 4 * 0.3 / math.sqrt(drawn.size)
    assert drawn.std() == pytest.approx(0.3, rel=0.03)
    with tarvo.Plasma.resume(tmp_path / "half.npz") as q:
        q.run()
        assert q.species["electrons"].v.tobytes() == v.astype(np.float32).tobytes()


def test_distributions_and_density_profiles_of_each_species(tmp_path):
    """f(v) of each species integrates to its density and is its Maxwellian, also
    where a weighted load puts light particles in the tail; the species' density
    profiles are recorded beside the totals; both are saved and read back."""
    species = [{**ELECTRONS, "sample_vt": 2.0, "per_cell": 400},
               {**IONS, "density": 0.5, "charge": 2.0}]
    with tarvo.Plasma(**two_species(species=species, steps=4), threads=1, profiles_every=2,
                      distribution_every=2, distribution_bins=48, distribution_cells=8) as p:
        p.run()
        p.save(tmp_path / "run.npz")
        h = p.history
    d = h.distribution
    assert list(d["step"]) == [0, 2, 4]
    for name, density, vt in (("electrons", 1.0, 1.0), ("ions", 0.5, 0.1)):
        edges, f = h.species[name].distribution
        assert f.shape == (3, 48) and edges.shape == (49,)
        dv = np.diff(edges)
        centres = 0.5 * (edges[1:] + edges[:-1])
        # Its density and its temperature (a load of equal weights or the weighted
        # one: without the weights the electrons' would be 4 times too hot).
        assert np.sum(f[0] * dv) == pytest.approx(density, rel=1e-4)  # float32 weights
        binned = np.sum(f[0] * centres**2 * dv) / density - dv[0] ** 2 / 12  # Sheppard
        assert binned == pytest.approx(vt**2, rel=0.02)
        if name == "electrons":  # the weighted tail, to 5 vt, is sampled
            tail = (np.abs(centres) > 3 * vt) & (np.abs(centres) < 5 * vt)
            maxwellian = np.exp(-0.5 * (centres / vt) ** 2) / math.sqrt(2 * math.pi) / vt
            np.testing.assert_allclose(f[0][tail], maxwellian[tail], rtol=0.25)
        profiles = h.species[name].density
        assert profiles.shape == (3, 33)
        np.testing.assert_allclose(profiles[0], density, atol=2e-3 * density / 0.5)
        # f(x, v): its mean over the box is f(v); each position bin holds density 1/8
        # of the box's length apart.
        xv = h.phase_density[name]
        assert xv.shape == (3, 8, 48)
        np.testing.assert_allclose(xv[0].mean(axis=0), f[0], rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose((xv[0] * dv).sum(axis=1), density, rtol=0.02)
    back = tarvo.History.load(tmp_path / "run.npz")
    for name in ("electrons", "ions"):
        np.testing.assert_array_equal(back.phase_density[name], h.phase_density[name])
        np.testing.assert_array_equal(back.species[name].distribution[1],
                                      h.species[name].distribution[1])
        np.testing.assert_array_equal(back.species[name].density, h.species[name].density)


def test_the_programs_electrons_have_a_distribution_too():
    with tarvo.Plasma(cells=32, per_cell=200, vte=0.1, steps=2, distribution_every=1,
                      threads=1) as p:
        p.run()
        d = p.history.distribution
        assert d["electrons"].shape == (3, 64)
        assert np.sum(d["electrons"][-1] * np.diff(d["electrons.edges"])) == pytest.approx(1.0)


@pytest.mark.parametrize("per_cell", [64, 200])  # at and below npm electrons, and above it
def test_each_beam_has_the_diagnostics_of_a_species(tmp_path, per_cell):
    beams = [tarvo.Beam(0.25, 0.5), tarvo.Beam(0.75, -0.1, 0.02)]
    n = 32 * per_cell
    with tarvo.Plasma(cells=32, per_cell=per_cell, beams=beams, steps=20, threads=2) as p:
        p.run()
        p.save(tmp_path / "run.npz")
        h = p.history
        v = p.v.astype(np.float64)
        mine = [p.beam == 0, p.beam == 1]
        e_mass = float(p.sim.phys.e_mass)  # the engine's float
    b0, b1 = h.species["beam0"], h.species["beam1"]
    assert list(b0.count[[0, -1]]) == [n // 4, n // 4] and b1.count[0] == 3 * n // 4
    np.testing.assert_allclose(b0.kinetic_energy + b1.kinetic_energy, h.kinetic_energy,
                               rtol=1e-5)
    np.testing.assert_allclose(b0.momentum + b1.momentum, h.momentum, rtol=1e-9, atol=1e-12)
    # The slow, cold beam starts with 0.5 m v0^2 of each of its electrons.
    mass = 10.0 / n  # the box's charge over the electrons (rho0 = 1)
    assert b0.kinetic_energy[0] == pytest.approx(0.5 * mass * n / 4 * 0.25, rel=1e-5)
    back = tarvo.History.load(tmp_path / "run.npz")
    np.testing.assert_array_equal(back.species["beam1"].momentum, b1.momentum)
    # The last entry's, from the engine, against NumPy's sums of each beam's velocities.
    for rows, m in zip((b0, b1), mine):
        assert rows.kinetic_energy[-1] == pytest.approx(0.5 * e_mass * np.sum(v[m] ** 2),
                                                        rel=1e-12)
        assert rows.momentum[-1] == pytest.approx(e_mass * np.sum(v[m]), rel=1e-12)


@pytest.mark.parametrize("profile", [[[0.0, 1.0], [20.0, 3.0]], lambda x: 1.0 + x / 10.0])
def test_a_density_profile_shapes_the_load(profile):
    """A density rising linearly from 1 to 3 across the box (a table, or a function),
    scaled to the species' mean density: its profile on the nodes is that line."""
    species = [{**ELECTRONS, "profile": profile, "density": 2.0},
               {**IONS, "profile": profile, "density": 2.0}]
    with tarvo.Plasma(**two_species(species=species, steps=0), threads=1) as p:
        nodes = p.nodes.astype(np.float64)
        for view in p.species.values():
            n = view.density()
            inner = slice(2, -2)  # the periodic ends join the two ends of the ramp
            np.testing.assert_allclose(n[inner], 1.0 + nodes[inner] / 10.0, rtol=0.02)
        # Electrons on the ions everywhere: no field.
        assert np.abs(p.field).max() < 1e-3


def test_a_bad_profile_is_refused():
    for profile, key in (([[0.0, 1.0]], "species.ions.profile"),
                         ([[0.0, 1.0], [1.0, -1.0]], "species.ions.profile[1][1]"),
                         ([[1.0, 1.0], [0.0, 1.0]], "species.ions.profile")):
        with pytest.raises(tarvo.ParameterError) as err:
            Setup.make(two_species(species=[ELECTRONS, {**IONS, "profile": profile}]))
        assert err.value.key == key


@pytest.mark.parametrize("words", [(0, 0, 1), (3, 1, 0, 2, 17), (2**32 - 1, 4, 3, 2**32 - 1),
                                   (7, 1, 4, 2**32), (2**40 + 5, 0, 3, 9)])
def test_the_layers_draws_are_the_streams_of_their_words(words):
    # Sources, emission and collisions draw from default_rng(list of words); the faster
    # seeding must give those streams, words past 32 bits included.
    from tarvo.plasma import _stream
    expected = np.random.default_rng(list(words))
    got = _stream(*words)
    assert np.array_equal(got.random(8), expected.random(8))
    assert np.array_equal(got.standard_normal(8), expected.standard_normal(8))
