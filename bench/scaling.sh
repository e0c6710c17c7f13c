#!/usr/bin/env bash
# Scaling run: the tool at its default budget and under ZUNDERVIK_MEMORY,
# beside GNU sort + join (LC_ALL=C, its default buffer), sqlite3 with a
# database file and DuckDB at three memory limits, timed in the same
# interleaved rounds, each with its peak resident set. Every peer's rows
# are checked against the tool's result section before anything is timed;
# a DuckDB run that gives up for want of memory is reported as "out of
# memory" and not timed. Writes build/bench/scaling.md (the tables),
# docs/scaling.dat (the figures) and, where gnuplot is present,
# docs/scaling.svg (bench/scaling.gp draws it from them).
#
#   bash bench/scaling.sh [RUNS] [W1 row counts, e.g. "2000000 10000000"]
#
# Environment: W1_BUDGET (default 32M) and W3_BUDGET (default 16M), the
# tool's budget for W1 (two tables, unique keys) and for W3's shape at
# 20,000 x 20,000 rows on 100 keys (about 4,000,000 result rows);
# SQLITE_MAX_ROWS (default 2000000) and DUCKDB_MAX_ROWS (default 10000000):
# larger W1 sizes skip that peer; DUCKDB_LIMITS (default "64MB 256MB 1GB").
# DuckDB runs where node and npm are present: the script installs the npm
# package @duckdb/node-api into bench/node_modules (not a build or test
# dependency). Needs what bench/run.sh needs, and gnuplot (Debian:
# gnuplot-nox) for the picture. A size of n rows needs about 160 * n bytes
# of disk.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-3}
read -r -a w1_sizes <<< "${2:-1000000 2000000 5000000 10000000}"
w1_budget=${W1_BUDGET:-32M}
w3_budget=${W3_BUDGET:-16M}
sqlite_max_rows=${SQLITE_MAX_ROWS:-2000000}
duckdb_max_rows=${DUCKDB_MAX_ROWS:-10000000}
read -r -a duckdb_limits <<< "${DUCKDB_LIMITS:-64MB 256MB 1GB}"
export LC_ALL=C

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
tool=$root/build/bench/zundervik
generate=$root/build/bench/bench/generate_workloads
work=$root/build/bench/scaling
rm -rf "$work"
mkdir -p "$work"
source "$root/bench/common.sh"

duckdb=no
if command -v node >/dev/null && command -v npm >/dev/null; then
  if [ ! -d bench/node_modules/@duckdb/node-api ]; then
    (cd bench && npm install --no-save --no-audit --no-fund --silent @duckdb/node-api >/dev/null)
  fi
  duckdb=yes
fi

# The programs, in the order of every table and of the data file.
names=("zundervik" "zundervik, budget" "sort+join" "sqlite3")
for limit in "${duckdb_limits[@]}"; do names+=("DuckDB $limit"); done

report=$root/build/bench/scaling.md
# The figures are kept beside the picture, so that it can be redrawn.
data=$root/docs/scaling.dat
header="| workload |"
rule="|---|"
for name in "${names[@]}"; do header+=" $name |" && rule+="---|"; done
{
  echo "Scaling run of $(date -u +%Y-%m-%d) on $(nproc) cores; medians of $runs interleaved runs after a warm-up round, less the launcher's time; peak = largest resident set. A dash: not run at that size."
  echo
  echo "Seconds:"
  echo
  echo "$header zundervik, budget / sort+join |"
  echo "$rule---|"
} > "$report"
peak_table=""
echo "# rows a side, then seconds of: zundervik, zundervik at $w1_budget, sort+join, sqlite3, DuckDB at ${duckdb_limits[*]}; then peak MiB of each (NaN: not run or out of memory)" > "$data"

# Per program, the W1 sizes at which it ran out of memory, and whether it
# ran at any: the picture names those that never did.
out_of_memory=()
ran=()

