"""Seasonal-trend decomposition by LOESS in quorel._core against R's results and statsmodels."""

import re
import threading
from pathlib import Path

import numpy as np
import pytest

from quorel import _core

pd = pytest.importorskip("pandas")
seasonal = pytest.importorskip("statsmodels.tsa.seasonal")
stl_tests = pytest.importorskip("statsmodels.tsa.stl.tests")

RESULTS = Path(stl_tests.__file__).parent / "results"


def default_windows(period, seasonal_window):
    """statsmodels' default trend and low-pass windows for a period and a seasonal window."""
    trend = int(np.ceil(1.5 * period / (1 - 1.5 / seasonal_window)))
    trend += trend % 2 == 0
    low_pass = period + 1
    low_pass += low_pass % 2 == 0
    return trend, low_pass


def settings(periods, seasonals, trends, low_passes, degs=(1, 1, 1), jumps=(1, 1, 1), inner=2, outer=0, iterate=1):
    return _core.StlSettings(
        periods=periods, seasonals=seasonals, trends=trends, low_passes=low_passes, seasonal_deg=degs[0],
        trend_deg=degs[1], low_pass_deg=degs[2], seasonal_jump=jumps[0], trend_jump=jumps[1], low_pass_jump=jumps[2],
        inner_iter=inner, outer_iter=outer, iterate=iterate,
    )


def run_stl(y, period, seasonal=7, trend=None, low_pass=None, degs=(1, 1, 1), jumps=(1, 1, 1), inner=5, outer=0):
    t, lp = default_windows(period, seasonal)
    return _core.stl(y, settings([period], [seasonal], [trend or t], [low_pass or lp], degs, jumps, inner, outer))


def run_mstl(y, periods, seasonals, degs=(1, 1, 1), jumps=(1, 1, 1), inner=2, outer=0, iterate=2):
    windows = [default_windows(p, s) for p, s in zip(periods, seasonals)]
    return _core.mstl(y, settings(periods, seasonals, [w[0] for w in windows], [w[1] for w in windows], degs, jumps,
                                  inner, outer, iterate))


@pytest.fixture(scope="module")
def co2():
    return np.asarray(pd.read_csv(RESULTS / "stl_co2.csv", header=None).iloc[:, 0], dtype=float)


@pytest.fixture(scope="module")
def electricity():
    return pd.read_csv(RESULTS / "mstl_elec_vic.csv")["y"].to_numpy(dtype=float)


# R's stl on the CO2 record: period 12, seasonal 35, trend 19, low-pass 13, degrees 1, one
# inner and two robustness iterations; jumps (seasonal, trend, low-pass) per scenario.
@pytest.mark.parametrize(
    ("scenario", "drop_last", "trend_jump", "low_pass_jump"),
    [("baseline", False, 2, 2), ("short", True, 2, 2), ("nljump-1", False, 2, 1), ("ntjump-1", False, 1, 2),
     ("nljump-1-ntjump-1", False, 1, 1)],
)
def test_r_results(co2, scenario, drop_last, trend_jump, low_pass_jump):
    results = pd.read_csv(RESULTS / "stl_test_results.csv")
    results.columns = [c.strip() for c in results.columns]
    expected = results[results["scenario"].str.strip() == scenario].sort_values("idx")
    y = co2[:-1] if drop_last else co2
    r = _core.stl(y, settings([12], [35], [19], [13], jumps=(4, trend_jump, low_pass_jump), inner=1, outer=2))
    assert list(r) == ["trend", "season", "residual", "weights"]
    np.testing.assert_allclose(r["trend"], expected["trend"], rtol=1e-7)
    np.testing.assert_allclose(r["season"], expected["season"], rtol=1e-7)
    np.testing.assert_allclose(r["weights"], expected["rw"], rtol=1e-7)
    np.testing.assert_allclose(r["residual"], y - expected["trend"] - expected["season"], rtol=1e-7, atol=1e-9)


def test_r_mstl_electricity(electricity):
    # R's mstl with periods 24 and 168 (seasonal windows 11 and 15, seasonal degree 0).
    expected = pd.read_csv(RESULTS / "mstl_test_results.csv")
    r = run_mstl(electricity, [24, 168], [11, 15], degs=(0, 1, 1), inner=2, outer=0)
    assert list(r) == ["trend", "seasons", "residual", "weights"]
    assert r["seasons"].shape == (2, electricity.size)
    np.testing.assert_allclose(r["trend"], expected["Trend"], rtol=1e-7)
    np.testing.assert_allclose(r["seasons"][0], expected["Seasonal24"], rtol=1e-7)
    np.testing.assert_allclose(r["seasons"][1], expected["Seasonal168"], rtol=1e-7)
    np.testing.assert_allclose(r["residual"], expected["Remainder"], rtol=1e-7, atol=1e-6)


