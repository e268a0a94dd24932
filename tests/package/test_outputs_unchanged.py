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
# development root's: the cases that go through NumPy's dense SVD (ssa and mssa on these short
# series, SSA gap filling for any method) carry that LAPACK's last bits; VMD's transforms take
# their twiddles from the wheel's own sine and cosine (Zig's runtime), not the system's, at
# arbitrary angles where the two may differ in the last bit (tools/wheel-smoke bounds it).
# Everything else must still match bit for bit.
INSTALLED = os.environ.get("QUOREL_TEST_INSTALLED") == "1"


def _compared(key):
    case = key.split("|")[0].split("/")
    return not (INSTALLED and any(part in ("ssa", "mssa", "gap_ssa", "vmd") for part in case))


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
