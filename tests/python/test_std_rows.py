"""std_rows: many series end to end, each written exactly as the package decomposes one series."""

import re

import numpy as np
import pytest

from quorel import _core
from _support import std_plain_loops


def _rows(series, periods, variant):
    values = np.concatenate(series) if series else np.empty(0)
    offsets = np.concatenate([[0], np.cumsum([len(y) for y in series])]).astype(np.int64)
    trend, season, residual = (np.full(values.size, -7.0) for _ in range(3))
    cycles = [min(p, len(y)) for y, p in zip(series, periods) if len(y)]
    averages = np.full(sum(cycles), -7.0) if variant == "STDR" else None
    _core.std_rows(values, offsets, np.array(periods, dtype=np.int64), variant, trend, season, residual, averages)
    return offsets, trend, season, residual, averages


@pytest.mark.parametrize("variant", ["STD", "STDR", "stdr"])
def test_each_series_as_decomposed_alone(rng, variant):
    # incomplete last cycles, a period longer than its series, a flat cycle, an empty series
    lengths_periods = [(23, 5), (36, 12), (0, 4), (9, 9), (4, 10), (15, 3)]
    series = [rng.normal(size=n) * 100.0 + np.arange(n) for n, _ in lengths_periods]
    series[5][3:6] = 2.5
    periods = [p for _, p in lengths_periods]
    offsets, trend, season, residual, averages = _rows(series, periods, variant.upper())
    at = 0
    for i, (y, p) in enumerate(zip(series, periods)):
        lo, hi = offsets[i], offsets[i + 1]
        if len(y) == 0:
            continue
        want = _short_last_cycle_rule(y.tolist(), min(p, len(y)), variant.upper() == "STDR")
        assert trend[lo:hi].tolist() == want[0]
        assert season[lo:hi].tolist() == want[1]
        assert residual[lo:hi].tolist() == want[2]
        if averages is not None:
            cycle = min(p, len(y))
            assert averages[at : at + cycle].tolist() == want[5]
            at += cycle
    if averages is not None:
        assert at == averages.size


def _short_last_cycle_rule(y, p, robust):
    """Whole cycles as the plain loops decompose them; a short last cycle's samples take the
    decomposition of the last whole period (STDR: its trend and dispersion with the whole
    cycles' average shape)."""
    tail = len(y) % p
    whole = std_plain_loops(y[: len(y) - tail], p, robust)
    if not tail:
        return whole
    last = std_plain_loops(y[-p:], p, False)
    trend = whole[0] + last[0][-tail:]
    if robust:
        season = whole[1] + [d * a for d, a in zip(last[3][-tail:], whole[5][:tail])]
        residual = whole[2] + [(v - t) - s for v, t, s in zip(y[-tail:], last[0][-tail:], season[-tail:])]
    else:
        season, residual = whole[1] + last[1][-tail:], whole[2] + last[2][-tail:]
    return trend, season, residual, None, None, whole[5]


def test_no_series():
    _rows([], [], "STDR")


def _arguments(n=10):
    values = np.arange(float(n))
    outputs = [np.empty(n) for _ in range(3)]
    return values, np.array([0, n], dtype=np.int64), np.array([5], dtype=np.int64), outputs


@pytest.mark.parametrize(
    ("change", "error", "message"),
    [
        (lambda a: a.update(variant="X"), ValueError, "STD native kernel variant must be 'STD' or 'STDR'."),
        (lambda a: a.update(offsets=np.array([0, 4], dtype=np.int64)), ValueError,
         "offsets must run from 0 to the number of values."),
        (lambda a: a.update(offsets=np.array([0, 6, 4, 10]), periods=np.array([5, 5, 5])), ValueError,
         "offsets must not decrease."),
        (lambda a: a.update(periods=np.array([5, 5])), ValueError, "offsets must have one element more than periods."),
        (lambda a: a.update(periods=np.array([0])), ValueError, "periods must be at least 1."),
        (lambda a: a.update(trend=np.empty(9)), ValueError,
         "trend, season and residual must each hold as many elements as values."),
        (lambda a: a.update(season=np.empty(10, dtype=np.float32)), ValueError, "season must be a one-dimensional"),
        (lambda a: a.update(residual=np.empty(20)[::2]), ValueError, "residual must be a one-dimensional"),
        (lambda a: a.update(trend=[0.0] * 10), TypeError, "trend must be a writeable float64 NumPy array."),
        (lambda a: a.update(variant="STDR"), ValueError, "averages must hold min(period, length) elements"),
        (lambda a: a.update(season=a["trend"]), ValueError, "must not share memory"),
        (lambda a: a.update(residual=a["values"]), ValueError, "must not share memory"),
    ],
)
def test_invalid_arguments_write_nothing(change, error, message):
    values, offsets, periods, (trend, season, residual) = _arguments()
    args = dict(values=values, offsets=offsets, periods=periods, variant="STD", trend=trend, season=season, residual=residual)
    change(args)
    before = [np.array(args[k], copy=True) for k in ("trend", "season", "residual")]
    with pytest.raises(error, match=re.escape(message)):
        _core.std_rows(**args)
    for k, old in zip(("trend", "season", "residual"), before):
        np.testing.assert_array_equal(np.asarray(args[k]), old)


def test_read_only_output_is_refused():
    values, offsets, periods, (trend, season, residual) = _arguments()
    trend.flags.writeable = False
    with pytest.raises(ValueError, match="trend must be a one-dimensional, C-contiguous, aligned and writeable"):
        _core.std_rows(values, offsets, periods, "STD", trend, season, residual)


def test_series_with_missing_or_infinite_values_are_named(rng):
    series = [rng.normal(size=30) for _ in range(6)]
    series[1][17] = np.nan
    series[3][0] = np.inf
    series[4][29] = -np.inf
    series[5] = np.full(30, 1e308)  # finite, though every cycle's sum overflows
    values = np.concatenate(series)
    offsets = np.arange(0, values.size + 1, 30, dtype=np.int64)
    outputs = [np.empty(values.size) for _ in range(3)]
    named = _core.std_rows(values, offsets, np.full(6, 7, dtype=np.int64), "STD", *outputs)
    assert named == [1, 3, 4]


@pytest.mark.parametrize("variant", ["STD", "STDR", "stdr"])
@pytest.mark.parametrize(("n", "period"), [(120, 12), (125, 12), (7, 12), (1, 1), (0, 3)])
def test_one_series_without_the_lock_is_the_native_result(rng, variant, n, period):
    import _quorel_native

    y = rng.normal(size=n) * 50.0 + np.arange(n)
    got = _core.std_decompose(y, period, variant)
    want = _quorel_native.std_decompose(y, period, variant)
    assert list(got) == list(want) and list(got["components"]) == list(want["components"])
    for key in ("trend", "season", "residual"):
        assert got[key].tobytes() == want[key].tobytes()
    for key, part in want["components"].items():
        assert got["components"][key].tobytes() == part.tobytes()
    assert got["meta"] == want["meta"]


def test_one_series_without_the_lock_refuses_as_the_native_call():
    import _quorel_native

    y = np.arange(24.0)
    with pytest.raises(ValueError) as native:
        _quorel_native.std_decompose(y, 12, "MEDIAN")
    with pytest.raises(ValueError, match=re.escape(str(native.value))):
        _core.std_decompose(y, 12, "MEDIAN")
