#!/usr/bin/env bash
# Scaling run with a memory budget: the tool under ZUNDERVIK_MEMORY beside
# GNU sort + join (LC_ALL=C, its default buffer) and sqlite3 with a
# database file, timed in the same interleaved rounds, each with its peak
# resident set. Every peer's rows are checked against the tool's result
# section before anything is timed.
#
#   bash bench/scaling.sh [RUNS] [W1 row counts, e.g. "2000000 10000000"]
#
# Environment: W1_BUDGET (default 64M) and W3_BUDGET (default 16M), the
# tool's budget for W1 (two tables, unique keys) and for W3's shape at
# 20,000 x 20,000 rows on 100 keys (about 4,000,000 result rows);
# SQLITE_MAX_ROWS (default 10000000): larger W1 sizes skip sqlite3, which
# takes many minutes there. Needs what bench/run.sh needs. A size of n
# rows needs about 160 * n bytes of disk.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-3}
read -r -a w1_sizes <<< "${2:-2000000 10000000 40000000}"
w1_budget=${W1_BUDGET:-64M}
w3_budget=${W3_BUDGET:-16M}
sqlite_max_rows=${SQLITE_MAX_ROWS:-10000000}
export LC_ALL=C

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
tool=$root/build/bench/zundervik
generate=$root/build/bench/bench/generate_workloads
work=$root/build/bench/scaling
rm -rf "$work"
mkdir -p "$work"
source "$root/bench/common.sh"

report=$root/build/bench/scaling.md
{
  echo "Scaling run of $(date -u +%Y-%m-%d) on $(nproc) cores; medians of $runs interleaved runs after a warm-up round, less the launcher's time; peak = largest resident set."
  echo
  echo "| workload | budget | zundervik s | sort+join s | sqlite3 s | zundervik/sort+join | peak MiB zundervik / sort+join / sqlite3 |"
  echo "|---|---|---|---|---|---|---|"
} > "$report"

# Times workload $1 (in directory $2) with the budget $3, with sqlite3
# unless $4 is "no".
scale() {
  local w=$1 dir=$2 budget=$3 with_sqlite=$4 label=$5
  cd "$dir"
  local tool_cmd="ZUNDERVIK_MEMORY=$budget $tool $w.txt $w.out > $w.trace"
  local sqlite_cmd="rm -f $w.db && sqlite3 $w.db < $w.sql"
  eval "$tool_cmd"
  coreutils_script "$w"
  check_peer "$w" coreutils sort+join "bash $w.coreutils.sh"
  local commands=("$tool_cmd" "bash $w.coreutils.sh")
  if [ "$with_sqlite" != no ]; then
    sqlite_script "$w"
    check_peer "$w" sqlite sqlite3 "$sqlite_cmd"
    commands+=("$sqlite_cmd")
  fi
  peaks=()
  measure_interleaved "${commands[@]}"
  local seconds=() mib=() i
  for i in "${!commands[@]}"; do
    seconds+=("$(awk -v ms="${medians[i]}" 'BEGIN { printf "%.2f", ms / 1000 }')")
    mib+=("$(awk -v kb="${peaks[i]}" 'BEGIN { printf "%.1f", kb / 1024 }')")
  done
  echo "| $label | $budget | ${seconds[0]} | ${seconds[1]} | ${seconds[2]:--} | $(ratio "${medians[0]}" "${medians[1]}") | ${mib[0]} / ${mib[1]} / ${mib[2]:--} |" >> "$report"
  rm -f ./*.out ./*.trace ./*.db ./*.a ./*.b
  cd "$work"
}

for n in "${w1_sizes[@]}"; do
  mkdir -p "$work/w1_$n"
  "$generate" "$work/w1_$n" "$n" 10 10 10
  sqlite=yes
  ((n > sqlite_max_rows)) && sqlite=no
  scale w1 "$work/w1_$n" "$w1_budget" "$sqlite" "w1, $n rows a side"
  rm -rf "$work/w1_$n"
done
mkdir -p "$work/w3"
"$generate" "$work/w3" 10 10 20000 10
scale w3 "$work/w3" "$w3_budget" yes "w3, 20000 x 20000 rows, 100 keys"
cat "$report"
