"""The command line's signals: SIGINT, SIGTERM and SIGHUP stop a run the same way.

Each raises :class:`Stopped` in the main thread, a ``KeyboardInterrupt`` that carries the
signal, so the outputs' clean-up runs as it does for Ctrl-C and the program ends with one line
and status 128 + the signal's number. The few steps that must not be cut in two (creating a
temporary file and recording it, renaming the outputs into place, removing temporary files)
run inside :func:`held`, which defers a signal to the end of the step.
"""

from __future__ import annotations

import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from types import FrameType

SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


class Stopped(KeyboardInterrupt):
    """A run stopped by a signal (``signum``)."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum

    @property
    def name(self) -> str:
        return signal.Signals(self.signum).name


_held = 0
_pending: int | None = None


def _handler(signum: int, frame: FrameType | None) -> None:
    global _pending
    if _held:
        if _pending is None:
            _pending = signum
        return
    raise Stopped(signum)


@contextmanager
def held() -> Iterator[None]:
    """Run a step that a signal must not cut in two; a signal that came meanwhile is raised after it."""
    global _held, _pending
    _held += 1
    try:
        yield
    finally:
        _held -= 1
        if not _held and _pending is not None:
            signum, _pending = _pending, None
            raise Stopped(signum)


@contextmanager
def stopping_on_signals() -> Iterator[None]:
    """Turn SIGINT, SIGTERM and SIGHUP into :class:`Stopped` while the block runs (main thread
    only; a signal ignored when the program started stays ignored)."""
    global _pending
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    # A signal the caller ignores stays ignored: nohup's SIGHUP, a background job's SIGINT.
    before = {signum: signal.signal(signum, _handler) for signum in SIGNALS if signal.getsignal(signum) != signal.SIG_IGN}
    try:
        yield
    finally:
        for signum, previous in before.items():
            signal.signal(signum, previous)
        _pending = None
