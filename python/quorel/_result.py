"""The result of every method: :class:`Decomposition`, and the plain arrays it is made from."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Iterator, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from quorel._inputs import PreparedInput

if TYPE_CHECKING:
    from matplotlib.figure import Figure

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
            Columns ``observed``, ``trend``, ``season``, ``residual``, then ``season_<period>``
            for each period when there are several, ``weights`` when the method computes them,
            and the components, on the input's index (a RangeIndex for NumPy input). For
            multichannel results the columns are a MultiIndex of (part, channel).

        Raises
        ------
        ImportError
            If pandas is not installed.
        """
        pd = _require_pandas("to_frame()")
        parts = {"observed": self.observed, "trend": self.trend, "season": self.season, "residual": self.residual}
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

    def forecast(self, h: int) -> Part:
        """The recurrent SSA forecast of trend + season, ``h`` steps past the end (method "ssa").

        The left singular vectors of the trend and season components define a linear
        recurrence of order L - 1 (L the window), which continues the reconstructed trend +
        season.

        Parameters
        ----------
        h : int
            Number of steps, >= 1.

        Returns
        -------
        ndarray or pandas.Series
            ``h`` values; a Series on the continuation of the input's index for pandas input.

        Raises
        ------
        ValueError
            For other methods, an invalid ``h``, a recurrence that does not exist (verticality
            1), or a pandas index without a regular step.
        """
        return self._offered("forecast")(self, h)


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
