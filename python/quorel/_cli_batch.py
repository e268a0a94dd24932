"""``quorel decompose-many``: many series from one CSV file, on every core or a Dask cluster.

The file is long (one row per value, with id, time and value columns) or wide (one column per
series beside an optional time column). The results are written in long format. Dask is used
only through a scheduler the user names with ``--scheduler tcp://HOST:PORT``.
"""

from __future__ import annotations

import argparse
import ipaddress
import re
import sys
from collections.abc import Callable
from typing import Any, BinaryIO

from quorel._batch import CHUNK_SIZE, ENGINE, ERRORS, MISSING, N_JOBS, PROGRESS, decompose_many
from quorel._cli_io import (
    Outputs, UserError, add_reading_arguments, add_table_arguments, bounded, clip, read_long_table, read_table,
    reading_options, write_csv,
)
from quorel._cli_forecast import add_forecast_options, forecast_options
from quorel._cli_options import add_method_options, method_params
from quorel.methods import DEFAULT_METHOD, METHODS

# tcp://HOST:PORT with a host name, an IPv4 address or a bracketed IPv6 address.
_SCHEDULER = re.compile(r"tcp://(?P<host>\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?):(?P<port>[0-9]{1,5})")
CONNECT_TIMEOUT = "20s"


def scheduler_address(text: str) -> str:
    """``text`` if it has the form tcp://HOST:PORT (port 1 to 65535), else a usage error."""
    match = _SCHEDULER.fullmatch(text)
    port = int(match["port"]) if match else 0
    valid = match is not None and 1 <= port <= 65535
    if valid and match is not None and match["host"].startswith("["):
        try:
            ipaddress.IPv6Address(match["host"][1:-1])
        except ValueError:
            valid = False
    if not valid:
        raise argparse.ArgumentTypeError(f"expected tcp://HOST:PORT with a port from 1 to 65535, got {text!r}")
    return text


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 1, got {text!r}")
    return value


def add_decompose_many_arguments(parser: argparse.ArgumentParser) -> None:
    single = tuple(name for name, row in METHODS.items() if row.channels == 1)
    parser.add_argument("input", metavar="INPUT.csv", help="CSV file with a header row; a line starting with '#' is a comment")
    parser.add_argument("--method", default=DEFAULT_METHOD, choices=single, help=f"decomposition method (default {DEFAULT_METHOD})")
    parser.add_argument("--out", metavar="OUT.csv", required=True,
                        help="write id, time, observed, trend, season and residual of every series (long format)")
    add_table_arguments(parser)
    layout = parser.add_argument_group(
        "layout", "long: one row per value (--id-column, --time-column, --value-column); "
        "wide: one numeric column per series (--column to choose), dates in --time-column or a first column of dates",
    )
    layout.add_argument("--id-column", metavar="NAME", help="long layout: the column naming each series")
    layout.add_argument("--time-column", metavar="NAME", help="the column of times (dates or numbers)")
    layout.add_argument("--value-column", metavar="NAME", help="long layout: the column of values")
    layout.add_argument("--column", action="append", metavar="NAME", help="wide layout: a series column (repeatable)")
    add_reading_arguments(parser)
    run = parser.add_argument_group("where it runs")
    run.add_argument("--engine", choices=ENGINE.choices, default=ENGINE.default,
                     help=f"{ENGINE.help} (default {ENGINE.default}; dask needs --scheduler)")
    run.add_argument("--jobs", type=_positive, metavar="N",
                     help=f"{N_JOBS.help.partition(' (')[0]} for --engine threads or processes (default: {N_JOBS.none_means})")
    run.add_argument("--chunk-size", type=_positive, metavar="N", help=f"{CHUNK_SIZE.help} (default: {CHUNK_SIZE.none_means})")
    run.add_argument("--scheduler", type=scheduler_address, metavar="tcp://HOST:PORT",
                     help="address of a running Dask scheduler (with --engine dask)")
    run.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                     help=f"{PROGRESS.help} (default: when stderr is a terminal)")
    parser.add_argument("--missing", choices=MISSING.choices, default=MISSING.default,
                        help=f"what to do with empty cells (default {MISSING.default})")
    parser.add_argument("--errors", choices=ERRORS.choices, default=ERRORS.default, help=ERRORS.help)
    parser.add_argument("--forecast-out", metavar="OUT.csv",
                        help="with --horizon: write id, time, mean, lower_L, upper_L of every series (long format)")
    add_forecast_options(parser, required=False)
    add_method_options(parser, single)


