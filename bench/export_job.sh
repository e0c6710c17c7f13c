#!/usr/bin/env bash
# The exported job at scale: workload W1 (two tables of n rows a side on
# unique keys) run by the tool, exported by zundervik-export, and run from
# the export on sqlite3 (cd DIR && sqlite3 < sqlite3.sql) and on Dask
# (cd DIR && python3 job_dask.py --workers 2: a local cluster of two worker
# processes, started by the job). Each is run once, after the rows of
# sqlite3 and Dask are checked against the tool's result section; time is
# wall-clock time, peak the largest sum of the resident sets of the
# command's whole process tree (sampled every 0.1 s). Writes
# build/bench/export.md.
#
#   bash bench/export_job.sh ["1000000 10000000"]
#
# bench/scaling.sh runs it at its end. Needs Debian's sqlite3 and
# python3-distributed (/usr/bin/python3). A size of n rows needs about
# 200 * n bytes of disk.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
read -r -a sizes <<< "${1:-1000000 10000000}"
export LC_ALL=C

if [ ! -x "$root/build/bench/zundervik-export" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench >/dev/null
fi
tool=$root/build/bench/zundervik
exporter=$root/build/bench/zundervik-export
generate=$root/build/bench/bench/generate_workloads
work=$root/build/bench/export
source "$root/bench/common.sh"

# Runs "$1" in a session of its own and sets `seconds` and `peak_mib`.
measure_tree() {
  local start end pid kib peak=0
  start=$(date +%s.%N)
  setsid bash -c "$1" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    kib=$(ps -o rss= --sid "$pid" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
    ((kib > peak)) && peak=$kib
    sleep 0.1
  done
  wait "$pid"
  end=$(date +%s.%N)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  peak_mib=$(awk -v kb="$peak" 'BEGIN { printf "%.0f", kb / 1024 }')
}

report=$root/build/bench/export.md
{
  echo "Exported job of $(date -u +%Y-%m-%d) on $(nproc) cores, one run each; seconds / peak MiB of the whole process tree."
  echo
  echo "| rows a side | zundervik | zundervik-export | sqlite3 < sqlite3.sql | job_dask.py, 2 workers |"
  echo "|---|---|---|---|---|"
} > "$report"

for n in "${sizes[@]}"; do
  rm -rf "$work"
  mkdir -p "$work"
  cd "$work"
  "$generate" "$work" "$n" 10 10 10 >/dev/null
  rm -f w2* w3* w5*
  line="| $n |"
  measure_tree "$tool w1.txt w1.out > /dev/null"
  line+=" $seconds / $peak_mib |"
  measure_tree "$exporter w1.txt ex"
  line+=" $seconds / $peak_mib |"
  measure_tree "cd ex && sqlite3 < sqlite3.sql > ../sqlite.rows"
  cmp -s <(tool_rows w1) sqlite.rows || { echo "w1 $n: sqlite3 rows differ from the tool's" >&2; exit 1; }
  line+=" $seconds / $peak_mib |"
  measure_tree "cd ex && /usr/bin/python3 job_dask.py --workers 2 > ../dask.rows 2> ../dask.err"
  cmp -s <(tool_rows w1) dask.rows || { echo "w1 $n: Dask rows differ from the tool's" >&2; exit 1; }
  line+=" $seconds / $peak_mib |"
  echo "$line" | tee -a "$report"
  cd "$root"
done
rm -rf "$work"
cat "$report"
