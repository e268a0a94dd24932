"""Argument conversion, series intake and result arrays, seen through the seasonal kernels."""

import re

import numpy as np
import pytest

from _support import CAST_MESSAGE, SERIES_MESSAGE



@pytest.mark.parametrize(
    "y",
    [[1, 2, 3, 4, 5, 6], (1, 2, 3, 4, 5, 6), np.arange(1, 7, dtype=np.int64), np.arange(1, 7, dtype=np.float32),
     np.arange(1, 13, dtype=np.float64)[::2] - np.arange(6),
     np.repeat(np.arange(1.0, 7.0), 2)[::2]],  # a strided view: copied to a contiguous array first
)
def test_numeric_inputs_are_converted(qn, y):
    r = qn.ma_baseline_decompose(y, 3, 2)
    expected = qn.ma_baseline_decompose(np.arange(1.0, 7.0), 3, 2)
    assert np.array_equal(r["trend"], expected["trend"])


@pytest.mark.parametrize("y", [np.float64(3.0), np.array(3.0), np.zeros((5, 1)), np.zeros((1, 5)), np.zeros((2, 2, 2))])
def test_non_1d_series_is_refused(qn, y):
    for call in (lambda: qn.ma_baseline_decompose(y, 3), lambda: qn.std_decompose(y)):
        with pytest.raises(ValueError, match=re.escape(SERIES_MESSAGE)):
            call()


def test_results_are_new_arrays(qn):
    y = np.arange(10.0)
    r = qn.ma_baseline_decompose(y, 1)  # trend is a bitwise copy of y
    assert not np.shares_memory(r["trend"], y)
    y[:] = -1
    assert r["trend"][3] == 3.0
    for key in ("trend", "season", "residual"):
        arr = r[key]
        assert arr.dtype == np.float64 and arr.flags.c_contiguous and arr.flags.writeable
    arr = r["trend"]
    arr[0] = 42.0  # the caller owns the result
    assert arr[0] == 42.0


def test_optional_integer_forms(qn):
    y = np.arange(24.0)
    assert qn.std_decompose(y, np.int64(6))["meta"]["period"] == 6
    assert qn.std_decompose(y, None)["meta"]["period"] >= 2
    with pytest.raises(RuntimeError, match=re.escape(CAST_MESSAGE)):
        qn.std_decompose(y, 6.0)
