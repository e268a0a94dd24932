"""Non-seasonal exponential smoothing: fit, choose and forecast, one series or many.

The models are the state-space forms of Hyndman, Koehler, Ord and Snyder (2008), *Forecasting
with Exponential Smoothing*: additive errors ETS(A,N,N), (A,A,N), (A,Ad,N) and multiplicative
errors ETS(M,N,N), (M,A,N), (M,Ad,N), named here ``"ANN"``, ``"AAN"``, ``"AAdN"``, ``"MNN"``,
``"MAN"`` and ``"MAdN"``. The computation is native (``quorel._core``) and follows R's
``forecast::ets``:

* the likelihood is R's: concentrated over the noise variance and without the constant,
  ``loglik = -n/2 log(sum e_t^2)`` (minus ``sum log|fitted_t|`` for multiplicative errors); the
  full Gaussian log-likelihood adds ``-n/2 (1 + log(2 pi / n))``. AIC, AICc and BIC count the
  smoothing parameters, the initial states and the noise variance; ``sigma2`` is the sum of
  squared residuals over ``n - k`` (``k`` parameters without the variance);
* the fit maximises the likelihood over the smoothing parameters and the initial states in R's
  default region (``bounds="both"``): ``1e-4 <= alpha <= 0.9999``,
  ``1e-4 <= beta <= min(alpha, 0.9999)``, ``0.8 <= phi <= 0.98``, and the admissible region;
* the search is Nelder-Mead as R's ``optim`` runs it (same moves, same stopping rule, at most
  2,000 evaluations per search, restarted from its best point up to twice while that still
  improves the likelihood). What it searches differs from R, each change measured to reach
  higher likelihoods in less time:

  - for additive errors the filter is linear in the initial states for given smoothing
    parameters, so the states that maximise the likelihood (those of least squares) come from
    a 1x1 or 2x2 linear solve per evaluation, and the search runs over ``alpha``,
    ``beta / alpha`` and ``phi`` alone (1 to 3 coordinates instead of 2 to 5), from the best
    point of a coarse grid (``alpha`` 0.01, 0.05, 0.2, 0.5, 0.9; ``beta / alpha`` 0.01, 0.1, 1;
    ``phi`` 0.85, 0.92, 0.978), since this profile likelihood can have more than one maximum;
  - for multiplicative errors the search runs over every parameter from the fit of the
    additive-error model with the same trend (its initial states first moved alone), the
    states in units of the series' scale (the mean absolute value of the first ten values),
    so that the fit does not depend on the data's units;
  - a point outside the bounds is valued at the nearest point inside plus its distance
    outside, rather than at infinity, so that optima on a bound (``alpha`` 0.9999 and ``beta``
    1e-4 or ``beta = alpha`` are common) are reached rather than stalled near;
* ``"auto"`` fits ETS(A,N,N), (A,Ad,N) and (A,A,N) and keeps the smallest AICc (ties go to the
  earlier in that order, R's), as R's ``ets(y, additive.only = TRUE)`` chooses. The
  multiplicative-error forms are fitted when named: chosen among by AICc as well they picked
  undamped trends that ran on, and forecast real seasonal series less well (mean MASE 1.32
  against 1.22 over 49 held-out forecasts of 30 series; ``bench/cases_forecast.py``);
* a model with ``k`` parameters needs at least ``k + 5`` values (R's ``ets`` falls back to
  Holt-Winters below that);
* forecast means and variances are the analytic ones of Hyndman et al. (2008): class 1 for
  additive errors, class 2 for multiplicative errors (exact for these models); the prediction
  intervals are ``mean +- z sqrt(variance)``, as R's ``forecast.ets`` gives them.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import math
import statistics
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from quorel import _core

FloatArray = NDArray[np.float64]

ETS_MODELS = ("ANN", "AAN", "AAdN", "MNN", "MAN", "MAdN")
# The candidates of "auto" in the order that settles ties.
AUTO_CANDIDATES = ("ANN", "AAdN", "AAN")
CRITERIA = ("aicc", "aic", "bic")
DEFAULT_LEVELS = (80.0, 95.0)
MAX_EVALUATIONS = 2000
RESTARTS = 2


def ets_models(model: str) -> tuple[str, ...]:
    """The models a ``model`` argument names: ``"auto"`` (every candidate), ``"AAdN"`` or ``"ets:AAdN"``.

    Raises ValueError for anything else.
    """
    if isinstance(model, str):
        if model == "auto":
            return AUTO_CANDIDATES
        name = model[4:] if model.startswith("ets:") else model
        if name in ETS_MODELS:
            return (name,)
    allowed = ", ".join(f'"{m}"' for m in ETS_MODELS)
    raise ValueError(f'model must be "auto" or one of {allowed} (optionally as "ets:AAdN"); got {model!r}.')


def _check_criterion(criterion: str) -> str:
    if criterion not in CRITERIA:
        raise ValueError(f'criterion must be "aicc", "aic" or "bic"; got {criterion!r}.')
    return criterion


def _check_horizon(h: int) -> int:
    if isinstance(h, bool) or not isinstance(h, (int, np.integer)) or h < 0:
        raise ValueError(f"h must be a whole number >= 0; got {h!r}.")
    return int(h)


def check_levels(level: float | Iterable[float] | None) -> tuple[float, ...]:
    """Prediction-interval levels in percent, each strictly between 0 and 100 (None: none)."""
    if level is None:
        return ()
    values = (level,) if isinstance(level, (int, float, np.number)) else tuple(level)
    out = []
    for v in values:
        if isinstance(v, bool) or not isinstance(v, (int, float, np.number)) or not 0 < float(v) < 100:
            raise ValueError(f"level must hold percentages strictly between 0 and 100; got {v!r}.")
        out.append(float(v))
    return tuple(out)


def normal_quantile(level: float) -> float:
    """The two-sided standard-normal quantile of a central interval of ``level`` percent."""
    return statistics.NormalDist().inv_cdf(0.5 + level / 200.0)


def _series(y: ArrayLike) -> FloatArray:
    to_numpy = getattr(y, "to_numpy", None)
    values = to_numpy(dtype=np.float64, na_value=np.nan) if to_numpy is not None else y
    array = np.ascontiguousarray(values, dtype=np.float64)
    if array.ndim != 1:
        raise ValueError(f"y must be one series (one-dimensional); got an array of shape {array.shape}.")
    if not np.isfinite(array).all():
        raise ValueError("y holds a NaN or an infinity; exponential smoothing needs a complete series.")
    return array


@dataclasses.dataclass(frozen=True)
class ETSForecast:
    """Forecast means, variances and prediction intervals ``h = 1 .. len(mean)`` steps ahead.

    Attributes
    ----------
    mean, variance : ndarray
        The forecast mean and variance per step.
    lower, upper : dict of float to ndarray
        The interval bounds per level (percent).
    """

    mean: FloatArray
    variance: FloatArray
    lower: dict[float, FloatArray]
    upper: dict[float, FloatArray]


def _intervals(
    mean: FloatArray, variance: FloatArray, levels: Sequence[float]
) -> tuple[dict[float, FloatArray], dict[float, FloatArray]]:
    sd = np.sqrt(variance)
    lower = {lv: mean - normal_quantile(lv) * sd for lv in levels}
    upper = {lv: mean + normal_quantile(lv) * sd for lv in levels}
    return lower, upper


def _optional(value: float) -> float | None:
    return None if math.isnan(value) else float(value)


@dataclasses.dataclass(frozen=True)
class ETSFit:
    """A fitted non-seasonal exponential-smoothing model.

    Attributes
    ----------
    model : str
        ``"ANN"``, ``"AAN"``, ``"AAdN"``, ``"MNN"``, ``"MAN"`` or ``"MAdN"``.
    alpha : float
        Level smoothing.
    beta : float or None
        Slope smoothing (None without a trend).
    phi : float or None
        Damping (None unless damped).
    level, slope : float, float or None
        The fitted initial states (slope None without a trend).
    loglik, aic, aicc, bic : float
        R's log-likelihood (see the module's description) and the criteria.
    sigma2 : float
        The residual variance (of relative errors for multiplicative models).
    states : ndarray
        Shape ``(n + 1, 1 or 2)``: the level (and slope) after each value, row 0 the initial.
    fitted, residuals : ndarray
        One-step forecasts and residuals (relative for multiplicative errors).
    evaluations : int
        Likelihood evaluations of the search.
    converged : bool
        Whether the last search met its stopping rule before the evaluation limit.
    """

    model: str
    alpha: float
    beta: float | None
    phi: float | None
    level: float
    slope: float | None
    loglik: float
    aic: float
    aicc: float
    bic: float
    sigma2: float
    states: FloatArray
    fitted: FloatArray
    residuals: FloatArray
    evaluations: int
    converged: bool

    @property
    def params(self) -> dict[str, Any]:
        """The model, its parameters and criteria as plain values."""
        return {
            "model": self.model,
            "alpha": self.alpha,
            "beta": self.beta,
            "phi": self.phi,
            "level": self.level,
            "slope": self.slope,
            "loglik": self.loglik,
            "aic": self.aic,
            "aicc": self.aicc,
            "bic": self.bic,
            "sigma2": self.sigma2,
        }

    def forecast(self, h: int, level: float | Iterable[float] | None = DEFAULT_LEVELS) -> ETSForecast:
        """Means, variances and prediction intervals ``1 .. h`` steps past the data.

        Parameters
        ----------
        h : int
            Steps ahead (0 or more).
        level : float or sequence of float or None
            Interval levels in percent (default 80 and 95); None for none.

        Returns
        -------
        ETSForecast
        """
        steps = _check_horizon(h)
        levels = check_levels(level)
        last = self.states[-1]
        nan = float("nan")
        raw = _core.ets_forecast(
            self.model,
            alpha=self.alpha,
            beta=nan if self.beta is None else self.beta,
            phi=nan if self.phi is None else self.phi,
            level=float(last[0]),
            slope=float(last[1]) if last.size > 1 else nan,
            sigma2=self.sigma2,
            horizon=steps,
        )
        lower, upper = _intervals(raw["mean"], raw["variance"], levels)
        return ETSForecast(raw["mean"], raw["variance"], lower, upper)


def fit_ets(y: ArrayLike, model: str = "auto", *, criterion: str = "aicc") -> ETSFit:
    """Fit a non-seasonal exponential-smoothing model by maximum likelihood.

    Parameters
    ----------
    y : array_like
        One complete series (no NaN).
    model : str
        ``"auto"`` (the smallest ``criterion`` among the candidates, see the module's
        description), or one model: ``"ANN"``, ``"AAN"``, ``"AAdN"``, ``"MNN"``, ``"MAN"``,
        ``"MAdN"``, also written ``"ets:AAdN"``.
    criterion : {"aicc", "aic", "bic"}
        What ``"auto"`` minimises.

    Returns
    -------
    ETSFit

    Raises
    ------
    ValueError
        For an unknown model or criterion, a series with NaN, and a model that cannot be
        fitted to the series (too short; multiplicative errors on values <= 0).

    Examples
    --------
    >>> import numpy as np
    >>> from quorel._ets import fit_ets
    >>> y = 100 + np.cumsum(np.random.default_rng(0).normal(size=120))
    >>> fit = fit_ets(y, "ANN")
    >>> fit.model, round(fit.alpha, 2) > 0.5
    ('ANN', True)
    """
    models = ets_models(model)
    raw = _core.ets_fit(_series(y), list(models), _check_criterion(criterion), 0, MAX_EVALUATIONS, RESTARTS)
    return ETSFit(
        model=str(raw["model"]),
        alpha=float(raw["alpha"]),
        beta=_optional(raw["beta"]),
        phi=_optional(raw["phi"]),
        level=float(raw["level"]),
        slope=_optional(raw["slope"]),
        loglik=float(raw["loglik"]),
        aic=float(raw["aic"]),
        aicc=float(raw["aicc"]),
        bic=float(raw["bic"]),
        sigma2=float(raw["sigma2"]),
        states=raw["states"],
        fitted=raw["fitted"],
        residuals=raw["residuals"],
        evaluations=int(raw["evaluations"]),
        converged=bool(raw["converged"]),
    )


@dataclasses.dataclass(frozen=True)
class ETSRows:
    """Many series fitted and forecast at once; row ``i`` is series ``i``.

    Attributes
    ----------
    model : ndarray of str
        The model of each series ("" where none could be fitted).
    alpha, beta, phi, level, slope : ndarray
        Parameters and initial states (NaN where the model has none, or failed).
    loglik, aic, aicc, bic, sigma2 : ndarray
        As in :class:`ETSFit`.
    last_level, last_slope : ndarray
        The states after the last value, where the forecasts start.
    mean, variance : ndarray
        Shape ``(series, h)``.
    lower, upper : dict of float to ndarray
        Interval bounds per level, each of shape ``(series, h)``.
    failed : list of int
        The series no model could be fitted to (too short, NaN, ...); their values are NaN.
    """

    model: NDArray[np.str_]
    alpha: FloatArray
    beta: FloatArray
    phi: FloatArray
    level: FloatArray
    slope: FloatArray
    loglik: FloatArray
    aic: FloatArray
    aicc: FloatArray
    bic: FloatArray
    sigma2: FloatArray
    last_level: FloatArray
    last_slope: FloatArray
    mean: FloatArray
    variance: FloatArray
    lower: dict[float, FloatArray]
    upper: dict[float, FloatArray]
    failed: list[int]


def _rows_layout(values: ArrayLike, lengths: ArrayLike | None) -> tuple[FloatArray, NDArray[np.int64]]:
    array = np.asarray(values, dtype=np.float64)
    if lengths is None:
        if array.ndim != 2:
            raise ValueError(
                f"values must be a two-dimensional array (one series per row) when lengths is None; "
                f"got {array.ndim} dimensions."
            )
        count, n = array.shape
        offsets = np.arange(count + 1, dtype=np.int64) * n
        return np.ascontiguousarray(array).reshape(-1), offsets
    sizes = np.asarray(lengths)
    if array.ndim != 1 or sizes.ndim != 1 or not np.issubdtype(sizes.dtype, np.integer) or (sizes < 0).any():
        raise ValueError("with lengths, values must be one-dimensional and lengths whole numbers >= 0.")
    if int(sizes.sum()) != array.size:
        raise ValueError(f"lengths must add up to len(values) ({array.size}); they add up to {int(sizes.sum())}.")
    offsets = np.zeros(sizes.size + 1, dtype=np.int64)
    np.cumsum(sizes, out=offsets[1:])
    return np.ascontiguousarray(array), offsets


def fit_ets_rows(
    values: ArrayLike,
    lengths: ArrayLike | None = None,
    *,
    model: str = "auto",
    h: int = 0,
    level: float | Iterable[float] | None = DEFAULT_LEVELS,
    criterion: str = "aicc",
    n_jobs: int = 1,
) -> ETSRows:
    """Fit and forecast many series, each exactly as :func:`fit_ets` fits it alone.

    Parameters
    ----------
    values : array_like
        A two-dimensional array with one series per row, or, with ``lengths``, the series laid
        end to end.
    lengths : array_like of int, optional
        The length of each series in ``values``.
    model, criterion : str
        As in :func:`fit_ets`; with ``"auto"`` each series gets its own model.
    h : int
        Forecast steps.
    level : float or sequence of float or None
        Interval levels in percent.
    n_jobs : int
        Threads that share the series (the native code runs without the interpreter lock);
        the results do not depend on it.

    Returns
    -------
    ETSRows
        A series that no model can be fitted to is listed in ``failed`` instead of raising.
    """
    models = list(ets_models(model))
    crit = _check_criterion(criterion)
    steps = _check_horizon(h)
    levels = check_levels(level)
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, int) or n_jobs < 1:
        raise ValueError(f"n_jobs must be a whole number >= 1; got {n_jobs!r}.")
    flat, offsets = _rows_layout(values, lengths)
    count = offsets.size - 1
    bounds = np.linspace(0, count, min(n_jobs, max(count, 1)) + 1).astype(np.int64)

    def chunk(a: int, b: int) -> Mapping[str, Any]:
        lo, hi = offsets[a], offsets[b]
        return _core.ets_rows(flat[lo:hi], offsets[a : b + 1] - lo, models, crit, steps, MAX_EVALUATIONS, RESTARTS)

    spans = list(zip(bounds[:-1].tolist(), bounds[1:].tolist()))
    if len(spans) <= 1:
        parts = [chunk(*spans[0])] if spans else [chunk(0, 0)]
    else:
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(spans)) as pool:
            parts = list(pool.map(lambda span: chunk(*span), spans))
    chosen = np.concatenate([p["model"] for p in parts])
    parameters = np.concatenate([p["parameters"] for p in parts])
    stats = np.concatenate([p["statistics"] for p in parts])
    states = np.concatenate([p["states"] for p in parts])
    mean = np.concatenate([p["mean"] for p in parts])
    variance = np.concatenate([p["variance"] for p in parts])
    failed = [a + int(i) for (a, _), p in zip(spans or [(0, 0)], parts) for i in p["failed"]]
    names = np.array([models[i] if i >= 0 else "" for i in chosen.tolist()], dtype=np.str_)
    lower, upper = _intervals(mean, variance, levels)
    return ETSRows(
        model=names,
        alpha=parameters[:, 0],
        beta=parameters[:, 1],
        phi=parameters[:, 2],
        level=parameters[:, 3],
        slope=parameters[:, 4],
        loglik=stats[:, 0],
        aic=stats[:, 1],
        aicc=stats[:, 2],
        bic=stats[:, 3],
        sigma2=stats[:, 4],
        last_level=states[:, 0],
        last_slope=states[:, 1],
        mean=mean,
        variance=variance,
        lower=lower,
        upper=upper,
        failed=failed,
    )
