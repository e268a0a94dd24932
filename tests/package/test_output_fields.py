"""Every output field of every method is guarded: identities of the parts, the seasons, the
weights, the index, each declared default as ``params`` records it, and every refusal through
every entry point."""

import os
import re

import numpy as np
import pytest

import quorel
from quorel._cli import main
from quorel.methods import METHODS

pd = pytest.importorskip("pandas")

N = 96


def _series(n=N, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    return 20.0 + 0.05 * t + 2.0 * np.sin(2 * np.pi * t / 12) + np.sin(2 * np.pi * t / 6) + 0.2 * rng.standard_normal(n)


def _input(method, y):
    return np.column_stack([y, 0.5 * y[::-1] + 10.0]) if METHODS[method].channels == 2 else y


def _monthly(values):
    index = pd.date_range("2000-01-01", periods=values.shape[0], freq="MS")
    if values.ndim == 2:
        return pd.DataFrame(values, index=index, columns=["a", "b"])
    return pd.Series(values, index=index, name="sales")


# ---------------------------------------------------------------------------------------------
# Identities of the parts


@pytest.mark.parametrize("periods", [12, [6, 12]], ids=["one period", "two periods"])
@pytest.mark.parametrize("model", ["additive", "multiplicative"])
@pytest.mark.parametrize("method", list(METHODS))
def test_parts_add_up_and_seasons_make_the_season(method, model, periods):
    result = quorel.decompose(_monthly(_input(method, _series())), method, period=periods, model=model)
    observed, trend, season, residual = (np.asarray(part) for part in
                                         (result.observed, result.trend, result.season, result.residual))
    seasons = [np.asarray(part) for part in result.seasons.values()]
    assert len(seasons) == (1 if periods == 12 else 2)
    if model == "additive":
        np.testing.assert_allclose(trend + season + residual, observed, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(np.sum(seasons, axis=0), season, rtol=1e-9, atol=1e-9)
    else:
        np.testing.assert_allclose(trend * season * residual, observed, rtol=1e-9)
        np.testing.assert_allclose(np.prod(seasons, axis=0), season, rtol=1e-9)
    # Every part keeps the input's index (and columns).
    for part in (result.observed, result.trend, result.season, result.residual, *result.seasons.values(),
                 *result.components.values()):
        assert part.index.equals(result.observed.index)
        assert part.shape[0] == N
    assert result.observed.index.equals(pd.date_range("2000-01-01", periods=N, freq="MS"))


@pytest.mark.parametrize("method", list(METHODS))
def test_robust_weights_lie_in_zero_one_and_mark_the_outlier(method):
    y = _series()
    y[40] += 30.0
    result = quorel.decompose(_input(method, y), method, period=12, robust=True)
    weights = np.asarray(result.weights)
    assert weights.shape == np.shape(result.observed)
    assert np.all((weights >= 0.0) & (weights <= 1.0))
    assert weights.reshape(N, -1)[40, 0] < 0.5  # the outlier sits in the first channel
    assert np.median(weights) > 0.5


# ---------------------------------------------------------------------------------------------
# Declared defaults as params records them


def _declared_cases():
    for method, row in METHODS.items():
        for param in row.params:
            yield pytest.param(method, param, id=f"{method}.{param.name}")


@pytest.mark.parametrize(("method", "param"), list(_declared_cases()))
def test_each_declared_default_is_what_params_records(method, param):
    """A fixed default is recorded as declared; a derived one is recorded, and given back it is
    accepted by its declaration and gives the same decomposition."""
    several = param.name == "iterate"  # passes over the periods: it applies to several periods only
    y = _input(method, _series())
    period = [6, 12] if several else 12
    given = {} if param.name == "period" else {"period": period}
    result = quorel.decompose(y, method, **given)
    recorded = result.params[param.name]
    if param.default == "auto":  # a choice that the data settles: the one chosen is recorded
        assert recorded in param.choices and recorded != "auto"
    elif param.default is not None:
        assert recorded == param.default
        assert type(recorded) is type(param.default)
    elif param.derive is not None:
        assert recorded is not None
        again = quorel.decompose(y, method, **{**given, param.name: recorded})
        source = "period_source"  # given now, derived before
        assert {k: v for k, v in again.params.items() if k != source} == {k: v for k, v in result.params.items() if k != source}
        np.testing.assert_array_equal(np.asarray(again.trend), np.asarray(result.trend))
    else:
        assert recorded is None  # left out, nothing is done


# ---------------------------------------------------------------------------------------------
# Refusals through every entry point

REFUSALS = [
    ("std", {"period": 1}, "period must be between 2 and 48 (two cycles must fit in len(y) = 96), got 1."),
    ("ssa", {"period": 12, "rank": 0}, "rank must be between 1 and"),
    ("vmd", {"period": 12, "alpha": -1.0}, "alpha must be a finite number >= 0, got -1.0."),
    ("gabor", {"period": 12, "win_len": 1}, "win_len must be between 2 and 96 (len(y) = 96), got 1."),
    ("stl", {"period": 12, "seasonal": 4}, "seasonal must be an odd whole number >= 3, got 4."),
    ("ma", {"period": 12, "model": "both"}, "model must be one of 'additive', 'multiplicative', got 'both'."),
]


def _layouts(rows):
    index = pd.date_range("2000-01-01", periods=N, freq="D")
    long = pd.DataFrame({
        "id": np.repeat(["a", "b"], N), "time": np.tile(index, 2), "value": np.concatenate(rows),
    })
    return {
        "array": (np.array(rows), {}),
        "list": (list(rows), {}),
        "series list": ([pd.Series(r, index=index) for r in rows], {}),
        "wide": (pd.DataFrame({"a": rows[0], "b": rows[1]}, index=index), {}),
        "long": (long, {"id_col": "id", "time_col": "time", "value_col": "value"}),
    }


@pytest.mark.parametrize(("method", "params", "message"), REFUSALS)
def test_a_refusal_says_the_same_through_every_entry_point(method, params, message, tmp_path, capsys):
    y = _series()
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.decompose(y, method, **params)
    for name, (data, layout) in _layouts([y, _series(seed=1)]).items():
        with pytest.raises(ValueError, match=re.escape(message)) as raised:
            quorel.decompose_many(data, method, engine="serial", **layout, **params)
        assert str(raised.value).startswith("series "), name
    path = tmp_path / "y.csv"
    pd.DataFrame({"value": y}).to_csv(path, index=False)
    options = [f"--{name.replace('_', '-')}={value}" for name, value in params.items()]
    assert main(["decompose", str(path), "--method", method, *options]) == 2
    name, _, rest = message.partition(" must ")  # the command line names the option: --win-len
    assert f"--{name.replace('_', '-')} must {rest.split(',')[0]}" in capsys.readouterr().err


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"win_len": 1, "hop": 1}, "win_len must be between 2 and 96 (len(y) = 96), got 1."),
        ({"win_len": 16, "hop": 17}, "hop must be between 1 and 16"),
        ({"win_len": 16, "hop": 4, "window": "welch"}, "window must be one of 'hann', 'hamming', 'blackman', 'boxcar'"),
    ],
)
def test_stft_refuses_what_gabor_refuses(settings, message, tmp_path, capsys):
    y = _series()
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.stft(y, **settings)
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.decompose(y, "gabor", period=12, **settings)
    path = tmp_path / "y.csv"
    pd.DataFrame({"value": y}).to_csv(path, index=False)
    options = [f"--{name.replace('_', '-')}={value}" for name, value in settings.items()]
    assert main(["spectrogram", str(path), *options]) == 2
    name, _, rest = message.partition(" must ")
    assert f"--{name.replace('_', '-')} must {rest}" in capsys.readouterr().err


