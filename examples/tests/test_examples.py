"""Every example runs, reduced where the physics allows, and its figure agrees with
theory within a tolerance that a plausible fault would break. The pictures are
checked for existence and size only."""
import math
import os
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("matplotlib")
pytest.importorskip("PIL")

EXAMPLES = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(EXAMPLES))

import bump_on_tail  # noqa: E402
import buneman  # noqa: E402
import child_langmuir  # noqa: E402
import dispersion  # noqa: E402
import driven_response  # noqa: E402
import driven_trapping  # noqa: E402
import ion_acoustic  # noqa: E402
import landau_damping  # noqa: E402
import landau_ensemble  # noqa: E402
import langmuir_branch  # noqa: E402
import particle_noise  # noqa: E402
import plasma_oscillation  # noqa: E402
import reflecting_walls  # noqa: E402
import sheath  # noqa: E402
import two_stream  # noqa: E402
import two_stream_holes  # noqa: E402
import two_stream_scan  # noqa: E402
import walls  # noqa: E402
import weighted_landau  # noqa: E402

# Under the sanitizers the engine runs several times slower: the gallery at scale
# (millions of electrons, minutes there) is checked against theory by the regular
# build, and the engine's paths at those sizes by the scale tests of the Python
# suite, which the sanitizer build runs too.
at_scale = pytest.mark.skipif(os.environ.get("TARVO_SANITIZED") == "1",
                              reason="the gallery at scale runs in the regular build")


def picture_size(path):
    """Width and height of a PNG (from its IHDR chunk) or a GIF."""
    data = path.read_bytes()
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return struct.unpack(">II", data[16:24])
    if data[:6] in (b"GIF87a", b"GIF89a"):
        return struct.unpack("<HH", data[6:10])
    raise AssertionError(f"{path.name} is neither a PNG nor a GIF")


def assert_pictures(outdir, *names):
    for name in names:
        width, height = picture_size(outdir / name)
        assert width >= 300 and height >= 200, name


def test_two_stream_grows_at_the_fastest_rate(tmp_path):
    # Through saturation (t = 30) but with fewer panels and frames. The scheme's
    # rate at dt = 0.2, dx = 0.1 lies within about 1 % of omega_p/(2 sqrt 2) and the
    # fit window adds about 1 %: 5 %. A factor two in the slope (0.18 or 0.71), a
    # sign error in the push (no growth) or another k v0 lie far outside.
    gamma = two_stream.main(tmp_path, steps=150, snapshots=(10, 20, 25, 29), gif_every=15)
    assert gamma == pytest.approx(two_stream.GAMMA_MAX, rel=0.05)
    assert_pictures(tmp_path, "two_stream_energy.png", "two_stream_phase.png",
                    "two_stream_phase.gif")


def test_plasma_oscillation_at_the_schemes_frequency(tmp_path):
    # Nine periods. The zero crossings time it to about 1e-5; 1e-4 separates the
    # scheme's 1.0011783 from the leapfrog term alone (1.0016742) and from the
    # continuum's omega_p = 1.
    measured, theory = plasma_oscillation.main(tmp_path, steps=300)
    assert theory == pytest.approx(1.0011783, abs=1e-7)
    assert measured == pytest.approx(theory, rel=1e-4)
    assert_pictures(tmp_path, "plasma_oscillation_field.png", "plasma_oscillation_phase.png")


def test_dispersion_peak_on_the_bohm_gross_curve(tmp_path):
    # Half the steps: a frequency resolution of 0.03 omega_p, refined by the
    # parabola. At k lambda_D = 0.2 the kinetic root lies 0.5 % above Bohm-Gross:
    # 2 %. Without the thermal term (omega_p) or its factor 3 (1.020) the peak
    # would lie 4-6 % below.
    measured, theory = dispersion.main(tmp_path, steps=1024)
    assert theory == pytest.approx(math.sqrt(1 + 3 * 0.2015**2), rel=1e-3)
    assert measured == pytest.approx(theory, rel=0.02)
    assert_pictures(tmp_path, "dispersion.png")


def test_two_stream_scan_follows_the_dispersion_relation(tmp_path):
    # The roots of the quartic give the closed-form maximum at k v0 = sqrt(3/8).
    assert two_stream_scan.theory_rate(math.sqrt(3 / 8)) == pytest.approx(1 / (2 * math.sqrt(2)))
    assert two_stream_scan.theory_rate(1.05) == 0.0  # beyond omega_p: stable
    # Five speeds instead of twelve; each rate within 5 %, as for the single run.
    kv0, measured, theory = two_stream_scan.main(tmp_path, kv0=np.linspace(0.3, 0.9, 5),
                                                 steps=250)
    np.testing.assert_allclose(measured, theory, rtol=0.05)
    assert measured.max() == pytest.approx(1 / (2 * math.sqrt(2)), rel=0.05)
    assert_pictures(tmp_path, "two_stream_scan.png")


