"""Exponential smoothing against R's forecast::ets: the filter, the likelihood, forecasts and fits.

statsmodels ships R's results (its tsa/tests/results/fit_ets_results*.json, made by R's
forecast package) for the yearly oil production of Saudi Arabia (fpp2's ``oildata``, 1965-2013)
and the quarterly international visitor nights in Australia (fpp2's ``austourists``): for each
model R's fitted parameters and initial states, the states after every value, residuals,
fitted values, sigma2, four forecasts and (for the oil data) the log-likelihood.
"""

import json
import pathlib
import re

import numpy as np
import pytest

from quorel import _core

OIL = np.array([
    111.0091346, 130.8284341, 141.2870879, 154.2277747, 162.7408654, 192.1664835,
    240.7997253, 304.2173901, 384.0045673, 429.6621566, 359.3169299, 437.2518544,
    468.4007898, 424.4353365, 487.9794299, 509.8284478, 506.3472527, 340.1842374,
    240.258921, 219.0327876, 172.0746632, 252.5900922, 221.0710774, 276.5187735,
    271.1479517, 342.6186005, 428.3558357, 442.3945534, 432.7851482, 437.2497186,
    437.2091599, 445.3640981, 453.1950104, 454.409641, 422.3789058, 456.0371217,
    440.3866047, 425.1943725, 486.2051735, 500.4290861, 521.2759092, 508.947617,
    488.8888577, 509.870575, 456.7229123, 473.8166029, 525.9508706, 549.8338076,
    542.3404698,
])

AUSTOURISTS = np.array([
    30.052513, 19.148496, 25.317692, 27.591437, 32.076456, 23.487961,
    28.47594, 35.123753, 36.838485, 25.007017, 30.72223, 28.693759,
    36.640986, 23.824609, 29.311683, 31.770309, 35.177877, 19.775244,
    29.60175, 34.538842, 41.273599, 26.655862, 28.279859, 35.191153,
    42.20566386, 24.64917133, 32.66733514, 37.25735401, 45.24246027, 29.35048127,
    36.34420728, 41.78208136, 49.27659843, 31.27540139, 37.85062549, 38.83704413,
    51.23690034, 31.83855162, 41.32342126, 42.79900337, 55.70835836, 33.40714492,
    42.31663797, 45.15712257, 59.57607996, 34.83733016, 44.84168072, 46.9712496,
    60.01903094, 38.37117851, 46.97586413, 50.73379646, 61.64687319, 39.29956937,
    52.67120908, 54.33231689, 66.83435838, 40.87118847, 51.82853579, 57.49190993,
    65.25146985, 43.06120822, 54.76075713, 59.83447494, 73.25702747, 47.69662373,
    61.09776802, 66.05576122,
])

# R's numbers are stored with 8 decimals: half a unit in the last place.
HALF_UNIT = 5e-9


def _results_dir():
    statsmodels = pytest.importorskip("statsmodels")
    return pathlib.Path(statsmodels.__file__).parent / "tsa" / "tests" / "results"


def _r_cases():
    """(id, series, model, R's values) for every non-seasonal model with additive or no trend."""
    try:
        directory = _results_dir()
    except pytest.skip.Exception:
        return []
    cases = []
    for file, label, y in (("fit_ets_results_nonseasonal.json", "oil", OIL), ("fit_ets_results.json", "aus", AUSTOURISTS)):
        results = json.loads((directory / file).read_text(encoding="utf-8"))
        for damped, models in results.items():
            for key, values in models.items():
                if not values or key[2] != "N" or key[1] == "M":
                    continue
                name = key[0] + key[1] + ("d" if damped == "TRUE" and key[1] == "A" else "") + "N"
                cases.append(pytest.param(y, name, values, id=f"{label}-{name}"))
    return cases


R_CASES = _r_cases()


def _number(values, key):
    value = values[key][0]
    return np.nan if value == "NaN" else float(value)


def _free(name, values):
    """R's smoothing parameters and initial states as one vector, in the filter's order."""
    init = values["initstate"]
    p = [_number(values, "alpha")]
    if name[1] == "A":
        p.append(_number(values, "beta"))
    if "d" in name:
        p.append(_number(values, "phi"))
    return np.array(p + list(init), dtype=np.float64)


