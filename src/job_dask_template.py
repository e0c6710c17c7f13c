#!/usr/bin/python3
"""One zundervik join on Dask, exported by zundervik-export.

Prints the result rows of zundervik's output file on standard output, one a
line: the tables of this directory joined from left to right on their
common columns, each row's values joined by commas, each row once, sorted
in byte order. Every step runs on the workers: each reads its partitions of
the CSV files, joins them, builds and sorts its share of the rows and writes
it as a part file; the client only learns the part files' names and copies
them to standard output in order.

  cd DIR && python3 job_dask.py
      starts a local cluster of worker processes on this machine, listening
      on 127.0.0.1 only, with no dashboard
  python3 job_dask.py --dashboard 127.0.0.1:8787
      the same with the scheduler's dashboard at that address
  python3 job_dask.py --scheduler tcp://HOST:8786 --data /shared/DIR
      runs on a cluster that is up; the workers and this client all see the
      CSV files at /shared/DIR (shared storage), and the workers write the
      part files in a new directory there
  python3 job_dask.py --scheduler-file /shared/scheduler.json --data /shared/DIR
      the same, the scheduler's address read from the file that
      dask-scheduler --scheduler-file writes
  python3 job_dask.py --out PARTS
      leaves the rows in PARTS/part-00000.txt, part-00001.txt, ... (in
      order: `cat PARTS/part-*.txt` gives the rows) and prints nothing
"""

import argparse
import os
import shutil
import sys
import tempfile

# The tables (CSV files and their columns), the joins from left to right
# (each table under an alias of its position; "on": pairs of the result's
# column and this table's that must be equal; none: every combination), and
# the columns of a result row.
JOB = None  # filled in by zundervik-export

MIB = 1 << 20
# A table whose CSV file is at most this large is sent whole to every
# partition of the other side of its join (a broadcast join); a larger one
# is hash-partitioned on the common columns, as the other side is.
BROADCAST_BYTES = 8 * MIB
# Without --blocksize each CSV file is read in about PARTITIONS_PER_THREAD
# partitions per worker thread, each of MIN_BLOCK to MAX_BLOCK bytes.
PARTITIONS_PER_THREAD = 4
MIN_BLOCK = 1 * MIB
MAX_BLOCK = 8 * MIB
# Rows of each partition sampled to choose where the sorted rows are split.
SAMPLES_PER_PARTITION = 100
# pandas samples this many bytes of a CSV file for its header and types.
CSV_SAMPLE = 256000


def table_file(data_dir, table):
    return os.path.join(data_dir, JOB["tables"][table]["file"])


def block_size(path, threads, blocksize):
    """The bytes of the CSV file at path read into one partition."""
    if blocksize is not None:
        return int(blocksize)
    share = os.path.getsize(path) // max(1, PARTITIONS_PER_THREAD * threads) + 1
    return max(MIN_BLOCK, min(MAX_BLOCK, share))


def header_bytes(path):
    with open(path, "rb") as csv:
        return len(csv.readline())


def read_table(data_dir, table, alias, threads, blocksize):
    """A table in partitions, every value as its exact text: no type
    guessing, no NA, bytes kept (Latin-1 maps each byte to one character
    and back)."""
    import dask.dataframe as dd

    table_info = JOB["tables"][table]
    path = table_file(data_dir, table)
    frame = dd.read_csv(
        path,
        dtype=str,
        keep_default_na=False,
        na_filter=False,
        encoding="latin-1",
        quotechar='"',
        doublequote=True,
        skipinitialspace=False,
        skip_blank_lines=False,
        blocksize=block_size(path, threads, blocksize),
        # The sample must hold the whole header line.
        sample=max(CSV_SAMPLE, header_bytes(path) + CSV_SAMPLE),
    )
    return frame.rename(columns={c: alias + "__" + c for c in table_info["columns"]})


def merge_parts(left, right, left_on, right_on):
    """The inner join of two pandas frames: on the pairs of columns, or
    every combination of their rows when there are none."""
    if not left_on:
        return left.merge(right, how="cross")
    return left.merge(right, how="inner", left_on=left_on, right_on=right_on)


def whole(frame):
    """A Dask frame as one pandas frame in one task (for a broadcast)."""
    import dask
    import pandas as pd

    return dask.delayed(pd.concat)(frame.to_delayed(), ignore_index=True)


