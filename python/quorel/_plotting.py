"""All drawing: matplotlib is imported here, and only when something is drawn.

The functions draw what a result already holds; they compute nothing but the dB scale of a
spectrogram.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np

if TYPE_CHECKING:
    from matplotlib.figure import Figure


class Drawable(Protocol):
    """What a decomposition's drawing reads (a :class:`quorel.Decomposition` has it all)."""

    @property
    def observed(self) -> Any: ...
    @property
    def trend(self) -> Any: ...
    @property
    def season(self) -> Any: ...
    @property
    def residual(self) -> Any: ...
    @property
    def seasons(self) -> Mapping[Any, Any]: ...
    @property
    def weights(self) -> Any: ...
    @property
    def components(self) -> Mapping[str, Any]: ...
    @property
    def params(self) -> dict[str, Any]: ...
    @property
    def method(self) -> str: ...


class DrawableSpectrogram(Protocol):
    """What a spectrogram's drawing reads (a :class:`quorel.Spectrogram` has it all)."""

    @property
    def values(self) -> Any: ...
    @property
    def times(self) -> Any: ...
    @property
    def frequencies(self) -> Any: ...
    @property
    def time_unit(self) -> str: ...
    @property
    def frequency_unit(self) -> str: ...


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("plot() needs matplotlib: pip install 'quorel[plot]'.") from None
    return plt


# At most this many labelled ticks on an axis of index labels that are not numbers or times.
MAX_LABELLED_TICKS = 8


def _x_axis(part: Any) -> tuple[Any, tuple[Any, list[str]] | None]:
    """The x values of a part, and tick positions and labels when the index is drawn by position.

    Numbers and times (dates, periods as their start) are drawn as they are; any other index
    (a MultiIndex, text, categories, intervals, durations) is drawn at positions 0, 1, ...
    with a few of its labels as ticks, since matplotlib has no scale for it.
    """
    n = np.shape(part)[0]
    index = getattr(part, "index", None)
    if index is None:
        return np.arange(n), None
    import pandas as pd

    if isinstance(index, pd.PeriodIndex):
        return index.to_timestamp(), None
    if isinstance(index, pd.DatetimeIndex):
        return index, None
    if (
        not isinstance(index, pd.MultiIndex)
        and pd.api.types.is_numeric_dtype(index.dtype)
        and not pd.api.types.is_bool_dtype(index.dtype)
    ):
        return np.asarray(index, dtype=np.float64), None
    positions = np.unique(np.linspace(0, max(n - 1, 0), min(n, MAX_LABELLED_TICKS)).round().astype(int))
    labels = [_label(index[p]) for p in positions]
    return np.arange(n), (positions, labels)


def _label(value: object) -> str:
    if isinstance(value, tuple):
        return ", ".join(str(v) for v in value)
    return str(value)


def plot_decomposition(
    result: Drawable, *, components: bool = False, figsize: tuple[float, float] | None = None
) -> Figure:
    """One panel each for observed, trend, the season(s), residual, weights and (on request)
    every component, sharing x."""
    plt = _pyplot()
    panels: list[tuple[str, Any]] = [("observed", result.observed), ("trend", result.trend)]
    if len(result.seasons) > 1:
        panels.extend((f"season {period}", season) for period, season in result.seasons.items())
    else:
        panels.append(("season", result.season))
    panels.append(("residual", result.residual))
    if result.weights is not None and result.params.get("robust"):
        panels.append(("weights", result.weights))  # without robust=True they only mark gaps
    if components:
        panels.extend(result.components.items())
    if figsize is None:
        figsize = (8.0, 1.6 * len(panels) + 0.6)
    figure, axes = plt.subplots(len(panels), 1, sharex=True, figsize=figsize, squeeze=False)
    x, ticks = _x_axis(result.observed)
    for ax, (name, part) in zip(axes[:, 0], panels, strict=True):
        values = np.asarray(part)
        if values.ndim == 1:
            ax.plot(x, values, linewidth=0.9)
        else:
            labels = [str(c) for c in getattr(part, "columns", range(values.shape[1]))]
            for column, label in enumerate(labels):
                ax.plot(x, values[:, column], linewidth=0.9, label=label)
        ax.set_ylabel(name, rotation=0, ha="right", va="center")
        ax.grid(True, alpha=0.3)
    if ticks is not None:
        axes[-1, 0].set_xticks(ticks[0], ticks[1], rotation=30, ha="right", fontsize="small")
    elif np.issubdtype(np.asarray(x).dtype, np.datetime64):
        # Dates that fit the panel's width, whatever the span: days and hours don't overlap.
        import matplotlib.dates as mdates

        locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call]
        axes[-1, 0].xaxis.set_major_locator(locator)
        axes[-1, 0].xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))  # type: ignore[no-untyped-call]
    if np.ndim(result.observed) == 2:
        axes[0, 0].legend(loc="upper left", fontsize="small", ncols=min(4, np.shape(result.observed)[1]))
    axes[0, 0].set_title(f"{result.method} decomposition")
    figure.align_ylabels(axes[:, 0])
    figure.tight_layout()
    drawn: Figure = figure
    return drawn


def plot_spectrogram(spectrogram: DrawableSpectrogram, *, figsize: tuple[float, float] | None = None) -> Figure:
    """The magnitude in dB (20 log10 |Z|) as an image over time and frequency."""
    plt = _pyplot()
    figure, ax = plt.subplots(figsize=figsize or (8.0, 4.0))
    magnitude = np.abs(spectrogram.values).astype(np.float64)
    floor = max(float(magnitude.max()) * 1e-6, np.finfo(np.float64).tiny)
    decibels = 20.0 * np.log10(np.maximum(magnitude, floor))
    image = ax.pcolormesh(
        _x_axis_values(spectrogram.times), spectrogram.frequencies, decibels.T, shading="nearest"
    )
    figure.colorbar(image, ax=ax, label="magnitude (dB)")
    ax.set_xlabel(f"time ({spectrogram.time_unit})")
    ax.set_ylabel(f"frequency ({spectrogram.frequency_unit})")
    ax.set_title("spectrogram")
    figure.tight_layout()
    drawn: Figure = figure
    return drawn


def _x_axis_values(times: Any) -> Any:
    return times


def plot_wcorrelation(matrix: Any, *, figsize: tuple[float, float] | None = None) -> Figure:
    """The absolute w-correlations as a heat map, component 0 at the top left."""
    plt = _pyplot()
    figure, ax = plt.subplots(figsize=figsize or (5.5, 4.5))
    image = ax.imshow(np.abs(matrix), cmap="gray_r", vmin=0.0, vmax=1.0, interpolation="nearest")
    ax.set_xlabel("component")
    ax.set_ylabel("component")
    ax.set_title("w-correlation |rho|")
    figure.colorbar(image, ax=ax)
    figure.tight_layout()
    drawn: Figure = figure
    return drawn
