"""Arguments whose conversion runs Python code that reallocates or rewrites a caller's array.

Every scalar argument of every function is replaced in turn by a number-like object whose
``__index__`` / ``__float__`` resizes the function's array argument (``refcheck=False``,
so NumPy moves the data and frees the old block) and then fills fresh allocations of the
old size with junk, so that memory read after it was freed holds other values even
without the sanitizers. Under AddressSanitizer such a read aborts the run.

Arguments that pybind11 converts before the function body runs change the array before
anything reads it: the result is that of the array as the conversion left it. Optional
arguments are converted later, inside the kernel: the result is that of the array as it
was when the call began.
"""

import numpy as np
import pytest

from _calls import CALLS, assert_same, call

GROWTH = 4  # the meddled array gets GROWTH times its rows


class Meddler:
    """Converts to `value` (through __index__ or __float__) after resizing `victim` once."""

    def __init__(self, value, victim, junk):
        self.value = value
        self.victim = victim
        self.junk = junk
        self.fired = False

    def _meddle(self):
        if not self.fired:
            self.fired = True
            old_bytes = self.victim.nbytes
            shape = (self.victim.shape[0] * GROWTH,) + self.victim.shape[1:]
            self.victim.resize(shape, refcheck=False)
            # Reuse the freed block: allocations of the same size, full of a value no
            # result can come from by accident.
            self.junk.extend(np.full(max(1, old_bytes // 8), 7.5e300) for _ in range(16))

    def __index__(self):
        self._meddle()
        return int(self.value)

    def __float__(self):
        self._meddle()
        return float(self.value)


def _cases():
    import _quorel_native as qn

    out = []
    for name, (build, late) in CALLS.items():
        _, kwargs = build(qn)
        for arg, value in kwargs.items():
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                out.append(pytest.param(name, arg, arg in late, id=f"{name}-{arg}"))
    return out


@pytest.mark.parametrize("name, arg, late", _cases())
def test_conversion_that_reallocates_the_array(qn, name, arg, late):
    build, _ = CALLS[name]
    victim, kwargs = build(qn)
    before = victim.copy()
    junk = []
    meddled = dict(kwargs)
    meddled[arg] = Meddler(kwargs[arg], victim, junk)

    result = call(qn, name, victim, meddled)

    assert meddled[arg].fired, "the conversion did not run"
    assert victim.shape[0] == before.shape[0] * GROWTH
    series_seen = before if late else victim.copy()
    assert_same(result, call(qn, name, series_seen, kwargs))


def test_list_item_conversion_that_reallocates_the_series(qn):
    # Component lists are sequences whose items convert through __index__.
    for name in ("ssa_decompose", "mssa_decompose"):
        build, _ = CALLS[name]
        victim, kwargs = build(qn)
        kwargs.update(trend_components=[0], season_components=[1, 2])
        junk = []
        meddled = dict(kwargs, season_components=[1, Meddler(2, victim, junk)])
        result = call(qn, name, victim, meddled)
        assert_same(result, call(qn, name, victim.copy(), kwargs))