def test_walls_send_back_half_maxwellian_speeds(tmp_path):
    returned, theory = walls.main(tmp_path, steps=200)
    # Every returning electron moves into the system.
    assert (returned <= 0).all() and len(returned) > 300
    # The mean of a half-Maxwellian sample has a standard error of
    # sqrt(1 - 2/pi) vte / sqrt(n): 3 of them. Re-injecting with the amplitude
    # alone (mean sqrt(pi/2) vte) or at the flux-weighted speeds lies 50 % above.
    vte = 0.1
    error = math.sqrt(1 - 2 / math.pi) * vte / math.sqrt(len(returned))
    assert abs(np.abs(returned).mean() - theory) < 3 * error
    assert_pictures(tmp_path, "walls.png")


def test_the_kinetic_roots_are_the_known_ones():
    # Landau's root at k lambda_D = 0.5 (omega 1.4156, gamma -0.1533, as tabulated
    # from the plasma dispersion function); at small k the root meets Bohm-Gross.
    root = landau_damping.common.langmuir_root(0.5)
    assert root.real == pytest.approx(1.4156, abs=1e-4)
    assert root.imag == pytest.approx(-0.1533, abs=1e-4)
    assert landau_damping.common.langmuir_root(0.05).real == pytest.approx(
        math.sqrt(1 + 3 * 0.05**2), rel=1e-4)


@at_scale
def test_landau_damping_at_the_kinetic_rate(tmp_path):
    # The full run (4 million electrons, seconds on all cores). Fitted over 3.7
    # e-folds, the rate lies within 0.5 % of the root and the frequency within
    # 0.3 %; 5 % and 2 % leave room for other seeds of the quiet start's order and
    # still catch a missing thermal term (omega = 1) or a fluid rate (no damping).
    r = landau_damping.main(tmp_path)
    omega, gamma = r["theory"]
    assert r["gamma"] == pytest.approx(gamma, rel=0.05)
    assert r["omega"] == pytest.approx(omega, rel=0.02)
    # At least 3 e-folds fitted, all far above the quiet plasma's own noise.
    assert r["efolds"] >= 3 and r["e0"] * math.exp(gamma * 30) > 100 * r["floor"]
    assert_pictures(tmp_path, "landau_damping.png")


@at_scale
def test_bump_on_tail_grows_at_the_kinetic_rate_in_the_kinetic_regime(tmp_path):
    # Through saturation, few frames. The fit matches the root within 1 %; 10 %
    # leaves room for the short linear phase and catches the cold-beam (fluid) rate,
    # twice as large, or a missing beam (damping).
    gamma, theory, regime = bump_on_tail.main(tmp_path, until=65.0, gif_every=200)
    assert theory == pytest.approx(0.1220, abs=1e-3)
    assert gamma == pytest.approx(theory, rel=0.10)
    assert regime < 1  # gamma below k v_beam: the kinetic regime
    assert_pictures(tmp_path, "bump_on_tail.png", "bump_on_tail.gif")


def test_particle_noise_falls_as_one_over_the_electrons_per_cell(tmp_path):
    # Two and a half decades; the slope comes out -0.99 and the level 6 % below the
    # theory, which leaves out the aliases and the time step. A charge deposited
    # without the cloud's shape, or the missing screening, shifts the level by
    # factors, and a heating plasma bends the slope.
    slope, level, measured, expected = particle_noise.main(tmp_path)
    assert slope == pytest.approx(-1.0, abs=0.1)
    assert level == pytest.approx(1.0, rel=0.2)
    assert_pictures(tmp_path, "particle_noise.png")


@at_scale
def test_langmuir_branch_peaks_on_the_kinetic_roots(tmp_path):
    # The full run: twelve averaged spectra of a million electrons (about 40 s on
    # 15 cores). Peaks lie within 0.8 % of the roots; the spectrum's own peak sits
    # below the root by up to 0.9 % at k lambda_D = 0.4 (the Maxwellian's slope
    # across the line), so 2 % is what theory allows. Bohm-Gross alone lies 1 %
    # below the root at 0.4; a missing thermal term puts every peak at 1.
    k, peaks, roots = langmuir_branch.main(tmp_path)
    assert k.max() == pytest.approx(0.4, abs=0.01) and len(k) >= 15
    np.testing.assert_allclose(peaks, roots.real, rtol=0.02)
    assert_pictures(tmp_path, "langmuir_branch.png")


