"""quorel._ets: fitting, choosing and forecasting non-seasonal exponential smoothing."""

import re
import statistics

import numpy as np
import pytest

from quorel._ets import ETSFit, fit_ets, fit_ets_rows

# fpp2's austourists (quarterly visitor nights) and oildata (yearly oil production), as
# statsmodels' exponential-smoothing tests use them
OIL = np.array([
    111.0091346, 130.8284341, 141.2870879, 154.2277747, 162.7408654, 192.1664835, 240.7997253, 304.2173901,
    384.0045673, 429.6621566, 359.3169299, 437.2518544, 468.4007898, 424.4353365, 487.9794299, 509.8284478,
    506.3472527, 340.1842374, 240.258921, 219.0327876, 172.0746632, 252.5900922, 221.0710774, 276.5187735,
    271.1479517, 342.6186005, 428.3558357, 442.3945534, 432.7851482, 437.2497186, 437.2091599, 445.3640981,
    453.1950104, 454.409641, 422.3789058, 456.0371217, 440.3866047, 425.1943725, 486.2051735, 500.4290861,
    521.2759092, 508.947617, 488.8888577, 509.870575, 456.7229123, 473.8166029, 525.9508706, 549.8338076,
    542.3404698,
])


@pytest.fixture
def rng():
    return np.random.default_rng(20261217)


def _random_walk(rng, n=100, drift=0.0):
    return 100 + np.cumsum(drift + rng.normal(size=n))


# (series, model) pairs whose likelihood maximum lies inside both R's region and statsmodels'
# (which bounds beta / alpha instead of beta), so that both must find the same maximum
PEER_CASES = [
    ("oil", "ANN"), ("oil", "AAN"), ("oil", "AAdN"), ("oil", "MNN"), ("oil", "MAdN"), ("walk", "ANN"), ("walk", "MNN"),
]


@pytest.mark.parametrize(("data", "model"), PEER_CASES)
def test_fit_matches_statsmodels(data, model, rng):
    ets = pytest.importorskip("statsmodels.tsa.exponential_smoothing.ets")
    y = OIL if data == "oil" else _random_walk(rng)
    ours = fit_ets(y, model)
    peer = ets.ETSModel(
        y, error="add" if model[0] == "A" else "mul", trend=None if model[1] == "N" else "add", damped_trend="d" in model
    ).fit(disp=False)
    n = y.size
    # statsmodels' llf is the full Gaussian likelihood; R's (and ours) leaves out its constant
    peer_loglik = peer.llf + n / 2 * (np.log(2 * np.pi / n) + 1)
    assert ours.loglik >= peer_loglik - 1e-3
    np.testing.assert_allclose(ours.forecast(6, None).mean, peer.forecast(6), rtol=1e-3)


def test_auto_chooses_by_aicc_and_skips_multiplicative_errors_for_non_positive_data(rng):
    y = np.r_[-1.0, _random_walk(rng, 79, drift=0.3)]
    chosen = fit_ets(y)
    additive = {m: fit_ets(y, m) for m in ("ANN", "AAdN", "AAN")}
    assert chosen.model == min(additive, key=lambda m: additive[m].aicc)
    with pytest.raises(ValueError, match=re.escape("ETS(M,N,N) has multiplicative errors and needs strictly positive values.")):
        fit_ets(y, "MNN")


def test_forecast_intervals(rng):
    fit = fit_ets(_random_walk(rng, drift=0.5), "ets:AAdN")
    assert isinstance(fit, ETSFit) and fit.model == "AAdN" and fit.phi is not None
    forecast = fit.forecast(12, level=[80, 95])
    sd = np.sqrt(forecast.variance)
    for level in (80.0, 95.0):
        z = statistics.NormalDist().inv_cdf(0.5 + level / 200)
        np.testing.assert_allclose(forecast.upper[level] - forecast.mean, z * sd, rtol=1e-12)
        np.testing.assert_allclose(forecast.mean - forecast.lower[level], z * sd, rtol=1e-12)
    assert (forecast.lower[95] < forecast.lower[80]).all() and (forecast.upper[80] < forecast.upper[95]).all()
    assert (np.diff(forecast.upper[95] - forecast.lower[95]) > 0).all()
    np.testing.assert_allclose(forecast.variance[0], fit.sigma2, rtol=1e-12)


def test_rows_equal_one_series_fits(rng):
    series = np.stack([_random_walk(rng, 60, drift=d) for d in (0.0, 0.5, -0.2, 1.0, 0.1)])
    rows = fit_ets_rows(series, h=4, level=[90])
    threaded = fit_ets_rows(series, h=4, level=[90], n_jobs=2)
    laid = fit_ets_rows(series.ravel(), [60] * 5, h=4, level=[90])
    for other in (threaded, laid):
        np.testing.assert_array_equal(other.mean, rows.mean)
        np.testing.assert_array_equal(other.upper[90.0], rows.upper[90.0])
        np.testing.assert_array_equal(other.model, rows.model)
    for i, y in enumerate(series):
        alone = fit_ets(y)
        forecast = alone.forecast(4, 90)
        assert rows.model[i] == alone.model and rows.aicc[i] == alone.aicc and rows.alpha[i] == alone.alpha
        np.testing.assert_array_equal(rows.mean[i], forecast.mean)
        np.testing.assert_array_equal(rows.lower[90.0][i], forecast.lower[90.0])


def test_rows_list_the_series_that_cannot_be_fitted(rng):
    y = _random_walk(rng, 40)
    rows = fit_ets_rows(np.r_[y, y[:5], y], [40, 5, 40], h=3)
    assert rows.failed == [1] and rows.model[1] == "" and np.isnan(rows.mean[1]).all()
    assert rows.model[0] == rows.model[2] != ""


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda y: fit_ets(y, "ZZN"), 'model must be "auto" or one of "ANN", "AAN", "AAdN", "MNN", "MAN", "MAdN" (optionally as "ets:AAdN"); got \'ZZN\'.'),
        (lambda y: fit_ets(y, criterion="hqic"), "criterion must be \"aicc\", \"aic\" or \"bic\"; got 'hqic'."),
        (lambda y: fit_ets(np.r_[y, np.nan]), "y holds a NaN or an infinity; exponential smoothing needs a complete series."),
        (lambda y: fit_ets(y).forecast(-1), "h must be a whole number >= 0; got -1."),
        (lambda y: fit_ets(y).forecast(3, level=[80, 100]), "level must hold percentages strictly between 0 and 100; got 100."),
        (lambda y: fit_ets_rows(y), "values must be a two-dimensional array (one series per row) when lengths is None; got 1 dimensions."),
        (lambda y: fit_ets_rows(y, [10]), "lengths must add up to len(values) (30); they add up to 10."),
    ],
)
def test_refusals(call, message, rng):
    with pytest.raises(ValueError, match=re.escape(message)):
        call(_random_walk(rng, 30))
