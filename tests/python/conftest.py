import numpy as np
import pytest

import _quorel_native


@pytest.fixture(scope="session")
def qn():
    return _quorel_native


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)
