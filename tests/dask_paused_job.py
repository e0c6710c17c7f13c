#!/usr/bin/python3
"""Runs an exported Dask job as `python3 job_dask.py ARGS...` runs it, but
holds it once its cluster is up and before it computes, so that a test can
look at what the job's processes listen on.

  usage: dask_paused_job.py DIR GO ARGS...
When the job is about to compute it writes "cluster up" on standard output
and waits until a writer opens and closes the FIFO GO; then the job goes on
and prints its rows after that line.
"""

import importlib.util
import sys


def main():
    directory, go, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    source = importlib.util.spec_from_file_location(
        "exported_job", directory + "/job_dask.py"
    )
    job = importlib.util.module_from_spec(source)
    source.loader.exec_module(job)
    compute = job.result_parts

    def held(*arguments, **options):
        sys.stdout.write("cluster up\n")
        sys.stdout.flush()
        with open(go, "rb") as fifo:
            fifo.read()
        return compute(*arguments, **options)

    job.result_parts = held
    sys.argv[0] = directory + "/job_dask.py"
    return job.main(args)


if __name__ == "__main__":
    sys.exit(main())
