#!/usr/bin/env python3
"""Measures how long a job takes to exit after SIGINT in each phase.

Runs the tool on a generated input with its standard error on a terminal
(so that it draws its progress line) and its trace to /dev/null, sends SIGINT
once the progress line names a phase, and times the exit. Also times one run
left alone, phase by phase.

  usage: [SHAPE=unique|sort] [ROWS=3000000] bench/signal_to_exit.py [BINARY] [ROUNDS]
  (BINARY defaults to build/release/zundervik)
"""
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
binary = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(root, "build/release/zundervik")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3

# SHAPE=unique: two tables of ROWS rows each on unique keys, in different
# orders (long reading and joining phases, ROWS result rows sorted in
# memory). SHAPE=sort: 20,000 x 2,500 rows on 10 keys, one left row short of
# a value, so that a head is the start of every other and the 10,000,000
# result rows are made whole and sorted in memory (a long sort; right values
# of 30 digits with leading zeros make the rows of a head tie for 26 bytes).
SHAPE = os.environ.get("SHAPE", "unique")
ROWS = int(os.environ.get("ROWS", "3000000"))


def write_input(path):
    with open(path, "w") as f:
        if SHAPE == "sort":
            f.write("join(A, B)\nA(k int, a int)\n0\n")
            f.writelines(f"{i % 10},{i}\n" for i in range(40000))
            f.write("B(k int, b int)\n")
            f.writelines(f"{i * 7 % 10},{i:030d}\n" for i in range(2500))
            return
        f.write("join(A, B)\nA(k int, a int)\n")
        f.writelines(f"{i * 7919 % ROWS},{i}\n" for i in range(ROWS))
        f.write("B(k int, b int)\n")
        f.writelines(f"{i * 104729 % ROWS},{i}\n" for i in range(ROWS))


PHASES = ["splitting the input", "joining", "writing the result", "writing the output"]


def run(folder, stop_at=None):
    """Runs the job; returns the times (s) each phase was first shown, the
    signal was sent, its message came (files removed) and the job ended, and
    the exit status."""
    for name in os.listdir(folder):
        if name != "in.txt":
            os.remove(os.path.join(folder, name))
    primary, secondary = pty.openpty()
    with open(os.devnull, "wb") as trace:
        start = time.monotonic()
        child = subprocess.Popen([binary, "in.txt", "out.txt"], cwd=folder,
                                 stdout=trace, stderr=secondary)
    os.close(secondary)
    seen, text, signalled, reported = {}, "", None, None
    while True:
        try:
            chunk = os.read(primary, 65536).decode(errors="replace")
        except OSError:
            break
        if not chunk:
            break
        text += chunk
        now = time.monotonic() - start
        if signalled is not None and reported is None and "interrupted by signal" in text:
            reported = now
        for phase in PHASES:
            if phase not in seen and re.search(re.escape(phase), text):
                seen[phase] = now
                if phase == stop_at and signalled is None:
                    child.send_signal(signal.SIGINT)
                    signalled = time.monotonic() - start
    status = child.wait()
    ended = time.monotonic() - start
    os.close(primary)
    return seen, signalled, reported, ended, status


def main():
    with tempfile.TemporaryDirectory() as folder:
        write_input(os.path.join(folder, "in.txt"))
        seen, _, _, ended, status = run(folder)
        print(f"left alone: exit {status} after {ended:.2f} s; phases from (s): " +
              ", ".join(f"{p} {t:.2f}" for p, t in seen.items()))
        for phase in PHASES[:-1] + ["writing the output"]:
            delays, messages = [], []
            for _ in range(rounds):
                _, signalled, reported, ended, status = run(folder, stop_at=phase)
                left = [n for n in os.listdir(folder) if n != "in.txt"]
                if signalled is None:
                    print(f"{phase}: phase not seen (exit {status})")
                    continue
                delays.append(ended - signalled)
                if reported is not None:
                    messages.append(reported - signalled)
                if status != 128 + signal.SIGINT or left:
                    print(f"{phase}: exit {status}, files left: {left}")
            if delays:
                print(f"{phase}: SIGINT to its message (work stopped, files removed) "
                      f"{', '.join(f'{d * 1000:.0f}' for d in messages)} ms; "
                      f"to exit {', '.join(f'{d * 1000:.0f}' for d in delays)} ms")


if __name__ == "__main__":
    main()
