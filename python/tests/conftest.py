"""Fixtures of the Python module's tests: the module, the program, fresh directories."""
import os
import pathlib
import subprocess

import pytest

import tarvo


@pytest.fixture
def program():
    """Runs the tarvo program in a directory; returns its standard output."""
    exe = os.environ["TARVO_EXE"]

    def run(directory):
        done = subprocess.run([exe], cwd=directory, capture_output=True, text=True, check=True)
        return done.stdout

    return run


@pytest.fixture
def sim(tmp_path):
    """A simulation with the default parameters, set up in its own directory."""
    s = tarvo.Simulation(tmp_path, console=False)
    s.init()
    yield s
    s.close()


def files_of(directory):
    return {p.name: p.read_bytes() for p in sorted(pathlib.Path(directory).iterdir())}
