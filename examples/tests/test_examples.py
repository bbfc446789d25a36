"""Every example runs, reduced where the physics allows, and its figure agrees with
theory within a tolerance that a plausible fault would break. The pictures are
checked for existence and size only."""
import math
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

import dispersion  # noqa: E402
import plasma_oscillation  # noqa: E402
import two_stream  # noqa: E402
import two_stream_scan  # noqa: E402
import walls  # noqa: E402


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


@pytest.mark.parametrize("name", ["plasma_oscillation"])
def test_an_example_runs_as_a_program(tmp_path, name):
    done = subprocess.run([sys.executable, str(EXAMPLES / f"{name}.py"), str(tmp_path)],
                          capture_output=True, text=True, check=True)
    last = done.stdout.strip().splitlines()[-1]
    assert last.startswith(f"{name}: measured ") and " theory " in last
    assert (tmp_path / f"{name}_field.png").exists()