def run_decompose_many(args: argparse.Namespace) -> None:
    if (args.horizon is None) != (args.forecast_out is None):
        raise UserError("--horizon and --forecast-out go together: the forecast table needs both.")
    if args.horizon is None and args.level:
        raise UserError("--level sets the forecast's intervals; it needs --horizon and --forecast-out.")
    outputs = Outputs({"--out": args.out, "--forecast-out": args.forecast_out}, [args.input])
    outputs.check()
    options = reading_options(args)
    client = _client(args)
    try:
        long_columns = (args.id_column, args.value_column)
        if any(c is not None for c in long_columns):
            if args.id_column is None or args.value_column is None or args.time_column is None:
                raise UserError("a long layout needs --id-column, --time-column and --value-column together.")
            if args.column:
                raise UserError("--column chooses series of a wide layout; it does not go with --id-column.")
            data = read_long_table(args.input, args.id_column, args.time_column, args.value_column, options=options)
            layout = {"id_col": args.id_column, "time_col": args.time_column, "value_col": args.value_column}
        else:
            data = read_table(args.input, args.column, args.time_column, channels=2, options=options)
            layout = {}
        params = method_params(args, args.method)
        progress = sys.stderr.isatty() if args.progress is None else args.progress
        result = decompose_many(
            data, args.method, engine=args.engine, n_jobs=args.jobs, chunk_size=args.chunk_size, progress=progress,
            errors=args.errors, client=client, missing=args.missing, **layout, **params,
        )
    finally:
        if client is not None:
            client.close()
    failed = f"; {len(result.errors)} failed" if result.errors else ""
    print(f"{args.method}: {len(result)} series decomposed{failed}")
    for label, message in result.errors.items():
        print(f"quorel decompose-many: series {clip(str(label))!r} failed: {bounded(message)}", file=sys.stderr)
    frame = result.to_frame()
    writers: dict[str, Callable[[BinaryIO], None]] = {"--out": lambda stream: write_csv(frame, stream, index=False, raw=args.raw_cells)}
    if args.horizon is not None:
        table = result.forecast(args.horizon, args.level, **forecast_options(args))
        writers["--forecast-out"] = lambda stream: write_csv(table, stream, index=False, raw=args.raw_cells)
    for path in outputs.write(writers):
        print(f"wrote {path}")


def _client(args: argparse.Namespace) -> Any:
    """A client of the scheduler named by --scheduler, when the engine is Dask."""
    if args.jobs is not None and args.engine not in ("threads", "processes", "auto"):
        raise UserError(f"--jobs applies to --engine threads or processes, not to --engine {args.engine}.")
    if args.scheduler is None:
        if args.engine == "dask":
            raise UserError("--engine dask needs --scheduler tcp://HOST:PORT, the address of a running Dask scheduler.")
        return None
    if args.engine not in ("dask", "auto"):
        raise UserError(f"--scheduler goes with --engine dask, not with --engine {args.engine}.")
    try:
        from distributed import Client
    except ImportError:
        raise UserError("--scheduler needs dask.distributed: pip install 'quorel[dask]'.") from None
    try:
        return Client(args.scheduler, timeout=CONNECT_TIMEOUT, set_as_default=False)
    except (OSError, TimeoutError) as exc:
        raise UserError(f"cannot reach the Dask scheduler at {args.scheduler}: {exc}") from None
