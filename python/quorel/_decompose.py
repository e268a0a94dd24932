"""The entry point :func:`decompose`: a series' missing values, settings, computation and result.

``decompose`` is four stages in a row, each of which can be called on its own (see
:func:`decompose`); the methods themselves are rows of the table in :mod:`quorel.methods`.
"""

from __future__ import annotations

import dataclasses
import difflib
from collections.abc import Mapping
from typing import Any

from quorel._common_stage import resolve_common
from quorel._inputs import FloatArray, PreparedInput
from quorel._missing import observed_span, pad_ends, placed, prepare_missing, span_input, warn_long_fills
from quorel._result import Decomposition, RawDecomposition, wrap
from quorel._scaling import compute_scaled
from quorel.methods import get_method

# What a result's ``params`` records beyond the settings (the evidence for a period, the filled
# gaps, the components found, the native diagnostics): accepted and ignored by decompose, so
# that ``decompose(y, method, **result.params)`` reproduces ``result``.
RECORDED = frozenset({
    "period_source", "n_interpolated", "n_missing", "leading_missing", "trailing_missing",
    "n_filled", "fill_window", "fill_rank", "fill_iterations", "fill_change", "fill_converged",
    "n_outliers", "outlier_fit", "components_scale", "stages", "ends", "pad",
    "n_cycles", "incomplete_cycle", "last_cycle_from", "average_seasonal_shape", "backfit_passes",
    "components_found", "singular_values", "component_frequencies", "trend_below_frequency", "season_tolerance",
    "season_by_period", "iterations", "omega", "season_modes", "trend_modes",
    "cluster_frequencies", "kmeans_iterations", "trend_weights", "used_clusters", "strength", "season_from",
})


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
    check_parameter_names(method, params)
    return resolve_common(get_method(method).resolve(values, params, index), params)


def check_parameter_names(method: str, params: Mapping[str, object]) -> None:
    """Raise a TypeError for a name in ``params`` that the method does not accept."""
    row = get_method(method)
    for name in params:
        if name not in row.parameters:
            close = difflib.get_close_matches(name, row.parameters, n=1)
            hint = f" (did you mean {close[0]!r}?)" if close else ""
            raise TypeError(
                f"method {row.name!r} got an unexpected parameter {name!r}{hint}; "
                f"its parameters are: {', '.join(row.parameters)}."
            )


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
    return get_method(method).compute(values, settings)


