#!/usr/bin/python3
"""One zundervik join on Dask, exported by zundervik-export.

Prints the result rows of zundervik's output file on standard output, one a
line: the tables of this directory joined from left to right on their
common columns, each row's values joined by commas, each row once, sorted
in byte order.

  cd DIR && python3 job_dask.py
      starts a local cluster of worker processes on this machine, listening
      on 127.0.0.1 only, with no dashboard
  python3 job_dask.py --dashboard 127.0.0.1:8787
      the same with the scheduler's dashboard at that address
  python3 job_dask.py --scheduler tcp://HOST:8786 --data /shared/DIR
      runs on a cluster that is up; every worker reads the CSV files at
      /shared/DIR (storage they all see)
"""

import argparse
import os
import sys

# The tables (CSV files and their columns), the joins from left to right
# (each table under an alias of its position; "on": pairs of the result's
# column and this table's that must be equal; none: every combination), and
# the columns of a result row.
JOB = None  # filled in by zundervik-export


def read_table(data_dir, table, alias, blocksize):
    """A table with every value as its exact text: no type guessing, no NA,
    bytes kept (Latin-1 maps each byte to one character and back)."""
    import dask.dataframe as dd

    table_info = JOB["tables"][table]
    frame = dd.read_csv(
        os.path.join(data_dir, table_info["file"]),
        dtype=str,
        keep_default_na=False,
        na_filter=False,
        encoding="latin-1",
        quotechar='"',
        doublequote=True,
        skipinitialspace=False,
        skip_blank_lines=False,
        blocksize=blocksize,
    )
    return frame.rename(columns={c: alias + "__" + c for c in table_info["columns"]})


def row_texts(part, select):
    """The row text of each joined row: the selected values, comma-joined."""
    import pandas as pd

    empty = pd.Series("", index=part.index, dtype=object)
    values = [part[c].astype(object) if c is not None else empty for c in select]
    if not values:
        return empty
    text = values[0]
    for value in values[1:]:
        text = text + "," + value
    return text


def joined_rows(data_dir, blocksize="64MB"):
    """The distinct result rows (a Dask series), not yet computed."""
    joined = None
    for step in JOB["steps"]:
        right = read_table(data_dir, step["table"], step["alias"], blocksize)
        if joined is None:
            joined = right
        elif step["on"]:
            joined = joined.merge(
                right,
                how="inner",
                left_on=[left for left, _ in step["on"]],
                right_on=[right_column for _, right_column in step["on"]],
            )
        else:
            joined = (
                joined.assign(_every="")
                .merge(right.assign(_every=""), how="inner", on="_every")
                .drop(columns="_every")
            )
    rows = joined.map_partitions(row_texts, JOB["select"], meta=("row", object))
    return rows.drop_duplicates()


def sorted_rows(rows):
    """The computed distinct rows as bytes, sorted in byte order."""
    return sorted(row.encode("latin-1") for row in rows)


def result_rows(data_dir, blocksize="64MB"):
    """The result rows as bytes, sorted in byte order, each once."""
    return sorted_rows(joined_rows(data_dir, blocksize).compute())


# Where the local cluster listens: its scheduler and workers, and the web
# server that every Dask server starts (for its health and metrics pages,
# the dashboard aside). Port 0 takes a free port, so no port of another
# program is in the way.
LOCAL_HOST = "127.0.0.1"


def local_cluster(workers, dashboard):
    """A cluster of worker processes on this machine that listens on
    LOCAL_HOST only, the dashboard only at the address asked for. Each
    address is given: where Dask is given none, some versions serve the web
    pages on every interface, the scheduler's on port 8787."""
    from distributed import LocalCluster

    nowhere = LOCAL_HOST + ":0"
    cluster = LocalCluster(
        n_workers=0,
        threads_per_worker=1,
        processes=True,
        host=LOCAL_HOST,
        dashboard_address=dashboard or nowhere,
        scheduler_kwargs={"dashboard": dashboard is not None},
        worker_dashboard_address=nowhere,
    )
    # A worker's address for its web pages turns its dashboard on; turned
    # off again before the workers start.
    cluster.new_spec["options"]["dashboard"] = False
    cluster.scale(workers)
    return cluster


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="a running Dask scheduler (tcp://HOST:8786); without it, a local cluster",
    )
    parser.add_argument(
        "--data",
        metavar="DIR",
        default=here,
        help="the directory of the CSV files as every worker sees it (default: this one)",
    )
    parser.add_argument(
        "--workers",
        type=int,
        default=min(os.cpu_count() or 1, 4),
        help="worker processes of the local cluster (default: the cores, at most 4)",
    )
    parser.add_argument(
        "--blocksize",
        default="64MB",
        help="bytes of a CSV file per partition (default: 64MB)",
    )
    parser.add_argument(
        "--dashboard",
        metavar="HOST:PORT",
        help="serve the local cluster's dashboard there, such as 127.0.0.1:8787 "
        "(default: none)",
    )
    args = parser.parse_args(argv)

    from distributed import Client

    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = local_cluster(args.workers, args.dashboard)
        client = Client(cluster)
        client.wait_for_workers(args.workers)
    try:
        rows = result_rows(args.data, args.blocksize)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    out = sys.stdout.buffer
    for row in rows:
        out.write(row + b"\n")
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
