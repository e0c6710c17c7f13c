#!/usr/bin/env bash
# The tool against DuckDB on every core count: W1's shape (two tables of n
# rows a side on unique keys) at the tool's default budget, each program
# pinned to the first N cores with taskset (DuckDB given N threads and a
# memory limit of 4GB), timed in interleaved rounds (common.sh) after the
# rows of DuckDB and of every pinned run of the tool are checked equal to
# the tool's on all cores.
#
#   bash bench/cores.sh [RUNS] [ROWS] [CORES ...]
#
# Defaults: 3 rounds, 10000000 rows a side, the core counts 1 2 4 8 and
# all of this machine's. Writes build/bench/cores.md and docs/cores.dat.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-3}
rows=${2:-10000000}
shift $(($# > 2 ? 2 : $#))
all=$(nproc)
read -r -a cores <<< "${*:-1 2 4 8 $all}"
export LC_ALL=C

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
if [ ! -d bench/node_modules/@duckdb/node-api ]; then
  (cd bench && npm install --no-save --no-audit --no-fund --silent @duckdb/node-api >/dev/null)
fi
tool=$root/build/bench/zundervik
work=$root/build/bench/cores
rm -rf "$work"
mkdir -p "$work"
"$root/build/bench/bench/generate_workloads" "$work" "$rows" 10 10 10
cd "$work"
rm -f w2* w3* w4* w5*
source "$root/bench/common.sh"
trap 'rm -rf "$work"' EXIT
w=w1
duckdb_script "$w"

"$tool" "$w.txt" "$w.out" > "$w.trace"
names=() commands=()
for n in "${cores[@]}"; do
  pin="taskset -c 0-$((n - 1))"
  $pin "$tool" "$w.txt" "$w.$n.out" > "$w.$n.trace"
  cmp -s "$w.out" "$w.$n.out" && cmp -s "$w.trace" "$w.$n.trace" ||
    { echo "$n cores: the tool's bytes differ from its run on all cores" >&2; exit 1; }
  check_peer "$w" duckdb "DuckDB on $n cores" \
    "rm -rf duckdb.tmp && $pin node $root/bench/duckdb_join.mjs $w.duckdb.sql 4GB $n"
  names+=("zundervik, $n cores" "DuckDB, $n threads")
  commands+=("$pin $tool $w.txt $w.$n.out > $w.$n.trace"
    "rm -rf duckdb.tmp && $pin node $root/bench/duckdb_join.mjs $w.duckdb.sql 4GB $n")
done
# Every program writes a new file: the old one (a gigabyte and more of the
# page cache, the tool's trace and output together) is removed untimed.
before_each="rm -f ./*.[0-9]*.out ./*.[0-9]*.trace $w.duckdb.out"
measure_interleaved "${commands[@]}"

{
  echo "Cores run of $(date -u +%F) on $all cores; $rows rows a side; medians of $runs interleaved rounds less the launcher's time ($launcher_ms ms); peak = largest resident set."
  echo
  echo "| cores (taskset) | zundervik s | peak MiB | DuckDB s (threads = cores) | peak MiB | zundervik / DuckDB | zundervik speed-up over 1 core |"
  echo "|---|---|---|---|---|---|---|"
  one=${medians[0]}
  for ((i = 0; i < ${#cores[@]}; i++)); do
    t=${medians[2 * i]} d=${medians[2 * i + 1]}
    echo "| ${cores[i]} | $(awk -v m="$t" 'BEGIN { printf "%.2f", m / 1000 }') | $((peaks[2 * i] / 1024)) | $(awk -v m="$d" 'BEGIN { printf "%.2f", m / 1000 }') | $((peaks[2 * i + 1] / 1024)) | $(ratio "$t" "$d") | $(ratio "$one" "$t") |"
  done
} > "$root/build/bench/cores.md"
{
  echo "# cores, then seconds of zundervik and of DuckDB"
  for ((i = 0; i < ${#cores[@]}; i++)); do
    awk -v c="${cores[i]}" -v t="${medians[2 * i]}" -v d="${medians[2 * i + 1]}" 'BEGIN { printf "%d %.3f %.3f\n", c, t / 1000, d / 1000 }'
  done
} > "$root/docs/cores.dat"
cat "$root/build/bench/cores.md"
if command -v gnuplot >/dev/null; then
  gnuplot -e "data='$root/docs/cores.dat'; rows='$rows'" "$root/bench/cores.gp" \
    > "$root/docs/cores.svg"
fi
