"""``ssa`` and ``mssa``: singular spectrum analysis, and what their results offer beyond the parts.

Besides the methods' resolve and compute: w-correlations, recurrent forecasts and gap filling,
all from the elementary components and left singular vectors the computation keeps
(``components`` and ``arrays["left_vectors"]``); nothing forms the trajectory matrix, so they
are as cheap for a series of 10^6 samples as the decomposition itself.
"""

from __future__ import annotations

import dataclasses
import warnings
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from quorel import _core
from quorel import _defaults as d
from quorel import _params as p
from quorel._blas import one_blas_thread
from quorel._grouping import (
    TREND_FREQUENCY_RATIO, dominant_frequencies, harmonic_families, harmonic_tolerance, season_components, sum_components,
    trend_components,
)
from quorel._inputs import PreparedInput, prepare_input
from quorel._method import Compute, FloatArray, Method, listed, one_or_list
from quorel._periods import resolve_periods
from quorel._result import RawDecomposition
from quorel._scaling import scale_exponent

if TYPE_CHECKING:
    from quorel._result import Decomposition

SSA_WINDOW = p.Param(
    "window", "int", "embedding window (a multiple of the period gives each harmonic a clean pair of components)",
    derive=d.default_ssa_window, low=2,
)
SSA_RANK = p.Param(
    "rank", "int", "number of elementary components (a pair per harmonic plus the trend)",
    derive=d.default_ssa_rank, low=1,
)
SSA_TREND = p.Param(
    "trend", "indices", "trend component indices",
    derive=trend_components,
)
SSA_SEASON = p.Param(
    "season", "indices", "season component indices",
    derive=season_components,
)
SOLVER = p.Param(
    "solver", "choice", 'SVD solver: "exact" (NumPy), "fast" (seeded power iteration), "lanczos" (matrix-free)',
    default="auto", choices=d.SOLVERS,
)
PARAMS = (p.PERIOD, SSA_WINDOW, SSA_RANK, SSA_TREND, SSA_SEASON, SOLVER, p.SEED, *p.COMMON)
_DECLARED = {param.name: param for param in PARAMS}


def resolve_ssa(values: FloatArray, params: Mapping[str, object], index: Any) -> dict[str, Any]:
    n = values.shape[0]
    periods, source = resolve_periods(params.get("period"), values, index)
    longest = max(periods)
    given_window = params.get("window")
    window = SSA_WINDOW.derived(n, longest) if given_window is None else d.check_ssa_window(given_window, n)
    n_lags = n - window + 1
    given_rank = params.get("rank")
    rows = window if values.ndim == 1 else window * values.shape[1]
    largest = min(rows, n_lags)
    rank = (
        SSA_RANK.derived(window, n_lags, longest)
        if given_rank is None
        else d.whole("rank", given_rank, 1, largest, f" (the trajectory matrix has rank at most {largest})")
    )
    lists = {name: None if params.get(name) is None else _DECLARED[name].check(params[name], size=rank) for name in ("trend", "season")}
    if lists["trend"] is not None and lists["season"] is not None and set(lists["trend"]) & set(lists["season"]):
        raise ValueError(f"trend and season must not share a component, got {lists['trend']} and {lists['season']}.")
    solver = str(SOLVER.value(params.get("solver")))
    return {
        "period": one_or_list(periods),
        "period_source": source,
        "window": window,
        "rank": rank,
        "trend": lists["trend"],
        "season": lists["season"],
        "solver": d.resolve_solver(solver, rows, n_lags),
        "seed": p.SEED.value(params.get("seed")),
    }


