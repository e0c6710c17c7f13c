#!/usr/bin/env bash
# Times the checks of the input on inputs made to give them the most work:
# many tables and very wide headers, each at two sizes ten times apart, so
# that time growing faster than the input shows. Every warning kind that
# looks at tables, columns or values is on the path.
#
#   bash bench/diagnostics.sh [BINARY [SIZE...]]
#
# BINARY defaults to build/release/zundervik, the sizes to 10000 100000.
#
# Prints one line per input: its name, size, seconds and peak KB (GNU time).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "${1:-build/release/zundervik}")
shift || true
sizes=("${@:-10000 100000}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# N tables on the join line, each joined on k and v with the one before
# (the result keeps two columns, so the joins' own work stays the same each
# time); every row has an int written as text: each join runs the type
# check, each table the value check.
chain() {
  awk -v n="$1" 'BEGIN {
    printf "join(T0"; for (i = 1; i < n; i++) printf ", T%d", i; print ")"
    for (i = 0; i < n; i++) printf "T%d(k int, v int)\n1,%c7%c\n", i, 39, 39
  }' > chain_"$1".txt
}

# join(A), then N headers of tables not on the join line whose names are
# near A's ("did you mean"), and join-line names without a section.
unjoined() {
  awk -v n="$1" 'BEGIN {
    print "join(A, Missing)"
    print "A(k int)"; print "1"
    for (i = 0; i < n; i++) printf "Misisng%d(k int)\n1\n", i
  }' > unjoined_"$1".txt
}

# Two tables of N columns: every name in both, with another type (a type
# mismatch for each), and no common column (a cross product whose nearest
# miss is looked for); a row of N values, each of the wrong form.
wide() {
  awk -v n="$1" 'BEGIN {
    print "join(A, B)"
    printf "A(c0 int"; for (i = 1; i < n; i++) printf ", c%d int", i; print ")"
    printf "%c1%c", 39, 39; for (i = 1; i < n; i++) printf ",%c1%c", 39, 39; print ""
    printf "B(c0 char"; for (i = 1; i < n; i++) printf ", c%d char", i; print ")"
    printf "1"; for (i = 1; i < n; i++) printf ",1"; print ""
  }' > wide_"$1".txt
}

run() {
  local input=$1
  /usr/bin/time -f "%e %M" -o time.txt "$tool" "$input" out.txt > /dev/null 2> err.txt ||
    true
  read -r seconds peak < time.txt
  printf '%-22s %10s bytes %8s s %8s KB peak, %s warning lines\n' "$input" \
    "$(stat -c %s "$input")" "$seconds" "$peak" "$(grep -c warning err.txt || true)"
}

for n in ${sizes[*]}; do
  chain "$n"
  run chain_"$n".txt
  unjoined "$n"
  run unjoined_"$n".txt
  wide "$n"
  run wide_"$n".txt
done
