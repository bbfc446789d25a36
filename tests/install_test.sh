#!/usr/bin/env bash
# The two ways of installing tarvo, each in a fresh place outside the source tree,
# running the default simulation and comparing its files and its standard output
# with the program's:
#   install_test.sh cmake SOURCE BUILD PROGRAM   cmake --install and a downstream project
#   install_test.sh pip SOURCE PYTHON PROGRAM    pip install into a fresh virtual
#                                                environment, and pip wheel
set -euo pipefail
kind=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir "$tmp/program" "$tmp/installed"
(cd "$tmp/program" && "$4" >stdout)

same_run() {  # what
  local f
  for f in "$tmp"/program/*; do
    cmp -s "$f" "$tmp/installed/${f##*/}" || { echo "FAILED: $1: ${f##*/} differs"; exit 1; }
  done
  [[ $(ls "$tmp/program" | wc -l) -eq $(ls "$tmp/installed" | wc -l) ]] ||
    { echo "FAILED: $1: other files"; exit 1; }
  echo "ok: $1: the program's files and output"
}

case $kind in
  cmake)
    build=$3
    cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
    [[ -x "$tmp/prefix/bin/tarvo" && -f "$tmp/prefix/include/tarvo/stages.hpp" &&
       -f "$tmp/prefix/lib/cmake/tarvo/tarvoConfig.cmake" ]] ||
      { echo "FAILED: the program, the headers or the package config missing"; exit 1; }
    cmake -S "$src/tests/downstream" -B "$tmp/downstream" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$tmp/downstream" >/dev/null
    (cd "$tmp/installed" && "$tmp/downstream/app" >stdout)
    same_run "downstream project against the installed prefix"
    (cd "$tmp/installed" && rm -f ./* && "$tmp/prefix/bin/tarvo" >stdout)
    same_run "installed program"
    ;;
  pip)
    python=$3
    "$python" -m venv "$tmp/env"
    pip=("$tmp/env/bin/python" -m pip --disable-pip-version-check --quiet)
    "${pip[@]}" install "$src"
    cd "$tmp/installed"
    "$tmp/env/bin/python" - >stdout <<'PY'
import pathlib, sys
import tarvo
here = pathlib.Path(tarvo.__file__).resolve()
assert "site-packages" in here.parts, here  # the installed package, not the source tree
sim = tarvo.Simulation(".")
sim.parameters()
sim.setup()
sim.run()
sim.close()
sys.stdout.flush()
PY
    same_run "pip install"
    # The console script: an empty deck is the default plasma, the program's files.
    rm -f ./*
    : >"$tmp/empty.toml"
    "$tmp/env/bin/tarvo-run" "$tmp/empty.toml" --quiet >/dev/null
    [[ -f run.npz ]] || { echo "FAILED: tarvo-run wrote no run.npz"; exit 1; }
    rm run.npz
    cp "$tmp/program/stdout" stdout
    same_run "tarvo-run console script"
    # The decks ship in the package and run by name; --help lists every deck key.
    # Captured whole first: grep -q stops reading at its match, and a writer still
    # writing then fails on the closed pipe, which pipefail would count against it.
    listed=$("$tmp/env/bin/tarvo-run" --list-decks)
    grep -qx two_stream <<<"$listed" ||
      { echo "FAILED: tarvo-run --list-decks does not name two_stream"; exit 1; }
    helped=$("$tmp/env/bin/tarvo-run" --help)
    grep -q "phase_space_samples" <<<"$helped" ||
      { echo "FAILED: tarvo-run --help does not list the deck keys"; exit 1; }
    mkdir "$tmp/deck" && (cd "$tmp/deck" && "$tmp/env/bin/tarvo-run" two_stream --set steps=2 --quiet)
    [[ -f "$tmp/deck/run.npz" ]] || { echo "FAILED: a shipped deck did not run by its name"; exit 1; }
    echo "ok: shipped decks, by name, and the key reference"
    cd "$tmp"
    "${pip[@]}" wheel --no-deps -w "$tmp/wheel" "$src"
    wheel=$(ls "$tmp"/wheel/*.whl)
    case ${wheel##*/} in
      tarvo-*-cp3*-linux_x86_64.whl | tarvo-*-cp3*-manylinux*.whl) echo "ok: wheel named ${wheel##*/}" ;;
      *) echo "FAILED: wheel named ${wheel##*/}"; exit 1 ;;
    esac
    mkdir "$tmp/unpacked"
    (cd "$tmp/unpacked" && "$tmp/env/bin/python" -m zipfile -e "$wheel" .)
    if grep -rlaF -e "$src" -e "$tmp" "$tmp/unpacked" >/dev/null; then
      echo "FAILED: the wheel carries paths of the build: $(grep -rlaF -e "$src" -e "$tmp" "$tmp/unpacked")"
      exit 1
    fi
    echo "ok: no build paths in the wheel"
    ;;
esac
