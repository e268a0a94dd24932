"""The ``quorel`` command line: subcommands from a table of (add_arguments, run).

A user's mistake (a missing file, an unknown column, a bad parameter, data that is not numeric)
ends the program with one line on stderr and exit status 2, as argparse does for usage errors.
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from collections.abc import Callable, Sequence
from typing import Any, NoReturn

import numpy as np

from quorel._cli_options import add_method_options, method_params
from quorel._methods import METHODS, decompose

AddArguments = Callable[[argparse.ArgumentParser], None]
Run = Callable[[argparse.Namespace], None]


class UserError(Exception):
    """A mistake in the command line or the input file, reported as one line."""


# ---------------------------------------------------------------------------------------------
# Reading the input


def read_csv(path: str) -> Any:
    """Read a CSV file (``#`` starts a comment) with every number exactly as written.

    pandas' default number parser may change the last bit of a value; the round-trip parser
    gives the float64 nearest to the digits, so a file written with ``repr`` reads back exactly.
    """
    pd = _pandas()
    if not os.path.exists(path):
        raise UserError(f"input file {path!r} does not exist.")
    try:
        return pd.read_csv(path, comment="#", float_precision="round_trip")
    except (ValueError, OSError, UnicodeDecodeError) as exc:
        raise UserError(f"cannot read {path!r} as CSV: {exc}") from None


def read_table(path: str, columns: Sequence[str] | None, time_column: str | None, *, channels: int = 1) -> Any:
    """Read a CSV file into a pandas Series (one column) or DataFrame (several, for MSSA).

    Lines starting with ``#`` are comments. The time column (``time_column``, or else the first
    column when it is not numeric but reads as dates) becomes a DatetimeIndex, whose frequency
    then gives the default period. Without ``columns`` every numeric column is taken, and one
    series must remain for single-series methods.
    """
    pd = _pandas()
    table = read_csv(path)
    if table.shape[1] == 0 or table.shape[0] == 0:
        raise UserError(f"{path!r} holds no data.")
    for name in [time_column, *(columns or [])]:
        if name is not None and name not in table.columns:
            raise UserError(f"{path!r} has no column {name!r}; its columns are: {', '.join(map(str, table.columns))}.")
    first = table.columns[0]
    if time_column is None and not pd.api.types.is_numeric_dtype(table[first].dtype) and first not in (columns or []):
        dates = _dates(pd, table[first])  # a first column of dates is the time axis; other text is left alone
        if dates is not None:
            table = table.drop(columns=first).set_index(dates)
    elif time_column is not None:
        if pd.api.types.is_numeric_dtype(table[time_column].dtype):
            times = pd.Index(table[time_column])  # plain numbers (a year, seconds): kept as they are
        else:
            times = _dates(pd, table[time_column])
            if times is None:
                raise UserError(f"time column {time_column!r} of {path!r} does not hold dates.")
        table = table.drop(columns=time_column).set_index(times)
    if columns:
        chosen = list(columns)
    else:
        chosen = [c for c in table.columns if pd.api.types.is_numeric_dtype(table[c].dtype)]
        if not chosen:
            raise UserError(f"{path!r} has no numeric column; choose one with --column.")
        if channels == 1 and len(chosen) > 1:
            raise UserError(
                f"{path!r} has several numeric columns ({', '.join(map(str, chosen))}); choose one with --column."
            )
    for name in chosen:
        if not pd.api.types.is_numeric_dtype(table[name].dtype):
            raise UserError(f"column {name!r} of {path!r} is not numeric (dtype {table[name].dtype}).")
    if channels == 1:
        if len(chosen) != 1:
            raise UserError(f"this method takes one column, got {len(chosen)}: {', '.join(chosen)}.")
        return table[chosen[0]]
    return table[chosen]


def _dates(pd: Any, column: Any) -> Any:
    """The column as a DatetimeIndex (named after it), or None when it does not hold dates."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pandas warns when it has to guess each element's format
        try:
            return pd.DatetimeIndex(pd.to_datetime(column), name=column.name)
        except (ValueError, TypeError, OverflowError):
            return None


def _pandas() -> Any:
    try:
        import pandas
    except ImportError:
        raise UserError("the command line reads CSV files with pandas: pip install 'quorel[pandas]'.") from None
    return pandas


def _add_input_arguments(parser: argparse.ArgumentParser, *, several_columns: bool, missing: bool = True) -> None:
    parser.add_argument("input", metavar="INPUT.csv", help="CSV file with a header row; '#' starts a comment")
    parser.add_argument(
        "--column", action="append" if several_columns else "store", default=None, metavar="NAME",
        help="value column (repeat it for mssa channels; default: the numeric columns)",
    )
    parser.add_argument("--time-column", metavar="NAME", help="column of dates (default: a first non-numeric column)")
    if missing:
        parser.add_argument(
            "--missing", choices=("raise", "interpolate", "ssa", "stl"), default="raise",
            help="what to do with empty cells (default raise; stl: estimated inside the STL fit)",
        )


# ---------------------------------------------------------------------------------------------
# quorel decompose


