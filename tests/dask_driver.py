#!/usr/bin/python3
"""Runs the Dask jobs of many exports on one cluster of two worker processes
on loopback, started once, so that no job pays for a cluster or for
Python's start-up of its own.

  usage: dask_driver.py LIST
LIST holds one export directory a line. Each directory's job_dask.py is
loaded, the jobs are computed together (one round of the scheduler for
all), each job's workers write its part files in DIR/parts, and the parts
in order are copied to DIR/dask_rows.txt. The jobs take turns at three ways
to run: each table one partition and joined by broadcast; tables in blocks
of 64 bytes (many partitions) joined by broadcast; and in blocks of 64
bytes, every join a hash join of both sides shuffled (a cross product
partition by partition). A line "spread DIR" runs that job in partitions of
4 KiB with hash joins and writes to DIR/dask_workers.txt the number of
workers that ran its tasks and the number that wrote its part files; a line
"standalone DIR" runs DIR/job_dask.py as a program against the cluster
(--scheduler, --data) and writes its standard output to DIR/dask_rows.txt.

  usage: dask_driver.py --separate LIST
starts a scheduler and two workers as processes of their own, as on a
cluster (python3 -m distributed.cli.dask_scheduler, dask_worker), on
127.0.0.1; runs each listed DIR/job_dask.py as a program against them,
writes its standard output to DIR/dask_rows.txt, and the peak resident set
of that client process, in KiB, to DIR/client_peak.txt.
"""

import importlib.util
import os
import subprocess
import sys
import tempfile
import time

import dask
from distributed import Client, get_task_stream

TINY_BLOCKS = 64


def load_job(directory, number):
    source = importlib.util.spec_from_file_location(
        "exported_job_%d" % number, directory + "/job_dask.py"
    )
    job = importlib.util.module_from_spec(source)
    source.loader.exec_module(job)
    return job


def write_rows(directory, parts):
    with open(directory + "/dask_rows.txt", "wb") as out:
        for name in parts:
            with open(os.path.join(directory, "parts", name), "rb") as part:
                out.write(part.read())


def parts_dir(directory):
    path = os.path.join(directory, "parts")
    os.makedirs(path, exist_ok=True)
    return path


def run_together(lines):
    # The cluster as the jobs make their own: on loopback, no dashboard.
    first = lines[0].rpartition(" ")[2]
    cluster = load_job(first, len(lines)).local_cluster(2, None)
    client = Client(cluster)
    client.wait_for_workers(2)
    try:
        jobs = []
        for number, line in enumerate(lines):
            kind, _, directory = line.rpartition(" ")
            if kind == "standalone":
                with open(directory + "/dask_rows.txt", "wb") as rows:
                    subprocess.run(
                        [
                            sys.executable,
                            "job_dask.py",
                            "--scheduler",
                            cluster.scheduler_address,
                            "--data",
                            directory,
                        ],
                        cwd=directory,
                        stdout=rows,
                        check=True,
                    )
                continue
            job = load_job(directory, number)
            if kind == "spread":
                with get_task_stream(client) as tasks:
                    parts = job.result_parts(
                        client, directory, parts_dir(directory), blocksize=4096,
                        broadcast=0,
                    )
                workers = {task["worker"] for task in tasks.data}
                writers = {
                    task["worker"]
                    for task in tasks.data
                    if str(task["key"]).startswith("write_part-")
                }
                with open(directory + "/dask_workers.txt", "w") as out:
                    out.write("%d %d\n" % (len(workers), len(writers)))
                write_rows(directory, parts)
                continue
            way = number % 3
            tasks = job.written_parts(
                directory,
                parts_dir(directory),
                threads=2,
                blocksize=None if way == 0 else TINY_BLOCKS,
                broadcast=0 if way == 2 else job.BROADCAST_BYTES,
            )
            jobs.append((directory, tasks))
        computed = dask.compute(*[tasks for _, tasks in jobs])
        for (directory, _), parts in zip(jobs, computed):
            write_rows(directory, parts)
    finally:
        client.close()
        cluster.close()


def peak_kib(process):
    """Waits for a child process; the peak of its resident set in KiB."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_maxrss


def run_separate(lines):
    python = sys.executable
    with tempfile.TemporaryDirectory() as scratch:
        address_file = os.path.join(scratch, "scheduler.json")
        loopback = ["--host", "127.0.0.1", "--no-dashboard"]
        servers = [
            subprocess.Popen(
                [python, "-m", "distributed.cli.dask_scheduler", "--port", "0",
                 "--scheduler-file", address_file] + loopback,
                stderr=subprocess.DEVNULL,
            )
        ]
        try:
            for _ in range(2):
                servers.append(
                    subprocess.Popen(
                        [python, "-m", "distributed.cli.dask_worker", "--nthreads",
                         "1", "--scheduler-file", address_file,
                         "--local-directory", scratch] + loopback,
                        stderr=subprocess.DEVNULL,
                    )
                )
            # Up when both workers have joined the scheduler.
            while not os.path.exists(address_file):
                time.sleep(0.1)
            with Client(scheduler_file=address_file) as client:
                client.wait_for_workers(2, timeout=120)
                address = client.scheduler.address
            for line in lines:
                directory = line.rpartition(" ")[2]
                with open(directory + "/dask_rows.txt", "wb") as rows:
                    job = subprocess.Popen(
                        [python, "job_dask.py", "--scheduler", address, "--data",
                         directory],
                        cwd=directory,
                        stdout=rows,
                    )
                    peak = peak_kib(job)
                if job.returncode != 0:
                    raise SystemExit("%s: the job exited with %d" % (directory,
                                                                     job.returncode))
                with open(directory + "/client_peak.txt", "w") as out:
                    out.write("%d\n" % peak)
        finally:
            for server in reversed(servers):
                server.terminate()
            for server in servers:
                server.wait(timeout=60)


def main():
    separate = sys.argv[1] == "--separate"
    with open(sys.argv[-1]) as listing:
        lines = [line.rstrip("\n") for line in listing if line.strip()]
    if separate:
        run_separate(lines)
    else:
        run_together(lines)


if __name__ == "__main__":
    main()