def decompose(y: object, method: str, *, missing: str = "raise", **params: Any) -> Decomposition:
    """Split a series into trend, season and residual.

    Parameters
    ----------
    y : array_like, pandas.Series or pandas.DataFrame
        The series. ``"mssa"`` takes several aligned channels: a DataFrame (one column each)
        or a 2-D array of shape (n, channels).
    method : {"stl", "mstl", "std", "stdr", "ma", "ssa", "mssa", "vmd", "gabor"}
        ``"stl"``/``"mstl"``: seasonal-trend decomposition by LOESS, one or several periods;
        ``"std"``/``"stdr"``: seasonal-trend-dispersion (cycle means, per-cycle or average
        shape; ``"std"`` gives each cycle its own shape, so its residual is zero by
        construction: use ``"stdr"`` or another method for a residual to inspect); ``"ma"``: centred moving average with a per-phase season; ``"ssa"``/``"mssa"``:
        singular spectrum analysis; ``"vmd"``: variational mode decomposition; ``"gabor"``:
        k-means clusters of the Gabor spectrogram.
    missing : {"raise", "interpolate", "ssa", "stl"}
        NaN handling: raise (default), or fill linearly in time; the count filled is recorded
        in ``params["n_interpolated"]``; a run of filled values longer than the period gives a
        UserWarning naming it. ``"ssa"`` starts from the linear fill and then replaces
        the gaps by rank-r SSA reconstructions until they settle (window and rank as for
        method ``"ssa"``, or ``"mssa"`` for channels); ``params`` records ``n_filled``,
        ``fill_window``, ``fill_rank``, ``fill_iterations``, ``fill_change`` and
        ``fill_converged``. ``"stl"`` (methods ``"stl"``, ``"mstl"``) fills nothing: missing
        samples get zero weight in the fit; ``params["n_missing"]`` counts them. A LOESS fit
        needs an observed sample inside its window, so a run of missing samples may be at most
        ``trend - 3`` samples long and at most ``(seasonal - 3) * period`` (trend 23 and
        seasonal 7 at period 12: 20); a longer run is refused with the limit. Whatever the
        policy, values missing before the first observation or after the last are never filled:
        the series is decomposed from its first to its last observed value, every part is NaN
        outside that span, and ``params["leading_missing"]`` and ``params["trailing_missing"]``
        count the samples left out at each end. Infinite values are always an error.
    **params
        The method's settings, all optional (keywords only); every value used is recorded in
        ``result.params``. Each method's page lists its parameters with their types, defaults
        and allowed ranges, generated from the declarations the values are checked against:
        :doc:`stl, mstl </methods/stl>`, :doc:`std, stdr </methods/std>`,
        :doc:`ma </methods/ma>`, :doc:`ssa, mssa </methods/ssa>`, :doc:`vmd </methods/vmd>`,
        :doc:`gabor </methods/gabor>`. ``quorel decompose --help`` lists them as options.
        A result's ``params`` can be passed back: ``decompose(y, method, **result.params)``
        reproduces ``result`` (what ``params`` records beyond the settings, such as
        ``period_source``, is accepted and ignored).

        Every method takes:

        - ``period`` : int or list of int, whole samples, 2 <= period <= n // 2 (a list for
          several periods). By default from the index's calendar, else from a significant
          spectral peak (see :doc:`/methods/index`).
        - ``model`` : {"additive", "multiplicative"}, default "additive". Multiplicative
          decomposes the logarithm of a positive series and returns the parts as factors.
        - ``lmbda`` : float, "auto" or None, default None. A Box-Cox transform first (0 is the
          logarithm, "auto" the maximum-likelihood value); the parts are on that scale.
        - ``robust`` : bool, default False. Outliers get weight 0 (``result.weights``) and stay
          in the residual.

    Returns
    -------
    Decomposition
        ``trend + season + residual == observed`` to rounding; the parts have the input's type.

    Raises
    ------
    ValueError
        For an unknown method, an invalid value or missing values under ``missing="raise"``;
        or when the parts would not be finite or would not add up (multiply up) to the
        series: settings that make the method's arithmetic overflow or diverge. The sentence
        names the method and every setting used.
    TypeError
        For a parameter the method does not accept.

    Examples
    --------
    >>> import numpy as np, quorel
    >>> t = np.arange(120.0)
    >>> result = quorel.decompose(10 + 0.1 * t + np.sin(2 * np.pi * t / 12), "std")
    >>> result.params["period"]
    12
    """
    row = get_method(method)
    raw, prepared, _ = decompose_raw(y, method, missing, params)
    return wrap(row.name, prepared, raw, row.results)


def decompose_raw(
    y: object, method: str, missing: str, params: Mapping[str, Any]
) -> tuple[RawDecomposition, PreparedInput, FloatArray]:
    """:func:`decompose`'s stages before the result is wrapped: the parts, the prepared input
    and the values the method decomposed (gaps filled as the policy says).

    Values missing at the ends are left out of the fit and NaN in all three (see ``missing``).
    """
    row = get_method(method)
    params = {name: value for name, value in params.items() if name not in RECORDED or name in row.parameters}
    span = observed_span(y, row, missing)
    prepared, filling = prepare_missing(y if span is None else span_input(*span), row, missing, params)
    settings = resolve_settings(row.name, prepared.values, params, index=prepared.index)
    if missing == "interpolate":
        warn_long_fills(prepared, settings.get("period"), 0 if span is None else span[1])
    raw = compute_scaled(row, prepared.values, settings)
    if filling:
        raw = dataclasses.replace(raw, params={**raw.params, **filling})
    decomposed = prepared.values
    if span is not None:
        whole, start, stop = span
        decomposed = placed(prepared.values, whole.values.shape[0], start, stop)
        raw, prepared = pad_ends(raw, prepared, *span)
    return raw, prepared, decomposed