def add_decompose_arguments(parser: argparse.ArgumentParser) -> None:
    _add_input_arguments(parser, several_columns=True)
    parser.add_argument("--method", default="std", choices=tuple(METHODS), help="decomposition method (default std)")
    parser.add_argument("--out", metavar="OUT.csv", help="write observed, trend, season, residual and components")
    parser.add_argument("--plot", metavar="OUT.png", help="draw the decomposition into an image file")
    add_method_options(parser)


def run_decompose(args: argparse.Namespace) -> None:
    row = METHODS[args.method]
    data = read_table(args.input, args.column, args.time_column, channels=row.channels)
    params = method_params(args, args.method)
    result = decompose(data, args.method, missing=args.missing, **params)
    shown = {k: v for k, v in result.params.items() if isinstance(v, (int, float, str, bool, list, tuple)) and _short(v)}
    print(f"{args.method}: {len(data)} samples; " + "; ".join(f"{k} = {v}" for k, v in shown.items()))
    if args.out:
        result.to_frame().to_csv(args.out)
        print(f"wrote {args.out}")
    if args.plot:
        save_figure(result.plot(), args.plot)
        print(f"wrote {args.plot}")


def _short(value: object) -> bool:
    return len(repr(value)) <= 80


def save_figure(figure: Any, path: str) -> None:
    """Save a figure to ``path`` and release it."""
    import matplotlib.pyplot as plt

    try:
        figure.savefig(path)
    finally:
        plt.close(figure)


# ---------------------------------------------------------------------------------------------
# quorel spectrogram


def add_spectrogram_arguments(parser: argparse.ArgumentParser) -> None:
    _add_input_arguments(parser, several_columns=False, missing=False)
    parser.add_argument("--win-len", type=int, required=True, metavar="N", help="frame length in samples")
    parser.add_argument("--hop", type=int, metavar="N", help="step between frames (default: a quarter frame)")
    parser.add_argument("--n-fft", type=int, metavar="N", help="transform size (default: next power of two)")
    parser.add_argument("--window", default="hann", help="window name: hann, hamming, blackman or boxcar")
    parser.add_argument("--fs", type=float, help="sampling rate (default: samples, or days for dates)")
    parser.add_argument("--out", metavar="OUT.csv", help="write the magnitudes, one row per frame")
    parser.add_argument("--plot", metavar="OUT.png", help="draw the spectrogram (dB) into an image file")


def run_spectrogram(args: argparse.Namespace) -> None:
    from quorel._spectrogram import stft

    data = read_table(args.input, None if args.column is None else [args.column], args.time_column)
    hop = args.hop if args.hop is not None else max(1, args.win_len // 4)
    spectrogram = stft(data, win_len=args.win_len, hop=hop, n_fft=args.n_fft, window=args.window, fs=args.fs)
    frames, bins = spectrogram.values.shape
    print(f"spectrogram: {frames} frames x {bins} bins (win_len {args.win_len}, hop {hop}, n_fft {spectrogram.framing.n_fft})")
    if args.out:
        pd = _pandas()
        magnitudes = pd.DataFrame(
            np.abs(spectrogram.values),
            index=pd.Index(spectrogram.times, name=f"time ({spectrogram.time_unit})"),
            columns=[f"{f:.6g}" for f in spectrogram.frequencies],
        )
        magnitudes.to_csv(args.out)
        print(f"wrote {args.out}")
    if args.plot:
        save_figure(spectrogram.plot(), args.plot)
        print(f"wrote {args.plot}")


# ---------------------------------------------------------------------------------------------
# The table and the program


# Subcommands defined in modules of their own, which build on the helpers above.
from quorel._cli_batch import add_decompose_many_arguments, run_decompose_many  # noqa: E402

COMMANDS: dict[str, tuple[AddArguments, Run, str]] = {
    "decompose": (add_decompose_arguments, run_decompose, "split a series from a CSV file into trend, season and residual"),
    "spectrogram": (add_spectrogram_arguments, run_spectrogram, "Gabor spectrogram of a series from a CSV file"),
    "decompose-many": (
        add_decompose_many_arguments, run_decompose_many,
        "decompose many series from a CSV file (long or wide) on every core or a Dask cluster",
    ),
}


class _Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line, like every other user error here."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help').\n")


def build_parser() -> argparse.ArgumentParser:
    """The argument parser with one subparser per row of ``COMMANDS``."""
    parser = _Parser(prog="quorel", description="Time-series decomposition.")
    from quorel import __version__

    parser.add_argument("--version", action="version", version=f"quorel {__version__}")
    subparsers = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, (add_arguments, run, text) in COMMANDS.items():
        sub = subparsers.add_parser(name, help=text, description=text[0].upper() + text[1:] + ".")
        add_arguments(sub)
        sub.set_defaults(run=run)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status (0, or 2 for a user error)."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if os.environ.get("MPLBACKEND") is None:
        os.environ["MPLBACKEND"] = "Agg"  # the command line only writes files
    try:
        args.run(args)
    except (UserError, ValueError, TypeError, OSError, ImportError) as exc:
        if isinstance(exc, OSError) and exc.strerror and exc.filename:
            message = f"{exc.filename!r}: {exc.strerror}."
        else:
            message = " ".join(str(exc).split()) or type(exc).__name__
        print(f"quorel {args.command}: error: {message}", file=sys.stderr)
        return 2
    return 0
