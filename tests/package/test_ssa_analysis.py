"""W-correlations, recurrent forecasts and SSA gap filling, against dense NumPy computations."""

import re

import numpy as np
import pytest

import quorel
from series_fixtures import seasonal_series


def hankel(series, window):
    k = len(series) - window + 1
    return np.lib.stride_tricks.sliding_window_view(series, k)[:window]


def dense_wcorrelation(components, window):
    """Frobenius correlations of the components' (stacked) trajectory matrices."""
    mats = []
    for comp in components:
        comp = comp.reshape(comp.shape[0], -1)
        mats.append(np.vstack([hankel(comp[:, c], window) for c in range(comp.shape[1])]).ravel())
    mats = np.array(mats)
    gram = mats @ mats.T
    norms = np.sqrt(np.diag(gram))
    return gram / np.outer(norms, norms)


def components_of(result):
    return np.array([np.asarray(result.components[f"component_{k}"]) for k in range(result.params["components_found"])])


# ---------------------------------------------------------------------------------------------
# w-correlations


@pytest.mark.parametrize("solver", ["exact", "lanczos"])
@pytest.mark.parametrize("n, window, rank", [(144, 36, 6), (200, 150, 8), (61, 30, 5)])
def test_wcorrelation_is_the_dense_definition(solver, n, window, rank):
    result = quorel.decompose(seasonal_series(n), "ssa", period=12, window=window, rank=rank, solver=solver)
    expected = dense_wcorrelation(components_of(result), window)
    np.testing.assert_allclose(result.wcorrelation(), expected, atol=1e-12)


def test_mssa_wcorrelation_sums_over_channels():
    rng = np.random.default_rng(3)
    t = np.arange(150.0)
    y = np.stack([np.sin(2 * np.pi * t / 12) + 0.01 * t, np.cos(2 * np.pi * t / 12)], axis=1)
    y += 0.1 * rng.standard_normal(y.shape)
    result = quorel.decompose(y, "mssa", period=12, window=24, rank=5)
    expected = dense_wcorrelation(components_of(result), 24)
    np.testing.assert_allclose(result.wcorrelation(), expected, atol=1e-12)


def test_trend_and_sine_are_w_separable():
    t = np.arange(240.0)
    y = 0.05 * t + np.sin(2 * np.pi * t / 12)
    result = quorel.decompose(y, "ssa", period=12, window=60, rank=4)
    rho = result.wcorrelation()
    assert rho.shape == (4, 4)
    np.testing.assert_allclose(np.diag(rho), 1.0)
    np.testing.assert_allclose(rho, rho.T)
    trend, season = result.params["trend"], result.params["season"]
    assert len(trend) == 2 and len(season) == 2
    assert np.abs(rho[np.ix_(trend, season)]).max() < 0.1


def test_wcorrelation_needs_a_subspace_result():
    result = quorel.decompose(seasonal_series(), "std", period=12)
    with pytest.raises(ValueError, match=re.escape("wcorrelation() needs a result of method 'ssa' or 'mssa', got method 'std'.")):
        result.wcorrelation()


def test_wcorrelation_heat_map():
    result = quorel.decompose(seasonal_series(), "ssa", period=12, rank=6)
    figure = result.plot_wcorrelation()
    image = figure.axes[0].images[0]
    np.testing.assert_allclose(image.get_array(), np.abs(result.wcorrelation()))


# ---------------------------------------------------------------------------------------------
# Forecasts


def dense_forecast(y, window, group, steps):
    """Recurrent forecast from numpy.linalg.svd of the trajectory matrix, written from the formula."""
    x = hankel(np.asarray(y, dtype=float), window)
    u, s, vt = np.linalg.svd(x, full_matrices=False)
    recon = np.zeros(len(y))
    counts = np.zeros(len(y))
    k = x.shape[1]
    part = (u[:, group] * s[group]) @ vt[group]
    for i in range(window):
        recon[i:i + k] += part[i]
        counts[i:i + k] += 1
    recon /= counts
    pi = u[-1, group]
    nu2 = pi @ pi
    r = u[:-1, group] @ pi / (1 - nu2)
    series = list(recon)
    for _ in range(steps):
        series.append(float(np.dot(r, series[-(window - 1):])))
    return np.array(series[len(y):])


