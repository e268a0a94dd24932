"""Array arguments whose data is not aligned for their element type.

Such arrays (a view at an odd byte offset into a buffer) are copied before any typed
read; under UndefinedBehaviorSanitizer a misaligned read aborts the run.
"""

import numpy as np
import pytest

from _calls import CALLS, FIRST_ARRAY_NAME, array_arguments, assert_same, call


def misaligned(a):
    """A read-only copy of `a` whose data starts one byte past an aligned address."""
    a = np.ascontiguousarray(a)
    buffer = bytearray(a.nbytes + 1)
    np.frombuffer(buffer, dtype=np.uint8, offset=1)[:] = np.frombuffer(a.tobytes(), dtype=np.uint8)
    view = np.frombuffer(bytes(buffer), dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    assert not view.flags.aligned
    return view


def _cases():
    import _quorel_native as qn

    return [
        pytest.param(name, arg, id=f"{name}-{arg}")
        for name, (build, _) in CALLS.items()
        for arg in array_arguments(name, *build(qn))
    ]


@pytest.mark.parametrize("name, arg", _cases())
def test_misaligned_array_argument(qn, name, arg):
    first, kwargs = CALLS[name][0](qn)
    expected = call(qn, name, first, kwargs)
    if arg == FIRST_ARRAY_NAME.get(name, "y"):
        first = misaligned(first)
    else:
        kwargs[arg] = misaligned(kwargs[arg])
    assert_same(call(qn, name, first, kwargs), expected)
