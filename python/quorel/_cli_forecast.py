"""``quorel forecast``: one series from a CSV file forecast with prediction intervals.

The forecast options (``--horizon``, ``--level``, ``--trend-model``, ``--bias-adjust``) are made
from their declarations in :mod:`quorel._forecast_many`; ``decompose-many --horizon`` uses the
same ones.
"""

from __future__ import annotations

import argparse
from collections.abc import Callable
from typing import Any, BinaryIO

from quorel._cli_io import Outputs, UserError, add_table_arguments, plot_format, read_table, reading_options, write_csv
from quorel._cli_options import add_method_options, method_params
from quorel._decompose import decompose
from quorel._forecast_many import BIAS_ADJUST, HORIZON, LEVEL, OPTIONS, TREND_MODEL, series_forecast
from quorel._params import Param
from quorel.methods import DEFAULT_METHOD, METHODS


def _reader(param: Param) -> Callable[[str], Any]:
    """The text of ``param``'s option read and checked by its declaration (argparse's type)."""

    def read(text: str) -> Any:
        try:
            value = float(text) if param.kind == "float" else int(text)
            return param.check(value)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc).replace(param.name, param.option, 1)) from None

    return read


def add_forecast_options(parser: argparse.ArgumentParser, *, required: bool) -> None:
    """The forecast options, one per declaration; ``--horizon`` is required when ``required``."""
    group = parser.add_argument_group("forecast")
    for param in OPTIONS:
        if param is HORIZON:
            group.add_argument(param.option, type=_reader(param), required=required, metavar="H",
                               help=param.help + ("" if required else " (forecast when given)"))
        elif param is LEVEL:
            group.add_argument(param.option, type=_reader(param), action="append", metavar="PERCENT",
                               help=param.help + " (default: none)")
        elif param is TREND_MODEL:
            group.add_argument(param.option, choices=param.choices, default=param.default, metavar="MODEL",
                               help=f"{param.help} (default {param.default})")
        elif param is BIAS_ADJUST:
            group.add_argument(param.option, action="store_true", default=param.default, help=param.help)


def forecast_options(args: argparse.Namespace) -> dict[str, Any]:
    """The keyword arguments of ``forecast`` beside ``h`` and ``level``."""
    return {"trend_model": args.trend_model, "bias_adjust": args.bias_adjust}


def add_forecast_arguments(parser: argparse.ArgumentParser, add_input: Callable[..., None]) -> None:
    """The options of ``quorel forecast``; ``add_input`` adds the input file's (the command line's own)."""
    single = tuple(name for name, row in METHODS.items() if row.channels == 1)
    add_input(parser, several_columns=False)
    parser.add_argument("--method", default=DEFAULT_METHOD, choices=single, help=f"decomposition method (default {DEFAULT_METHOD})")
    parser.add_argument("--out", metavar="OUT.csv", help="write the forecast: time, mean, lower_L, upper_L per level")
    parser.add_argument("--plot", metavar="OUT.png", help="draw the history's last cycles and the fan chart")
    add_forecast_options(parser, required=True)
    add_table_arguments(parser)
    add_method_options(parser, single)


def run_forecast(args: argparse.Namespace, save_figure: Callable[[Any, BinaryIO, str | None], None]) -> None:
    """Decompose the file's series, forecast it and write the table and/or the fan chart."""
    if args.out is None and args.plot is None:
        raise UserError("quorel forecast writes --out OUT.csv, --plot OUT.png or both; give at least one.")
    outputs = Outputs({"--out": args.out, "--plot": args.plot}, [args.input])
    outputs.check()
    image = plot_format("--plot", args.plot)
    column = None if args.column is None else [args.column]
    data = read_table(args.input, column, args.time_column, options=reading_options(args))
    params = method_params(args, args.method)
    result = decompose(data, args.method, missing=args.missing, **params)
    forecast = series_forecast(result, args.horizon, args.level or (), forecast_options(args))
    model = forecast.params.get("trend_model", forecast.params.get("model", ""))
    print(f"{args.method}: {len(data)} samples; forecast {args.horizon} steps; trend model {model}")
    writers: dict[str, Callable[[BinaryIO], None]] = {}
    if args.out:
        frame = forecast.to_frame()
        if frame.index.name is None:
            frame.index.name = "time"
        writers["--out"] = lambda stream: write_csv(frame, stream, raw=args.raw_cells)
    if args.plot:
        writers["--plot"] = lambda stream: save_figure(forecast.plot(), stream, image)
    for path in outputs.write(writers):
        print(f"wrote {path}")
