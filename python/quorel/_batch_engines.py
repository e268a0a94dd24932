"""Where the chunks of :func:`quorel.decompose_many` run: its four engines.

Each engine runs :func:`run_chunk` on the chunks ``[(start, stop), ...]`` of a call, writes
their parts into ``block`` (the result's storage: one row per field, each series at its
offsets) and yields ``(start, report)`` as each chunk ends. The result does not depend on the
engine, the number of workers or the chunking.

- ``"serial"``: in this process, one chunk after the other.
- ``"threads"``: a thread pool in this process; each chunk writes into its own columns of the
  block. It gains where the work runs in native code without the interpreter lock.
- ``"processes"``: a :class:`~concurrent.futures.ProcessPoolExecutor` whose workers start from
  a fresh interpreter (never by forking this process); chunks travel to them as arrays and
  their parts come back as one array each. One pool per process at most, ending itself when
  idle; its workers end with the process that started them, however it ends.
- ``"dask"``: one task per chunk with ``client.map``; a task's series travel with it and its
  parts come back as one array, so a worker that is lost costs nothing but time: the
  scheduler reruns its tasks.
"""

from __future__ import annotations

import dataclasses
import multiprocessing
import os
import signal
import threading
import uuid
import warnings
from collections.abc import Iterator
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, ThreadPoolExecutor, wait
from typing import Any

from quorel._batch_chunk import ChunkReport, Job, chunk_task, run_chunk
from quorel._batch_layout import SeriesLayout
from quorel._inputs import FloatArray

Chunks = list[tuple[int, int]]
Finished = tuple[int, ChunkReport]

# A process pool that has run no chunk for this long ends its workers.
POOL_IDLE_SECONDS = 30.0


def sub_layout(layout: SeriesLayout, start: int, stop: int) -> SeriesLayout:
    """Series ``start:stop`` of a layout, offsets counted from the first of them."""
    lo, hi = int(layout.offsets[start]), int(layout.offsets[stop])
    return dataclasses.replace(
        layout,
        values=layout.values[lo:hi],
        offsets=layout.offsets[start : stop + 1] - lo,
        labels=layout.labels[start:stop],
        times=None if layout.times is None else layout.times[lo:hi],
    )


def _columns(layout: SeriesLayout, block: FloatArray, start: int, stop: int) -> FloatArray:
    columns: FloatArray = block[:, int(layout.offsets[start]) : int(layout.offsets[stop])]
    return columns


def run_serial(job: Job, layout: SeriesLayout, chunks: Chunks, block: FloatArray) -> Iterator[Finished]:
    """Every chunk in this process, in order."""
    for start, stop in chunks:
        yield start, run_chunk(job, sub_layout(layout, start, stop), _columns(layout, block, start, stop))


def run_threads(job: Job, layout: SeriesLayout, chunks: Chunks, block: FloatArray, workers: int) -> Iterator[Finished]:
    """Every chunk in a pool of ``workers`` threads, each writing into its own columns.

    When the caller stops early (a failed series, Ctrl-C), the chunks still running end at
    their next series and the pool's threads are joined before this returns.
    """
    stop_event = threading.Event()
    pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="quorel-chunk")
    pending: dict[Future[ChunkReport], int] = {}
    try:
        for start, stop in chunks:
            columns = _columns(layout, block, start, stop)
            pending[pool.submit(run_chunk, job, sub_layout(layout, start, stop), columns, stop_event)] = start
        while pending:
            done, _ = wait(pending, return_when=FIRST_COMPLETED)
            for future in done:
                yield pending.pop(future), future.result()
    finally:
        stop_event.set()
        pool.shutdown(wait=True, cancel_futures=True)


# ---------------------------------------------------------------------------------------------
# The process pool


def _worker_start(caller: int) -> None:
    """Start of a pool worker: it ends with its caller, runs one BLAS/OpenMP thread, and leaves
    Ctrl-C to the caller.

    The workers of a pool share the cores with each other, so a threaded BLAS in each would
    oversubscribe them. A Ctrl-C reaches the whole process group; the caller handles it.
    """
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    watch_caller(caller)
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return
    threadpool_limits(limits=1)


# How often a worker without pidfd_open checks that its caller still runs.
CALLER_POLL_SECONDS = 0.5


