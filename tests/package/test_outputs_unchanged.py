"""Every method's and engine's outputs equal the stored ones bit for bit (see output_fixture.py)."""

import json
import os

import numpy as np
import pytest

import output_fixture

pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def current():
    return output_fixture.outputs()


@pytest.fixture(scope="module")
def stored():
    with np.load(output_fixture.ARRAYS) as data:
        arrays = {key: data[key] for key in data.files}
    with open(output_fixture.PARAMS, encoding="utf-8") as file:
        return arrays, json.load(file)


# Against the installed wheel (tools/test-pypi), NumPy and its LAPACK are the registry's, not the
# development root's: the 200 rounds of SSA gap filling, each a dense SVD by NumPy, carry
# LAPACK's last bits into their result (its change after the last round differs in the ninth
# digit). Everything else must still match bit for bit.
LAPACK_ROUNDS = ("gap_ssa",) if os.environ.get("QUOREL_TEST_INSTALLED") == "1" else ()


def _compared(key):
    return not any(case in key for case in LAPACK_ROUNDS)


def test_same_arrays(current, stored):
    arrays, (whole, fixture) = current[0], stored
    assert sorted(arrays) == sorted(fixture["digests"])
    for key, array in arrays.items():
        if not _compared(key):
            continue
        if key in whole:
            np.testing.assert_array_equal(array, whole[key], err_msg=key, strict=True)
        assert output_fixture.digest(array) == fixture["digests"][key], key


def test_same_params(current, stored):
    params, fixture = current[1], stored[1]["params"]
    assert sorted(params) == sorted(fixture)
    for key, value in params.items():
        if _compared(key):
            assert value == fixture[key], key
