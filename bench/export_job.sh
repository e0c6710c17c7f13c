#!/usr/bin/env bash
# The exported job at scale, run as on a cluster: workload W1 (two tables of
# n rows a side on unique keys, bench/generate.cpp) run by the tool, exported
# by zundervik-export, and run from the export on sqlite3 (cd ex && sqlite3 <
# sqlite3.sql) and on Dask: a scheduler and N workers started as processes of
# their own (Debian's dask-scheduler and dask-worker, one thread each, on
# 127.0.0.1 only, no dashboard), then the job as their client (python3
# job_dask.py --scheduler ADDRESS --data ex). Every run's rows are checked
# against the tool's result section with cmp. Time is wall-clock time (for
# Dask, the client's: the cluster is up before it starts); peak is each
# process's own peak resident set (VmHWM, read from /proc before the servers
# are stopped; GNU time for the tool, sqlite3 and the client). Each figure is
# the median of RUNS runs, the programs taking turns within each round.
# Writes build/bench/export.md.
#
#   bash bench/export_job.sh ["1000000 3000000" [RUNS [WORKERS]]]
#
# WORKERS: the cluster sizes (default "1 2 4"). bench/scaling.sh runs it at
# its end. Needs Debian's sqlite3, time and python3-distributed
# (/usr/bin/python3). A size of n rows needs about 200 * n bytes of disk.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
read -r -a sizes <<< "${1:-1000000 3000000}"
runs=${2:-3}
read -r -a clusters <<< "${3:-1 2 4}"
export LC_ALL=C

if [ ! -x "$root/build/bench/zundervik-export" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench >/dev/null
fi
tool=$root/build/bench/zundervik
exporter=$root/build/bench/zundervik-export
generate=$root/build/bench/bench/generate_workloads
work=$root/build/bench/export
python=/usr/bin/python3
source "$root/bench/common.sh"

# Runs "$@" under GNU time; sets `seconds` and `peak_mib`.
timed() {
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@"
  read -r seconds kib < "$work/time.txt"
  peak_mib=$((kib / 1024))
}

# The peak resident set of a process in MiB.
hwm_mib() { awk '/^VmHWM:/ { printf "%d", $2 / 1024 }' "/proc/$1/status"; }

# Starts a scheduler and $1 workers; sets `scheduler_pid`, `worker_pids`
# (each nanny) and `address`.
start_cluster() {
  local i
  rm -f "$work/scheduler.json"
  dask-scheduler --host 127.0.0.1 --port 0 --no-dashboard \
    --scheduler-file "$work/scheduler.json" 2> "$work/scheduler.log" &
  scheduler_pid=$!
  worker_pids=()
  for ((i = 0; i < $1; i++)); do
    dask-worker --host 127.0.0.1 --nthreads 1 --no-dashboard \
      --scheduler-file "$work/scheduler.json" --local-directory "$work/space" \
      2> "$work/worker$i.log" &
    worker_pids+=($!)
  done
  until [ -s "$work/scheduler.json" ]; do sleep 0.1; done
  address=$("$python" -c '
import sys
from distributed import Client
with Client(scheduler_file=sys.argv[1]) as client:
    client.wait_for_workers(int(sys.argv[2]), timeout=120)
    print(client.scheduler.address)' "$work/scheduler.json" "$1")
}

# The peaks of the cluster's processes (scheduler, then each worker process:
# the largest child of its nanny), then stops it; sets `scheduler_mib`,
# `worker_mibs` and `nanny_mib` (the largest nanny).
stop_cluster() {
  local nanny child peak
  scheduler_mib=$(hwm_mib "$scheduler_pid")
  worker_mibs=()
  nanny_mib=0
  for nanny in "${worker_pids[@]}"; do
    peak=0
    for child in $(pgrep -P "$nanny"); do
      ((peak < $(hwm_mib "$child"))) && peak=$(hwm_mib "$child")
    done
    worker_mibs+=("$peak")
    ((nanny_mib < $(hwm_mib "$nanny"))) && nanny_mib=$(hwm_mib "$nanny")
  done
  kill -TERM "${worker_pids[@]}"
  wait "${worker_pids[@]}" 2>/dev/null || true
  kill -TERM "$scheduler_pid"
  wait "$scheduler_pid" 2>/dev/null || true
}

median() { tr ' ' '\n' | awk 'NF' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

report=$root/build/bench/export.md
{
  echo "Exported job of $(date -u +%Y-%m-%d) on $(nproc) cores, medians of $runs runs."
  echo "Seconds / peak MiB; for Dask the client's seconds and its peak, the"
  echo "scheduler's peak, the largest worker's peak and the largest process."
  echo
  echo "| rows a side | program | seconds | client MiB | scheduler MiB | largest worker MiB | largest process MiB |"
  echo "|---|---|---|---|---|---|---|"
} > "$report"

for n in "${sizes[@]}"; do
  rm -rf "$work"
  mkdir -p "$work/space"
  cd "$work"
  "$generate" "$work" "$n" 10 10 10 >/dev/null
  rm -f w2* w3* w5*
  "$tool" w1.txt w1.out > /dev/null
  "$exporter" w1.txt ex
  tool_rows w1 > tool.rows
  declare -A secs=() client=() sched=() worker=() largest=()
  for ((r = 0; r < runs; r++)); do
    timed "$tool" w1.txt w1.out
    secs[tool]+=" $seconds"; client[tool]+=" $peak_mib"
    (cd ex && timed sqlite3 < sqlite3.sql > ../sqlite.rows)
    read -r seconds kib < "$work/time.txt"
    cmp sqlite.rows tool.rows
    secs[sqlite3]+=" $seconds"; client[sqlite3]+=" $((kib / 1024))"
    for workers in "${clusters[@]}"; do
      start_cluster "$workers"
      (cd ex && timed "$python" job_dask.py --scheduler "$address" --data "$work/ex" \
        > ../dask.rows 2> ../dask.err)
      read -r seconds kib < "$work/time.txt"
      stop_cluster
      cmp dask.rows tool.rows
      key=dask$workers
      top=$(printf '%s\n' "${worker_mibs[@]}" | sort -n | tail -n 1)
      big=$(printf '%s\n' "$top" "$scheduler_mib" "$((kib / 1024))" | sort -n | tail -n 1)
      secs[$key]+=" $seconds"; client[$key]+=" $((kib / 1024))"
      sched[$key]+=" $scheduler_mib"; worker[$key]+=" $top"; largest[$key]+=" $big"
      echo "w1 $n, $workers workers, run $r: $seconds s; client $((kib / 1024)), scheduler $scheduler_mib, workers ${worker_mibs[*]} MiB (nannies up to $nanny_mib)" >&2
    done
  done
  for key in tool sqlite3 "${clusters[@]/#/dask}"; do
    case $key in
      tool) name="zundervik" ;;
      sqlite3) name="sqlite3 < sqlite3.sql" ;;
      *) name="job_dask.py, ${key#dask} workers" ;;
    esac
    line="| $n | $name | $(median <<< "${secs[$key]}") | $(median <<< "${client[$key]}") |"
    if [[ $key == dask* ]]; then
      line+=" $(median <<< "${sched[$key]}") | $(median <<< "${worker[$key]}") | $(median <<< "${largest[$key]}") |"
    else
      line+=" - | - | $(median <<< "${client[$key]}") |"
    fi
    echo "$line" | tee -a "$report"
  done
  unset secs client sched worker largest
  cd "$root"
done
rm -rf "$work"
cat "$report"