def _compute_subspace(multichannel: bool) -> Compute:
    components_of = _core.mssa_components if multichannel else _core.ssa_components

    def compute_subspace(values: FloatArray, settings: Mapping[str, Any]) -> RawDecomposition:
        with one_blas_thread(settings["solver"] == "exact"):
            found = components_of(values, settings["window"], settings["rank"], settings["solver"], seed=settings["seed"])
        components = found["components"]
        count, n, periods = components.shape[0], values.shape[0], listed(settings["period"])
        period = max(periods)
        series = components.mean(axis=2) if multichannel else components
        frequencies = dominant_frequencies(series) if count else np.zeros(0)
        tolerance = harmonic_tolerance(min(periods), n)
        trend, season = settings["trend"], settings["season"]
        for name, chosen in (("trend", trend), ("season", season)):
            if chosen is not None and chosen and max(chosen) >= count:
                raise ValueError(
                    f"{name} names component {max(chosen)}, but only {count} components were found "
                    "(the others have no weight)."
                )
        if trend is None or season is None:
            given = frozenset((trend or []) + (season or []))
            trend = SSA_TREND.derived(frequencies, periods, n, given) if trend is None else trend
            season = SSA_SEASON.derived(frequencies, periods, n, given) if season is None else season
        trend_sum, season_sum = sum_components(components, trend), sum_components(components, season)
        rows = settings["window"] * (values.shape[1] if multichannel else 1)
        if settings["rank"] >= min(rows, n - settings["window"] + 1) and len(set(trend) | set(season)) >= count:
            warnings.warn(
                f"trend and season take every component of the trajectory matrix (rank {settings['rank']}, "
                f"window {settings['window']}, {n} samples): the residual is zero by construction, not a sign of "
                "a good fit; a longer series or a smaller rank leaves a residual.",
                UserWarning, stacklevel=2,
            )
        seasons = None
        if len(periods) > 1:
            families = harmonic_families(frequencies, periods, n, season)
            seasons = {q: sum_components(components, families[q]) for q in periods}
        params = {
            **settings,
            "solver": settings["solver"],
            "trend": trend,
            "season": season,
            "components_found": count,
            "singular_values": found["singular_values"].tolist(),
            "component_frequencies": frequencies.tolist(),
            "trend_below_frequency": TREND_FREQUENCY_RATIO / period,
            "season_tolerance": tolerance,
        }
        if seasons is not None:
            params["season_by_period"] = {str(q): families[q] for q in periods}
        named = {f"component_{k}": components[k] for k in range(count)}
        return RawDecomposition(
            trend_sum, season_sum, values - trend_sum - season_sum, named, params, seasons=seasons,
            arrays={"left_vectors": found["left_vectors"]},
        )

    return compute_subspace



# Gap filling stops when no filled value moves by more than this fraction of the observed
# values' standard deviation, or after FILL_MAX_ITERATIONS reconstructions.
FILL_TOLERANCE = 1e-6
FILL_MAX_ITERATIONS = 200


def _component_array(result: Decomposition) -> FloatArray:
    """The elementary components as one array: (F, N) for SSA, (F, N, M) for MSSA."""
    count = int(result.params["components_found"])
    parts = [np.asarray(result.components[f"component_{k}"], dtype=np.float64) for k in range(count)]
    if not parts:
        return np.zeros((0, *np.shape(result.observed)))
    return np.stack(parts)


def diagonal_weights(n: int, window: int) -> FloatArray:
    """How many trajectory-matrix entries hold sample t: min(t + 1, L, K, n - t), K = n - L + 1."""
    t = np.arange(n)
    shorter = min(window, n - window + 1)
    weights: FloatArray = np.minimum(np.minimum(t + 1, n - t), shorter).astype(np.float64)
    return weights


def wcorrelation(result: Decomposition) -> FloatArray:
    """The w-correlation matrix of an SSA or MSSA result's elementary components.

    Parameters
    ----------
    result : Decomposition
        A result of method ``"ssa"`` or ``"mssa"``.

    Returns
    -------
    ndarray of float64, shape (F, F)
        ``rho[i, j] = (X_i, X_j)_w / (||X_i||_w ||X_j||_w)`` with the weighted inner product
        ``(a, b)_w = sum_t w_t a_t b_t`` (summed over the channels for MSSA), ``w_t`` being the
        number of trajectory-matrix entries that hold sample t. Values near 0 mean the two
        components are separable; large values, that they belong in one group. A component
        of zero weighted norm has correlation 0 with every other and 1 with itself.

    Raises
    ------
    ValueError
        If the result is not of method ``"ssa"`` or ``"mssa"``.
    """
    components = _component_array(result)
    count = components.shape[0]
    weights = diagonal_weights(components.shape[1] if count else np.shape(result.observed)[0], int(result.params["window"]))
    flat = components.reshape(count, components.shape[1], -1) if count else components.reshape(0, 0, 1)
    weighted = flat * weights[:, None] if count else flat
    gram = np.einsum("itc,jtc->ij", weighted, flat) if count else np.zeros((0, 0))
    norms = np.sqrt(np.diag(gram))
    scale = np.outer(norms, norms)
    with np.errstate(invalid="ignore", divide="ignore"):
        rho: FloatArray = np.where(scale > 0, gram / np.where(scale > 0, scale, 1.0), 0.0)
    np.fill_diagonal(rho, 1.0)
    return rho


