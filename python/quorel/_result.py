"""The result of every method: :class:`Decomposition`, and the plain arrays it is made from."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from quorel import _adjustment
from quorel._inputs import PreparedInput

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from quorel._forecast import Forecast

FloatArray = NDArray[np.float64]

# A part of a result: a float64 ndarray for NumPy input, a pandas Series for a Series, a pandas
# DataFrame for a DataFrame (same index and name, or same index and columns).
Part = Any


@dataclasses.dataclass(frozen=True, slots=True)
class RawDecomposition:
    """What a method computes: plain arrays of the input's shape and the settings it used.

    ``trend + season + residual`` equals the series to rounding. ``components`` maps a name to
    an array of the input's shape. ``params`` holds the settings used and the native ``meta``
    entries worth keeping. ``seasons`` maps each period to its season when the method fits
    several (their sum is ``season``); ``weights`` holds per-sample robustness weights when the
    method computes them; ``observed`` replaces the prepared values when the method decomposed
    something else (a transformed series, gaps estimated by the fit).
    """

    trend: FloatArray
    season: FloatArray
    residual: FloatArray
    components: dict[str, FloatArray]
    params: dict[str, Any]
    seasons: dict[Any, FloatArray] | None = None
    weights: FloatArray | None = None
    observed: FloatArray | None = None
    arrays: dict[str, FloatArray] | None = None


class LabelledParts(Mapping[Any, Any]):
    """Named parts that take the input's labels (index, name, columns) when first looked up.

    A read-only mapping from name to Series or DataFrame; building every component's pandas
    object up front would cost more than the decomposition of a short series.
    """

    __slots__ = ("_label", "_labelled", "_raw")

    def __init__(self, raw: Mapping[Any, FloatArray], label: Callable[[FloatArray], Any]) -> None:
        self._raw = raw
        self._label = label
        self._labelled: dict[Any, Any] = {}

    def __getitem__(self, name: Any) -> Any:
        part = self._labelled.get(name)
        if part is None:
            part = self._labelled[name] = self._label(self._raw[name])
        return part

    def __iter__(self) -> Iterator[Any]:
        return iter(self._raw)

    def __len__(self) -> int:
        return len(self._raw)

    def __repr__(self) -> str:
        return f"LabelledParts({list(self._raw)})"


@dataclasses.dataclass(frozen=True, slots=True, eq=False)
class Decomposition:
    """A series split into trend, season and residual, with the parts that built them.

    The parts have the type of the input: NumPy arrays for arrays and lists, pandas Series with
    the input's index and name for a Series, DataFrames with its index and columns for a
    DataFrame. For every method ``trend + season + residual == observed`` to rounding.

    Attributes
    ----------
    observed : ndarray, Series or DataFrame
        The series that was decomposed (after any filling of missing values).
    trend, season, residual : ndarray, Series or DataFrame
        The parts.
    components : mapping of str to ndarray, Series or DataFrame
        Named parts from which trend and season were formed: SSA/MSSA elementary components,
        VMD modes, Gabor clusters, STD dispersion and shape. A dict for NumPy input; for pandas
        input a read-only mapping whose parts are labelled when first looked up.
    method : str
        The method name passed to :func:`quorel.decompose`.
    params : dict
        Every setting used, given or derived, and the native kernel's diagnostics
        (for example ``singular_values``, ``omega``, ``iterations``).
    seasons : dict
        The season of each period, by period (one entry, equal to ``season``, for a method fit
        with one period); ``season`` is their sum.
    weights : ndarray, Series or None
        Per-sample robustness weights in [0, 1] (near 0 at outliers, 0 at missing samples) for
        methods that compute them (``"stl"`` and ``"mstl"``, and every method with
        ``robust=True``); None otherwise.
    arrays : dict of str to ndarray
        Large diagnostics kept out of ``params`` (which is plain data that ``json.dumps``
        takes): SSA's and MSSA's ``left_vectors`` (one column per component).
    """

    observed: Part
    trend: Part
    season: Part
    residual: Part
    components: Mapping[str, Part]
    method: str
    params: dict[str, Any]
    seasons: Mapping[Any, Part] = dataclasses.field(default_factory=dict)
    weights: Part | None = None
    arrays: Mapping[str, FloatArray] = dataclasses.field(default_factory=dict)
    # What the method's results offer beyond the parts (forecast, wcorrelation), from its row.
    _offers: Mapping[str, Callable[..., Any]] = dataclasses.field(default_factory=dict, repr=False)

    def _offered(self, what: str) -> Callable[..., Any]:
        offered = self._offers.get(what)
        if offered is None:
            raise ValueError(f"{what}() is not available for results of method {self.method!r}.")
        return offered

    def __repr__(self) -> str:
        shape = np.shape(self.observed)
        names = ", ".join(self.components) if len(self.components) <= 6 else f"{len(self.components)} components"
        return f"Decomposition(method={self.method!r}, shape={shape}, components=[{names}])"

    def to_frame(self) -> Any:
        """All parts as one pandas DataFrame.

        Returns
        -------
        pandas.DataFrame
            Columns ``observed``, ``trend``, ``season``, ``residual``, ``adjusted``, then ``season_<period>``
            for each period when there are several, ``weights`` when the method computes them,
            and the components, on the input's index (a RangeIndex for NumPy input). For
            multichannel results the columns are a MultiIndex of (part, channel).

        Raises
        ------
        ImportError
            If pandas is not installed.
        """
        pd = _require_pandas("to_frame()")
        parts = {
            "observed": self.observed, "trend": self.trend, "season": self.season, "residual": self.residual,
            "adjusted": self.adjusted,
        }
        if len(self.seasons) > 1:
            parts.update({f"season_{period}": part for period, part in self.seasons.items()})
        if self.weights is not None:
            parts["weights"] = self.weights
        parts.update(self.components)
        if np.ndim(self.observed) == 1:
            index = self.observed.index if isinstance(self.observed, pd.Series) else None
            return pd.DataFrame({name: np.asarray(part) for name, part in parts.items()}, index=index)
        frames = {name: pd.DataFrame(part) if not isinstance(part, pd.DataFrame) else part for name, part in parts.items()}
        return pd.concat(frames, axis=1)

    def plot(self, *, components: bool = False, figsize: tuple[float, float] | None = None) -> Figure:
        """Draw the observed series, trend, season(s), residual and weights, one panel each.

        Parameters
        ----------
        components : bool
            Also draw every component (SSA components, VMD modes, Gabor clusters, STD
            dispersion and shape), one panel each.
        figsize : (float, float), optional
            Figure size in inches; by default 8 wide and 1.6 per panel.

        Returns
        -------
        matplotlib.figure.Figure
            The figure; save it with ``fig.savefig(path)``.

        Raises
        ------
        ImportError
            If matplotlib is not installed (``pip install quorel[plot]``).
        """
        from quorel._plotting import plot_decomposition

        return plot_decomposition(self, components=components, figsize=figsize)


    def wcorrelation(self) -> FloatArray:
        """The w-correlation matrix of the elementary components (methods "ssa" and "mssa").

        Returns
        -------
        ndarray of float64, shape (F, F)
            Weighted correlations of ``component_i`` and ``component_j``, the weights being how
            often each sample appears in the trajectory matrix. Near 0: separable components;
            large: components that belong in one group.

        Raises
        ------
        ValueError
            For results of other methods.
        """
        matrix: FloatArray = self._offered("wcorrelation")(self)
        return matrix

    def plot_wcorrelation(self, *, figsize: tuple[float, float] | None = None) -> Figure:
        """Draw :meth:`wcorrelation` as a heat map (``|rho|`` from white to black).

        Parameters
        ----------
        figsize : (float, float), optional
            Figure size in inches; by default 5.5 by 4.5.

        Returns
        -------
        matplotlib.figure.Figure
            The figure.

        Raises
        ------
        ValueError
            For results of methods other than "ssa" and "mssa".
        ImportError
            If matplotlib is not installed.
        """
        from quorel._plotting import plot_wcorrelation

        return plot_wcorrelation(self.wcorrelation(), figsize=figsize)

    @property
    def adjusted(self) -> Part:
        """The observed series with the seasons removed, on the data's scale.

        ``observed - season`` for additive fits, ``observed / season`` for
        ``model="multiplicative"``, and for Box-Cox fits (whose ``observed`` and parts are on
        the transformed scale) the transformed series minus the season taken back through the
        inverse transform. Same type and labels as ``observed``.
        """
        values = _adjustment.adjusted(self.observed, self.season, self.params)
        return _relabelled(self.observed, values)

    @property
    def strength(self) -> dict[str, Any]:
        """The strength of the trend and of each period's season, each in [0, 1].

        ``{"trend": F_T, "season": {period: F_S}}`` with ``F_T = max(0, 1 - Var(R)/Var(T + R))``
        and ``F_S = max(0, 1 - Var(R)/Var(S_p + R))`` (Wang, Smith and Hyndman, 2006; feasts'
        ``feat_stl``), the parts taken on the scale on which they add up (the logarithm for
        multiplicative fits, the transform for Box-Cox); for several channels the variances are
        summed over them. Also in ``params["strength"]``, with the periods as text keys.
        """
        return _adjustment.strength(self.trend, self.seasons, self.residual, self.params)

    def forecast(
        self, h: int, level: float | Iterable[float] | None = None, *, trend_model: str = "auto", bias_adjust: bool = False
    ) -> Forecast:
        """Forecast the series ``h`` steps past its end, with prediction intervals.

        Each period's season is continued by repeating its last full cycle, and the seasonally
        adjusted series is forecast by a non-seasonal trend model; for ``"ssa"`` and ``"mssa"``
        the default is their own recurrent forecast of trend and season together. The work is done on the scale
        on which the parts add up (the logarithm for ``model="multiplicative"``, the transform
        for Box-Cox) and taken back to the data's scale.

        Parameters
        ----------
        h : int
            Steps ahead, >= 1.
        level : float or sequence of float, optional
            Prediction-interval levels in percent (for example ``[80, 95]``); None for none.
        trend_model : str
            ``"auto"``: the method's own default (``"recurrent"`` for ``"ssa"`` and ``"mssa"``,
            ``"ets"`` for every other); ``"ets"``: the non-seasonal exponential-smoothing model of smallest
            AICc among ETS(A,N,N), (A,Ad,N), (A,A,N) and, for a positive adjusted series,
            (M,N,N), (M,Ad,N), (M,A,N); ``"ets:AAdN"`` (or another of those six names) fixes
            one; ``"naive"`` (the last value); ``"drift"`` (the line through the first and last
            values); ``"recurrent"`` (the linear recurrence of the trend and season
            components' eigenvectors; for ``"mssa"`` each channel's next value is the one that
            puts the lagged vector of all channels nearest their common subspace).
        bias_adjust : bool
            For multiplicative and Box-Cox fits: give the mean on the data's scale (the
            second-order correction of R's ``forecast`` and fable's ``biasadj``) instead of the
            median. Bounds are not changed by it.

        Returns
        -------
        Forecast
            ``mean``, ``lower[level]`` and ``upper[level]`` on the continued index (month
            starts stay on month starts, business days skip weekends, a RangeIndex continues),
            and ``params``: the trend model used, the model chosen and its parameters, AICc,
            sigma², the levels and how the intervals were made.

        Raises
        ------
        ValueError
            For an invalid ``h``, ``level`` or ``trend_model``, ``"recurrent"`` for a method
            without it, a recurrence that does not exist (verticality 1), or a pandas index
            without a regular step.

        Notes
        -----
        Intervals from the trend model alone treat the continued season as known; they are too
        narrow, because the season absorbs part of the noise in sample and carries its
        estimation error into every forecast. Here the whole forecast (decomposition, season,
        trend model) is rerun from each of the last 24 origins of the history, up to one period
        ahead as far as the history reaches; the mean of the squared errors, each in units of
        that run's own forecast variance, scales the trend model's variances at every horizon
        (never below 1), and the bounds are ``mean +- z sqrt(variance)``.
        ``params["interval_scale"]`` and ``params["interval_origins"]`` record them. For
        ``"recurrent"`` the variances of a non-seasonal exponential-smoothing model of the
        adjusted series (the smallest AICc; ``params["interval_shape"]``) give the shape over the
        horizon, the recurrent forecast's own errors from the last 24 origins (up to ``h`` steps
        ahead) give the scale in the same way, and the bounds take the quantiles of Student's t
        whose degrees of freedom are the effective number of those origins (the origins over
        ``1 + 2 sum`` of their ratios' autocorrelations up to the first that is not positive:
        the origins' error paths overlap); ``params["interval_df"]`` records it, per channel for
        ``"mssa"``. A residual bootstrap of the reconstruction (as Rssa's ``bforecast``) keeps
        the reconstructed signal as the truth and does not see a trend that wanders: even scaled
        by the same errors it covers 62 % and 82 % on 40 of the simulated series below, 45 % and
        60 % on the real ones. The recurrent intervals cover 79 % and 95 % of the held-out values
        of 1,000 simulated series and 78 % and 96 % of 67 held-out stretches of real monthly and
        quarterly series; for ``"mssa"`` 79 % and 96 % on 500 simulated channel pairs, 73 % and
        95 % on 32 pairs of real series (``bench/recurrent_coverage.py``).
        On 1,000 simulated local-level/local-trend series with a season (12 cycles, 24 values
        held out) the 80 % and 95 % intervals of method ``"stl"`` cover 80 % and 94 % of the
        held-out values, where the trend model's own intervals cover 65 % and 83 %
        (``bench/forecast_coverage.py``).

        Before this release ``forecast(h)`` of an ``"ssa"`` result returned the recurrent
        forecast as an array or Series; it is now ``forecast(h).mean``.
        """
        made: Forecast = self._offered("forecast")(self, h, level, trend_model=trend_model, bias_adjust=bias_adjust)
        return made


def _relabelled(like: Part, values: FloatArray) -> Part:
    """``values`` with the type and labels of ``like``."""
    if isinstance(like, np.ndarray):
        return values
    if np.ndim(values) == 2:
        return like.__class__(values, index=like.index, columns=like.columns)
    return like.__class__(values, index=like.index, name=like.name)


def _require_pandas(what: str) -> Any:
    try:
        import pandas
    except ImportError:
        raise ImportError(f"{what} needs pandas: pip install 'quorel[pandas]'.") from None
    return pandas


def wrap(
    method: str, prepared: PreparedInput, raw: RawDecomposition, offers: Mapping[str, Callable[..., Any]] | None = None
) -> Decomposition:
    """Give the computed arrays the shape and labels of the input: the last, cheap stage.

    Parameters
    ----------
    method : str
        The method name.
    prepared : PreparedInput
        The prepared input (values, index, name, columns).
    raw : RawDecomposition
        The computed arrays and settings.
    offers : mapping, optional
        What results of the method offer beyond the parts (``"forecast"``, ``"wcorrelation"``),
        from the method's row.

    Returns
    -------
    Decomposition
        Arrays for NumPy input; Series or DataFrames on the input's index otherwise.
    """
    params = raw.params
    if prepared.n_missing and "n_missing" not in params:  # a method that estimates gaps says so itself
        params = {**params, "missing": "interpolate", "n_interpolated": prepared.n_missing}
    label: Callable[[FloatArray], Part] = _identity if prepared.kind == "numpy" else _Labeller(prepared)
    # The result owns its arrays: the prepared values may be the caller's memory, which the
    # caller may change later, so observed is a read-only copy, and so is a part that is
    # nothing but the series itself.
    source = prepared.values
    observed = _own(source if raw.observed is None else raw.observed, source)
    observed.flags.writeable = False
    trend, season, residual = (_own(part, source) for part in (raw.trend, raw.season, raw.residual))
    seasons = {} if raw.seasons is None else raw.seasons
    if not seasons and "period" in params and not isinstance(params["period"], list):
        seasons = {params["period"]: season}
    params = {**params, "strength": _adjustment.plain_strength(_adjustment.strength(trend, seasons, residual, params))}
    return Decomposition(
        observed=label(observed),
        trend=label(trend),
        season=label(season),
        residual=label(residual),
        components=raw.components if prepared.kind == "numpy" else LabelledParts(raw.components, label),
        method=method,
        params=params,
        seasons=seasons if prepared.kind == "numpy" else LabelledParts(seasons, label),
        weights=None if raw.weights is None else label(raw.weights),
        arrays={} if raw.arrays is None else raw.arrays,
        _offers={} if offers is None else offers,
    )


def _own(part: FloatArray, source: FloatArray) -> FloatArray:
    """``part``, copied when it shares memory with ``source`` (the prepared input)."""
    return part.copy() if np.may_share_memory(part, source) else part

def _identity(values: FloatArray) -> Part:
    return values


class _Labeller:
    """Gives an array the labels of the input (a Series' index and name, a DataFrame's index and
    columns); a class rather than a closure, so that results from pandas input pickle."""

    __slots__ = ("columns", "index", "kind", "name")

    def __init__(self, prepared: PreparedInput) -> None:
        self.kind, self.index, self.name, self.columns = prepared.kind, prepared.index, prepared.name, prepared.columns

    def __getstate__(self) -> tuple[Any, ...]:
        return self.kind, self.index, self.name, self.columns

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        self.kind, self.index, self.name, self.columns = state

    def __call__(self, values: FloatArray) -> Part:
        import pandas as pd

        if self.kind == "series":
            return pd.Series(values, index=self.index, name=self.name, copy=False)
        return pd.DataFrame(values, index=self.index, columns=self.columns, copy=False)
