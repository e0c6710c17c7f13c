#!/usr/bin/env python3
"""Times two builds of the tool against each other on the workloads that
bench/run.sh generates, in interleaved rounds (the order of the two
alternates), after checking that both write the same trace and output.
Prints, per workload, the median wall time of each and their ratio.

  usage: bench/compare_builds.py OLD_BINARY NEW_BINARY WORKLOAD_DIR [ROUNDS] [w1,w2,...]

WORKLOAD_DIR holds w1.txt ... as build/bench/bench/generate_workloads
writes them. The trace goes to a file, as in bench/run.sh.
"""
import os
import statistics
import subprocess
import sys
import time

old, new, folder = sys.argv[1], sys.argv[2], sys.argv[3]
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 15
workloads = sys.argv[5].split(",") if len(sys.argv) > 5 else ["w1", "w2", "w3", "w5"]
os.chdir(folder)


def run(binary, workload):
    started = time.perf_counter()
    with open(f"{workload}.trace", "wb") as trace:
        subprocess.run([binary, f"{workload}.txt", f"{workload}.out"], stdout=trace,
                       check=True)
    return time.perf_counter() - started


def written(binary, workload):
    run(binary, workload)
    with open(f"{workload}.out", "rb") as out, open(f"{workload}.trace", "rb") as trace:
        return out.read(), trace.read()


print("| workload | old ms | new ms | new / old | bytes |")
print("|---|---|---|---|---|")
for workload in workloads:
    same = written(old, workload) == written(new, workload)
    times = {old: [], new: []}
    for round_number in range(rounds):
        order = (old, new) if round_number % 2 == 0 else (new, old)
        for binary in order:
            times[binary].append(run(binary, workload))
    old_ms = statistics.median(times[old]) * 1000
    new_ms = statistics.median(times[new]) * 1000
    print(f"| {workload} | {old_ms:.1f} | {new_ms:.1f} | {new_ms / old_ms:.3f} | "
          f"{'same' if same else 'DIFFERENT'} |", flush=True)
