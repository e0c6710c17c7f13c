#!/usr/bin/env bash
# Time and CPU/wall of each phase of the large job on every core count:
# W1's shape (two tables of n rows a side on unique keys) at the default
# budget, run by bench/phase_times (the tool's command line in process,
# with the wall clock and the process's CPU time read at each phase's
# start) pinned to the first N cores with taskset, in interleaved rounds
# (every core count once a round), after the output and the trace of each
# core count are checked equal to those of the run on all cores.
#
#   bash bench/phases.sh [RUNS] [ROWS] [CORES ...]
#
# Defaults: 3 rounds, 10000000 rows a side, the core counts 1 2 4 and all
# of this machine's. Prints the medians of each phase, a table per core
# count, and writes them to build/bench/phases.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-3}
rows=${2:-10000000}
shift $(($# > 2 ? 2 : $#))
all=$(nproc)
read -r -a cores <<< "${*:-1 2 4 $all}"
export LC_ALL=C

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
timer=$root/build/bench/bench/phase_times
work=$root/build/bench/phases
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
"$root/build/bench/bench/generate_workloads" "$work" "$rows" 10 10 10 >/dev/null
cd "$work"
rm -f w2* w3* w4* w5*

"$timer" w1.txt w1.out > w1.trace 2>/dev/null
for n in "${cores[@]}"; do
  taskset -c "0-$((n - 1))" "$timer" w1.txt "w1.$n.out" > "w1.$n.trace" 2>/dev/null
  cmp -s w1.out "w1.$n.out" && cmp -s w1.trace "w1.$n.trace" ||
    { echo "$n cores: the bytes differ from the run on all cores" >&2; exit 1; }
  rm -f "w1.$n.out" "w1.$n.trace"
done

for ((round = 1; round <= runs; round++)); do
  for n in "${cores[@]}"; do
    rm -f w1.out w1.trace  # a new file each run, as in bench/cores.sh
    sync
    taskset -c "0-$((n - 1))" "$timer" w1.txt w1.out > w1.trace 2> "phases.$n.$round"
  done
done

{
  echo "Phases of $(date -u +%F) on $all cores; $rows rows a side; medians of $runs interleaved rounds of bench/phase_times."
  for n in "${cores[@]}"; do
    echo
    echo "$n cores (taskset -c 0-$((n - 1))):"
    echo
    echo "| phase | wall s | CPU s | CPU / wall |"
    echo "|---|---|---|---|"
    # Every round's rows of a phase, by the phase's place in the run.
    cat "phases.$n".* | awk -F' [|] ' -v runs="$runs" '
      /^\| [a-z]/ && $1 != "| phase" {
        name = substr($1, 3)
        if (!(name in seen)) { seen[name] = 1; order[++names] = name }
        wall[name, ++count[name]] = $2; cpu[name, count[name]] = $3
      }
      function median(a, name, k,   i, j, t, v) {
        for (i = 1; i <= k; i++) v[i] = a[name, i]
        for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
          t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
        }
        return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
      }
      END {
        for (i = 1; i <= names; i++) {
          name = order[i]
          if (name == "starting") continue
          w = median(wall, name, count[name]); c = median(cpu, name, count[name])
          printf "| %s | %.3f | %.3f | %.2f |\n", name, w, c, (w > 0 ? c / w : 0)
        }
      }'
  done
} > "$root/build/bench/phases.md"
cat "$root/build/bench/phases.md"
