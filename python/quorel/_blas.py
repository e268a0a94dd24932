"""One BLAS thread for the dense SVD, whichever thread or process runs it.

A threaded BLAS splits a factorisation's work by the number of threads it has, and the last
bits of the result follow that split; the engines of :func:`quorel.decompose_many` run
decompositions in threads, in worker processes and on Dask workers, each of which would
otherwise start with its own BLAS thread count. So the exact SVD of SSA and MSSA always runs
with one BLAS thread (the engines supply the parallelism), and the same series gives the
same bits everywhere.

The limit is process-wide (BLAS has no per-thread setting): it is set when the first
decomposition that needs it starts and restored when the last one running ends. Without
threadpoolctl the BLAS settings are left as they are.
"""

from __future__ import annotations

import contextlib
import os
import threading
from collections.abc import Iterator
from typing import Any

_owner = 0  # the process the state below belongs to (a forked child starts afresh)
_lock = threading.Lock()
_users = 0
_limiter: Any = None
_controller: Any = None


def _state_lock() -> threading.Lock:
    """The lock of the state above, a new one (and no users) in a forked child: another thread
    of the parent may have held it at the fork."""
    global _owner, _lock, _users, _limiter
    if _owner != os.getpid():
        _owner, _lock, _users, _limiter = os.getpid(), threading.Lock(), 0, None
    return _lock


def _blas_controller() -> Any:
    """threadpoolctl's view of the BLAS libraries loaded, found once; None without threadpoolctl."""
    global _controller
    if _controller is None:
        try:
            from threadpoolctl import ThreadpoolController
        except ImportError:
            _controller = False
        else:
            _controller = ThreadpoolController()
    return _controller or None


@contextlib.contextmanager
def one_blas_thread(needed: bool = True) -> Iterator[None]:
    """Run the body with one BLAS thread (when ``needed``)."""
    global _users, _limiter
    if not needed:
        yield
        return
    with _state_lock():
        if _users == 0:
            controller = _blas_controller()
            _limiter = None if controller is None else controller.limit(limits=1, user_api="blas")
        _users += 1
    try:
        yield
    finally:
        with _state_lock():
            _users -= 1
            if _users == 0 and _limiter is not None:
                _limiter.restore_original_limits()
                _limiter = None