def _filter(y, name, p):
    trend, damped = name[1] == "A", "d" in name
    it = iter(p)
    alpha = next(it)
    beta = next(it) if trend else np.nan
    phi = next(it) if damped else np.nan
    level = next(it)
    slope = next(it) if trend else np.nan
    return _core.ets_filter(y, name, alpha=alpha, beta=beta, phi=phi, level=level, slope=slope)


@pytest.mark.parametrize(("y", "name", "r"), R_CASES)
def test_filter_reproduces_r(y, name, r):
    # R stored its parameters rounded to 8 decimals (alpha 0.00974306 keeps 6 digits), which
    # alone moves the states by up to 1e-7; the parameters within that rounding that come
    # closest to R's states (bounded least squares on the filter's Jacobian) must then give
    # R's states, fitted values and residuals to 1e-8 relative to their largest value (the
    # series themselves are stored with 7 or 8 decimals), or to the 8 decimals R stored.
    optimize = pytest.importorskip("scipy.optimize")
    p0 = _free(name, r)
    states_r = np.asarray(r["states"], dtype=np.float64).reshape(len(y) + 1, -1)
    base = _filter(y, name, p0)
    steps = 1e-7 * np.maximum(np.abs(p0), 1e-2)
    jacobian = np.column_stack([
        (_filter(y, name, p0 + h * e)["states"] - _filter(y, name, p0 - h * e)["states"]).ravel() / (2 * h)
        for h, e in zip(steps, np.eye(p0.size))
    ])
    delta = optimize.lsq_linear(jacobian, (states_r - base["states"]).ravel(), bounds=(-HALF_UNIT, HALF_UNIT)).x
    fit = _filter(y, name, p0 + delta)
    for label, expected in (("states", states_r), ("fitted", r["fitted"]), ("residuals", r["residuals"])):
        expected = np.asarray(expected, dtype=np.float64)
        if label == "residuals" and name[0] == "M":
            # relative errors (y - f) / f: f's 1e-8 makes y / f times 1e-8
            atol = HALF_UNIT + 1e-8 * np.max(np.abs(y / fit["fitted"]))
        else:
            atol = max(HALF_UNIT, 1e-8 * np.max(np.abs(expected)))
        np.testing.assert_allclose(fit[label], expected, rtol=1e-8, atol=atol, err_msg=label)
    # and R's own rounded parameters give R's log-likelihood to 1e-8
    if "loglik" in r:
        np.testing.assert_allclose(base["loglik"], r["loglik"][0], rtol=1e-8)


@pytest.mark.parametrize(("y", "name", "r"), R_CASES)
def test_forecast_reproduces_r(y, name, r):
    last = np.asarray(r["states"], dtype=np.float64).reshape(len(y) + 1, -1)[-1]
    p = _free(name, r)
    forecast = _core.ets_forecast(
        name,
        alpha=p[0],
        beta=_number(r, "beta"),
        phi=_number(r, "phi"),
        level=last[0],
        slope=last[1] if last.size > 1 else np.nan,
        sigma2=_number(r, "sigma2"),
        horizon=4,
    )
    np.testing.assert_allclose(forecast["mean"], r["forecast"], rtol=1e-8)


@pytest.mark.parametrize(("y", "name", "r"), R_CASES)
def test_fit_reaches_r_likelihood(y, name, r):
    # R's log-likelihood where stored, else the filter's at R's parameters (checked above)
    loglik_r = r["loglik"][0] if "loglik" in r else _filter(y, name, _free(name, r))["loglik"]
    fit = _core.ets_fit(y, [name])
    assert fit["loglik"] >= loglik_r - 1e-3
    assert fit["model"] == name
    # sigma2, as R computes it, from the fit's residuals: their sum of squares over n - k
    k = {"ANN": 2, "MNN": 2, "AAN": 4, "MAN": 4, "AAdN": 5, "MAdN": 5}[name]
    np.testing.assert_allclose(fit["sigma2"], np.sum(fit["residuals"] ** 2) / (len(y) - k), rtol=1e-12)


