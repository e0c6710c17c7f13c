#!/usr/bin/env bash
# Benchmarks the tool against sqlite3 and GNU sort + join on generated
# workloads. Each peer does the whole job from files: load, natural join,
# distinct rows in byte order, written to a file. Every peer's rows are
# checked against the tool's result section before anything is timed.
#
#   bash bench/run.sh [RUNS] [W1_ROWS W2_ROWS W3_ROWS W5_ROWS]
#
# Needs: hyperfine, sqlite3, coreutils, GNU time (Debian: hyperfine sqlite3
# time), plus what the build needs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-5}
sizes=("${2:-100000}" "${3:-20000}" "${4:-10000}" "${5:-2000}")
export LC_ALL=C

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
tool=$root/build/bench/zundervik
floor=$root/build/bench/bench/io_floor
work=$root/build/bench/workloads
rm -rf "$work"
mkdir -p "$work"
"$root/build/bench/bench/generate_workloads" "$work" "${sizes[@]}"
cp testadatok/testinput.txt "$work/w4.txt"
cd "$work"

# The helpers shared with scaling.sh: the peers' scripts, result checks
# and interleaved timing.
source "$root/bench/common.sh"

report=$root/build/bench/report.md
{
  echo "Benchmark of $(date -u +%Y-%m-%d) on $(nproc) cores; medians of $runs interleaved runs after a warm-up round, less the time of the launcher (GNU time and bash running an empty command, timed right before each program in every round); peak = largest resident set."
  echo
  echo "| workload | zundervik ms | I/O floor ms | sqlite3 ms | sort+join ms | zundervik/floor | zundervik/sqlite3 | zundervik/sort+join | peak KB zundervik / sqlite3 / sort+join | fastest |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
} > "$report"

launchers=""
for w in w1 w2 w3 w5; do
  sqlite_script "$w"
  tool_cmd="$tool $w.txt $w.out > $w.trace"
  sqlite_cmd="sqlite3 < $w.sql"
  eval "$tool_cmd"
  # The I/O floor of this job: its input read, its output file, trace and
  # work files (about the input, and the result rows) written and read
  # back, with no work between (bench/io_floor.cpp).
  section=$(($(stat -c %s "$w.out") - $(stat -c %s "$w.txt")))
  floor_cmd="$floor $w.txt $w.floor $section $(stat -c %s "$w.trace") $section > $w.floortrace"
  check_peer "$w" sqlite sqlite3 "$sqlite_cmd"
  commands=("$tool_cmd" "$floor_cmd" "$sqlite_cmd")
  if [ "$w" != w2 ]; then
    coreutils_script "$w"
    check_peer "$w" coreutils sort+join "bash $w.coreutils.sh"
    commands+=("bash $w.coreutils.sh")
  fi
  peaks=()
  measure_interleaved "${commands[@]}"
  floor_ms=${medians[1]}
  sqlite_ms=${medians[2]}
  core_ms=${medians[3]:--}
  core_kb=${peaks[3]:--}
  fastest=$(printf '%s zundervik\n%s sqlite3\n%s sort+join\n' "${medians[0]}" "$sqlite_ms" "$core_ms" |
    grep -v '^- ' | sort -n | head -1 | cut -d' ' -f2)
  echo "| $w | ${medians[0]} | $floor_ms | $sqlite_ms | $core_ms | $(ratio "${medians[0]}" "$floor_ms") | $(ratio "${medians[0]}" "$sqlite_ms") | $(ratio "${medians[0]}" "$core_ms") | ${peaks[0]} / ${peaks[2]} / $core_kb | $fastest |" >> "$report"
  launchers+="${launchers:+, }$w $launcher_ms"
done

# Start-up: the bundled example against copying the same file.
hyperfine -N --style none --warmup 3 --runs $((runs * 10)) --export-csv w4.csv \
  -- "$tool w4.txt w4.out" "cp w4.txt w4.copy" >/dev/null
w4=($(median_ms w4.csv))
{
  echo "| w4 (bundled example) | ${w4[0]} | cp: ${w4[1]} | | | $(ratio "${w4[0]}" "${w4[1]}") | | | | |"
  echo
  echo "Median launcher time, taken off each program's own (ms): $launchers."
  echo "w4 is timed by hyperfine without a shell."
  echo
  echo "Scaling of w1 (two tables of n rows, unique keys), zundervik only; the"
  echo "sizes are timed in turns, like the programs above, in $((runs * 3)) rounds. Longer keys make the"
  echo "input file grow a little faster than the row count, so the bytes read and"
  echo "written (input, output file and trace) are shown too:"
  echo
  echo "| rows | ms | x previous size | MB in + out | x previous size | ms per MB | peak KB |"
  echo "|---|---|---|---|---|---|---|"
} >> "$report"
sizes=(25000 50000 100000 200000 400000)
commands=()
for n in "${sizes[@]}"; do
  mkdir -p "scale$n"
  "$root/build/bench/bench/generate_workloads" "scale$n" "$n" 10 10 10
  commands+=("cd scale$n && $tool w1.txt w1.out > w1.trace")
done
peaks=()
# The growth from one size to the next is a ratio of two medians, so it
# gets three times the rounds (these runs are short).
runs=$((runs * 3)) measure_interleaved "${commands[@]}"
megabytes=()
for n in "${sizes[@]}"; do
  megabytes+=("$(stat -c %s "scale$n/w1.txt" "scale$n/w1.out" "scale$n/w1.trace" |
    awk '{ sum += $1 } END { printf "%.1f", sum / 1e6 }')")
done
for i in "${!sizes[@]}"; do
  growth=- bytes_growth=-
  ((i > 0)) && growth=$(ratio "${medians[i]}" "${medians[i - 1]}") &&
    bytes_growth=$(ratio "${megabytes[i]}" "${megabytes[i - 1]}")
  echo "| ${sizes[i]} | ${medians[i]} | $growth | ${megabytes[i]} | $bytes_growth | $(ratio "${medians[i]}" "${megabytes[i]}") | ${peaks[i]} |" >> "$report"
done
printf "\nMedian launcher time, taken off each size's own: %s ms.\n" "$launcher_ms" >> "$report"
{
  echo
  echo "Peers, in plain words: sqlite3 loads every table into B-trees and sorts"
  echo "through them; GNU sort + join sorts both files (sort uses both cores) and"
  echo "merges them, and handles two tables only. The last column names the"
  echo "fastest program of each workload in this run."
} >> "$report"
cat "$report"