@pytest.mark.parametrize("solver", ["exact", "lanczos"])
@pytest.mark.parametrize("window, trend, season", [(36, [0], [1, 2]), (48, [0, 1], [2, 3]), (100, [0], [])])
def test_forecast_equals_the_recurrent_formula(solver, window, trend, season):
    y = seasonal_series(200, noise=0.3)
    result = quorel.decompose(y, "ssa", period=12, window=window, rank=6, trend=trend, season=season, solver=solver)
    expected = dense_forecast(y, window, sorted(trend + season), 30)
    np.testing.assert_allclose(result.forecast(30).mean, expected, rtol=0, atol=1e-9 * np.abs(y).max())


def dense_mssa_forecast(y, window, group, steps):
    """Multichannel recurrent forecast from numpy.linalg.svd of the stacked trajectory matrix:
    each step's values of all channels are the least-squares choice that puts the lagged
    vector nearest the chosen subspace (numpy.linalg.lstsq, not the closed form)."""
    n, channels = y.shape
    x = np.vstack([hankel(y[:, c], window) for c in range(channels)])
    u, s, vt = np.linalg.svd(x, full_matrices=False)
    part = (u[:, group] * s[group]) @ vt[group]
    k = x.shape[1]
    recon = np.zeros((n, channels))
    counts = np.zeros(n)
    for i in range(window):
        counts[i:i + k] += 1
    for c in range(channels):
        for i in range(window):
            recon[i:i + k, c] += part[c * window + i]
        recon[:, c] /= counts
    away = np.eye(x.shape[0]) - u[:, group] @ u[:, group].T
    unknown = [c * window + window - 1 for c in range(channels)]
    known = [r for r in range(x.shape[0]) if r not in unknown]
    series = list(recon)
    for _ in range(steps):
        before = np.concatenate([np.array(series[-(window - 1):])[:, c] for c in range(channels)])
        step, *_ = np.linalg.lstsq(away[:, unknown], -away[:, known] @ before, rcond=None)
        series.append(step)
    return np.array(series[n:])


@pytest.mark.parametrize("window, trend, season", [(36, [0], [1, 2]), (48, [0, 1], [2, 3, 4])])
def test_mssa_forecast_equals_the_least_squares_continuation(window, trend, season):
    y = np.stack([seasonal_series(200, noise=0.3), seasonal_series(200, slope=-0.02, noise=0.5, seed=4)], axis=1)
    result = quorel.decompose(y, "mssa", period=12, window=window, rank=6, trend=trend, season=season, solver="exact")
    expected = dense_mssa_forecast(y, window, sorted(trend + season), 30)
    np.testing.assert_allclose(result.forecast(30).mean, expected, rtol=0, atol=1e-9 * np.abs(y).max())


def test_forecast_continues_a_sine_and_a_line():
    t = np.arange(150.0)
    truth = lambda t: 2.0 + 0.1 * t + np.sin(2 * np.pi * t / 10)  # noqa: E731
    result = quorel.decompose(truth(t), "ssa", period=10, window=40, rank=4, trend=[0, 1], season=[2, 3])
    np.testing.assert_allclose(result.forecast(25).mean, truth(np.arange(150.0, 175.0)), atol=1e-8)


def test_forecast_extends_a_pandas_index():
    pd = pytest.importorskip("pandas")
    index = pd.date_range("2001-01-01", periods=144, freq="MS")
    y = pd.Series(seasonal_series(), index=index, name="sales")
    future = quorel.decompose(y, "ssa", rank=6).forecast(12).mean
    assert isinstance(future, pd.Series) and future.name == "sales"
    assert list(future.index) == list(pd.date_range("2013-01-01", periods=12, freq="MS"))
    ranged = quorel.decompose(pd.Series(seasonal_series(), index=pd.RangeIndex(10, 154)), "ssa").forecast(3).mean
    assert list(ranged.index) == [154, 155, 156]


@pytest.mark.parametrize(
    "method, h, message",
    [
        ("ssa", 0, "h must be >= 1, got 0."),
        ("ssa", 2.5, "h must be a whole number (an int), got 2.5 (a float)."),
        ("std", 3, "trend_model='recurrent' is not available for method 'std'"),
    ],
)
def test_forecast_errors(method, h, message):
    result = quorel.decompose(seasonal_series(), method, period=12)
    with pytest.raises(ValueError, match=re.escape(message)):
        result.forecast(h, trend_model="recurrent")


def test_forecast_refuses_an_irregular_index():
    pd = pytest.importorskip("pandas")
    index = pd.Index(np.cumsum(np.arange(1, 145)))
    result = quorel.decompose(pd.Series(seasonal_series(), index=index), "ssa", period=12)
    with pytest.raises(ValueError, match="extends the index by its regular step"):
        result.forecast(3)


