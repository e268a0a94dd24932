"""The ``quorel`` command line: subcommands from a table of (add_arguments, run).

A user's mistake (a missing file, an unknown column, a bad parameter, data that is not numeric,
a file too large for memory) ends the program with one line on stderr and exit status 2, as
argparse does for usage errors; a library message that names a parameter names its option
instead. SIGINT (Ctrl-C), SIGTERM and SIGHUP end it with one line and status 128 + the signal's
number, its temporary files removed. Files are read and written by ``quorel._cli_io``.
"""

from __future__ import annotations

import argparse
import functools
import os
import signal
import sys
import warnings
from collections.abc import Callable, Sequence
from typing import Any, BinaryIO, NoReturn

import numpy as np

from quorel._cli_batch import add_decompose_many_arguments, run_decompose_many
from quorel._cli_forecast import add_forecast_arguments, run_forecast
from quorel._cli_io import (
    Outputs, UserError, add_reading_arguments, add_table_arguments, bounded, option_message, pandas, plot_format,
    read_table, reading_options, write_csv,
)
from quorel._cli_signals import Stopped, stopping_on_signals
from quorel._cli_options import add_method_options, method_params
from quorel._decompose import decompose
from quorel._params import MISSING
from quorel._spectrogram import DEFAULT_WINDOW, WINDOW_NAMES
from quorel.methods import DEFAULT_METHOD, METHODS

__all__ = ["COMMANDS", "UserError", "build_parser", "main", "read_table"]

AddArguments = Callable[[argparse.ArgumentParser], None]
Run = Callable[[argparse.Namespace], None]


def _add_input_arguments(parser: argparse.ArgumentParser, *, several_columns: bool, missing: bool = True) -> None:
    parser.add_argument("input", metavar="INPUT.csv", help="CSV file with a header row; a line starting with '#' is a comment")
    parser.add_argument(
        "--column", action="append" if several_columns else "store", default=None, metavar="NAME",
        help="value column (repeat it for mssa channels; default: the numeric columns)",
    )
    parser.add_argument("--time-column", metavar="NAME", help="column of times (default: the first column of dates)")
    add_reading_arguments(parser)
    if missing:
        parser.add_argument(
            "--missing", choices=MISSING.choices, default=MISSING.default,
            help=f"what to do with empty cells (default {MISSING.default}; stl: estimated inside the STL fit)",
        )


# ---------------------------------------------------------------------------------------------
# quorel decompose


def add_decompose_arguments(parser: argparse.ArgumentParser) -> None:
    _add_input_arguments(parser, several_columns=True)
    parser.add_argument("--method", default=DEFAULT_METHOD, choices=tuple(METHODS), help=f"decomposition method (default {DEFAULT_METHOD})")
    parser.add_argument("--out", metavar="OUT.csv", help="write observed, trend, season, residual and components")
    parser.add_argument("--plot", metavar="OUT.png", help="draw the decomposition into an image file")
    add_table_arguments(parser)
    add_method_options(parser)


def run_decompose(args: argparse.Namespace) -> None:
    row = METHODS[args.method]
    outputs = Outputs({"--out": args.out, "--plot": args.plot}, [args.input])
    outputs.check()
    image = plot_format("--plot", args.plot)
    data = read_table(args.input, args.column, args.time_column, channels=row.channels, options=reading_options(args))
    params = method_params(args, args.method)
    result = decompose(data, args.method, missing=args.missing, **params)
    shown = {k: v for k, v in result.params.items() if isinstance(v, (int, float, str, bool, list, tuple)) and _short(v)}
    print(f"{args.method}: {len(data)} samples; " + "; ".join(f"{k} = {v}" for k, v in shown.items()))
    writers: dict[str, Callable[[BinaryIO], None]] = {}
    if args.out:
        writers["--out"] = lambda stream: write_csv(result.to_frame(), stream, raw=args.raw_cells)
    if args.plot:
        writers["--plot"] = lambda stream: save_figure(result.plot(), stream, image)
    for path in outputs.write(writers):
        print(f"wrote {path}")


def _short(value: object) -> bool:
    return len(repr(value)) <= 80


def save_figure(figure: Any, stream: BinaryIO, image_format: str | None) -> None:
    """Save a figure into ``stream`` in ``image_format`` and release it."""
    import matplotlib.pyplot as plt

    try:
        figure.savefig(stream, format=image_format)
    finally:
        plt.close(figure)


# ---------------------------------------------------------------------------------------------
# quorel spectrogram


def add_spectrogram_arguments(parser: argparse.ArgumentParser) -> None:
    _add_input_arguments(parser, several_columns=False, missing=False)
    parser.add_argument("--win-len", type=int, required=True, metavar="N", help="frame length in samples")
    parser.add_argument("--hop", type=int, metavar="N", help="step between frames (default: a quarter frame)")
    parser.add_argument("--n-fft", type=int, metavar="N", help="transform size (default: next power of two)")
    names = ", ".join(WINDOW_NAMES[:-1]) + f" or {WINDOW_NAMES[-1]}"
    parser.add_argument("--window", default=DEFAULT_WINDOW, help=f"window name: {names}")
    parser.add_argument("--fs", type=float, help="sampling rate (default: samples, or days for dates)")
    parser.add_argument("--out", metavar="OUT.csv", help="write the magnitudes, one row per frame")
    parser.add_argument("--plot", metavar="OUT.png", help="draw the spectrogram (dB) into an image file")
    add_table_arguments(parser)


