#!/usr/bin/env bash
# tools/plot on small hand-made run directories: three valid PNG files of the set
# size, and a clear error (non-zero exit, one line) for what cannot be plotted.
set -uo pipefail
plot="$1/tools/plot"
command -v gnuplot >/dev/null 2>&1 || { echo "gnuplot not installed: skipped"; exit 77; }

failures=0
check() {  # description, condition...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A run directory of three rows of history and two snapshots of five nodes.
make_run() {
  local d=$1
  mkdir -p "$d"
  printf '    0.000000    0.050235\n    0.200000    0.050230\n    0.400000    0.050194\n' >"$d/hist.data"
  for k in 0 1; do
    : >"$d/edens$k.data"
    : >"$d/field$k.data"
    for j in 0 1 2 3 4; do
      printf '%10.5f%10.5f\n' "$j.25" "1.0$k$j" >>"$d/edens$k.data"
      printf '%10.5f%10.5f\n' "$j.25" "-0.0$k$j" >>"$d/field$k.data"
    done
  done
}

# PNG signature, then the IHDR chunk: width and height as big-endian 32-bit words.
png_size() {
  local sig
  sig=$(od -An -tx1 -N8 "$1" | tr -d ' \n')
  [[ "$sig" == "89504e470d0a1a0a" ]] || { echo "not a PNG"; return; }
  local w h
  w=$(od -An -tu1 -j16 -N4 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
  h=$(od -An -tu1 -j20 -N4 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
  echo "${w}x${h}"
}

good="$tmp/good"
make_run "$good"
"$plot" "$good" >"$tmp/out" 2>&1
check "plots a complete run" test $? -eq 0
for name in energy density field; do
  check "$name.png is an 800x500 PNG" test "$(png_size "$good/$name.png")" = "800x500"
done

# A directory name with quotes and a command in it is only a name.
odd="$tmp/it's \$(touch injected)"
make_run "$odd"
"$plot" "$odd" >"$tmp/out" 2>&1
check "odd directory name: plotted" test "$(png_size "$odd/field.png")" = "800x500"
check "odd directory name: nothing run" test ! -e injected -a ! -e "$tmp/injected"

# Error cases: status 1 and one line naming the problem.
expect_error() {  # description, directory, expected text
  local out
  out=$("$plot" "$2" 2>&1 >/dev/null)
  local status=$?
  check "$1: fails" test $status -ne 0
  check "$1: says '$3'" grep -q -- "$3" <<<"$out"
  check "$1: one line" test "$(wc -l <<<"$out")" -eq 1
}

expect_error "missing directory" "$tmp/nowhere" "no run directory"

nohist="$tmp/nohist"
make_run "$nohist"
rm "$nohist/hist.data"
expect_error "missing hist.data" "$nohist" "hist.data: missing"

empty="$tmp/empty"
make_run "$empty"
: >"$empty/field1.data"
expect_error "empty snapshot" "$empty" "field1.data: empty"
check "no picture from a failed run" test ! -e "$empty/field.png"

# A value too large for its field is left out with a warning; the rest is plotted.
stars="$tmp/stars"
make_run "$stars"
sed -i '3s/.*/   0.50000**********/' "$stars/edens1.data"
"$plot" "$stars" >"$tmp/out" 2>"$tmp/err"
check "asterisks: plotted" test $? -eq 0
check "asterisks: warned" grep -q "edens1.data: 1 line(s) with values too large" "$tmp/err"
check "asterisks: density.png written" test "$(png_size "$stars/density.png")" = "800x500"

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all plot checks passed"
