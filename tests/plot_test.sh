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

# Lines that are not whole records are left out, one warning per file with their
# count and the first line number; the rest is plotted.
expect_dropped() {  # description, directory, file, count, first line
  "$plot" "$2" >"$tmp/out" 2>"$tmp/err"
  check "$1: plotted" test $? -eq 0
  check "$1: one warning" test "$(wc -l <"$tmp/err")" -eq 1
  check "$1: warned of $4 from line $5" \
    grep -qF "$3: $4 line(s) that are not whole records left out, the first at line $5" "$tmp/err"
  check "$1: density.png written" test "$(png_size "$2/density.png")" = "800x500"
}

stars="$tmp/stars"
make_run "$stars"
sed -i '3s/.*/   0.50000**********/' "$stars/edens1.data"
expect_dropped "asterisks" "$stars" "edens1.data" 1 3

# One NUL byte costs its own line only, not the file.
nul="$tmp/nul"
make_run "$nul"
printf '    0.6000\00000    0.050100\n' >>"$nul/hist.data"
printf '    0.800000    0.050000\n' >>"$nul/hist.data"
expect_dropped "NUL byte" "$nul" "hist.data" 1 4

# Garbage, NaN, Inf, a short line and a torn last line without its newline.
junk="$tmp/junk"
make_run "$junk"
{
  printf 'garbage\n'
  printf '%10s%10s\n' 5.25000 NaN
  printf '%10s%10s\n' 6.25000 -Inf
  printf '   7.25000   1.0\n'
  printf '   8.25000   1.00'
} >>"$junk/field0.data"
expect_dropped "torn and non-numeric lines" "$junk" "field0.data" 5 6

# Values that fill their field leave no blank between the fields; they are whole
# records and are plotted, without a warning (a history of such rows only gives
# gnuplot no points at all unless the fields are read by their widths).
wide="$tmp/wide"
make_run "$wide"
printf '    0.00000010000.000000\n    0.20000012345.678900\n    0.400000-1000.000000\n' >"$wide/hist.data"
sed -i '2s/.*/   1.250001000.00000/' "$wide/edens0.data"
"$plot" "$wide" >"$tmp/out" 2>"$tmp/err"
check "full-width values: plotted" test $? -eq 0
check "full-width values: no warning" test ! -s "$tmp/err"
check "full-width values: energy.png written" test "$(png_size "$wide/energy.png")" = "800x500"

# A gnuplot that fails, or that leaves truncated pictures (as on a full temporary
# directory) and says nothing, fails the command, and the pictures already in the
# run directory stay as they were.
fake="$tmp/fakebin"
mkdir -p "$fake"
cp "$good/energy.png" "$tmp/energy.before"
for kind in truncated failing; do
  if [[ $kind == truncated ]]; then
    printf '#!/bin/sh\ncat >/dev/null\nfor f in energy density field; do printf "\\211PNG\\r\\n" >$f.png; done\n' >"$fake/gnuplot"
  else
    printf '#!/bin/sh\ncat >/dev/null\nexit 1\n' >"$fake/gnuplot"
  fi
  chmod +x "$fake/gnuplot"
  out=$(PATH="$fake:$PATH" "$plot" "$good" 2>&1 >/dev/null)
  check "$kind gnuplot: fails" test $? -ne 0
  check "$kind gnuplot: says so" grep -q "gnuplot" <<<"$out"
  check "$kind gnuplot: earlier picture kept" cmp -s "$good/energy.png" "$tmp/energy.before"
done

# A directory whose name starts with a dash, given plainly and after --.
dash="$tmp/-run"
make_run "$dash"
(cd "$tmp" && "$plot" -run) >"$tmp/out" 2>&1
check "dash name: plotted" test "$(png_size "$dash/energy.png")" = "800x500"
rm "$dash/energy.png"
(cd "$tmp" && "$plot" -- -run) >"$tmp/out" 2>&1
check "dash name after --: plotted" test "$(png_size "$dash/energy.png")" = "800x500"

"$plot" --help >"$tmp/out" 2>&1
check "--help: usage printed" grep -q "^Usage: tools/plot" "$tmp/out"

# Sizes are plain integers in range; anything else is refused before gnuplot runs.
for bad in '800,1; system("touch injected")' 50 20000 8e2 ' 800'; do
  out=$(cd "$tmp" && PLOT_WIDTH=$bad "$plot" "$good" 2>&1 >/dev/null)
  check "PLOT_WIDTH='$bad': refused" grep -q "PLOT_WIDTH must be an integer" <<<"$out"
done
check "PLOT_WIDTH: nothing run" test ! -e "$tmp/injected"
PLOT_WIDTH=640 PLOT_HEIGHT=400 "$plot" "$good" >"$tmp/out" 2>&1
check "PLOT_WIDTH=640 PLOT_HEIGHT=400" test "$(png_size "$good/field.png")" = "640x400"

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all plot checks passed"
