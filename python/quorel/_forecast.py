"""Forecast results: the mean and prediction intervals on the future index, as a table and a fan chart.

A :class:`Forecast` knows its future index (the history's calendar continued), its levels, the
model that made it with its parameters (``params``) and the history it continues, and draws
itself. :func:`forecast_ets` makes one from a non-seasonal exponential-smoothing fit.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from quorel._ets import DEFAULT_LEVELS, check_levels, fit_ets

if TYPE_CHECKING:
    from matplotlib.figure import Figure

# plot() draws this many of the history's last cycles (or, without a period, this many
# forecast horizons of history).
PLOT_CYCLES = 4


def future_index(index: Any, steps: int) -> Any:
    """The ``steps`` labels that follow a regular pandas index.

    A RangeIndex continues by its step; a DatetimeIndex or PeriodIndex by its frequency (given
    or inferred: month starts stay on month starts, business days skip weekends); a numeric
    index by its constant step. Raises ValueError for an index without a regular step.
    """
    import pandas as pd

    if isinstance(index, pd.RangeIndex):
        return pd.RangeIndex(index.stop, index.stop + steps * index.step, index.step)
    if isinstance(index, (pd.DatetimeIndex, pd.PeriodIndex)):
        from quorel._frequency import index_offset

        freq = index_offset(index)
        if freq is not None:
            if isinstance(index, pd.PeriodIndex):
                return pd.period_range(index[-1] + 1, periods=steps, freq=index.freq)
            return pd.date_range(index[-1], periods=steps + 1, freq=freq)[1:]
    elif pd.api.types.is_numeric_dtype(index.dtype) and len(index) >= 2:
        step = np.diff(np.asarray(index, dtype=np.float64))
        if np.allclose(step, step[0]) and step[0] > 0:
            last = index[-1]
            labels = last + step[0] * np.arange(1, steps + 1)
            if pd.api.types.is_integer_dtype(index.dtype) and float(step[0]).is_integer():
                labels = labels.astype(np.int64)
            return pd.Index(labels)
    raise ValueError(
        f"forecast() extends the index by its regular step, but this {type(index).__name__} has none; "
        "pass a series with a regular index (or a NumPy array)."
    )


# The fan's colours: the mean's blue mixed with white, from BAND_WHITE[0] of white for the
# widest band to BAND_WHITE[1] for the narrowest (a single band halfway).
BAND_BLUE = (0.12, 0.47, 0.71)
BAND_WHITE = (0.82, 0.45)


def band_color(rank: int, count: int) -> tuple[float, float, float]:
    """The fill of the ``rank``-th widest of ``count`` bands: the wider, the paler."""
    widest, narrowest = BAND_WHITE
    white = (widest + narrowest) / 2 if count <= 1 else widest + (narrowest - widest) * rank / (count - 1)
    red, green, blue = (white + (1.0 - white) * c for c in BAND_BLUE)
    return (red, green, blue)


def _level_label(level: float) -> str:
    return str(int(level)) if float(level).is_integer() else str(level)


@dataclasses.dataclass(frozen=True)
class Forecast:
    """A point forecast with prediction intervals.

    Attributes
    ----------
    mean : pandas.Series or ndarray
        The forecast mean on the future index (a NumPy array when the history had no index).
    lower, upper : dict of float to pandas.Series or ndarray
        The interval bounds per level in percent (``lower[80]``, ``upper[95]``).
    params : dict
        The model chosen and its parameters, AICc and sigma², and the levels.
    history : pandas.Series or ndarray
        The series the forecast continues (drawn by :meth:`plot`).
    period : int or None
        The history's seasonal period, if any (``plot`` shows its last cycles).
    """

    mean: Any
    lower: Mapping[float, Any]
    upper: Mapping[float, Any]
    params: Mapping[str, Any]
    history: Any
    period: int | None = None

    @property
    def levels(self) -> tuple[float, ...]:
        """The interval levels, in percent, in the order given."""
        return tuple(self.lower)

    @property
    def channels(self) -> list[Any]:
        """The channels' names for a forecast of several channels (``mssa``), else empty."""
        if np.ndim(self.mean) != 2:
            return []
        return list(getattr(self.mean, "columns", range(np.shape(self.mean)[1])))

    def channel(self, c: int) -> Forecast:
        """The forecast of the ``c``-th channel (by position) of a forecast of several channels."""
        if not self.channels:
            raise ValueError("channel() needs a forecast of several channels; this one has one.")
        count = len(self.channels)
        if isinstance(c, bool) or not isinstance(c, (int, np.integer)) or not 0 <= c < count:
            raise ValueError(f"c must be a channel position from 0 to {count - 1}, got {c!r}.")

        def column(part: Any) -> Any:
            return part.iloc[:, c] if hasattr(part, "iloc") else np.asarray(part)[:, c]

        return Forecast(
            column(self.mean), {lv: column(b) for lv, b in self.lower.items()}, {lv: column(b) for lv, b in self.upper.items()},
            self.params, column(self.history), self.period,
        )

    def to_frame(self) -> Any:
        """The forecast as a DataFrame: ``mean``, then ``lower_L`` and ``upper_L`` per level.

        The index is the future index, or for a history without one the positions that follow
        the history's. A forecast of several channels has two levels of columns: the channel,
        then those columns (``frame["a"]`` is channel ``a``'s table).
        """
        import pandas as pd

        if self.channels:
            tables = [self.channel(c).to_frame() for c in range(len(self.channels))]
            return pd.concat(tables, axis=1, keys=self.channels)
        columns: dict[str, Any] = {"mean": np.asarray(self.mean)}
        for level in self.levels:
            label = _level_label(level)
            columns[f"lower_{label}"] = np.asarray(self.lower[level])
            columns[f"upper_{label}"] = np.asarray(self.upper[level])
        index = getattr(self.mean, "index", None)
        if index is None:  # positions after the history's
            index = pd.RangeIndex(len(self.history), len(self.history) + len(columns["mean"]))
        return pd.DataFrame(columns, index=index)

    def plot(self, *, cycles: int = PLOT_CYCLES, figsize: tuple[float, float] | None = None) -> Figure:
        """The history's last cycles, the mean and a fan per level (widest the palest).

        Parameters
        ----------
        cycles : int
            How many of the history's last seasonal cycles to draw (without a period: this
            many forecast horizons of history).
        figsize : tuple of float, optional
            The figure's size in inches.

        Returns
        -------
        matplotlib.figure.Figure
            One panel, or one per channel for a forecast of several channels.
        """
        from quorel._plotting import _pyplot

        plt = _pyplot()
        names = self.channels
        rows = max(len(names), 1)
        figure, axes = plt.subplots(rows, 1, figsize=figsize or (8.0, 3.5 * rows), squeeze=False, sharex=True)
        if names:
            for c, name in enumerate(names):
                self.channel(c)._draw(axes[c, 0], cycles, f"{name}: ")
        else:
            self._draw(axes[0, 0], cycles, "")
        figure.tight_layout()
        drawn: Figure = figure
        return drawn

    def _draw(self, ax: Any, cycles: int, title: str) -> None:
        """One series' history, fan and mean on ``ax``."""
        from quorel._plotting import _x_axis

        steps = len(np.asarray(self.mean))
        span = cycles * (self.period if self.period else max(steps, 1))
        history = self.history[-span:] if span < len(self.history) else self.history
        x_history, _ = _x_axis(history)
        x_future, _ = _x_axis(self.mean)
        if getattr(self.mean, "index", None) is None:
            x_future = np.arange(len(self.history), len(self.history) + steps)
            x_history = np.arange(len(self.history) - len(history), len(self.history))
        ax.plot(x_history, np.asarray(history, dtype=np.float64), color="black", linewidth=0.9, label="observed")
        # The widest band first, each narrower one over it and darker: the fan fades outwards.
        ordered = sorted(self.levels, reverse=True)
        for rank, level in enumerate(ordered):
            ax.fill_between(
                x_future,
                np.asarray(self.lower[level], dtype=np.float64),
                np.asarray(self.upper[level], dtype=np.float64),
                color=band_color(rank, len(ordered)),
                linewidth=0,
                label=f"{_level_label(level)} %",
            )
        ax.plot(x_future, np.asarray(self.mean, dtype=np.float64), color="tab:blue", linewidth=1.2, label="mean")
        ax.set_title(f"{title}forecast ({self.params.get('model', '')})")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper left", fontsize="small")


