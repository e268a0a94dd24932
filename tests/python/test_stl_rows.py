"""stl_rows: many series end to end, each written exactly as mstl decomposes it alone."""

import re

import numpy as np
import pytest

from quorel import _core

# periods 4 and 9 with their seasonal windows and statsmodels' default trend and low-pass windows
SETTINGS = dict(periods=[4, 9], seasonals=[11, 15], trends=[7, 15], low_passes=[5, 11], seasonal_deg=1, trend_deg=0,
                low_pass_deg=1, seasonal_jump=1, trend_jump=2, low_pass_jump=1, inner_iter=2, outer_iter=2, iterate=2)


def outputs(total, k=2):
    return dict(trend=np.full(total, -7.0), seasons=np.full((k, total), -7.0), residual=np.full(total, -7.0),
                weights=np.full(total, -7.0))


def test_each_series_as_decomposed_alone(rng):
    lengths = [40, 17, 100, 18, 63, 0, 25]  # 17 and 0 are shorter than two periods of 9
    series = [rng.normal(size=n) + np.sin(np.arange(n) * np.pi / 2) for n in lengths]
    series[2][50:52] = np.nan  # a gap, estimated from its neighbours
    series[6][3] = np.inf
    values = np.concatenate(series)
    offsets = np.r_[0, np.cumsum(lengths)].astype(np.int64)
    out = outputs(values.size)
    failed = _core.stl_rows(values, offsets, _core.StlSettings(**SETTINGS), **out)
    assert failed == [1, 5, 6]
    for i, y in enumerate(series):
        lo, hi = offsets[i], offsets[i + 1]
        if i in failed:
            assert np.isnan(out["trend"][lo:hi]).all() and np.isnan(out["seasons"][:, lo:hi]).all()
            continue
        if len(y) == 0:
            continue
        alone = _core.mstl(y, _core.StlSettings(**SETTINGS))
        assert np.array_equal(out["trend"][lo:hi], alone["trend"])
        assert np.array_equal(out["seasons"][:, lo:hi], alone["seasons"])
        assert np.array_equal(out["residual"][lo:hi], alone["residual"])
        assert np.array_equal(out["weights"][lo:hi], alone["weights"])


def test_one_period_rows_are_stl(rng):
    series = [rng.normal(size=n) for n in (30, 50)]
    values = np.concatenate(series)
    one = dict(SETTINGS, periods=[6], seasonals=[7], trends=[15], low_passes=[7])
    out = outputs(values.size, k=1)
    assert _core.stl_rows(values, np.array([0, 30, 80]), _core.StlSettings(**one), **out) == []
    alone = _core.stl(series[1], _core.StlSettings(**one))
    assert np.array_equal(out["trend"][30:], alone["trend"])
    assert np.array_equal(out["seasons"][0, 30:], alone["season"])


def _bad(name):
    total = 30
    out = outputs(total)
    values = np.zeros(total)
    if name == "float32":
        out["trend"] = out["trend"].astype(np.float32)
    elif name == "strided":
        out["residual"] = np.full(2 * total, -7.0)[::2]
    elif name == "read-only":
        out["weights"].flags.writeable = False
    elif name == "short":
        out["trend"] = np.full(total - 1, -7.0)
    elif name == "rows":
        out["seasons"] = np.full((1, total), -7.0)
    elif name == "shared":
        out["residual"] = out["seasons"][1]
    elif name == "list":
        out["trend"] = [0.0] * total
    elif name == "offsets":
        return values, np.array([0, 31]), out
    return values, np.array([0, total]), out


@pytest.mark.parametrize(
    ("case", "error", "message"),
    [
        ("float32", ValueError, "trend must be a one-dimensional, C-contiguous, aligned and writeable float64 array."),
        ("strided", ValueError, "residual must be a one-dimensional, C-contiguous, aligned and writeable float64 array."),
        ("read-only", ValueError, "weights must be a one-dimensional, C-contiguous, aligned and writeable float64 array."),
        ("rows", ValueError, "seasons must be a C-contiguous, aligned and writeable float64 array of 2 rows."),
        ("short", ValueError, "trend, residual and weights must be as long as values, and seasons must hold one row of "
                              "that length per period."),
        ("shared", ValueError, "values, trend, seasons, residual and weights must not share memory."),
        ("list", TypeError, "trend must be a writeable float64 NumPy array."),
        ("offsets", ValueError, "offsets must start at 0 and end at len(values)."),
    ],
)
def test_invalid_outputs_refused_before_any_write(case, error, message):
    values, offsets, out = _bad(case)
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        _core.stl_rows(values, offsets, _core.StlSettings(**SETTINGS), **out)
    for array in out.values():
        if isinstance(array, np.ndarray):
            assert (array == -7.0).all()
