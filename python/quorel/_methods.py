"""The entry point :func:`decompose` and the table of methods behind it.

A method is one row of ``METHODS``: the parameters it accepts, a *resolve* function that checks
the caller's settings and derives the missing ones for one series, and a *compute* function
that runs the native kernel on a float64 array with resolved settings. ``decompose`` is these
stages in a row, and each stage can be called on its own (see :func:`decompose`).
"""

from __future__ import annotations

import dataclasses
import difflib
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

import _quorel_native as _native
from quorel._defaults import check_ma_window, resolve_period
from quorel._inputs import FloatArray, prepare_input
from quorel._result import Decomposition, RawDecomposition, wrap

Resolve = Callable[[FloatArray, Mapping[str, object], Any], dict[str, Any]]
Compute = Callable[[FloatArray, Mapping[str, Any]], RawDecomposition]


@dataclasses.dataclass(frozen=True, slots=True)
class Method:
    """One row of the method table.

    Attributes
    ----------
    name : str
        The name passed as ``method``.
    parameters : tuple of str
        The settings the method accepts (``period`` included), in the order documented.
    resolve : callable
        ``resolve(values, params, index) -> settings``: checks ``params`` and fills in defaults.
    compute : callable
        ``compute(values, settings) -> RawDecomposition``: runs the method.
    channels : int
        1 for a single series, 2 for aligned channels.
    """

    name: str
    parameters: tuple[str, ...]
    resolve: Resolve
    compute: Compute
    channels: int = 1


# ---------------------------------------------------------------------------------------------
# Adapters: resolve (checks and defaults for one series) and compute (the native call) per method.