def forecast_ets(
    y: ArrayLike,
    h: int,
    *,
    model: str = "auto",
    level: float | Iterable[float] | None = DEFAULT_LEVELS,
    criterion: str = "aicc",
) -> Forecast:
    """Forecast a series ``h`` steps with a non-seasonal exponential-smoothing model.

    Parameters
    ----------
    y : array_like or pandas.Series
        The history (complete); a Series' index is continued for the forecast's index.
    h : int
        Steps ahead.
    model, criterion : str
        As in :func:`quorel._ets.fit_ets` (``"auto"``: the smallest AICc).
    level : float or sequence of float or None
        Interval levels in percent (default 80 and 95).

    Returns
    -------
    Forecast
    """
    fit = fit_ets(y, model, criterion=criterion)
    result = fit.forecast(h, level)
    params = {
        "trend_model": f"ets:{fit.model}",
        **{k: v for k, v in fit.params.items() if k != "model"},
        "levels": list(check_levels(level)),
    }
    index = getattr(y, "index", None)
    if index is None:
        return Forecast(result.mean, result.lower, result.upper, params, np.asarray(y, dtype=np.float64))
    import pandas as pd

    future = future_index(index, len(result.mean))
    name = getattr(y, "name", None)

    def series(values: Any) -> Any:
        return pd.Series(values, index=future, name=name)

    return Forecast(
        series(result.mean),
        {lv: series(v) for lv, v in result.lower.items()},
        {lv: series(v) for lv, v in result.upper.items()},
        params,
        y,
    )