# ---------------------------------------------------------------------------------------------
# Gap filling


def dense_gap_filling(y, window, rank, tolerance=1e-6, max_iterations=200):
    """The same iteration with numpy.linalg.svd: linear start, rank-r reconstruction of the gaps."""
    gaps = np.isnan(y)
    t = np.arange(len(y))
    values = y.copy()
    values[gaps] = np.interp(t[gaps], t[~gaps], y[~gaps])
    scale = np.std(values[~gaps])
    k = len(y) - window + 1
    for iteration in range(1, max_iterations + 1):
        x = hankel(values, window)
        u, s, vt = np.linalg.svd(x, full_matrices=False)
        part = (u[:, :rank] * s[:rank]) @ vt[:rank]
        recon = np.zeros(len(y))
        counts = np.zeros(len(y))
        for i in range(window):
            recon[i:i + k] += part[i]
            counts[i:i + k] += 1
        recon /= counts
        change = np.max(np.abs(recon[gaps] - values[gaps])) / scale
        values[gaps] = recon[gaps]
        if change <= tolerance:
            return values, iteration, change
    return values, max_iterations, change


@pytest.mark.parametrize("solver", ["exact", "lanczos"])
def test_gap_filling_matches_a_dense_iteration_and_is_recorded(solver):
    y = seasonal_series(240, noise=0.05)
    y[[5, 50, 51, 52, 130, 200]] = np.nan
    result = quorel.decompose(y, "ssa", period=12, window=48, rank=4, missing="ssa", solver=solver)
    expected, iterations, change = dense_gap_filling(y, 48, 4)
    np.testing.assert_allclose(result.observed, expected, atol=1e-6)
    p = result.params
    assert p["missing"] == "ssa" and p["n_filled"] == 6
    assert (p["fill_window"], p["fill_rank"]) == (48, 4)
    assert abs(p["fill_iterations"] - iterations) <= 1
    assert p["fill_converged"] and p["fill_change"] <= 1e-6
    assert "n_interpolated" not in p


def test_gap_filling_that_stops_unconverged_says_so(monkeypatch):
    from quorel.methods import ssa as _ssa

    monkeypatch.setattr(_ssa, "FILL_MAX_ITERATIONS", 2)  # far fewer rounds than this gap needs
    y = seasonal_series(240, noise=0.05)
    y[50:70] = np.nan
    with pytest.warns(UserWarning, match=r"^missing='ssa' stopped after 2 reconstructions without converging"):
        result = quorel.decompose(y, "ssa", period=12, window=48, rank=4, missing="ssa")
    assert result.params["fill_converged"] is False


def test_gap_filling_recovers_a_low_rank_series_better_than_a_line():
    t = np.arange(300.0)
    truth = 1.0 + 0.01 * t + np.sin(2 * np.pi * t / 12) + 0.5 * np.cos(2 * np.pi * t / 30)
    y = truth.copy()
    gaps = np.array([20, 21, 22, 23, 100, 101, 180, 250, 251, 252, 253, 254])
    y[gaps] = np.nan
    filled = quorel.decompose(y, "ssa", period=12, window=60, rank=6, missing="ssa").observed
    linear = quorel.decompose(y, "ssa", period=12, window=60, rank=6, missing="interpolate").observed
    assert np.max(np.abs(filled[gaps] - truth[gaps])) < 1e-3
    assert np.max(np.abs(linear[gaps] - truth[gaps])) > 0.1


def test_gap_filling_for_another_method_uses_ssa_defaults():
    y = seasonal_series(144)
    y[[10, 11, 70]] = np.nan
    result = quorel.decompose(y, "std", period=12, missing="ssa")
    assert result.params["missing"] == "ssa" and result.params["n_filled"] == 3
    assert np.isfinite(result.observed).all()


def test_gap_filling_of_channels():
    t = np.arange(200.0)
    truth = np.stack([np.sin(2 * np.pi * t / 12), 0.01 * t + np.cos(2 * np.pi * t / 12)], axis=1)
    y = truth.copy()
    y[[30, 31, 150], 0] = np.nan
    y[[90], 1] = np.nan
    result = quorel.decompose(y, "mssa", period=12, window=48, rank=6, missing="ssa")
    assert result.params["n_filled"] == 4
    np.testing.assert_allclose(result.observed, truth, atol=1e-3)


def test_no_gaps_no_filling_entries():
    result = quorel.decompose(seasonal_series(), "ssa", period=12, missing="ssa")
    assert "fill_iterations" not in result.params