def recurrence_coefficients(left_vectors: FloatArray) -> FloatArray:
    """The linear recurrence of the recurrent SSA forecast from the chosen left vectors (L, r).

    With pi the last entries of the vectors and nu^2 = ||pi||^2 < 1, the coefficients are
    ``R = U_head @ pi / (1 - nu^2)`` (``U_head`` the first L - 1 rows), and a value follows from
    the L - 1 before it as ``y[t] = R @ y[t - L + 1 : t]``.
    """
    # Products as NumPy sums, not BLAS calls, whose sums a threaded BLAS splits by thread.
    last = left_vectors[-1]
    verticality = float(np.sum(last * last))
    if not verticality < 1.0:
        raise ValueError(
            "forecast() needs the chosen components' eigenvectors to have verticality below 1, "
            f"got {verticality:.6g}; choose other trend/season components or a longer window."
        )
    coefficients: FloatArray = np.sum(left_vectors[:-1] * last, axis=1) / (1.0 - verticality)
    return coefficients


def recurrent_forecast(signal: FloatArray, coefficients: FloatArray, steps: int) -> FloatArray:
    """Continue ``signal`` by ``steps`` values of the recurrence (each from the L - 1 before it)."""
    lags = coefficients.shape[0]
    extended = np.concatenate([signal, np.zeros(steps)])
    n = signal.shape[0]
    for t in range(n, n + steps):
        extended[t] = np.sum(coefficients * extended[t - lags : t])
    future: FloatArray = extended[n:]
    return future


def multichannel_coefficients(left_vectors: FloatArray, channels: int) -> FloatArray:
    """The recurrence of the multichannel forecast from the chosen left vectors (M * L, r).

    Channel c's block of rows ``U_c`` (``L`` rows) splits into its first L - 1 rows and its last
    row ``pi_c``; with ``Pi`` the (M, r) matrix of the last rows, the values of every channel at
    the next step that put the lagged vector nearest the common subspace are
    ``(I - Pi Pi^T)^-1 Pi U_head^T z``, ``z`` each channel's L - 1 values before it. Returns
    the (M, M, L - 1) array ``A`` of ``y_c[t] = sum_d sum_l A[c, d, l] y_d[t - L + 1 + l]``;
    one channel gives the one-channel recurrence.
    """
    window = left_vectors.shape[0] // channels
    blocks = left_vectors.reshape(channels, window, -1)
    last = blocks[:, -1, :]  # (M, r)
    gram = np.sum(last[:, None, :] * last[None, :, :], axis=2)
    largest = float(np.max(np.linalg.eigvalsh(gram)))
    if not largest < 1.0:
        raise ValueError(
            "forecast() needs the chosen components' eigenvectors to have verticality below 1, "
            f"got {largest:.6g}; choose other trend/season components or a longer window."
        )
    products = np.sum(last[:, None, None, :] * blocks[None, :, :-1, :], axis=3)  # (M, M, L - 1)
    solved = np.linalg.solve(np.eye(channels) - gram, products.reshape(channels, -1))
    coefficients: FloatArray = solved.reshape(channels, channels, window - 1)
    return coefficients


def multichannel_forecast(signal: FloatArray, coefficients: FloatArray, steps: int) -> FloatArray:
    """Continue the channels of ``signal`` (N, M) by ``steps`` values of the multichannel recurrence."""
    n, channels = signal.shape
    lags = coefficients.shape[2]
    extended = np.concatenate([signal, np.zeros((steps, channels))])
    for t in range(n, n + steps):
        before = extended[t - lags : t].T  # (M, L - 1)
        extended[t] = np.sum(coefficients * before[None, :, :], axis=(1, 2))
    future: FloatArray = extended[n:]
    return future


def recurrent(signal: FloatArray, left_vectors: FloatArray, params: Mapping[str, Any], steps: int) -> FloatArray:
    """The recurrent forecast of ``signal`` (trend + season; (N,) for SSA, (N, M) for MSSA, each
    channel continued from the common subspace) from the chosen components' left vectors."""
    chosen = sorted(set(params["trend"]) | set(params["season"]))
    if not chosen:
        raise ValueError("forecast() needs at least one trend or season component, got none.")
    left = np.asarray(left_vectors)[:, chosen]
    values = np.asarray(signal, dtype=np.float64)
    if values.ndim == 2:
        return multichannel_forecast(values, multichannel_coefficients(left, values.shape[1]), steps)
    return recurrent_forecast(values, recurrence_coefficients(left), steps)