# Runs every program on workload $1 (in directory $2) with the budget $3;
# $4 is the row count for the data file (empty: no line there), $5 the
# label. Fills the report's two tables.
scale() {
  local w=$1 dir=$2 budget=$3 rows=$4 label=$5
  cd "$dir"
  local commands=() outcome=() i
  local tool_cmd="$tool $w.txt $w.out > $w.trace"
  local budget_cmd="ZUNDERVIK_MEMORY=$budget $tool $w.txt $w.budget.out > $w.budget.trace"
  eval "$tool_cmd"
  eval "$budget_cmd"
  cmp -s "$w.out" "$w.budget.out" && cmp -s "$w.trace" "$w.budget.trace" ||
    { echo "$w: the output under ZUNDERVIK_MEMORY=$budget differs" >&2; exit 1; }
  coreutils_script "$w"
  check_peer "$w" coreutils sort+join "bash $w.coreutils.sh"
  commands=("$tool_cmd" "$budget_cmd" "bash $w.coreutils.sh")
  outcome=(timed timed timed)
  if [ -z "$rows" ] || ((rows <= sqlite_max_rows)); then
    sqlite_script "$w"
    local sqlite_cmd="rm -f $w.db && sqlite3 $w.db < $w.sql"
    check_peer "$w" sqlite sqlite3 "$sqlite_cmd"
    commands+=("$sqlite_cmd") && outcome+=(timed)
  else
    commands+=(":") && outcome+=(-)
  fi
  duckdb_script "$w"
  for limit in "${duckdb_limits[@]}"; do
    local duck_cmd="rm -rf duckdb.tmp && node $root/bench/duckdb_join.mjs $w.duckdb.sql $limit"
    if [ "$duckdb" = no ] || { [ -n "$rows" ] && ((rows > duckdb_max_rows)); }; then
      commands+=(":") && outcome+=(-)
    elif eval "$duck_cmd" 2>/dev/null; then
      cmp -s <(tool_rows "$w") "$w.duckdb.out" ||
        { echo "$w: DuckDB rows differ from the tool's" >&2; exit 1; }
      commands+=("$duck_cmd") && outcome+=(timed)
    elif [ $? = 3 ]; then
      commands+=(":") && outcome+=("out of memory")
    else
      echo "$w: DuckDB failed at $limit" >&2 && exit 1
    fi
  done
  rm -rf duckdb.tmp
  # Only the programs that ran are timed.
  local timed=()
  for i in "${!commands[@]}"; do [ "${outcome[i]}" = timed ] && timed+=("${commands[i]}"); done
  peaks=()
  measure_interleaved "${timed[@]}"
  local line="| $label |" peak_line="| $label |" data_line="$rows" data_peaks="" j=0
  local seconds mib
  for i in "${!commands[@]}"; do
    if [ "${outcome[i]}" = timed ]; then
      seconds=$(awk -v ms="${medians[j]}" 'BEGIN { printf "%.2f", ms / 1000 }')
      mib=$(awk -v kb="${peaks[j]}" 'BEGIN { printf "%.1f", kb / 1024 }')
      ((i == 1)) && budget_ms=${medians[j]}
      ((i == 2)) && join_ms=${medians[j]}
      j=$((j + 1))
      line+=" $seconds |" && peak_line+=" $mib |"
      data_line+=" $seconds" && data_peaks+=" $mib"
    else
      line+=" ${outcome[i]} |" && peak_line+=" ${outcome[i]} |"
      data_line+=" NaN" && data_peaks+=" NaN"
      [ -n "$rows" ] && [ "${outcome[i]}" = "out of memory" ] && out_of_memory[i]+="$rows "
    fi
    [ -n "$rows" ] && [ "${outcome[i]}" = timed ] && ran[i]=yes
  done
  echo "$line $(ratio "$budget_ms" "$join_ms") |" >> "$report"
  peak_table+="$peak_line"$'\n'
  [ -n "$rows" ] && echo "$data_line$data_peaks" >> "$data"
  rm -f ./*.out ./*.trace ./*.db ./*.a ./*.b
  cd "$work"
}

for n in "${w1_sizes[@]}"; do
  mkdir -p "$work/w1_$n"
  "$generate" "$work/w1_$n" "$n" 10 10 10
  scale w1 "$work/w1_$n" "$w1_budget" "$n" "w1, $n rows a side (budget $w1_budget)"
  rm -rf "$work/w1_$n"
done
mkdir -p "$work/w3"
"$generate" "$work/w3" 10 10 20000 10
scale w3 "$work/w3" "$w3_budget" "" "w3, 20000 x 20000 rows, 100 keys (budget $w3_budget)"
{
  echo
  echo "Peak MiB:"
  echo
  echo "$header"
  echo "$rule"
  printf '%s' "$peak_table"
} >> "$report"
if command -v gnuplot >/dev/null; then
  note=""
  for i in "${!names[@]}"; do
    [ -n "${out_of_memory[i]:-}" ] && [ -z "${ran[i]:-}" ] &&
      note+="${note:+\\n}${names[i]}: out of memory at every size"
  done
  gnuplot -e "data='$data'; budget='$w1_budget'; note=\"$note\"" "$root/bench/scaling.gp" \
    > "$root/docs/scaling.svg"
fi
cat "$report"

# The exported job (zundervik-export) on sqlite3 and on Dask, at the sizes
# of EXPORT_SIZES: build/bench/export.md.
bash "$root/bench/export_job.sh" "${EXPORT_SIZES:-1000000 10000000}"