def watch_caller(caller: int) -> None:
    """End this process as soon as process ``caller`` has ended, however it ended.

    A worker's parent is the fork server (or nothing, once reparented), not the caller, and
    nothing tells a worker blocked on its task queue that the caller was killed: the queue's
    pipe stays open in the other workers. So a daemon thread waits on a pidfd of the caller
    (readable when it exits), or, where there is none, checks every half second that the
    caller still runs. The pool's fork server and resource tracker end by themselves once
    the caller and its workers are gone: each waits for its pipe from them to close.
    """
    try:
        handle: int | None = os.pidfd_open(caller)
    except ProcessLookupError:
        os._exit(1)  # the caller is already gone
    except (AttributeError, OSError):
        handle = None

    def wait_for_caller() -> None:
        if handle is not None:
            import select

            poller = select.poll()
            poller.register(handle, select.POLLIN)
            while not poller.poll():
                pass
        else:
            import time

            while _running(caller):
                time.sleep(CALLER_POLL_SECONDS)
        os._exit(1)

    threading.Thread(target=wait_for_caller, name="quorel-watch-caller", daemon=True).start()


def _running(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


@dataclasses.dataclass(slots=True)
class _PoolState:
    """The process's one pool: who started it, its size, the calls using it, its idle timer."""

    pool: ProcessPoolExecutor | None = None
    owner: int = 0
    size: int = 0
    users: int = 0
    timer: threading.Timer | None = None
    # Pools a forked child inherited from its parent: never used, never shut down here.
    inherited: list[ProcessPoolExecutor] = dataclasses.field(default_factory=list)
    # The process that started multiprocessing's fork server: a child forked from it cannot use
    # that server, and spawns its workers instead.
    forkserver_owner: int = 0


_state = _PoolState()
_lock_owner = (os.getpid(), threading.Lock())


def _state_lock() -> threading.Lock:
    """The lock of the pool's state, a new one in a forked child: another thread of the parent
    may have held it at the fork, and no thread of the child would ever release it."""
    global _lock_owner
    if _lock_owner[0] != os.getpid():
        _lock_owner = (os.getpid(), threading.Lock())
    return _lock_owner[1]


def acquire_pool(size: int) -> ProcessPoolExecutor:
    """The process's pool, started (or restarted at ``size`` workers when no call uses it)."""
    with _state_lock():
        if _state.pool is not None and _state.owner != os.getpid():
            _state.inherited.append(_state.pool)  # a forked child: the pool is its parent's
            _state.pool, _state.users, _state.timer = None, 0, None
        if _state.timer is not None:
            _state.timer.cancel()
            _state.timer = None
        pool = _state.pool
        if pool is not None and _state.users == 0 and (_state.size != size or _is_broken(pool)):
            pool.shutdown(wait=True, cancel_futures=True)
            pool = None
        if pool is None:
            forked = _state.forkserver_owner not in (0, os.getpid())
            method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() and not forked else "spawn"
            if method == "forkserver":
                _state.forkserver_owner = os.getpid()
            context = multiprocessing.get_context(method)
            pool = ProcessPoolExecutor(
                max_workers=size, mp_context=context, initializer=_worker_start, initargs=(os.getpid(),)
            )
            _state.pool, _state.owner, _state.size = pool, os.getpid(), size
        _state.users += 1
        return pool


def release_pool(pool: ProcessPoolExecutor, broken: bool = False) -> None:
    """A call is done with ``pool``; when no call uses it, it ends after an idle while (at once
    if ``broken``)."""
    with _state_lock():
        if _state.pool is not pool:
            return
        _state.users -= 1
        if broken and _state.users == 0:
            _state.pool = None
            pool.shutdown(wait=False, cancel_futures=True)
        elif _state.users == 0:
            _state.timer = threading.Timer(POOL_IDLE_SECONDS, _end_idle_pool, (pool,))
            _state.timer.daemon = True
            _state.timer.start()


def _end_idle_pool(pool: ProcessPoolExecutor) -> None:
    with _state_lock():
        if _state.pool is not pool or _state.users > 0 or _state.owner != os.getpid():
            return
        _state.pool, _state.timer = None, None
    pool.shutdown(wait=True)


def shutdown_pool() -> None:
    """End the process pool now, if no call uses it."""
    with _state_lock():
        pool = _state.pool
        if pool is None or _state.users > 0 or _state.owner != os.getpid():
            return
        if _state.timer is not None:
            _state.timer.cancel()
        _state.pool, _state.timer = None, None
    pool.shutdown(wait=True)


def _is_broken(pool: ProcessPoolExecutor) -> bool:
    return bool(getattr(pool, "_broken", False))


def _exit_causes(pool: ProcessPoolExecutor) -> str:
    """What ended the pool's workers, as far as their exit statuses tell."""
    codes = [p.exitcode for p in getattr(pool, "_processes", {}).values()]
    for code in codes:
        if code is not None and code < 0 and code != -signal.SIGTERM:
            name = signal.Signals(-code).name
            if -code == signal.SIGKILL:
                return f"a worker was killed ({name}; the system does this when memory runs out)"
            return f"a worker ended on signal {name}"
    for code in codes:
        if code:
            return (
                f"a worker exited with status {code}; a script must call decompose_many under "
                "if __name__ == '__main__': so that they can import it"
            )
    return "a worker process died"


def in_daemon_process() -> bool:
    """Whether this process is a daemonic one (a pool's or a Dask worker), which may not start
    processes of its own."""
    return bool(multiprocessing.current_process().daemon)


def run_processes(job: Job, layout: SeriesLayout, chunks: Chunks, block: FloatArray, workers: int) -> Iterator[Finished]:
    """Every chunk in the process pool; a chunk whose worker dies is run once more in a new pool.

    Raises RuntimeError naming the chunk and the cause when the second try dies too.
    """
    from concurrent.futures.process import BrokenProcessPool

    remaining = list(chunks)
    for attempt in (1, 2):
        pool = acquire_pool(workers)
        pending: dict[Future[tuple[FloatArray, ChunkReport]], tuple[int, int]] = {}
        broken = False
        try:
            try:
                for start, stop in remaining:
                    pending[pool.submit(chunk_task, job, sub_layout(layout, start, stop))] = start, stop
            except (OSError, EOFError) as exc:  # the start of a worker failed
                broken = True
                raise RuntimeError(
                    f"engine='processes' could not start its worker processes ({type(exc).__name__}: {exc}); "
                    "a script must call decompose_many under if __name__ == '__main__': so that they can import it."
                ) from None
            while pending:
                done, _ = wait(pending, return_when=FIRST_COMPLETED)
                for future in done:
                    start, stop = pending.pop(future)
                    try:
                        parts, report = future.result()
                    except BrokenProcessPool:
                        pending[future] = start, stop
                        raise
                    _columns(layout, block, start, stop)[:] = parts
                    remaining.remove((start, stop))
                    yield start, report
            return
        except BrokenProcessPool:
            broken = True
            cause = _exit_causes(pool)
            if attempt == 2:
                start, stop = min(remaining)
                raise RuntimeError(
                    f"engine='processes' lost the worker running series {start} to {stop - 1}: {cause}."
                ) from None
        finally:
            for future in pending:
                future.cancel()
            release_pool(pool, broken)


# ---------------------------------------------------------------------------------------------
# Dask


def current_client(client: Any) -> Any:
    """The client given, else the current ``dask.distributed`` client."""
    try:
        import distributed
    except ImportError:
        raise ImportError("engine='dask' needs dask.distributed: pip install 'quorel[dask]'.") from None
    if client is not None:
        if not isinstance(client, distributed.Client):
            raise ValueError(f"client must be a distributed.Client, got a {type(client).__name__}.")
        return client
    try:
        return distributed.get_client()
    except ValueError:
        raise ValueError(
            "engine='dask' needs a client: pass client=distributed.Client(...) or create one first "
            "(for a cluster: Client('tcp://HOST:PORT'); on this machine: Client(LocalCluster()))."
        ) from None


def cluster_threads(client: Any) -> int:
    """The number of worker threads of the client's cluster (at least 1)."""
    workers = client.scheduler_info().get("workers", {})
    return max(1, sum(int(w.get("nthreads", 1)) for w in workers.values()))


def run_dask(job: Job, layout: SeriesLayout, chunks: Chunks, block: FloatArray, client: Any) -> Iterator[Finished]:
    """Every chunk as a task of the client's cluster, its series sent with it."""
    from distributed import as_completed

    call = uuid.uuid4().hex[:12]
    with warnings.catch_warnings():
        # The series travel inside the tasks on purpose (not scattered): the scheduler keeps
        # them, so it can rerun a lost worker's tasks; Dask's advice against large graphs does
        # not apply.
        warnings.filterwarnings("ignore", message="Sending large graph", category=UserWarning)
        futures = client.map(
            chunk_task,
            [job] * len(chunks),
            [sub_layout(layout, start, stop) for start, stop in chunks],
            key=[f"quorel-{job.method}-{call}-{start}" for start, _ in chunks],
            pure=False,
        )
    bounds = dict(zip(futures, chunks, strict=True))
    try:
        for future in as_completed(futures, loop=client.loop):
            start, stop = bounds.pop(future)
            parts, report = future.result()
            future.release()
            _columns(layout, block, start, stop)[:] = parts
            yield start, report
    finally:
        if bounds:
            client.cancel(list(bounds))