@pytest.mark.parametrize("name", ["ANN", "AAN", "AAdN"])
def test_additive_fit_states_are_least_squares(name, rng):
    # For given smoothing parameters an additive-error filter's residuals are affine in the
    # initial states, so the likelihood's best states are those of least squares: found here
    # from the filter's residuals at the fitted states and one unit away along each state,
    # and solved by NumPy.
    y = 50 + np.cumsum(0.3 + rng.normal(size=150)) + rng.normal(scale=2.0, size=150)
    fit = _core.ets_fit(y, [name])
    p = [fit["alpha"]] + ([fit["beta"]] if name != "ANN" else []) + ([fit["phi"]] if "d" in name else [])
    states = np.array([fit["level"]] + ([fit["slope"]] if name != "ANN" else []))
    base = _filter(y, name, np.r_[p, states])["residuals"]
    columns = [_filter(y, name, np.r_[p, states + e])["residuals"] - base for e in np.eye(states.size)]
    step, *_ = np.linalg.lstsq(np.column_stack(columns), -base, rcond=None)
    np.testing.assert_allclose(states, states + step, rtol=1e-7, atol=1e-7 * np.abs(y).max())
    assert fit["loglik"] >= _filter(y, name, np.r_[p, states + step])["loglik"] - 1e-9


def _class_variances(name, alpha, beta, phi, level, slope, sigma2, h):
    """Hyndman et al. (2008) in matrix form, as R's forecast.ets writes it: mu_j = H F^(j-1) x,
    c_j = H F^(j-1) G; class 1 var_h = sigma2 (1 + sum_{j<h} c_j^2); class 2 through theta."""
    trend = name[1] == "A"
    phi = phi if "d" in name else 1.0
    if trend:
        H, F, G, x = np.array([1.0, phi]), np.array([[1.0, phi], [0.0, phi]]), np.array([alpha, beta]), np.array([level, slope])
    else:
        H, F, G, x = np.array([1.0]), np.array([[1.0]]), np.array([alpha]), np.array([level])
    mu, c, Fj = np.empty(h), np.empty(h), np.eye(x.size)
    for j in range(h):
        mu[j], c[j] = H @ Fj @ x, H @ Fj @ G
        Fj = Fj @ F
    if name[0] == "A":
        return mu, sigma2 * np.r_[1.0, 1.0 + np.cumsum(c[:-1] ** 2)]
    theta = np.empty(h)
    for j in range(h):
        theta[j] = mu[j] ** 2 + sigma2 * sum(c[i] ** 2 * theta[j - 1 - i] for i in range(j))
    return mu, (1 + sigma2) * theta - mu**2


@pytest.mark.parametrize("name", ["ANN", "AAN", "AAdN", "MNN", "MAN", "MAdN"])
def test_forecast_variances_are_the_analytic_ones(name):
    p = dict(alpha=0.4, beta=0.1, phi=0.9, level=50.0, slope=1.5, sigma2=0.02 if name[0] == "M" else 4.0)
    forecast = _core.ets_forecast(name, **p, horizon=12)
    mu, var = _class_variances(name, *p.values(), 12)
    np.testing.assert_allclose(forecast["mean"], mu, rtol=1e-13)
    np.testing.assert_allclose(forecast["variance"], var, rtol=1e-12)


def test_forecast_variance_matches_simulation():
    # the class-2 variance of ETS(M,A,N) beside 200,000 simulated paths of the model itself
    rng = np.random.default_rng(5)
    alpha, beta, sigma2, h = 0.3, 0.05, 0.01, 8
    level = np.full(200_000, 100.0)
    slope = np.full(200_000, 2.0)
    paths = np.empty((level.size, h))
    for j in range(h):
        f = level + slope
        e = rng.normal(scale=np.sqrt(sigma2), size=level.size)
        paths[:, j] = f * (1 + e)
        level, slope = f * (1 + alpha * e), slope + beta * f * e
    forecast = _core.ets_forecast("MAN", alpha=alpha, beta=beta, level=100.0, slope=2.0, sigma2=sigma2, horizon=h)
    np.testing.assert_allclose(forecast["variance"], paths.var(axis=0), rtol=0.02)
    np.testing.assert_allclose(forecast["mean"], paths.mean(axis=0), rtol=1e-3)


