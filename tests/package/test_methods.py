"""What each method gives back: results checked against independent computations."""

import numpy as np
import pytest

import _quorel_native
from threadpoolctl import threadpool_limits
from quorel import _core
import quorel
from series_fixtures import seasonal_series


def co2_like(n, period=12, noise=0.1, seed=0):
    """400 ppm plus a slow rise, a yearly cycle with a half-yearly harmonic, and noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    cycle = 3.0 * np.sin(2 * np.pi * t / period) + 0.8 * np.cos(4 * np.pi * t / period)
    return 400.0 + 0.01 * t + cycle + noise * rng.standard_normal(n)


# ---------------------------------------------------------------------------------------------
# std / stdr


@pytest.mark.parametrize("method", ["std", "stdr"])
def test_std_trend_is_the_mean_of_each_cycle(method):
    y = seasonal_series(130)
    result = quorel.decompose(y, method, period=12)
    # Whole cycles: their means; the short last cycle (10 samples) takes the last whole period's.
    expected = np.concatenate([np.full(12, y[s : s + 12].mean()) for s in range(0, 120, 12)] + [np.full(10, y[-12:].mean())])
    np.testing.assert_allclose(result.trend, expected, rtol=1e-13)
    assert result.params["n_cycles"] == 11 and result.params["incomplete_cycle"] is True
    assert result.params["last_cycle_from"] == 118
    np.testing.assert_allclose(result.trend + result.season + result.residual, y, rtol=1e-13)
    if method == "std":  # each cycle is fitted exactly, the short one too
        np.testing.assert_allclose(result.residual, 0.0, atol=1e-12)


def test_stdr_season_uses_the_average_shape():
    y = np.array([1.0, 3.0, 3.0, 1.0] * 3)
    result = quorel.decompose(y, "stdr", period=2)
    np.testing.assert_allclose(result.params["average_seasonal_shape"], [0.0, 0.0], atol=1e-15)
    np.testing.assert_allclose(result.season, 0.0, atol=1e-15)


# ---------------------------------------------------------------------------------------------
# ma


def weighted_centred_average(y, weights):
    """Centred weighted average whose weights are renormalised over the samples inside the series."""
    half = len(weights) // 2
    out = np.empty_like(y)
    for j in range(len(y)):
        lo, hi = max(0, j - half), min(len(y), j + half + 1)
        w = weights[lo - (j - half) : len(weights) - ((j + half + 1) - hi)]
        out[j] = np.dot(w, y[lo:hi]) / w.sum()
    return out


@pytest.mark.parametrize(("period", "weights"), [(12, np.r_[0.5, np.ones(11), 0.5]), (7, np.ones(7))])
def test_ma_trend_is_a_centred_average_and_continues_a_line_to_the_ends(period, weights):
    y = seasonal_series(100, period=period)
    result = quorel.decompose(y, "ma", period=period)
    half = len(weights) // 2
    interior = slice(half, 100 - half)
    np.testing.assert_allclose(result.trend[interior], weighted_centred_average(y, weights)[interior], rtol=1e-12)
    assert result.params["window"] == period
    # A line plus a season of the period: the trend is the line, ends included.
    t = np.arange(100)
    line = 3.0 + 0.25 * t
    exact = quorel.decompose(line + np.tile(np.arange(period) - (period - 1) / 2, 100 // period + 1)[:100], "ma", period=period)
    np.testing.assert_allclose(exact.trend, line, atol=1e-9)


def test_ma_ends_do_not_taper_on_co2(co2_series):
    result = quorel.decompose(co2_series, "ma")
    native = _quorel_native.ma_baseline_decompose(co2_series.to_numpy(), 13, 12)
    assert native["trend"][0] < 200  # the native trend treats the outside as zeros
    assert abs(result.trend.iloc[0] - co2_series.iloc[:7].mean()) < 2.0
    assert abs(result.trend.iloc[-1] - co2_series.iloc[-7:].mean()) < 2.0


def test_ma_season_is_the_centred_phase_mean_of_the_detrended_series_over_full_windows():
    y = seasonal_series(100, period=10)
    result = quorel.decompose(y, "ma", period=10, window=7)
    detrended, t = y - result.trend, np.arange(100)
    inside = (t >= 3) & (t <= 96)  # the samples whose 7-point window lies inside the series
    phase_means = np.array([detrended[inside & (t % 10 == k)].mean() for k in range(10)])
    expected = (phase_means - phase_means.mean())[np.arange(100) % 10]
    np.testing.assert_allclose(result.season, expected, atol=1e-12)


@pytest.mark.parametrize("method", ["std", "stdr", "ma", "ssa", "vmd", "gabor", "stl"])
@pytest.mark.parametrize(("n", "phase"), [(240, 0.7), (130, 2.0)])
def test_a_flat_level_stays_flat_to_the_ends(method, n, phase):
    # A level of 100 with a season of amplitude 10: the trend must not follow the season, not
    # even where a smoother's window runs past the ends of the series.
    t = np.arange(n)
    y = 100 + 10 * np.sin(2 * np.pi * t / 12 + phase)
    result = quorel.decompose(y, method, period=12)
    assert np.abs(result.trend - 100).max() < 1.0


# ---------------------------------------------------------------------------------------------
# ssa / mssa


def test_ssa_components_are_the_native_ones_and_sum_as_the_native_kernel_does():
    y = co2_like(300)
    result = quorel.decompose(y, "ssa", period=12, window=48, rank=8, trend=[0], season=[1, 2], solver="exact")
    with threadpool_limits(limits=1, user_api="blas"):  # the package's dense SVD runs with one BLAS thread
        native = _quorel_native.ssa_decompose(y, 48, 8, [0], [1, 2])
    for part in ("trend", "season", "residual"):
        assert getattr(result, part).tobytes() == native[part].tobytes()
    assert result.params["singular_values"] == native["meta"]["singular_values"]


def test_ssa_default_grouping_keeps_the_yearly_pair_and_its_harmonic():
    y = co2_like(600)
    result = quorel.decompose(y, "ssa", period=12)
    components = _core.ssa_components(y, result.params["window"], result.params["rank"])["components"]
    # Independent grouping: the frequency of each component's largest Fourier coefficient.
    freqs = np.array([np.argmax(np.abs(np.fft.rfft(c))) / len(y) for c in components])
    yearly = np.flatnonzero(np.abs(freqs - 1 / 12) < 0.005)
    half_yearly = np.flatnonzero(np.abs(freqs - 1 / 6) < 0.005)
    assert len(yearly) == 2 and len(half_yearly) == 2
    assert set(yearly) | set(half_yearly) <= set(result.params["season"])
    assert 0 in result.params["trend"]
    cycle = 3.0 * np.sin(2 * np.pi * np.arange(600) / 12) + 0.8 * np.cos(4 * np.pi * np.arange(600) / 12)
    assert np.abs(result.season - cycle)[24:-24].max() < 0.15


def test_ssa_default_window_is_a_multiple_of_the_period():
    assert quorel.decompose(co2_like(526), "ssa", period=12).params["window"] == 120
    assert quorel.decompose(co2_like(100), "ssa", period=12).params["window"] == 48
    assert quorel.decompose(co2_like(1000), "ssa", period=52).params["window"] == 104


def test_ssa_explicit_trend_leaves_the_season_to_the_frequency_rule():
    y = co2_like(300)
    result = quorel.decompose(y, "ssa", period=12, trend=[0, 3])
    assert result.params["trend"] == [0, 3]
    assert 0 not in result.params["season"] and 3 not in result.params["season"]


def test_ssa_names_a_component_that_was_not_found():
    y = np.tile([1.0, -1.0], 20)  # rank 1: one component only
    with pytest.raises(ValueError, match="season names component 3, but only 1 components were found"):
        quorel.decompose(y, "ssa", period=2, window=4, rank=4, season=[3])


def test_mssa_components_are_channels_of_the_native_modes():
    y = np.column_stack([co2_like(200, seed=1), co2_like(200, seed=2)])
    result = quorel.decompose(y, "mssa", period=12, window=24, rank=6, trend=[0], season=[1, 2], solver="exact")
    with threadpool_limits(limits=1, user_api="blas"):  # the package's dense SVD runs with one BLAS thread
        native = _quorel_native.mssa_decompose(y, 24, 6, [0], [1, 2])
    np.testing.assert_array_equal(result.trend, native["trend"])
    for k in range(6):
        np.testing.assert_array_equal(result.components[f"component_{k}"], native["components"]["modes"][k])


# ---------------------------------------------------------------------------------------------
# vmd


@pytest.mark.parametrize("n", [241, 240])
def test_vmd_keeps_every_sample_and_sorts_modes_by_frequency(n):
    y = co2_like(n)
    result = quorel.decompose(y, "vmd", period=12)
    assert result.trend.shape == (n,)
    assert all(mode.shape == (n,) for mode in result.components.values())
    omega = result.params["omega"]
    assert omega == sorted(omega)
    assert np.abs(result.residual[12:-12]).max() < 0.6  # noise 0.1 and what the modes leave
    assert abs(result.residual[-1]) < 1.5  # the last sample is decomposed too, not left as it was
    modes = np.array(list(result.components.values()))
    np.testing.assert_allclose(result.trend, modes[result.params["trend_modes"]].sum(axis=0), rtol=1e-13)


def test_vmd_season_is_the_modes_near_harmonics():
    result = quorel.decompose(co2_like(480), "vmd", period=12, n_modes=4)
    omega = np.array(result.params["omega"])
    for k in result.params["season_modes"]:
        assert min(abs(omega[k] - h / 12) for h in range(1, 7)) <= result.params["season_tolerance"]
    assert result.params["trend_modes"] == [0] and omega[0] == 0.0


# ---------------------------------------------------------------------------------------------
# gabor


def test_gabor_ends_follow_the_series(co2_series):
    result = quorel.decompose(co2_series, "gabor")
    trend = result.trend.to_numpy()
    y = co2_series.to_numpy()
    assert abs(trend[0] - y[:12].mean()) < 3.0 and abs(trend[-1] - y[-12:].mean()) < 3.0
    for component in result.components.values():
        assert np.abs(component.to_numpy()).max() < 2 * np.abs(y).max()


def test_gabor_same_seed_same_bits_and_clusters_sorted_by_frequency():
    y = co2_like(400)
    first = quorel.decompose(y, "gabor", period=12, seed=7)
    second = quorel.decompose(y, "gabor", period=12, seed=7)
    assert first.trend.tobytes() == second.trend.tobytes()
    assert first.params["cluster_frequencies"] == sorted(first.params["cluster_frequencies"])


def test_gabor_leaves_unselected_clusters_in_the_residual():
    y = co2_like(400)
    everything = quorel.decompose(y, "gabor", period=12, n_clusters=4)
    kept = quorel.decompose(y, "gabor", period=12, n_clusters=4, max_clusters=1)
    assert len(kept.components) == 1
    assert np.abs(kept.residual).max() > 10 * np.abs(everything.residual).max()


def test_gabor_clusters_are_frequency_bands_not_stretches_of_time():
    y = co2_like(480, noise=0.05)
    result = quorel.decompose(y, "gabor", period=12)
    t = np.arange(480)
    cycle = 3.0 * np.sin(2 * np.pi * t / 12) + 0.8 * np.cos(4 * np.pi * t / 12)
    first, last = slice(24, 200), slice(280, 456)
    # The season is the same cycle in both halves, and the trend carries little of it.
    assert np.abs(result.season[first] - cycle[first]).max() < 0.6
    assert np.abs(result.season[last] - cycle[last]).max() < 0.6
    assert np.abs(result.trend - (400.0 + 0.01 * t))[24:-24].max() < 0.6


def half_hourly_demand(seed: int, weeks: int = 12) -> tuple[np.ndarray, np.ndarray]:
    """Twelve weeks of half-hourly demand: a morning and an evening peak, lower weekends."""
    rng = np.random.default_rng(seed)
    t = np.arange(weeks * 336)
    hour = (t % 48) / 2.0
    day = 5000 * np.exp(-0.5 * ((hour - 11) / 3.5) ** 2) + 3500 * np.exp(-0.5 * ((hour - 18) / 2.0) ** 2)
    level = 30000 - 3000 * ((t // 48) % 7 >= 5)
    return level + day + rng.normal(0, 50, t.size), day


@pytest.mark.parametrize("seed", range(6))
def test_gabor_keeps_a_given_daily_cycle_out_of_the_trend(seed):
    # The level and the daily cycle have the same amplitude, so k-means may band the daily
    # fundamental with the level in the lowest (trend) cluster.
    y, day = half_hourly_demand(seed)
    result = quorel.decompose(y, "gabor", period=48)
    assert np.corrcoef(result.season, day)[0, 1] >= 0.9
    days = result.trend.reshape(-1, 48)
    profile = (days - days.mean(axis=1, keepdims=True)).mean(axis=0)  # the trend's mean day
    assert np.ptp(profile) < 0.05 * np.ptp(day)


@pytest.mark.parametrize(("n", "period"), [(600, 12), (120, 12), (2000, 7)])
def test_ssa_grouping_follows_its_documented_rule(n, period):
    """Trend: components below a quarter of the seasonal frequency; season: components within a
    tenth of the seasonal frequency (at least 1.5 periodogram bins) of one of its harmonics."""
    result = quorel.decompose(co2_like(n), "ssa", period=period)
    params = result.params
    tolerance = max(0.1 / period, 1.5 / n)
    assert params["season_tolerance"] == tolerance and params["trend_below_frequency"] == 0.25 / period
    frequencies = np.array(params["component_frequencies"])
    nearest_harmonic = np.abs(frequencies - np.round(frequencies * period) / period)
    assert params["trend"] == np.flatnonzero(frequencies < 0.25 / period).tolist()
    assert params["season"] == np.flatnonzero((frequencies >= 0.25 / period) & (nearest_harmonic <= tolerance)).tolist()