def resolve_std(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    period = resolve_period(params.get("period"), values, index)
    return {"period": period.value, "period_source": period.source}


def _compute_std(variant: str) -> Compute:
    def compute_std(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
        result = _native.std_decompose(values, settings["period"], variant)
        meta, parts = result["meta"], result["components"]
        params = {**settings, "n_cycles": meta["n_cycles"], "incomplete_cycle": meta["incomplete_cycle"]}
        if "average_seasonal_shape" in parts:
            params["average_seasonal_shape"] = parts["average_seasonal_shape"]
        components = {"dispersion": parts["dispersion"], "seasonal_shape": parts["seasonal_shape"]}
        return RawDecomposition(result["trend"], result["season"], result["residual"], components, params)

    return compute_std


def resolve_ma(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    period = resolve_period(params.get("period"), values, index)
    window = params.get("window")
    return {
        "period": period.value,
        "period_source": period.source,
        "window": period.value if window is None else check_ma_window(window, values.shape[0], period.value),
    }


def compute_ma(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
    period, window = settings["period"], settings["window"]
    trend = centred_moving_average(values, window)
    half = window // 2
    detrended = values[half : values.shape[0] - half] - trend[half : values.shape[0] - half]
    phases = np.arange(half, values.shape[0] - half) % period
    phase_means = np.bincount(phases, weights=detrended, minlength=period) / np.bincount(phases, minlength=period)
    phase_means -= phase_means.mean()
    season = phase_means[np.arange(values.shape[0]) % period]
    residual = values - trend - season
    params = {
        **settings,
        "trend_weights": f"centred {window}-point" if window % 2 else f"centred 2x{window}-point",
        "season_from": (half, values.shape[0] - half),
    }
    return RawDecomposition(trend, season, residual, {}, params)


def centred_moving_average(values: FloatArray, window: int) -> FloatArray:
    """Centred moving average whose edge windows are renormalised to the samples they hold.

    An odd window averages ``window`` samples with equal weights; an even one is the classical
    2 x window average (``window + 1`` samples, half weight at both ends), so that a season of
    period ``window`` cancels in either case. Near the ends, where part of the window falls
    outside the series, the weights that remain are rescaled to sum to one instead of treating
    the missing samples as zeros. The sums are the native kernel's prefix sums.
    """
    n = values.shape[0]
    if window % 2:
        return _window_sum(values, window) / _window_count(n, window)
    wide, narrow = window + 1, window - 1
    total = _window_sum(values, wide) + _window_sum(values, narrow)
    return total / (_window_count(n, wide) + _window_count(n, narrow))


def _window_sum(values: FloatArray, window: int) -> FloatArray:
    if window == 1:
        return values.copy()
    trend: FloatArray = _native.ma_baseline_decompose(values, window)["trend"]
    return trend * window


def _window_count(n: int, window: int) -> FloatArray:
    """How many samples of a centred odd window lie inside a series of n samples, per position."""
    half = window // 2
    positions = np.arange(n)
    return (np.minimum(positions + half + 1, n) - np.maximum(positions - half, 0)).astype(np.float64)


METHODS: dict[str, Method] = {
    "std": Method("std", ("period",), resolve_std, _compute_std("STD")),
    "stdr": Method("stdr", ("period",), resolve_std, _compute_std("STDR")),
    "ma": Method("ma", ("period", "window"), resolve_ma, compute_ma),
}


def get_method(method: object) -> Method:
    """The table row of ``method``, or a ValueError listing the valid names."""
    row = METHODS.get(method) if isinstance(method, str) else None
    if row is None:
        raise ValueError(f"method must be one of {', '.join(repr(m) for m in METHODS)}, got {method!r}.")
    return row


def resolve_settings(method: str, values: FloatArray, params: Mapping[str, object], *, index: Any = None) -> dict[str, Any]:
    """Check the settings for one series and derive those left out: the second stage.

    Parameters
    ----------
    method : str
        A method name (see :func:`decompose`).
    values : ndarray of float64
        The prepared series, as returned by :func:`quorel._inputs.prepare_input`.
    params : mapping
        The caller's settings; absent or None means "derive it".
    index : pandas.Index, optional
        The series' index; its frequency gives the period when none is given.

    Returns
    -------
    dict
        Every setting the computation uses, in the order of the method's parameters, plus
        ``period_source``. Settings that depend on the data: the period when not given (from
        the index or the spectrum); settings that depend on the length: window sizes and ranks.

    Raises
    ------
    TypeError
        If ``params`` holds a name the method does not accept.
    ValueError
        If a value is out of range.
    """
    row = get_method(method)
    for name in params:
        if name not in row.parameters:
            close = difflib.get_close_matches(name, row.parameters, n=1)
            hint = f" (did you mean {close[0]!r}?)" if close else ""
            raise TypeError(
                f"method {row.name!r} got an unexpected parameter {name!r}{hint}; "
                f"its parameters are: {', '.join(row.parameters)}."
            )
    return row.resolve(values, params, index)


def compute(method: str, values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
    """Run a method on a prepared series with resolved settings: the third stage.

    Parameters
    ----------
    method : str
        A method name.
    values : ndarray of float64
        The prepared series (finite, C-contiguous).
    settings : mapping
        As returned by :func:`resolve_settings` for this series.

    Returns
    -------
    RawDecomposition
        Plain arrays and ``params`` (the settings plus the native diagnostics).
    """
    return METHODS[method].compute(values, settings)


def decompose(y: object, method: str = "std", *, missing: str = "raise", **params: Any) -> Decomposition:
    """Split a series into trend, season and residual.

    Parameters
    ----------
    y : array_like, pandas.Series or pandas.DataFrame
        The series. ``"mssa"`` takes several aligned channels: a DataFrame (one column each)
        or a 2-D array of shape (n, channels).
    method : {"std", "stdr", "ma", "ssa", "mssa", "vmd", "gabor"}
        ``"std"``/``"stdr"``: seasonal-trend-dispersion (cycle means, per-cycle or average
        shape); ``"ma"``: centred moving average with a per-phase season; ``"ssa"``/``"mssa"``:
        singular spectrum analysis; ``"vmd"``: variational mode decomposition; ``"gabor"``:
        k-means clusters of the Gabor spectrogram.
    missing : {"raise", "interpolate"}
        NaN handling: raise (default), or fill linearly in time; the count filled is recorded
        in ``params["n_interpolated"]``. Infinite values are always an error.
    **params
        Method settings, all optional; every value used is recorded in ``params``.

        Every method: ``period`` (whole samples, 2 <= period <= n // 2; by default from the
        index frequency, else the dominant frequency of the detrended series).

        - ssa, mssa: ``window``, ``rank``, ``trend``, ``season`` (lists of component indices),
          ``solver`` ("auto", "exact", "fast", "lanczos"), ``seed``.
        - ma: ``window``.
        - vmd: ``n_modes``, ``alpha``, ``tau``, ``dc``, ``init``, ``tol``, ``max_iter``, ``seed``.
        - gabor: ``n_clusters``, ``win_len``, ``hop``, ``n_fft``, ``window``, ``log_amplitude``,
          ``max_clusters``, ``trend_freq``, ``seed``.

        The defaults are documented in the README's table of methods.

    Returns
    -------
    Decomposition
        ``trend + season + residual == observed`` to rounding; the parts have the input's type.

    Raises
    ------
    ValueError
        For an unknown method, an invalid value or missing values under ``missing="raise"``.
    TypeError
        For a parameter the method does not accept.

    Notes
    -----
    ``decompose`` runs four stages that can be called separately (for instance to decompose many
    series with shared settings):

    1. ``prepare_input(y, missing=..., channels=...)`` (module ``quorel._inputs``): conversion to
       a float64 ndarray, the index and labels, missing values;
    2. ``resolve_settings(method, values, params, index=...)``: validation and defaults for one
       series, returning the settings dict;
    3. ``compute(method, values, settings)``: the computation, returning plain arrays and params;
    4. ``wrap(method, prepared, raw)`` (module ``quorel._result``): the cheap wrap into a
       :class:`Decomposition`.

    Examples
    --------
    >>> import numpy as np, quorel
    >>> t = np.arange(120.0)
    >>> result = quorel.decompose(10 + 0.1 * t + np.sin(2 * np.pi * t / 12), "std")
    >>> result.params["period"]
    12
    """
    row = get_method(method)
    prepared = prepare_input(y, missing=missing, channels=row.channels)
    settings = resolve_settings(row.name, prepared.values, params, index=prepared.index)
    raw = row.compute(prepared.values, settings)
    return wrap(row.name, prepared, raw)

