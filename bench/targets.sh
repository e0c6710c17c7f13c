#!/usr/bin/env bash
# The large-job figures of the benchmark page: W1's shape (two tables of n
# rows a side on unique keys) at its default budget against its I/O floor,
# and under a memory budget against GNU sort + join, with the peak resident
# set of each. Programs are timed in interleaved rounds (common.sh); the
# outputs at every budget, and of OLD when given, are checked equal to the
# default run's, and sort + join's rows to its result section, first.
#
#   bash bench/targets.sh [RUNS] [ROWS] [BUDGET] [OLD_BINARY]
#
# Defaults: 3 rounds, 10000000 rows a side, a budget of 32M; WARMUP=0
# leaves out the warm-up round (the runs that check the bytes come first
# anyway). With
# OLD_BINARY (an earlier build of the tool), it runs beside the new one at
# the default budget and at BUDGET, so that the two are compared in the
# same rounds. Writes build/bench/targets.md. ROWS rows a side need about
# 160 * ROWS bytes of disk; the workload is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-3}
rows=${2:-10000000}
budget=${3:-32M}
old=${4:-}
export LC_ALL=C

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
tool=$root/build/bench/zundervik
floor=$root/build/bench/bench/io_floor
work=$root/build/bench/targets
rm -rf "$work"
mkdir -p "$work"
"$root/build/bench/bench/generate_workloads" "$work" "$rows" 10 10 10
cd "$work"
rm -f w2* w3* w5*
source "$root/bench/common.sh"
trap 'rm -rf "$work"' EXIT

w=w1
names=("zundervik" "I/O floor" "zundervik, $budget" "sort+join")
commands=("$tool $w.txt $w.out > $w.trace"
  "$floor $w.txt $w.floor SECTION TRACE SECTION > $w.floortrace"
  "ZUNDERVIK_MEMORY=$budget $tool $w.txt $w.budget.out > $w.budget.trace"
  "bash $w.coreutils.sh")
if [ -n "$old" ]; then
  names+=("old zundervik" "old zundervik, $budget")
  commands+=("$old $w.txt $w.old.out > $w.old.trace"
    "ZUNDERVIK_MEMORY=$budget $old $w.txt $w.oldbudget.out > $w.oldbudget.trace")
fi

# One run of each first: the bytes every later round must give again.
eval "${commands[0]}"
section=$(($(stat -c %s "$w.out") - $(stat -c %s "$w.txt")))
commands[1]=${commands[1]//SECTION/$section}
commands[1]=${commands[1]//TRACE/$(stat -c %s "$w.trace")}
for i in 2 4 5; do
  [ -n "${commands[i]:-}" ] || continue
  eval "${commands[i]}"
  out=$(awk '{ for (i = 1; i <= NF; i++) if ($i == ">") print $(i - 1) }' <<< "${commands[i]}")
  trace=${commands[i]##*> }
  cmp -s "$w.out" "$out" && cmp -s "$w.trace" "$trace" ||
    { echo "targets: ${names[i]} wrote other bytes than zundervik" >&2; exit 1; }
done
coreutils_script "$w"
check_peer "$w" coreutils sort+join "bash $w.coreutils.sh"
rm -f ./*.old.* ./*.oldbudget.* ./*.budget.* ./*.coreutils.out

peaks=()
measure_interleaved "${commands[@]}"

report=$root/build/bench/targets.md
{
  echo "Large jobs, $(date -u +%Y-%m-%d), $(nproc) cores: W1's shape at $rows rows a side;"
  warmup="after a warm-up round"
  [ "${WARMUP:-1}" = 0 ] && warmup="without a warm-up round"
  echo "medians of $runs interleaved rounds $warmup, less the launcher's time ($launcher_ms ms)."
  echo
  echo "| program | seconds | peak MiB |"
  echo "|---|---|---|"
  for i in "${!names[@]}"; do
    printf '| %s | %.2f | %.1f |\n' "${names[i]}" "$(awk -v ms="${medians[i]}" 'BEGIN { print ms / 1000 }')" \
      "$(awk -v kb="${peaks[i]}" 'BEGIN { print kb / 1024 }')"
  done
  echo
  echo "zundervik / I/O floor: $(ratio "${medians[0]}" "${medians[1]}");" \
    "zundervik at $budget / sort+join: $(ratio "${medians[2]}" "${medians[3]}")."
  if [ -n "$old" ]; then
    echo "new / old: $(ratio "${medians[0]}" "${medians[4]}") at the default budget," \
      "$(ratio "${medians[2]}" "${medians[5]}") at $budget."
  fi
} > "$report"
cat "$report"
