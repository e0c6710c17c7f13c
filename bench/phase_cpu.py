#!/usr/bin/env python3
"""CPU time over wall time of each phase of one run of the tool: how many
cores the phase keeps busy. The tool's standard error is a terminal, so
that it draws its progress line (a phase shows once the job has run a
second, and the line is redrawn a few times a second: phase edges are
known to about a quarter of a second); its CPU time, all threads, is read
from /proc/PID/stat every 10 ms. The trace goes to a file.

  usage: bench/phase_cpu.py BINARY INPUT OUTPUT [TRACE]

Prints, per phase seen, its wall time, CPU time and their ratio.
"""
import os
import pty
import select
import subprocess
import sys
import time

binary, input_file, output_file = sys.argv[1:4]
trace_file = sys.argv[4] if len(sys.argv) > 4 else "/dev/null"
ticks = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


primary, secondary = pty.openpty()
with open(trace_file, "wb") as trace:
    job = subprocess.Popen([binary, input_file, output_file], stdout=trace,
                           stderr=secondary, stdin=subprocess.DEVNULL)
os.close(secondary)
shown = b""
phase = None
samples = []  # (wall, cpu, phase)
while job.poll() is None:
    ready, _, _ = select.select([primary], [], [], 0.01)
    if ready:
        try:
            shown += os.read(primary, 65536)
        except OSError:
            pass
        line = shown.rsplit(b"\r", 1)[-1] if b"\r" in shown else shown
        if line.startswith(b"zundervik: ") and b":" in line[11:]:
            phase = line[11:].split(b":", 1)[0].decode(errors="replace")
        shown = shown[-4096:]
    try:
        samples.append((time.perf_counter(), cpu_seconds(job.pid), phase))
    except (FileNotFoundError, ProcessLookupError, IndexError):
        break
job.wait()

print("| phase | wall s | CPU s | CPU / wall |")
print("|---|---|---|---|")
phases = []
for sample in samples:
    if sample[2] is not None and (not phases or phases[-1][0] != sample[2]):
        phases.append((sample[2], sample, sample))
    elif phases and phases[-1][0] == sample[2]:
        phases[-1] = (phases[-1][0], phases[-1][1], sample)
for name, first, last in phases:
    wall = last[0] - first[0]
    cpu = last[1] - first[1]
    ratio = cpu / wall if wall > 0 else float("nan")
    print(f"| {name} | {wall:.2f} | {cpu:.2f} | {ratio:.2f} |")
