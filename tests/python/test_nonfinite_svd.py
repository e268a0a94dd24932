"""The exact solver on a trajectory matrix holding NaN or an infinity.

LAPACK's SVD does not converge on NaN and can loop for ever on an infinity, so the
call raises NumPy's error for NaN itself. The cases run in a child interpreter with a
timeout, so a hang fails the test instead of stalling the suite.
"""

import os
import subprocess
import sys
import textwrap

import pytest

INF, NAN = "np.inf", "np.nan"

CASES = {
    # A series on which numpy.linalg.svd of the trajectory matrix never returns.
    "ssa inf": f"qn.ssa_decompose(np.array([{INF}, -1, 0, 0, 0, 3, -4e164]), 4, 2)",
    "ssa nan": f"qn.ssa_decompose(np.array([1, 2, {NAN}, 4, 5, 6, 7.0]), 3, 2)",
    "ssa -inf last": f"qn.ssa_decompose(np.r_[np.arange(30.0), -{INF}], 8, 3)",
    "mssa inf": f"qn.mssa_decompose(np.array([[{INF}, 1], [-1, 2], [0, 3], [0, 4], [0, 5], [3, 6], [-4e164, 7]]), 4, 2)",
    "mssa nan": f"qn.mssa_decompose(np.c_[np.arange(12.0), np.r_[np.arange(11.0), {NAN}]], 4, 2)",
}

CHILD = textwrap.dedent(
    """
    import numpy as np
    import _quorel_native as qn
    calls = []
    real_svd = np.linalg.svd
    np.linalg.svd = lambda *a, **k: calls.append(1) or real_svd(*a, **k)
    try:
        {call}
    except np.linalg.LinAlgError as e:
        print(type(e).__module__, type(e).__name__, str(e), "numpy-svd-calls", len(calls), sep="|")
    """
)


@pytest.mark.parametrize("call", list(CASES.values()), ids=list(CASES))
def test_nonfinite_matrix_raises_without_reaching_numpy(call):
    done = subprocess.run([sys.executable, "-c", CHILD.format(call=call)], capture_output=True, text=True,
                          timeout=60, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "numpy.linalg|LinAlgError|SVD did not converge|numpy-svd-calls|0"


def test_the_fast_solver_is_unaffected(qn):
    import numpy as np

    r = qn.ssa_decompose(np.array([np.inf, -1, 0, 0, 0, 3, -4e164]), 4, 2, speed_mode="fast")
    assert r["meta"]["native_solver"] == "power-iteration"