@pytest.mark.parametrize("layout", ["series", "series list", "wide"])
def test_an_unsorted_time_index_is_refused_on_every_input_path(layout):
    index = pd.date_range("2000-01-01", periods=N, freq="D")
    shuffled = index[[1, 0, *range(2, N)]]
    rows = [_series(), _series(seed=1)]
    with pytest.raises(ValueError, match="must be in time order"):
        if layout == "series":
            quorel.decompose(pd.Series(rows[0], index=shuffled), "std", period=7)
        elif layout == "series list":
            quorel.decompose_many([pd.Series(r, index=shuffled) for r in rows], "std", period=7, engine="serial")
        else:
            quorel.decompose_many(pd.DataFrame({"a": rows[0], "b": rows[1]}, index=shuffled), "std", period=7,
                                  engine="serial")


def test_a_long_table_is_sorted_by_time_within_each_series():
    index = pd.date_range("2000-01-01", periods=N, freq="D")
    y = _series()
    order = np.random.default_rng(0).permutation(N)
    long = pd.DataFrame({"id": "a", "time": index[order], "value": y[order]})
    result = quorel.decompose_many(long, "std", period=7, id_col="id", time_col="time", value_col="value",
                                   engine="serial")
    np.testing.assert_array_equal(np.asarray(result["a"].observed), y)


# ---------------------------------------------------------------------------------------------
# The command line's output path under other spellings of its input


@pytest.mark.parametrize("spelling", ["dot", "dotdot", "symlink", "hard link"])
def test_an_output_that_is_the_input_under_another_name_is_refused(spelling, tmp_path, monkeypatch, capsys):
    folder = tmp_path / "data"
    folder.mkdir()
    path = folder / "y.csv"
    pd.DataFrame({"value": _series()}).to_csv(path, index=False)
    before = path.read_bytes()
    monkeypatch.chdir(folder)
    if spelling == "dot":
        out = "./y.csv"
    elif spelling == "dotdot":
        out = "../data/y.csv"
    elif spelling == "symlink":
        os.symlink(path, folder / "link.csv")
        out = "link.csv"
    else:
        os.link(path, folder / "hard.csv")
        out = "hard.csv"
    for command in (["decompose", "y.csv", "--period", "12"], ["decompose-many", "y.csv", "--period", "12"]):
        assert main([*command, "--out", out]) == 2
        assert "is the input file" in capsys.readouterr().err
    assert path.read_bytes() == before
