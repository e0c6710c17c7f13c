#!/usr/bin/python3
"""Runs the Dask jobs of many exports on one local cluster of two worker
processes on loopback, started once, so that no job pays for a cluster or
for Python's start-up of its own.

  usage: dask_driver.py LIST
LIST holds one export directory a line. Each directory's job_dask.py is
loaded, the jobs are computed together (one round of the scheduler for
all), and each one's rows are written to DIR/dask_rows.txt. A line
"spread DIR" runs that job in partitions of 4 KiB and writes the number of
workers that ran its tasks to DIR/dask_workers.txt; a line "standalone DIR"
runs DIR/job_dask.py as a program against the cluster (--scheduler, --data) and
writes its standard output to DIR/dask_rows.txt.
"""

import importlib.util
import subprocess
import sys

import dask
from distributed import Client, get_task_stream


def load_job(directory, number):
    source = importlib.util.spec_from_file_location(
        "exported_job_%d" % number, directory + "/job_dask.py"
    )
    job = importlib.util.module_from_spec(source)
    source.loader.exec_module(job)
    return job


def write_rows(directory, rows):
    with open(directory + "/dask_rows.txt", "wb") as out:
        out.write(b"".join(row + b"\n" for row in rows))


def main():
    with open(sys.argv[1]) as listing:
        lines = [line.rstrip("\n") for line in listing if line.strip()]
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
                    rows = job.result_rows(directory, blocksize=4096)
                workers = {task["worker"] for task in tasks.data}
                with open(directory + "/dask_workers.txt", "w") as out:
                    out.write("%d\n" % len(workers))
                write_rows(directory, rows)
            else:
                jobs.append((directory, job))
        computed = dask.compute(*[job.joined_rows(directory) for directory, job in jobs])
        for (directory, job), rows in zip(jobs, computed):
            write_rows(directory, job.sorted_rows(rows))
    finally:
        client.close()
        cluster.close()


if __name__ == "__main__":
    main()