def random_case(seed):
    rng = np.random.default_rng(seed)
    period = int(rng.integers(4, 53))
    n = 2 * period + int(rng.integers(0, 6 * period))
    settings = dict(
        period=period,
        seasonal=int(rng.choice([3, 5, 7, 13, 35, 101])),
        trend=None,
        low_pass=None,
        degs=tuple(int(d) for d in rng.integers(0, 2, 3)),
        jumps=tuple(int(j) for j in rng.integers(1, 4, 3)),
        robust=bool(seed % 2),
    )
    if seed % 3 == 0:  # windows of the caller's choosing, some longer than the series
        settings["trend"] = period + 1 + 2 * int(rng.integers(0, n))
        settings["low_pass"] = period + 1 + 2 * int(rng.integers(0, 3))
        settings["trend"] += settings["trend"] % 2 == 0
        settings["low_pass"] += settings["low_pass"] % 2 == 0
    t = np.arange(n)
    y = 5 * np.sin(2 * np.pi * t / period) + 0.02 * t + rng.normal(size=n)
    y[rng.integers(0, n, 3)] += 30.0  # spikes
    return y, settings


@pytest.mark.parametrize("seed", range(24))
def test_random_settings_against_statsmodels(seed):
    y, s = random_case(seed)
    trend, low_pass = default_windows(s["period"], s["seasonal"])
    trend, low_pass = s["trend"] or trend, s["low_pass"] or low_pass
    robust = s["robust"]
    model = seasonal.STL(y, period=s["period"], seasonal=s["seasonal"], trend=trend, low_pass=low_pass,
                         seasonal_deg=s["degs"][0], trend_deg=s["degs"][1], low_pass_deg=s["degs"][2],
                         seasonal_jump=s["jumps"][0], trend_jump=s["jumps"][1], low_pass_jump=s["jumps"][2],
                         robust=robust)
    expected = model.fit()
    inner, outer = (2, 15) if robust else (5, 0)
    r = _core.stl(y, settings([s["period"]], [s["seasonal"]], [trend], [low_pass], s["degs"], s["jumps"], inner, outer))
    scale = np.abs(y).max()
    np.testing.assert_allclose(r["trend"], expected.trend, rtol=1e-7, atol=1e-7 * scale)
    np.testing.assert_allclose(r["season"], expected.seasonal, rtol=1e-7, atol=1e-7 * scale)
    np.testing.assert_allclose(r["residual"], expected.resid, rtol=1e-7, atol=1e-7 * scale)
    np.testing.assert_allclose(r["weights"], expected.weights, rtol=1e-7, atol=1e-7)


@pytest.mark.parametrize(
    ("periods", "n", "robust", "degs", "jumps", "iterate"),
    [((4, 12), 200, False, (1, 1, 1), (1, 1, 1), 2), ((7, 30), 400, True, (0, 1, 0), (2, 1, 3), 2),
     ((5, 11, 23), 300, False, (1, 0, 1), (1, 3, 2), 3), ((12, 52), 105, True, (1, 1, 1), (3, 2, 1), 1)],
)
def test_random_mstl_against_statsmodels(periods, n, robust, degs, jumps, iterate):
    rng = np.random.default_rng(n)
    t = np.arange(n)
    y = sum(3 * np.sin(2 * np.pi * t / p) for p in periods) + 0.05 * t + rng.normal(size=n)
    y[rng.integers(0, n, 2)] -= 25.0
    kwargs = dict(seasonal_deg=degs[0], trend_deg=degs[1], low_pass_deg=degs[2], seasonal_jump=jumps[0],
                  trend_jump=jumps[1], low_pass_jump=jumps[2], robust=robust)
    expected = seasonal.MSTL(y, periods=periods, iterate=iterate, stl_kwargs=kwargs).fit()
    inner, outer = (2, 15) if robust else (5, 0)
    seasonals = [7 + 4 * i for i in range(1, len(periods) + 1)]
    r = run_mstl(y, list(periods), seasonals, degs, jumps, inner, outer, iterate)
    scale = np.abs(y).max()
    np.testing.assert_allclose(r["seasons"].T, expected.seasonal, rtol=1e-7, atol=1e-7 * scale)
    np.testing.assert_allclose(r["trend"], expected.trend, rtol=1e-7, atol=1e-7 * scale)
    np.testing.assert_allclose(r["residual"], expected.resid, rtol=1e-7, atol=1e-7 * scale)
    np.testing.assert_allclose(r["weights"], expected.weights, rtol=1e-7, atol=1e-7)