def join_step(left, right, left_on, right_on, left_bytes, right_bytes, broadcast):
    """The join of the result so far (left) and the next table (right).
    left_bytes: the CSV size of left when it is one table still, else None.

    A side of at most `broadcast` bytes is broadcast: made one frame and
    joined with each partition of the other side where it lies. A cross
    product broadcasts the smaller side, partition by partition when both
    are large: each pair of partitions gives a partition of the product.
    Otherwise both sides are shuffled by a hash of the common columns and
    joined partition by partition."""
    import dask.dataframe as dd
    from dask.dataframe.multi import hash_join

    meta = merge_parts(left._meta, right._meta, left_on, right_on)
    if right_bytes <= broadcast or (left_bytes is not None and left_bytes <= broadcast):
        if left_bytes is None or right_bytes <= left_bytes:
            return left.map_partitions(
                merge_parts, whole(right), left_on, right_on, meta=meta,
                align_dataframes=False,
            )
        return right.map_partitions(
            lambda part, small: merge_parts(small, part, left_on, right_on),
            whole(left), meta=meta, align_dataframes=False,
        )
    if not left_on:
        # Both large: every partition of the table meets every partition
        # of the result so far.
        return dd.concat(
            [
                left.map_partitions(
                    merge_parts, block, [], [], meta=meta, align_dataframes=False
                )
                for block in right.to_delayed()
            ],
            interleave_partitions=True,
        )
    return hash_join(left, left_on, right, right_on, how="inner", shuffle="tasks")


def joined(data_dir, threads=1, blocksize=None, broadcast=BROADCAST_BYTES):
    """The joined rows of every step (a Dask frame), not yet computed."""
    result = None
    result_bytes = None
    for step in JOB["steps"]:
        right = read_table(data_dir, step["table"], step["alias"], threads, blocksize)
        right_bytes = os.path.getsize(table_file(data_dir, step["table"]))
        if result is None:
            result, result_bytes = right, right_bytes
            continue
        result = join_step(
            result,
            right,
            [left for left, _ in step["on"]],
            [right_column for _, right_column in step["on"]],
            result_bytes,
            right_bytes,
            broadcast,
        )
        result_bytes = None
    return result


def row_texts(part, select):
    """The distinct row texts of a partition of joined rows: the selected
    values, comma-joined."""
    import pandas as pd

    columns = [part[c].tolist() if c is not None else [""] * len(part) for c in select]
    if not columns:
        text = [""] * len(part)
    elif len(columns) == 1:
        text = columns[0]
    else:
        text = [",".join(values) for values in zip(*columns)]
    return pd.DataFrame({"row": pd.unique(pd.Series(text, dtype=object))}, dtype=object)


def row_sample(part, number):
    """Up to SAMPLES_PER_PARTITION rows of a partition, drawn at random."""
    import numpy as np

    rows = part["row"].to_numpy()
    if len(rows) <= SAMPLES_PER_PARTITION:
        return list(rows)
    pick = np.random.default_rng(number).choice(
        len(rows), SAMPLES_PER_PARTITION, replace=False
    )
    return list(rows[pick])