@at_scale
def test_two_stream_holes_grow_at_the_warm_beams_rate(tmp_path):
    # A quarter of the electrons, through saturation. The linear rate is within 4 %
    # of the kinetic root of the two warm beams; 5 %, as for the cold two-stream.
    gamma, theory, panels = two_stream_holes.main(tmp_path, electrons=2**18, until=30.0,
                                                  snapshots=(10.0, 16.0, 22.0, 30.0),
                                                  gif_every=50)
    assert theory == pytest.approx(1 / (2 * math.sqrt(2)), rel=0.01)
    assert gamma == pytest.approx(theory, rel=0.05)
    # The phase-space density keeps every electron inside its velocity range.
    assert all(h.sum() == 2**18 for h in panels.values())
    assert_pictures(tmp_path, "two_stream_holes.png", "two_stream_holes.gif")


@at_scale
def test_landau_ensemble_lowers_the_noise_floor_by_the_root_of_the_runs(tmp_path):
    # 32 runs on a local cluster. The rate of the mean is within 1 % of the root;
    # 5 %, as for landau_damping. The late-time floor of one run matches the
    # thermal theory (2 %); that of the mean, a root-mean-square over about ten
    # independent stretches of a correlated noise, scatters by some 20 % around
    # sqrt(M): 35 % still tells sqrt(M) from M or from no gain at all.
    r = landau_ensemble.main(tmp_path)
    assert r["gamma"] == pytest.approx(r["theory"].imag, rel=0.05)
    assert r["omega"] == pytest.approx(r["theory"].real, rel=0.02)
    assert r["floor_single"] == pytest.approx(r["floor_theory"], rel=0.2)
    assert r["ratio"] == pytest.approx(math.sqrt(r["m"]), rel=0.35)
    assert_pictures(tmp_path, "landau_ensemble.png")


@pytest.mark.parametrize("name", ["plasma_oscillation"])
def test_an_example_runs_as_a_program(tmp_path, name):
    done = subprocess.run([sys.executable, str(EXAMPLES / f"{name}.py"), str(tmp_path)],
                          capture_output=True, text=True, check=True)
    last = done.stdout.strip().splitlines()[-1]
    assert last.startswith(f"{name}: measured ") and " theory " in last
    assert (tmp_path / f"{name}_field.png").exists()


@at_scale
def test_driven_response_peaks_at_the_kinetic_root(tmp_path):
    # Seven frequencies around the root instead of thirteen, the full plasma. The
    # peak falls within 0.02 % of omega_r and every answer within 5 % of 1/eps - 1;
    # 0.5 % and 10 % still catch a cold plasma (peak at 1), a fluid one (Bohm-Gross,
    # 1.127) or a missing damping (a peak ten times higher).
    r = driven_response.main(tmp_path, omegas=np.linspace(1.145, 1.175, 7))
    assert r["root"].real == pytest.approx(1.1598, abs=1e-4)
    assert r["peak"] == pytest.approx(r["root"].real, rel=0.005)
    np.testing.assert_allclose(np.abs(r["measured"]), np.abs(r["expected"]), rtol=0.10)
    assert np.max(np.abs(np.angle(r["measured"] / r["expected"]))) < 0.1
    assert_pictures(tmp_path, "driven_response.png")


def test_conducting_walls_keep_the_energy_the_programs_rule_does_not(tmp_path):
    # Two seeds: conducting walls keep the kinetic energy within 0.5 % and the field
    # below 0.5 % of it; the program's rule heats by 6 to 8 % with a field of 13 to
    # 24 %. 1 % and 2 % (the physicist's criterion) catch the old rule.
    r = reflecting_walls.main(tmp_path)
    assert r["conducting"]["drift"] < 0.01 and r["conducting"]["share"] < 0.02
    assert r["program"]["drift"] > 0.03 and r["program"]["share"] > 0.05
    assert_pictures(tmp_path, "reflecting_walls.png")


@at_scale
def test_ion_acoustic_waves_on_the_two_species_kinetic_roots(tmp_path):
    # The full plasma (a million electrons, about 20 s). The weak wave's frequency
    # is within 0.1 % of the root (1 % here: an ion mass off by 2 %, or electrons
    # without pressure, k cs alone, lie 2 % and 5 % away) and its damping within
    # 15 % (30 % here: the electrons' share alone is half of it, trapped ions stop
    # it); the strong damping at Te/Ti = 1 within 10 % (25 % here) and more than ten
    # times the weak one.
    r = ion_acoustic.main(tmp_path)
    weak, strong = r[10.0], r[1.0]
    assert weak["theory"].real == pytest.approx(0.0345, abs=1e-4)
    assert weak["omega"] == pytest.approx(weak["theory"].real, rel=0.01)
    assert weak["gamma"] == pytest.approx(weak["theory"].imag, rel=0.30)
    assert strong["gamma"] == pytest.approx(strong["theory"].imag, rel=0.25)
    assert strong["gamma"] < 10 * weak["gamma"]
    assert_pictures(tmp_path, "ion_acoustic.png")