@pytest.mark.parametrize("outer", [0, 3])
def test_mstl_with_one_period_is_stl(outer):
    y, _ = random_case(5)
    one = run_mstl(y, [9], [11], inner=2, outer=outer, iterate=4)
    alone = run_stl(y, 9, 11, inner=2, outer=outer)
    for key in ("trend", "residual", "weights"):
        assert np.array_equal(one[key], alone[key])
    assert np.array_equal(one["seasons"][0], alone["season"])


STL_ARGS = dict(periods=[12], seasonals=[7], trends=[23], low_passes=[13], seasonal_deg=1, trend_deg=1, low_pass_deg=1,
                seasonal_jump=1, trend_jump=1, low_pass_jump=1, inner_iter=2, outer_iter=0, iterate=1)


def test_settings_by_name():
    s = _core.StlSettings(**STL_ARGS)
    assert [getattr(s, name) for name in STL_ARGS] == list(STL_ARGS.values())
    s.trends = [25]
    s.outer_iter = 3
    assert (s.trends, s.outer_iter) == ([25], 3)
    assert repr(s).startswith("StlSettings(periods=[12], seasonals=[7], trends=[25], low_passes=[13], ")
    with pytest.raises(TypeError):
        _core.StlSettings(*STL_ARGS.values())
    with pytest.raises(TypeError):
        _core.StlSettings(**{k: v for k, v in STL_ARGS.items() if k != "iterate"})


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (dict(periods=[1]), "STL requires periods[0] to be an integer >= 2; got 1."),
        (dict(seasonals=[6]), "STL requires seasonals[0] to be an odd integer >= 3; got 6."),
        (dict(seasonals=[1]), "STL requires seasonals[0] to be an odd integer >= 3; got 1."),
        (dict(trends=[11]),
         "STL requires trends[0] to be an odd integer >= 3 and greater than periods[0] (12); got 11."),
        (dict(trends=[24]),
         "STL requires trends[0] to be an odd integer >= 3 and greater than periods[0] (12); got 24."),
        (dict(low_passes=[12]),
         "STL requires low_passes[0] to be an odd integer >= 3 and greater than periods[0] (12); got 12."),
        (dict(seasonal_deg=2), "STL requires seasonal_deg to be 0 or 1; got 2."),
        (dict(trend_deg=-1), "STL requires trend_deg to be 0 or 1; got -1."),
        (dict(low_pass_deg=3), "STL requires low_pass_deg to be 0 or 1; got 3."),
        (dict(seasonal_jump=0), "STL requires seasonal_jump to be an integer >= 1; got 0."),
        (dict(trend_jump=-2), "STL requires trend_jump to be an integer >= 1; got -2."),
        (dict(low_pass_jump=0), "STL requires low_pass_jump to be an integer >= 1; got 0."),
        (dict(inner_iter=0), "STL requires inner_iter to be an integer >= 1; got 0."),
        (dict(outer_iter=-1), "STL requires outer_iter to be an integer >= 0; got -1."),
        (dict(periods=[12, 4], seasonals=[7, 7], trends=[23, 5], low_passes=[13, 5]),
         "STL requires periods to hold one period; it holds 2."),
        (dict(y=np.ones(23)), "STL requires y to hold at least two periods (2 * period = 24 samples); it has 23."),
        (dict(periods=[2**62], trends=[2**62 + 1], low_passes=[2**62 + 1]),
         "STL requires y to hold at least two periods (2 * period = 9223372036854775808 samples); it has 48."),
        (dict(y=np.r_[np.ones(30), np.inf]),
         "STL requires y to be finite or NaN (a missing sample); it holds an infinity."),
    ],
)
def test_stl_validation(change, message):
    args = STL_ARGS | change
    y = args.pop("y", np.sin(np.arange(48.0)))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _core.stl(y, _core.StlSettings(**args))


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (dict(periods=[], seasonals=[], trends=[], low_passes=[]), "MSTL requires periods to hold at least one period."),
        (dict(trends=[15]), "MSTL requires trends to hold one value per period (2); it holds 1."),
        (dict(seasonals=[7, 11, 13]), "MSTL requires seasonals to hold one value per period (2); it holds 3."),
        (dict(trends=[15, 23]), "STL requires trends[1] to be an odd integer >= 3 and greater than periods[1] (24); got 23."),
        (dict(low_passes=[4, 25]),
         "STL requires low_passes[0] to be an odd integer >= 3 and greater than periods[0] (4); got 4."),
        (dict(periods=[4, 30], low_passes=[5, 31]), "STL requires y to hold at least two periods (2 * period = 60 samples); it has 50."),
        (dict(iterate=0), "MSTL requires iterate to be an integer >= 1; got 0."),
    ],
)
def test_mstl_validation(change, message):
    args = STL_ARGS | dict(periods=[4, 24], seasonals=[11, 15], trends=[15, 41], low_passes=[5, 25], iterate=2)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _core.mstl(np.sin(np.arange(50.0)), _core.StlSettings(**(args | change)))