def test_rows_are_one_series_calls_bit_for_bit(rng):
    lengths = [60, 9, 120, 40, 3, 75, 0]
    series = [50 + np.cumsum(rng.normal(size=n)) for n in lengths]
    series[3] = rng.normal(size=40)  # values <= 0: the multiplicative candidates are skipped
    series[5][10] = np.nan  # no model can be fitted
    values = np.concatenate(series)
    offsets = np.r_[0, np.cumsum(lengths)].astype(np.int64)
    for models in (["ANN", "AAdN", "AAN", "MNN", "MAdN", "MAN"], ["MAdN"]):
        rows = _core.ets_rows(values, offsets, models, "aicc", 6)
        expected_failed = []
        for i, y in enumerate(series):
            try:
                alone = _core.ets_fit(y, models, "aicc", 6)
            except ValueError:
                expected_failed.append(i)
                assert rows["model"][i] == -1 and np.isnan(rows["mean"][i]).all()
                continue
            assert models[rows["model"][i]] == alone["model"]
            params = [alone[k] for k in ("alpha", "beta", "phi", "level", "slope")]
            stats = [alone[k] for k in ("loglik", "aic", "aicc", "bic", "sigma2")]
            np.testing.assert_array_equal(rows["parameters"][i], params)
            np.testing.assert_array_equal(rows["statistics"][i], stats)
            np.testing.assert_array_equal(rows["states"][i][: alone["states"].shape[1]], alone["states"][-1])
            np.testing.assert_array_equal(rows["mean"][i], alone["mean"])
            np.testing.assert_array_equal(rows["variance"][i], alone["variance"])
        assert rows["failed"] == expected_failed


def test_auto_keeps_the_smallest_aicc(rng):
    y = 100 * np.exp(np.cumsum(0.01 + 0.03 * rng.normal(size=90)))
    models = ["ANN", "AAdN", "AAN", "MNN", "MAdN", "MAN"]
    each = {m: _core.ets_fit(y, [m]) for m in models}
    best = min(models, key=lambda m: each[m]["aicc"])
    chosen = _core.ets_fit(y, models)
    assert chosen["model"] == best and chosen["aicc"] == each[best]["aicc"]
    # AICc from the log-likelihood with k + 1 parameters (the variance counted), n = 90
    k = {"ANN": 2, "MNN": 2, "AAN": 4, "MAN": 4, "AAdN": 5, "MAdN": 5}[best]
    aic = -2 * chosen["loglik"] + 2 * (k + 1)
    np.testing.assert_allclose(chosen["aicc"], aic + 2 * (k + 1) * (k + 2) / (90 - k - 2), rtol=1e-12)


def test_fit_does_not_depend_on_units(rng):
    # the same likelihood (shifted by -n log 1000) up to the search's stopping tolerance,
    # which is relative to the likelihood
    y = 20 + np.cumsum(rng.normal(size=80))
    for model in ("AAdN", "MAN"):
        one, scaled = _core.ets_fit(y, [model], horizon=6), _core.ets_fit(y * 1000.0, [model], horizon=6)
        assert abs(scaled["loglik"] - (one["loglik"] - 80 * np.log(1000.0))) < 1e-3
        np.testing.assert_allclose(scaled["mean"], 1000.0 * one["mean"], rtol=1e-3)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: _core.ets_fit(np.ones(20), ["AZN"]), 'model must be one of "ANN", "AAN", "AAdN", "MNN", "MAN", "MAdN"; got "AZN".'),
        (lambda: _core.ets_fit(np.arange(1.0, 10.0), ["AAdN"]), "ETS(A,Ad,N) fits 5 parameters and needs at least 10 values; the series has 9."),
        (lambda: _core.ets_fit(np.r_[1.0, -1.0, np.ones(20)], ["MNN"]), "ETS(M,N,N) has multiplicative errors and needs strictly positive values."),
        (lambda: _core.ets_fit(np.r_[np.nan, np.ones(20)], ["ANN"]), "the series holds a NaN or an infinity, which ETS(A,N,N) cannot fit."),
        (lambda: _core.ets_fit(np.ones(20), ["ANN"], "aik"), 'criterion must be "aicc", "aic" or "bic"; got "aik".'),
        (lambda: _core.ets_fit(np.r_[-1.0, np.ones(3)], ["ANN", "MNN"]), "no candidate model can be fitted to this series of 4 values."),
        (lambda: _core.ets_forecast("AAN", alpha=0.5, level=1.0, sigma2=1.0, horizon=3), 'beta must be a finite number for ETS model "AAN".'),
    ],
)
def test_refusals(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call()