def run_spectrogram(args: argparse.Namespace) -> None:
    from quorel._spectrogram import stft

    outputs = Outputs({"--out": args.out, "--plot": args.plot}, [args.input])
    outputs.check()
    image = plot_format("--plot", args.plot)
    data = read_table(args.input, None if args.column is None else [args.column], args.time_column,
                      options=reading_options(args))
    hop = args.hop if args.hop is not None else max(1, args.win_len // 4)
    spectrogram = stft(data, win_len=args.win_len, hop=hop, n_fft=args.n_fft, window=args.window, fs=args.fs)
    frames, bins = spectrogram.values.shape
    print(f"spectrogram: {frames} frames x {bins} bins (win_len {args.win_len}, hop {hop}, n_fft {spectrogram.framing.n_fft})")

    def magnitudes(stream: BinaryIO) -> None:
        pd = pandas()
        frame = pd.DataFrame(
            np.abs(spectrogram.values),
            index=pd.Index(spectrogram.times, name=f"time ({spectrogram.time_unit})"),
            columns=[f"{f:.6g}" for f in spectrogram.frequencies],
        )
        write_csv(frame, stream, raw=args.raw_cells)

    writers: dict[str, Callable[[BinaryIO], None]] = {}
    if args.out:
        writers["--out"] = magnitudes
    if args.plot:
        writers["--plot"] = lambda stream: save_figure(spectrogram.plot(), stream, image)
    for path in outputs.write(writers):
        print(f"wrote {path}")


# ---------------------------------------------------------------------------------------------
# The table and the program


COMMANDS: dict[str, tuple[AddArguments, Run, str]] = {
    "decompose": (add_decompose_arguments, run_decompose, "split a series from a CSV file into trend, season and residual"),
    "spectrogram": (add_spectrogram_arguments, run_spectrogram, "Gabor spectrogram of a series from a CSV file"),
    "forecast": (
        functools.partial(add_forecast_arguments, add_input=_add_input_arguments),
        functools.partial(run_forecast, save_figure=save_figure),
        "forecast a series from a CSV file with prediction intervals (a table and a fan chart)",
    ),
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
        sub.set_defaults(run=run, option_names=_option_names(sub))
    return parser


# Options whose destination is not the name of the library parameter they set.
_LIBRARY_NAMES = {"jobs": "n_jobs", "id_column": "id_col", "time_column": "time_col", "value_column": "value_col"}


def _option_names(parser: argparse.ArgumentParser) -> dict[str, str]:
    """Each library parameter an option sets (``n_modes``) and the option's spelling (``--n-modes``)."""
    names: dict[str, str] = {}
    for action in parser._actions:
        long = [o for o in action.option_strings if o.startswith("--")]
        if long and action.dest != "help":
            names[_LIBRARY_NAMES.get(action.dest, action.dest)] = long[0]
    return names


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status (0; 2 for a user error; 128 + the signal's
    number when SIGINT, SIGTERM or SIGHUP stopped it, 130 for Ctrl-C)."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if os.environ.get("MPLBACKEND") is None:
        os.environ["MPLBACKEND"] = "Agg"  # the command line only writes files
    try:
        with stopping_on_signals(), warnings.catch_warnings():
            warnings.showwarning = _warning_line(args)
            args.run(args)
    except KeyboardInterrupt as exc:
        signum = exc.signum if isinstance(exc, Stopped) else signal.SIGINT
        print(f"quorel {args.command}: stopped by {signal.Signals(signum).name}.", file=sys.stderr)
        return 128 + signum
    except (UserError, ValueError, TypeError, OSError, ImportError, MemoryError) as exc:
        if isinstance(exc, OSError) and exc.strerror and exc.filename:
            message = f"{exc.filename!r}: {exc.strerror}."
        elif isinstance(exc, OSError) and exc.strerror:
            message = f"{exc.strerror}."
        elif isinstance(exc, MemoryError):
            message = "not enough memory for this input" + (f" ({exc})." if str(exc) else ".")
        else:
            message = " ".join(str(exc).split()) or type(exc).__name__
            if not isinstance(exc, UserError):
                message = option_message(message, args.option_names)
        print(f"quorel {args.command}: error: {bounded(message)}", file=sys.stderr)
        return 2
    return 0


def _warning_line(args: argparse.Namespace) -> Callable[..., None]:
    """Show a library warning as one line naming the subcommand, with options for parameters."""

    def show(message: Warning | str, category: type[Warning], filename: str, lineno: int, file: Any = None,
             line: str | None = None) -> None:
        text = option_message(" ".join(str(message).split()), args.option_names)
        print(f"quorel {args.command}: warning: {bounded(text)}", file=sys.stderr)

    return show