@pytest.fixture(scope="module")
def seasonal_series():
    rng = np.random.default_rng(3)
    t = np.arange(2400)
    return 10 * np.sin(2 * np.pi * t / 12) + 0.01 * t + rng.normal(size=t.size)  # noise of unit scale


GAP = [*range(1200, 1205), 1500]


@pytest.mark.parametrize(("inner", "outer"), [(1, 0), (2, 0), (5, 0), (2, 15)])
def test_gaps_estimated_from_their_neighbours(seasonal_series, inner, outer):
    full = _core.stl(seasonal_series, settings([12], [7], [23], [13], inner=inner, outer=outer))
    y = seasonal_series.copy()
    y[GAP] = np.nan
    r = _core.stl(y, settings([12], [7], [23], [13], inner=inner, outer=outer))
    assert all(np.isfinite(part).all() for part in r.values())
    assert (r["weights"][GAP] == 0).all() and (r["residual"][GAP] == 0).all()
    observed = np.ones(y.size, bool)
    observed[GAP] = False
    np.testing.assert_array_equal(r["residual"][observed], (y - r["season"] - r["trend"])[observed])
    difference = np.abs(r["trend"] - full["trend"]) + np.abs(r["season"] - full["season"])
    # Next to the gaps the parts stay within the noise scale of the complete-data fit
    # (measured: at most 0.61).
    assert difference.max() < 0.8
    if outer == 0:
        # Without robustness a gap reaches, per inner iteration, a cycle-subseries window of
        # cycles, the low-pass filter and the trend window; beyond that the fit is the
        # complete-data one up to the rounding the running means carry along the series.
        reach = inner * (7 * 12 + 2 * 12 + 13 + 23)
        far = np.r_[0 : GAP[0] - reach, GAP[-1] + reach + 1 : y.size]
        np.testing.assert_allclose(r["trend"][far], full["trend"][far], rtol=0, atol=1e-12)
        np.testing.assert_allclose(r["season"][far], full["season"][far], rtol=0, atol=1e-12)
    else:
        # The robustness scale is a median over all observed samples, so every weight moves.
        assert difference.max() > 1e-6


@pytest.mark.parametrize(
    ("period", "seasonal", "trend", "low_pass", "gap", "window"),
    [
        (12, 7, 23, 13, slice(600, 660), "the seasonal window (seasonal=7)"),
        (4, 101, 5, 31, slice(200, 212), "the trend window (trend=5)"),
    ],
)
def test_gap_wider_than_a_window(seasonal_series, period, seasonal, trend, low_pass, gap, window):
    y = seasonal_series.copy()
    y[gap] = np.nan
    with pytest.raises(ValueError, match=f"^A gap of missing values is wider than {re.escape(window)}.$"):
        _core.stl(y, settings([period], [seasonal], [trend], [low_pass]))


def test_missing_samples_in_mstl(electricity):
    y = electricity[:1200].copy()
    y[[10, 500, 501, 502]] = np.nan
    r = run_mstl(y, [24, 168], [11, 15])
    assert all(np.isfinite(part).all() for part in r.values())
    assert (r["residual"][[10, 500]] == 0).all() and (r["weights"][[10, 500]] == 0).all()


def test_threads_at_once(seasonal_series):
    # Each call works on its own copy with the interpreter lock released; results must not mix.
    series = [seasonal_series * (i + 1) for i in range(4)]
    expected = [run_stl(y, 12, outer=2, inner=2) for y in series]
    results = [None] * 4

    def work(i):
        results[i] = run_stl(series[i], 12, outer=2, inner=2)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        for key in want:
            assert np.array_equal(got[key], want[key])
