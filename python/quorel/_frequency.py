"""The frequency of a pandas time index as an offset, read the same way from pandas 2 and 3.

pandas 3 changed three things the calendar code depends on: ``Day`` is a calendar day and no
longer a fixed ``Tick``; ``inferred_freq`` and ``infer_freq`` announce that they will return an
offset instead of a string (and warn until asked for it); and ``DateOffset`` is no longer the
base class to test with (``BaseOffset`` is, in both versions). Only public API is used here.
"""

from __future__ import annotations

import contextlib
from typing import Any

# The option with which pandas 3 returns inferred frequencies as offsets (absent in pandas 2).
_OFFSET_OPTION = "future.infer_freq_returns_offset"


def index_offset(index: Any) -> Any:
    """The offset of a DatetimeIndex's or PeriodIndex's frequency: its own, else the inferred one.

    None for an index without a regular step (or one too short for pandas to infer it).
    """
    import pandas as pd

    offset = getattr(index, "freq", None)
    if isinstance(offset, pd.offsets.BaseOffset):
        return offset
    if not isinstance(index, (pd.DatetimeIndex, pd.TimedeltaIndex)) or len(index) < 3:
        return None
    answer: contextlib.AbstractContextManager[Any]
    try:
        pd.get_option(_OFFSET_OPTION)
    except KeyError:  # pandas 2 (OptionError is a KeyError): a string, without a warning
        answer = contextlib.nullcontext()
    else:
        answer = pd.option_context(_OFFSET_OPTION, True)
    try:
        with answer:
            inferred = index.inferred_freq
    except (TypeError, ValueError):
        return None
    if inferred is None or isinstance(inferred, pd.offsets.BaseOffset):
        return inferred
    return pd.tseries.frequencies.to_offset(inferred)


def fixed_step_seconds(offset: Any) -> float | None:
    """The length in seconds of an offset of fixed length (hours, minutes, ..., days), else None.

    Days count as 86,400 seconds: pandas 3 makes ``Day`` a calendar day (23 or 25 hours across
    a daylight-saving change in a time zone), but the calendar's cycles are counted in steps.
    """
    import pandas as pd

    if isinstance(offset, pd.offsets.Day):  # before Tick: pandas 2's Day is a Tick as well
        return 86400.0 * float(offset.n)
    if isinstance(offset, pd.offsets.Tick):
        return float(offset.nanos) / 1e9
    return None