def _missing_mask(y: object, shape: tuple[int, ...]) -> NDArray[np.bool_]:
    """Where the caller's data holds NaN, in the shape of the prepared values."""
    to_numpy = getattr(y, "to_numpy", None)
    raw = to_numpy(dtype=np.float64, na_value=np.nan) if to_numpy is not None else np.asarray(y, dtype=np.float64)
    mask: NDArray[np.bool_] = np.isnan(np.asarray(raw, dtype=np.float64)).reshape(shape)
    return mask


def fill_gaps(y: object, *, channels: int, params: Mapping[str, object]) -> tuple[PreparedInput, dict[str, Any]]:
    """``missing="ssa"``: linear fill, then the gaps replaced by rank-r SSA reconstructions.

    Each round decomposes the current series (window and rank as method ``"ssa"`` derives them
    for it, the solver and seed from ``params``), sums all components found and writes that sum
    into the gaps only. Rounds stop once no filled value changes by more than
    ``FILL_TOLERANCE`` times the standard deviation of the observed values, or after
    ``FILL_MAX_ITERATIONS`` rounds.

    Returns
    -------
    (PreparedInput, dict)
        The filled input, and the entries for ``params``: ``missing``, ``n_filled``,
        ``fill_window``, ``fill_rank``, ``fill_iterations``, ``fill_change`` (the last largest
        change, relative) and ``fill_converged``.
    """
    prepared = prepare_input(y, missing="interpolate", channels=channels)
    if prepared.n_missing == 0:
        return prepared, {}
    # The rounds run on the values brought into the range where no sum of squares overflows or
    # underflows (a power of two, exact), as every method's arithmetic does.
    exponent = scale_exponent(prepared.values)
    values = np.ldexp(prepared.values, exponent)
    gaps = prepared.gaps if prepared.gaps is not None else _missing_mask(y, values.shape)
    settings = resolve_ssa(values, params, prepared.index)
    components_of = _core.mssa_components if values.ndim == 2 else _core.ssa_components
    scale = float(np.std(values[~gaps])) or 1.0
    change = np.inf
    iterations = 0
    while iterations < FILL_MAX_ITERATIONS and change > FILL_TOLERANCE:
        with one_blas_thread(settings["solver"] == "exact"):
            found = components_of(values, settings["window"], settings["rank"], settings["solver"], seed=settings["seed"])
        reconstruction = found["components"].sum(axis=0)
        change = float(np.max(np.abs(reconstruction[gaps] - values[gaps]))) / scale
        values[gaps] = reconstruction[gaps]
        iterations += 1
    info = {
        "missing": "ssa",
        "n_filled": prepared.n_missing,
        "fill_window": settings["window"],
        "fill_rank": settings["rank"],
        "fill_iterations": iterations,
        "fill_change": change,
        "fill_converged": change <= FILL_TOLERANCE,
    }
    if not info["fill_converged"]:
        import warnings

        warnings.warn(
            f"missing='ssa' stopped after {iterations} reconstructions without converging: the filled values still "
            f"moved by {change:.3g} of the data's standard deviation (the goal is {FILL_TOLERANCE:g}); "
            "params['fill_change'] records it.",
            UserWarning,
            stacklevel=3,
        )
    # The observed values stay exactly the caller's (a value far below the largest may not
    # survive the scaling); the gaps take the reconstruction scaled back.
    filled = np.array(prepared.values, dtype=np.float64)
    filled[gaps] = np.ldexp(values[gaps], -exponent)
    return dataclasses.replace(prepared, values=filled, n_missing=0), info


ROWS = (
    Method(
        "ssa", PARAMS, resolve_ssa, _compute_subspace(multichannel=False), lock_free=True,
        component_count="rank", component_rows=24, data_unit_params=frozenset({"singular_values"}),
        results={"recurrent": recurrent, "wcorrelation": wcorrelation}, forecast_trend="recurrent",
    ),
    Method(
        "mssa", PARAMS, resolve_ssa, _compute_subspace(multichannel=True), channels=2,
        data_unit_params=frozenset({"singular_values"}), results={"recurrent": recurrent, "wcorrelation": wcorrelation},
        forecast_trend="recurrent",
    ),
)