def split_points(partitions, *samples):
    """The rows at which the sorted rows are cut into `partitions` ranges:
    evenly spaced in the sorted samples."""
    rows = sorted(row for sample in samples for row in sample)
    if not rows:
        return []
    return [rows[len(rows) * i // partitions] for i in range(1, partitions)]


def range_of_rows(part, points):
    """Each row's range: the number of cut points at or below it, so that
    equal rows share one range."""
    import numpy as np

    cuts = np.array(points, dtype=object)
    ranges = np.searchsorted(cuts, part["row"].to_numpy(), side="right")
    return part.assign(_partitions=ranges.astype("int64"))


def write_part(part, directory, number, digits):
    """Writes a partition's distinct rows, sorted by their bytes (Latin-1
    keeps the byte order), as a part file; returns its name."""
    rows = sorted(set(part["row"].tolist()))
    name = "part-%0*d.txt" % (digits, number)
    path = os.path.join(directory, name)
    with open(path + ".tmp", "wb") as out:
        if rows:
            out.write(("\n".join(rows) + "\n").encode("latin-1"))
    os.replace(path + ".tmp", path)
    return name


def written_parts(data_dir, out_dir, threads=1, blocksize=None, broadcast=BROADCAST_BYTES):
    """Tasks (not yet computed) that write the result rows as part files in
    out_dir, each part's rows sorted and all before the next part's; their
    values are the part files' names, in order."""
    import dask
    from dask.dataframe.shuffle import rearrange_by_column

    rows = joined(data_dir, threads, blocksize, broadcast).map_partitions(
        row_texts, JOB["select"], meta={"row": object}, align_dataframes=False
    )
    count = rows.npartitions
    # The rows' own tasks (not an optimized copy), so that the sample and
    # the shuffle share them and the rows are built once.
    samples = [
        dask.delayed(row_sample)(part, i)
        for i, part in enumerate(rows.to_delayed(optimize_graph=False))
    ]
    points = dask.delayed(split_points)(count, *samples)
    ranged = rows.map_partitions(
        range_of_rows, points, meta={"row": object, "_partitions": "int64"},
        align_dataframes=False,
    )
    shuffled = rearrange_by_column(
        ranged, "_partitions", npartitions=count, shuffle="tasks", ignore_index=True
    )
    digits = max(5, len(str(count - 1)))
    return [
        dask.delayed(write_part)(part, out_dir, i, digits)
        for i, part in enumerate(shuffled.to_delayed())
    ]


def worker_threads(client):
    return sum(client.nthreads().values()) or 1


def result_parts(client, data_dir, out_dir, blocksize=None, broadcast=BROADCAST_BYTES):
    """Runs the job: the names of the part files it wrote in out_dir."""
    import dask

    tasks = written_parts(data_dir, out_dir, worker_threads(client), blocksize, broadcast)
    return list(dask.compute(*tasks))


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
        "--scheduler-file",
        metavar="FILE",
        help="the same, its address read from FILE (dask-scheduler --scheduler-file "
        "FILE writes it)",
    )
    parser.add_argument(
        "--data",
        metavar="DIR",
        default=here,
        help="the directory of the CSV files as every worker and this client see it "
        "(default: this one)",
    )
    parser.add_argument(
        "--out",
        metavar="DIR",
        help="leave the sorted rows there as part files, seen by every worker and "
        "this client, and print nothing (default: print them; the parts go to a "
        "temporary directory in --data)",
    )
    parser.add_argument(
        "--workers",
        type=int,
        default=min(os.cpu_count() or 1, 4),
        help="worker processes of the local cluster (default: the cores, at most 4)",
    )
    parser.add_argument(
        "--blocksize",
        type=int,
        metavar="BYTES",
        help="bytes of a CSV file per partition (default: %d partitions per worker "
        "thread, %d MiB to %d MiB each)" % (PARTITIONS_PER_THREAD, MIN_BLOCK // MIB,
                                           MAX_BLOCK // MIB),
    )
    parser.add_argument(
        "--broadcast",
        type=int,
        metavar="BYTES",
        default=BROADCAST_BYTES,
        help="send a table whose CSV file is at most BYTES whole to the other side "
        "of its join instead of shuffling both (default: %d)" % BROADCAST_BYTES,
    )
    parser.add_argument(
        "--dashboard",
        metavar="HOST:PORT",
        help="serve the local cluster's dashboard there, such as 127.0.0.1:8787 "
        "(default: none)",
    )
    args = parser.parse_args(argv)
    # A local cluster of no worker would wait for one for good.
    if args.workers < 1 and not (args.scheduler or args.scheduler_file):
        parser.error("--workers %d: the local cluster needs at least 1 worker process "
                     "(give --workers 1 or more)" % args.workers)

    from distributed import Client

    cluster = None
    if args.out:
        out_dir = os.path.abspath(args.out)
        os.makedirs(out_dir, exist_ok=True)
    else:
        out_dir = tempfile.mkdtemp(prefix=".job_dask-parts-", dir=args.data)
    try:
        if args.scheduler or args.scheduler_file:
            client = Client(args.scheduler, scheduler_file=args.scheduler_file)
            # The partitions are sized by the workers' threads.
            client.wait_for_workers(1)
        else:
            cluster = local_cluster(args.workers, args.dashboard)
            client = Client(cluster)
            client.wait_for_workers(args.workers)
        try:
            parts = result_parts(
                client, os.path.abspath(args.data), out_dir, args.blocksize,
                args.broadcast,
            )
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
        if not args.out:
            out = sys.stdout.buffer
            for name in parts:
                with open(os.path.join(out_dir, name), "rb") as part:
                    shutil.copyfileobj(part, out)
            out.flush()
    finally:
        if not args.out:
            shutil.rmtree(out_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
