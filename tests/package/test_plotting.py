"""Figures hold one panel per part, and the lines drawn are the result's data."""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import quorel
from series_fixtures import seasonal_series


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.mark.parametrize(("method", "n_components"), [("std", 2), ("ma", 0), ("vmd", 5), ("ssa", 14)])
@pytest.mark.parametrize("components", [False, True])
def test_one_panel_per_part_with_the_result_data(monthly_series, method, n_components, components):
    result = quorel.decompose(monthly_series, method)
    figure = result.plot(components=components)
    axes = figure.get_axes()
    names = ["observed", "trend", "season", "residual", *(result.components if components else [])]
    assert len(result.components) == n_components
    assert [ax.get_ylabel() for ax in axes] == names
    parts = [result.observed, result.trend, result.season, result.residual]
    parts += list(result.components.values()) if components else []
    for ax, part in zip(axes, parts, strict=True):
        (line,) = ax.get_lines()
        np.testing.assert_array_equal(line.get_ydata(), part.to_numpy())
    x = axes[0].get_lines()[0].get_xdata()
    assert pd.DatetimeIndex(x).equals(monthly_series.index)


def test_several_seasons_and_weights_get_a_panel_each():
    t = np.arange(24 * 7 * 4, dtype=float)
    y = 10 + np.sin(2 * np.pi * t / 24) + np.cos(2 * np.pi * t / 168) + 0.1 * np.random.default_rng(0).normal(size=t.size)
    result = quorel.decompose(y, "mstl", period=[24, 168], robust=True)
    axes = result.plot().get_axes()
    assert [ax.get_ylabel() for ax in axes] == ["observed", "trend", "season 24", "season 168", "residual", "weights"]
    for ax, part in zip(axes[2:], [result.seasons[24], result.seasons[168], result.residual, result.weights], strict=True):
        np.testing.assert_array_equal(ax.get_lines()[0].get_ydata(), part)


def test_weights_get_a_panel_only_from_a_robust_fit():
    y = seasonal_series(96)
    y[40] = np.nan
    result = quorel.decompose(y, "stl", period=12, missing="stl")  # weights 0 at the gap only
    assert [ax.get_ylabel() for ax in result.plot().get_axes()] == ["observed", "trend", "season", "residual"]


def test_channels_are_one_line_each():
    frame = pd.DataFrame({"a": seasonal_series(60, seed=1), "b": seasonal_series(60, seed=2)})
    result = quorel.decompose(frame, "mssa", period=12)
    trend_axes = result.plot().get_axes()[1]
    lines = trend_axes.get_lines()
    assert [line.get_label() for line in lines] == ["a", "b"]
    np.testing.assert_array_equal(lines[1].get_ydata(), result.trend["b"].to_numpy())


def test_numpy_input_is_drawn_against_positions():
    result = quorel.decompose(seasonal_series(48), "std", period=12)
    line = result.plot().get_axes()[0].get_lines()[0]
    np.testing.assert_array_equal(line.get_xdata(), np.arange(48))


def test_spectrogram_image_is_the_magnitude_in_decibels():
    y = seasonal_series(200)
    spectrogram = quorel.stft(y, win_len=32, hop=8)
    figure = spectrogram.plot()
    mesh = figure.get_axes()[0].collections[0]
    magnitude = np.abs(spectrogram.values).astype(float)
    expected = 20 * np.log10(np.maximum(magnitude, magnitude.max() * 1e-6))
    np.testing.assert_allclose(np.asarray(mesh.get_array()).reshape(expected.T.shape), expected.T)
    assert "cycles per sample" in figure.get_axes()[0].get_ylabel()


def test_plot_without_matplotlib_names_the_extra(monkeypatch):
    import builtins

    real_import = builtins.__import__

    def no_matplotlib(name, *args, **kwargs):
        if name.startswith("matplotlib"):
            raise ImportError(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_matplotlib)
    result = quorel.decompose(seasonal_series(48), "std", period=12)
    with pytest.raises(ImportError, match=r"plot\(\) needs matplotlib: pip install 'quorel\[plot\]'\."):
        result.plot()
