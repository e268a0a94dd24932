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
from quorel._inputs import FloatArray
from quorel._missing import prepare_missing
from quorel._result import Decomposition, RawDecomposition, wrap
from quorel._scaling import compute_scaled
from quorel.methods import get_method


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
    return resolve_common(row.resolve(values, params, index), params)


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
        shape); ``"ma"``: centred moving average with a per-phase season; ``"ssa"``/``"mssa"``:
        singular spectrum analysis; ``"vmd"``: variational mode decomposition; ``"gabor"``:
        k-means clusters of the Gabor spectrogram.
    missing : {"raise", "interpolate", "ssa", "stl"}
        NaN handling: raise (default), or fill linearly in time; the count filled is recorded
        in ``params["n_interpolated"]``. ``"ssa"`` starts from the linear fill and then replaces
        the gaps by rank-r SSA reconstructions until they settle (window and rank as for
        method ``"ssa"``, or ``"mssa"`` for channels); ``params`` records ``n_filled``,
        ``fill_window``, ``fill_rank``, ``fill_iterations``, ``fill_change`` and
        ``fill_converged``. ``"stl"`` (methods ``"stl"``, ``"mstl"``) fills nothing: missing
        samples get zero weight in the fit; ``params["n_missing"]`` counts them. Infinite values
        are always an error.
    **params
        The method's settings, all optional (keywords only); every value used is recorded in
        ``result.params``. Each method's page lists its parameters with their types, defaults
        and allowed ranges, generated from the declarations the values are checked against:
        :doc:`stl, mstl </methods/stl>`, :doc:`std, stdr </methods/std>`,
        :doc:`ma </methods/ma>`, :doc:`ssa, mssa </methods/ssa>`, :doc:`vmd </methods/vmd>`,
        :doc:`gabor </methods/gabor>`. ``quorel decompose --help`` lists them as options.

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
        For an unknown method, an invalid value or missing values under ``missing="raise"``.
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
    prepared, filling = prepare_missing(y, row, missing, params)
    settings = resolve_settings(row.name, prepared.values, params, index=prepared.index)
    raw = compute_scaled(row, prepared.values, settings)
    if filling:
        raw = dataclasses.replace(raw, params={**raw.params, **filling})
    return wrap(row.name, prepared, raw, row.results)