def test_buneman_grows_at_the_cold_root(tmp_path):
    # A quarter of the particles and to saturation only. The growth is within 0.2 %
    # of the cold root; 10 % (the tolerance) still catches ions of another
    # mass (the rate goes as mass^(-1/3): 4 times the mass, 37 % less) or immobile
    # ions (no growth at all); and the ions take up energy from the electrons.
    r = buneman.main(tmp_path, until=100.0, per_cell=128, phase_at=90.0)
    assert r["theory"].imag == pytest.approx(0.1354, abs=1e-4)
    assert r["gamma"] == pytest.approx(r["theory"].imag, rel=0.10)
    assert r["ion_heating"] > 0.1
    assert_pictures(tmp_path, "buneman_growth.png", "buneman_phase.png")


@at_scale
def test_a_weighted_load_resolves_landau_damping_where_equal_weights_fail(tmp_path):
    # The full million electrons (about 20 s). Weighted, the wave damps within 15 %
    # of the Landau root (9 % here; the rate moves by 10 % with the fit window); with
    # equal weights the same electrons let it grow.
    r = weighted_landau.main(tmp_path)
    assert r["theory"].imag == pytest.approx(-0.01262, abs=1e-5)
    assert r["weighted"]["gamma"] == pytest.approx(r["theory"].imag, rel=0.15)
    assert r["equal"]["gamma"] > 0.0
    # The same plasma: the thermal energy of both loads agrees.
    assert r["weighted"]["kinetic"] == pytest.approx(r["equal"]["kinetic"], rel=1e-3)
    assert_pictures(tmp_path, "weighted_landau.png")


def test_child_langmuir_current_and_its_three_halves_law(tmp_path):
    # Three voltages instead of five. The space-charge limited current is within 1 %
    # of the exact limit for the cathode's injection speed (2 % here: a cathode
    # that emits a fixed current, or one not limited, passes everything; the vacuum
    # field instead of the space charge's would give 2.25 times more); the current
    # goes as V^1.5 to 0.01 (a slope of 1 or 2 is another law).
    r = child_langmuir.main(tmp_path, voltages=(0.5, 1.0, 2.0))
    np.testing.assert_allclose(r["measured"], r["expected"], rtol=0.02)
    assert r["normalized"] == pytest.approx(child_langmuir.CHILD, rel=0.05)
    assert r["slope"] == pytest.approx(1.5, abs=0.01)
    assert r["expected"][1] == pytest.approx(child_langmuir.CHILD * 1.0106, rel=1e-3)
    nodes, phi = r["profile"]
    assert np.max(np.abs(phi - nodes ** (4.0 / 3.0))) < 0.02
    assert_pictures(tmp_path, "child_langmuir.png")


@at_scale
def test_sheath_floating_wall_potential_and_equal_currents(tmp_path):
    # A shorter steady state than the gallery's, with half the particles. The wall
    # lies ln 2 + (1/2) ln(mi / 2 pi me) = 2.08 T_e/e below the plasma within 10 %
    # (without the collisions the electrons born in the well pile up and it does
    # not settle; with walls that do not float, the currents differ); the sheath's
    # own drop at the Bohm point within 15 % (the presheath's fluid theory is the
    # rougher part); electron and ion currents equal within 5 %, and the ion
    # current is what the source makes in half the gap.
    r = sheath.main(tmp_path, until=1100.0, average_from=600.0, per_cell=50)
    assert r["measured"] == pytest.approx(r["theory"], rel=0.10)
    assert r["sheath"] == pytest.approx(r["sheath_theory"], rel=0.15)
    assert r["balance"] < 0.05
    assert r["ion_current"] == pytest.approx(sheath.SOURCE * sheath.LENGTH / 2, rel=0.1)
    assert 2.0 < r["x_s"] < 6.0
    assert_pictures(tmp_path, "sheath.png")


@at_scale
def test_a_driven_wave_traps_electrons_at_the_bounce_frequency(tmp_path):
    # Half the electrons (2^19). The deepest trapped electrons swing within 1 % of
    # sqrt(k E) (10 % here, the issue's; a bounce frequency of the drive's field
    # alone, or of sqrt(E), lies far off); f flattens to a quarter of the
    # Maxwellian's slope at the phase velocity (half here); the amplitude's own swing
    # is 1.3 to 1.5 bounce periods.
    r = driven_trapping.main(tmp_path, electrons=2**19)
    assert r["tracers"] >= 50
    assert r["bounce"] == pytest.approx(r["theory"], rel=0.10)
    assert r["field"] == pytest.approx(0.017, rel=0.15)
    assert r["flattening"] < 0.5
    assert 1.2 < r["period"] * r["theory"] / (2 * math.pi) < 1.6
    assert_pictures(tmp_path, "driven_trapping.png")
