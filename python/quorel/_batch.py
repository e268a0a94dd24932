"""Many series in one call: :func:`decompose_many` and its engines.

Every engine runs the same function, :func:`run_chunk`, on chunks of many series: it is
:func:`quorel.decompose`'s stages (prepare, resolve, compute) applied to each series of the
chunk, with the parts written into rows of one float64 block. For "std" and "stdr" with a
given period it is one native call per chunk (``_quorel_batch.std_rows``), which writes the
parts straight into the block with the same arithmetic. So the engines differ only in where a
chunk runs and how its block travels:

- ``"serial"``: in this process; each chunk's parts are copied into the block as it ends;
- ``"processes"``: in a pool of worker processes on this machine; workers read their series
  from one block of shared memory and write their parts straight into another, which is the
  result block, so only a small report per chunk (params, failures) is pickled;
- ``"dask"``: as tasks of a ``dask.distributed`` cluster; a worker on this machine works in the
  shared blocks like a pool worker, a worker elsewhere gets the chunk again carrying its values
  as one array and returns its parts as one block, copied into place as it arrives. The tasks
  are sent before the series are copied into shared memory, since they take milliseconds to
  arrive; each waits for a readiness word that the copy sets for its chunk. Worker loss is the
  scheduler's business: it reruns the chunk elsewhere.

The result therefore does not depend on the engine, the number of workers or the chunking.
"""

from __future__ import annotations

import atexit
import builtins
import contextlib
import dataclasses
import math
import os
import pickle
import secrets
import threading
import time
import uuid
import weakref
from collections.abc import Generator, Hashable
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from typing import Any

import numpy as np

from quorel._batch_layout import SeriesLayout, layout_series
from quorel._batch_result import BASE_FIELDS, BatchDecomposition
from quorel._inputs import MISSING_POLICIES, FloatArray, all_finite, prepare_input
from quorel._methods import get_method, resolve_settings

ENGINES = ("auto", "serial", "processes", "dask")
ERROR_MODES = ("raise", "collect")

# "auto" starts worker processes only when the first series suggests that the whole batch takes
# longer than this in one process: below it, starting and feeding workers costs more than it saves.
AUTO_PROCESSES_SECONDS = 0.5
# Chunks hold at most this many samples, and each worker gets several chunks so that a slow
# chunk does not leave the others idle and the progress bar moves.
MAX_CHUNK_SAMPLES = 1 << 18
CHUNKS_PER_WORKER = 8
# A chunk of native rows takes microseconds per series, so the tasks' own overhead would dominate
# eight small chunks per worker; two still let a pool worker that finishes early take more work.
# A Dask task costs milliseconds of scheduling, so there each worker thread gets one chunk (and
# smaller chunks a caller asks for are grouped into one task per worker thread).
NATIVE_CHUNKS_PER_WORKER = {"processes": 2, "dask": 1}
SERIAL_CHUNK_SAMPLES = 1 << 16
# A worker whose chunk is still being copied into shared memory looks at its readiness word this
# often, and checks this often that the calling process still runs.
READY_POLL_SECONDS = 1e-4
OWNER_CHECK_SECONDS = 0.1
# A Dask worker leaves a chunk's report in shared memory when it fits in this many bytes (plus
# this many per series), so the client reads it there instead of fetching it from the worker.
REPORT_AREA_BYTES = 4096
REPORT_AREA_BYTES_PER_SERIES = 64
# In this process, chunks of native rows only set how often the progress bar moves.
NATIVE_SERIAL_CHUNK_SAMPLES = 1 << 20
# Methods that take about as long to decompose a series as to copy its parts: storing their
# components (rows nobody may look at) would cost as much as the decomposition itself, so the
# result recomputes a series' components when that series is looked up.
COMPONENTS_ON_LOOKUP = frozenset({"std", "stdr", "ma"})


# ---------------------------------------------------------------------------------------------
# One chunk: the work every engine does


@dataclasses.dataclass(frozen=True, slots=True)
class Job:
    """What every chunk of one call needs besides its series; small, pickled once per chunk.

    Attributes
    ----------
    method : str
        The method name.
    params : dict
        The caller's method settings.
    missing : str
        The missing-value policy.
    stop_at_failure : bool
        True for ``errors="raise"``: a chunk stops at its first failing series.
    fields : tuple of str
        The rows of the block after ``"observed"``: trend, season, residual, then the components
        every series is expected to have (1-D, one value per sample).
    keep_components : bool
        False when the result recomputes a series' components as it is looked up: the chunk
        then stores trend, season and residual only and reports no components.
    """

    method: str
    params: dict[str, Any]
    missing: str
    stop_at_failure: bool
    fields: tuple[str, ...]
    keep_components: bool = True


@dataclasses.dataclass(slots=True)
class ChunkReport:
    """What a chunk sends back besides its parts.

    Attributes
    ----------
    params : list of dict or None
        The ``params`` of each series, None where it failed (or was not reached).
    n_missing : list of int
        How many values of each series were filled by ``missing="interpolate"``.
    filled : dict
        Position in the chunk -> the series after filling, for the series that had gaps.
    extra_components : dict
        Position in the chunk -> components that have no row of their own.
    absent_components : dict
        Position in the chunk -> names of component rows that series does not have.
    failures : list of (int, str, str)
        Position in the chunk, exception type name and message of each failed series.
    """

    params: list[dict[str, Any] | None]
    n_missing: list[int]
    filled: dict[int, FloatArray]
    extra_components: dict[int, dict[str, FloatArray]]
    absent_components: dict[int, list[str]]
    failures: list[tuple[int, str, str]]


# Per field of the job, the part of every series of a chunk, in order.
ChunkParts = list[list[FloatArray]]


def run_chunk(job: Job, layout: SeriesLayout, out: FloatArray | None = None) -> tuple[ChunkParts, ChunkReport]:
    """Decompose every series of a chunk, exactly as :func:`quorel.decompose` would one by one.

    Parameters
    ----------
    job : Job
        The method, settings and policies of the call.
    layout : SeriesLayout
        The chunk's series, offsets counted from its first sample.
    out : ndarray, optional
        The chunk's columns of the result block, shape ``(len(job.fields), samples)``: where
        a method has a native many-series kernel, the chunk's parts are written there.

    Returns
    -------
    parts : list of list of ndarray
        For each of ``job.fields``, the part of every series (NaN for a failed series or a
        missing component). With ``errors="raise"`` the lists end at the first failure.
        Empty when the parts were written into ``out``.
    report : ChunkReport
    """
    # Arrays rebuilt from a network message may sit at any byte offset; the kernels read whole
    # doubles, so their input must be aligned.
    if not layout.values.flags.aligned:
        layout = dataclasses.replace(layout, values=layout.values.copy())
    if out is not None:
        report = _native_rows(job, layout, out)
        if report is not None:
            return [], report
    finite = all_finite(layout.values)
    offsets = layout.offsets.tolist()
    n_series = len(offsets) - 1
    report = ChunkReport([None] * n_series, [0] * n_series, {}, {}, {}, [])
    parts: ChunkParts = [[] for _ in job.fields]
    trends, seasons, residuals = parts[0], parts[1], parts[2]
    component_rows = [(name, parts[k]) for k, name in enumerate(job.fields) if name not in BASE_FIELDS]
    compute = get_method(job.method).compute
    # resolve_settings reads the data only to infer a period; with the period given, the
    # settings depend on the length alone and are resolved once per length.
    shared_settings: dict[int, dict[str, Any]] | None = {} if job.params.get("period") is not None else None
    for i in range(n_series):
        start, end = offsets[i], offsets[i + 1]
        try:
            values = layout.values[start:end]
            if not finite and not np.isfinite(values).all():
                prepared = prepare_input(layout.user_series(i, values.copy()), missing=job.missing)
                values = prepared.values
                report.n_missing[i] = prepared.n_missing
                report.filled[i] = values
            if shared_settings is None:
                settings = resolve_settings(job.method, values, job.params, index=layout.series_index(i))
            else:
                settings = shared_settings.get(end - start) or shared_settings.setdefault(
                    end - start, resolve_settings(job.method, values, job.params)
                )
            raw = compute(values, settings)
        except Exception as exc:  # one series failing is reported, whatever its kind
            report.failures.append((i, type(exc).__name__, str(exc)))
            gap = np.full(end - start, np.nan)
            for rows in parts:
                rows.append(gap)
            if job.stop_at_failure:
                return parts, report
            continue
        report.params[i] = raw.params
        trends.append(raw.trend)
        seasons.append(raw.season)
        residuals.append(raw.residual)
        if not job.keep_components:
            continue
        components = raw.components
        if not component_rows:
            if components:
                report.extra_components[i] = components
            continue
        kept = 0
        for name, rows in component_rows:
            part = components.get(name)
            if part is not None and part.shape == values.shape:
                rows.append(part)
                kept += 1
            else:
                rows.append(np.full(end - start, np.nan))
                if part is None:
                    report.absent_components.setdefault(i, []).append(name)
        if kept != len(components):
            report.extra_components[i] = {
                name: part for name, part in components.items() if name not in job.fields or part.shape != values.shape
            }
    return parts, report


def _has_native_rows(job: Job) -> bool:
    """Whether the job's chunks go through one native call (when their settings resolve and
    their series are finite)."""
    return job.method in ("std", "stdr") and not job.keep_components and job.params.get("period") is not None


def _native_rows(job: Job, layout: SeriesLayout, out: FloatArray) -> ChunkReport | None:
    """A chunk of std or stdr with a given period in one native call, written into ``out``.

    The native loop runs the kernel :func:`quorel.decompose` calls, series by series with the
    same arithmetic, but leaves out the per-series packaging, which costs more than the
    decomposition itself. It applies when the settings depend on the length alone and every
    series can be decomposed, and it reports series with missing or infinite values; in
    those cases (None) the chunk takes the per-series path, which handles or reports them
    series by series.
    """
    if not _has_native_rows(job):
        return None
    import _quorel_batch

    lengths = np.diff(layout.offsets)
    params_by_length: dict[int, dict[str, Any]] = {}
    for length, first in zip(*np.unique(lengths, return_index=True), strict=True):
        start = int(layout.offsets[first])
        try:
            settings = resolve_settings(job.method, layout.values[start : start + int(length)], job.params)
        except Exception:  # reported per series by the general path
            return None
        period = int(settings["period"])
        n = int(length)
        if n % period or settings["model"] != "additive" or settings["lmbda"] is not None or settings["robust"]:
            return None  # a short last cycle, a transform or outliers: the per-series path
        params_by_length[n] = {**settings, "n_cycles": n // period, "incomplete_cycle": False}
    periods = np.empty(lengths.size, dtype=np.int64)
    for n, params in params_by_length.items():
        periods[lengths == n] = params["period"]
    cycle_lengths = np.minimum(periods, lengths)
    averages = np.empty(int(cycle_lengths.sum())) if job.method == "stdr" else None
    not_finite = _quorel_batch.std_rows(
        layout.values, layout.offsets, periods, job.method.upper(), out[0], out[1], out[2], averages
    )
    if not_finite:  # missing values are handled (or reported) series by series
        return None
    shared = [params_by_length[int(n)] for n in lengths]
    if averages is not None:
        ends = np.cumsum(cycle_lengths).tolist()
        shared = [
            {**params, "average_seasonal_shape": averages[end - cycle : end]}
            for params, end, cycle in zip(shared, ends, cycle_lengths.tolist(), strict=True)
        ]
    return ChunkReport(list(shared), [0] * lengths.size, {}, {}, {}, [])


# ---------------------------------------------------------------------------------------------
# Engines: each runs the chunks of series [first, n) and yields (first series, parts, report) as
# each chunk ends; the parts (per field, arrays that follow each other over the chunk's samples)
# are empty when the engine wrote them into the result block itself.


Chunks = list[tuple[int, int]]
Finished = tuple[int, list[list[FloatArray]], ChunkReport]


def chunk_bounds(layout: SeriesLayout, first: int, series_per_chunk: int) -> Chunks:
    """Consecutive (start, stop) series ranges of at most ``series_per_chunk`` series."""
    return [(s, min(s + series_per_chunk, layout.n_series)) for s in range(first, layout.n_series, series_per_chunk)]


def sub_layout(layout: SeriesLayout, start: int, stop: int, *, with_values: bool = True) -> SeriesLayout:
    """Series ``start:stop`` of a layout, offsets counted from the first of them."""
    lo, hi = int(layout.offsets[start]), int(layout.offsets[stop])
    return dataclasses.replace(
        layout,
        values=layout.values[lo:hi] if with_values else np.empty(0),
        offsets=layout.offsets[start : stop + 1] - lo,
        labels=layout.labels[start:stop],
        times=None if layout.times is None else layout.times[lo:hi],
    )


def run_serial(job: Job, layout: SeriesLayout, chunks: Chunks, block: FloatArray) -> Generator[Finished]:
    """Every chunk in this process, written into ``block`` where the method allows."""
    for start, stop in chunks:
        lo, hi = int(layout.offsets[start]), int(layout.offsets[stop])
        parts, report = run_chunk(job, sub_layout(layout, start, stop), block[:, lo:hi])
        yield start, parts, report


class SharedBlock:
    """A float64 block in shared memory that the pool's workers attach by name.

    Blocks come from :data:`shared_blocks`, which keeps them between calls; the block's
    memory goes back there when nothing refers to :attr:`array` (or a view of it) any more.
    """

    def __init__(self, shape: tuple[int, int]) -> None:
        self.shape = shape
        self.name, self.array, self.reused = shared_blocks.lease(shape)


class _Lease:
    """The exporter of a leased block's memory: arrays made from it keep it alive, and the
    block returns to the pool when the last of them goes."""

    def __init__(self, memory: Any) -> None:
        self.memory = memory

    def __buffer__(self, flags: int) -> memoryview:
        view: memoryview = self.memory.buf.__buffer__(flags)
        return view

    def __release_buffer__(self, view: memoryview) -> None:
        view.release()


class SharedBlockPool:
    """Blocks of shared memory for the process and Dask engines, kept from one call to the next.

    Shared memory has small pages on most systems, and the first write to each page costs
    about as much as computing a fast method's parts for it: a 175 MB result of ``"std"``
    spends more time being allocated than computed. A block kept here, and kept attached by
    the workers, is written at memory speed by the next call that fits in it. A block is
    reused only once no array of the call that used it is alive; at most ``keep`` unused
    blocks are kept, the others are returned to the system, and every block is removed when
    the process exits (or by the multiprocessing resource tracker if it is killed).
    """

    def __init__(self, keep: int = 2) -> None:
        self.keep = keep
        self._free: list[Any] = []
        self._leased: set[str] = set()
        self._discarded: set[str] = set()
        # A forked child inherits the pool's mappings, which are its parent's memory: it starts
        # with no blocks of its own and never reuses or removes an inherited one.
        os.register_at_fork(after_in_child=self._forget)
        # Exit hooks run last-registered first: the finalizers of leases still alive (weakref
        # registers its hook with the first lease, after this one) hand their blocks back
        # before clear() returns the unused blocks to the system.
        atexit.register(self.clear)

    def lease(self, shape: tuple[int, int]) -> tuple[str, FloatArray, bool]:
        """A block of at least ``shape`` float64 values: its name, the array over it, and
        whether an earlier call used it."""
        from multiprocessing import shared_memory

        count = shape[0] * shape[1]
        need = max(8, 8 * count)
        # The smallest unused block that fits and wastes at most half of itself.
        fitting = [m for m in self._free if need <= m.size <= 2 * need]
        reused = bool(fitting)
        if fitting:
            memory = min(fitting, key=lambda m: m.size)
            self._free.remove(memory)
        else:
            memory = shared_memory.SharedMemory(create=True, size=need)
        self._leased.add(memory.name)
        lease = _Lease(memory)
        array: FloatArray = np.frombuffer(lease, dtype=np.float64, count=count).reshape(shape)
        weakref.finalize(lease, self._give_back, memory)
        return memory.name, array, reused

    def _forget(self) -> None:
        self._free, self._leased, self._discarded = [], set(), set()

    def discard(self, name: str) -> None:
        """Never reuse block ``name``: a task that could not be stopped may still write into it."""
        self._discarded.add(name)

    def names(self) -> frozenset[str]:
        """The names of every block the pool holds, leased or not: what workers may keep attached."""
        return frozenset(self._leased.union(m.name for m in self._free))

    def _give_back(self, memory: Any) -> None:
        # Runs when the lease's last array goes, possibly inside garbage collection: list and
        # set operations only, no locks.
        if memory.name not in self._leased:  # leased by the parent of this (forked) process
            return
        self._leased.discard(memory.name)
        if memory.name in self._discarded:
            self._discarded.discard(memory.name)
            _release(memory)
            return
        self._free.append(memory)
        while len(self._free) > self.keep:
            _release(self._free.pop(0))

    def clear(self) -> None:
        """Return every unused block to the system."""
        while self._free:
            _release(self._free.pop())


def _release(memory: Any) -> None:
    with contextlib.suppress(BufferError):
        memory.close()
    with contextlib.suppress(FileNotFoundError):
        memory.unlink()


shared_blocks = SharedBlockPool()

# In a worker process: the blocks it has attached, by name, kept while the owner's pool holds them
# (a Dask worker runs tasks in several threads), and those whose every page it has mapped.
_attached: dict[str, tuple[Any, FloatArray]] = {}
_fully_mapped: set[str] = set()
_attached_lock = threading.Lock()


def _attached_block(name: str, live: frozenset[str], map_all_pages: bool = False) -> FloatArray:
    """All float64 values of block ``name``, attached once per worker; blocks the owner no longer
    holds are detached first.

    With ``map_all_pages``, every page of the block is mapped into this worker once, by reading
    a value from each (a read maps its neighbours too). Which worker gets which chunk changes
    from call to call, and a page a worker first writes to costs a fault for each of its 4 KiB,
    about as much as decomposing the series on it; so blocks that calls reuse are mapped whole.
    A block's first call does not need it: its pages are new, and each is faulted in once by
    whichever worker writes it.
    """
    import mmap
    from multiprocessing import shared_memory

    with _attached_lock:
        for stale in [n for n in _attached if n not in live]:
            memory = _attached.pop(stale)[0]
            _fully_mapped.discard(stale)
            with contextlib.suppress(BufferError):  # a view still held elsewhere keeps it attached
                memory.close()
        if name not in _attached:
            memory = shared_memory.SharedMemory(name=name, track=False)
            assert memory.buf is not None  # None only after close()
            _attached[name] = memory, np.frombuffer(memory.buf, dtype=np.float64)
        values = _attached[name][1]
        if map_all_pages and name not in _fully_mapped:
            values[:: max(1, mmap.PAGESIZE // values.itemsize)].sum()
            _fully_mapped.add(name)
        return values


@dataclasses.dataclass(frozen=True, slots=True)
class SharedPlace:
    """Where a worker finds one chunk in shared memory; small, pickled with the chunk's task.

    Attributes
    ----------
    source : str
        The block holding the call's series end to end, then one readiness word per chunk,
        then the chunks' report areas, if any.
    target : str
        The result block; ``shape`` is its shape.
    shape : tuple of int
    lo : int
        The chunk's first sample in both blocks.
    word : int
        The position of the chunk's readiness word in ``source`` (in float64 slots).
    token : int
        The call's token: the word holds it once the chunk's values are in place, and holds
        its negation if the call stopped before copying them.
    owner : int
        The process id of the caller, which copies the values.
    live : frozenset of str
        The blocks the caller's pool holds: attached blocks not among them are detached.
    reused : frozenset of str
        Those of ``source`` and ``target`` that earlier calls used: workers map all their pages.
    report_at, report_slots : int
        The chunk's report area in ``source`` (in float64 slots, none when ``report_slots`` is
        0): a length word, then the pickled report, for a report that fits.
    """

    source: str
    target: str
    shape: tuple[int, int]
    lo: int
    word: int
    token: int
    owner: int
    live: frozenset[str]
    reused: frozenset[str]
    report_at: int = 0
    report_slots: int = 0


def _process_alive(pid: int) -> bool:
    """Whether process ``pid`` still runs, as this user (a pid that another user's process now
    holds was reused: the process it named is gone)."""
    try:
        os.kill(pid, 0)
    except (ProcessLookupError, PermissionError):
        return False
    return True


def _await_values(source: FloatArray, place: SharedPlace) -> bool:
    """Wait until the caller has copied the chunk's values into ``source``: True once it has,
    False if the caller cannot be seen from this process (it ended, or runs in another process
    namespace). Raises RuntimeError if the call stopped before copying them."""
    import _quorel_batch

    words = source[place.word : place.word + 1].view(np.int64)
    next_check = time.monotonic() + OWNER_CHECK_SECONDS
    while (state := _quorel_batch.published(words, 0)) != place.token:
        if state == -place.token:
            raise RuntimeError("the call stopped before this chunk's values were copied.")
        if time.monotonic() >= next_check:
            if not _process_alive(place.owner):
                return False
            next_check = time.monotonic() + OWNER_CHECK_SECONDS
        time.sleep(READY_POLL_SECONDS)
    return True


# What a worker's task says of a chunk whose report it left in the chunk's report area.
LEFT_IN_SHARED_MEMORY = "left in shared memory"


def _shared_chunk(job: Job, layout: SeriesLayout, place: SharedPlace) -> ChunkReport | str | None:
    """A worker's task: read a chunk from the caller's shared input once it is in place, and
    write its parts straight into the result block. Returns the chunk's report, or
    :data:`LEFT_IN_SHARED_MEMORY` when the report went to the chunk's report area; None when
    this worker cannot reach the blocks or the caller (it runs on another machine, as another
    user or in another process namespace): the caller then sends the chunk's values with the
    task."""
    try:
        source = _attached_block(place.source, place.live, place.source in place.reused)
        target = _attached_block(place.target, place.live, place.target in place.reused)
    except OSError:
        return None
    if not _await_values(source, place):
        return None
    lo, hi = place.lo, place.lo + int(layout.offsets[-1])
    block = target[: place.shape[0] * place.shape[1]].reshape(place.shape)
    parts, report = run_chunk(job, dataclasses.replace(layout, values=source[lo:hi]), block[:, lo:hi])
    if parts and len(parts[0]) == len(report.params):  # complete: stop_at_failure may end a chunk early
        for k, rows in enumerate(parts):
            np.concatenate(rows, out=block[k, lo:hi])
    if place.report_slots and _leave_report(source[place.report_at : place.report_at + place.report_slots], report):
        return LEFT_IN_SHARED_MEMORY
    return report


def _report_area(area: FloatArray) -> tuple[Any, Any]:
    """A report area's length word (-1 while it holds no report) and the bytes after it."""
    return area[:1].view(np.int64), area[1:].view(np.uint8)


def _leave_report(area: FloatArray, report: ChunkReport) -> bool:
    """Write the pickled report into a report area (its length word last), if it fits."""
    import _quorel_batch

    data = pickle.dumps(report, protocol=pickle.HIGHEST_PROTOCOL)
    length_word, room = _report_area(area)
    if len(data) > room.shape[0]:
        return False
    room[: len(data)] = np.frombuffer(data, dtype=np.uint8)
    _quorel_batch.publish(length_word, 0, len(data))
    return True


def _shared_chunks(job: Job, chunks: list[tuple[SeriesLayout, SharedPlace]]) -> list[ChunkReport | str | None]:
    """A Dask task of several chunks, each done as :func:`_shared_chunk` does as soon as its
    values are in place."""
    return [_shared_chunk(job, layout, place) for layout, place in chunks]


class SharedInput:
    """A call's series in one block of shared memory, followed by one readiness word per chunk
    and, on request, one report area per chunk.

    The chunks' tasks are sent before their values are copied, so the copy overlaps the tasks'
    trip to the workers (a Dask task takes milliseconds to arrive); a worker waits until its
    chunk's word holds the call's token. If the copy stops, :meth:`abandon` tells the tasks
    still waiting to end. A worker may leave a chunk's report in its area (a Dask client then
    reads it there, which saves a round trip to the worker per task).
    """

    def __init__(self, layout: SeriesLayout, chunks: Chunks, report_areas: bool = False) -> None:
        import _quorel_batch

        self._publish, self._published = _quorel_batch.publish, _quorel_batch.published
        self.layout, self.chunks = layout, chunks
        n = int(layout.offsets[-1])
        # A report area's slots: its length word, then room for the pickled report.
        self.report_slots = [
            1 + (REPORT_AREA_BYTES + REPORT_AREA_BYTES_PER_SERIES * (stop - start)) // 8 if report_areas else 0
            for start, stop in chunks
        ]
        self.block = SharedBlock((1, n + len(chunks) + sum(self.report_slots)))
        self.values = self.block.array[0, :n]
        self.words = self.block.array[0, n : n + len(chunks)].view(np.int64)
        self.report_at = (n + len(chunks) + np.cumsum([0, *self.report_slots[:-1]])).tolist() if chunks else []
        self._report_areas = [
            _report_area(self.block.array[0, at : at + slots]) if slots else None
            for at, slots in zip(self.report_at, self.report_slots, strict=True)
        ]
        for area in self._report_areas:  # no report yet (the block may hold an earlier call's)
            if area is not None:
                self._publish(area[0], 0, -1)
        self.token = secrets.randbits(62) + 1
        self.copied = 0

    def left_report(self, k: int) -> ChunkReport | None:
        """The report a worker left in chunk ``k``'s area, or None."""
        area = self._report_areas[k]
        if area is None:
            return None
        length_word, room = area
        length = self._published(length_word, 0)
        if length < 0:
            return None
        report: ChunkReport = pickle.loads(room[:length])
        return report

    def place(self, k: int, target: SharedBlock, live: frozenset[str]) -> SharedPlace:
        """Where the worker of chunk ``k`` finds it, and writes its parts into ``target``."""
        lo = int(self.layout.offsets[self.chunks[k][0]])
        word = self.values.shape[0] + k
        reused = frozenset(block.name for block in (self.block, target) if block.reused)
        return SharedPlace(
            self.block.name, target.name, target.shape, lo, word, self.token, os.getpid(), live, reused,
            self.report_at[k], self.report_slots[k],
        )

    def copy(self, through: int | None = None) -> None:
        """Copy the values of the chunks up to ``through`` (default: all) in order, telling each
        chunk's worker as soon as its values are in."""
        offsets = self.layout.offsets
        for k in range(self.copied, len(self.chunks) if through is None else through + 1):
            start, stop = self.chunks[k]
            lo, hi = int(offsets[start]), int(offsets[stop])
            self.values[lo:hi] = self.layout.values[lo:hi]
            self._publish(self.words, k, self.token)
            self.copied = k + 1

    def abandon(self) -> None:
        """Tell the tasks of chunks not yet copied that their values will not come."""
        for k in range(self.copied, len(self.chunks)):
            self._publish(self.words, k, -self.token)
        self.copied = len(self.chunks)


def _exit_with_owner(owner: int) -> None:
    """A worker's watch: end this process once the process that started the pool is gone.

    The workers wait for work from their owner (their parent is the fork server); if the owner
    is killed before it can stop them, nothing else would.
    """

    def watch() -> None:
        while True:
            time.sleep(1.0)
            if not _process_alive(owner):
                os._exit(0)

    threading.Thread(target=watch, name="quorel-parent-watch", daemon=True).start()


_pools: dict[int, ProcessPoolExecutor] = {}
_pools_lock = threading.Lock()


def process_pool(n_jobs: int) -> ProcessPoolExecutor:
    """A pool of ``n_jobs`` worker processes, started on first use and kept for later calls.

    The workers come from a fork server, never from forking this process (which may hold
    threads and locks); like every process pool, the worker start re-imports the main module,
    so a script must call :func:`decompose_many` under ``if __name__ == "__main__":``.
    """
    import multiprocessing

    with _pools_lock:
        pool = _pools.get(n_jobs)
        if pool is None or getattr(pool, "_broken", False):
            methods = multiprocessing.get_all_start_methods()
            context = multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")
            pool = _pools[n_jobs] = ProcessPoolExecutor(
                max_workers=n_jobs, mp_context=context, initializer=_exit_with_owner, initargs=(os.getpid(),)
            )
        return pool


def run_processes(job: Job, layout: SeriesLayout, chunks: Chunks, n_jobs: int, target: SharedBlock) -> Generator[Finished]:
    """Every chunk in the process pool, through shared memory both ways.

    The series go into a block of shared memory that the workers read; they write the parts
    straight into ``target``, the result's storage, so only the small reports are pickled and
    the chunks yield no parts of their own.
    """
    from concurrent.futures.process import BrokenProcessPool

    source = SharedInput(layout, chunks)
    live = shared_blocks.names()
    pool = process_pool(n_jobs)
    pending: dict[Future[ChunkReport | str | None], int] = {}
    try:
        try:
            # A task reaches a pool worker at once, so each chunk is sent as its values are in
            # place, and the workers start on the first chunks while the later ones are copied.
            for k, (start, stop) in enumerate(chunks):
                source.copy(through=k)
                task = sub_layout(layout, start, stop, with_values=False)
                pending[pool.submit(_shared_chunk, job, task, source.place(k, target, live))] = start
            while pending:
                done, _ = wait(pending, return_when=FIRST_COMPLETED)
                for future in done:
                    start = pending.pop(future)
                    report = future.result()
                    if not isinstance(report, ChunkReport):  # the pool's workers run here, as this user
                        raise RuntimeError("a worker process of engine='processes' could not attach its shared memory.")
                    yield start, [], report
        except (BrokenProcessPool, ConnectionError, EOFError):
            with _pools_lock:
                _pools.pop(n_jobs, None)
            pool.shutdown(wait=False, cancel_futures=True)
            raise RuntimeError(
                "a worker process of engine='processes' died or could not start; a script must call "
                "decompose_many under if __name__ == '__main__': so that the workers can import it."
            ) from None
    finally:
        source.abandon()  # tasks waiting for values not copied end
        for future in pending:
            future.cancel()
        wait(pending)  # chunks still running must finish before the blocks go
        del source  # its block returns to the pool for the next call


def _dask_chunk(job: Job, layout: SeriesLayout) -> tuple[FloatArray | None, ChunkReport]:
    """A Dask task: one chunk's values in, its parts as one block and its report out."""
    block = np.empty((len(job.fields), layout.values.shape[0]))
    parts, report = run_chunk(job, layout, block)
    if not parts:
        return block, report
    if len(parts[0]) != len(report.params):
        return None, report
    for k, rows in enumerate(parts):
        np.concatenate(rows, out=block[k])
    return block, report


def run_dask(
    job: Job, layout: SeriesLayout, chunks: Chunks, client: Any, target: SharedBlock, n_tasks: int
) -> Generator[Finished]:
    """Every chunk in one of ``n_tasks`` tasks of the cluster (chunk k in task k % n_tasks).

    Workers on this machine read each chunk from shared memory as soon as the client has copied
    it there and write its parts straight into ``target``, like the process engine's; a worker
    elsewhere says so, and its chunks are sent again carrying their own values, their parts
    coming back as one block each. Either way the input stays with the client or the
    scheduler, so when a worker dies the scheduler reruns its tasks elsewhere; ``retries``
    covers a task that raises.
    """
    from distributed import as_completed

    call = uuid.uuid4().hex[:12]
    source = SharedInput(layout, chunks, report_areas=True)
    live = shared_blocks.names()
    groups = [list(range(j, len(chunks), n_tasks)) for j in range(min(n_tasks, len(chunks)))]
    # A task of the caller's chunks (their positions in ``chunks``), or of one piece sent with
    # its values (its series bounds).
    futures: dict[Any, list[int] | tuple[int, int]] = {}
    finished = False
    try:
        # One message for every task: the client sends at most one message per 10 ms, so tasks
        # submitted one by one would reach the second worker that much later. The values are
        # copied while the tasks travel, in chunk order, so every task's first chunk comes first.
        submitted = client.map(
            _shared_chunks,
            [job] * len(groups),
            [
                [(sub_layout(layout, *chunks[k], with_values=False), source.place(k, target, live)) for k in group]
                for group in groups
            ],
            key=[f"quorel-{job.method}-{call}-{chunks[group[0]][0]}" for group in groups], pure=False, retries=2,
        )
        futures.update(zip(submitted, groups, strict=True))
        source.copy()
        running = as_completed(list(futures), loop=client.loop)
        for future in running:
            entry = futures.pop(future)
            if isinstance(entry, tuple):  # a piece that carried its values
                block, report = future.result()
                future.release()
                yield entry[0], [] if block is None else [[row] for row in block], report
                continue
            # Reports left in shared memory are read there; the task's result is fetched from
            # its worker only for the others.
            outcomes: list[ChunkReport | str | None] | None = None
            for position, k in enumerate(entry):
                start, stop = chunks[k]
                report = source.left_report(k)
                if report is None:
                    outcomes = future.result() if outcomes is None else outcomes
                    outcome = outcomes[position]
                    report = outcome if isinstance(outcome, ChunkReport) else None
                if report is not None:
                    yield start, [], report
                    continue
                # The worker is elsewhere: send the values themselves, in pieces of at most
                # MAX_CHUNK_SAMPLES samples like any chunk that travels.
                size = _series_per_chunk(layout, start, 1, MAX_CHUNK_SAMPLES)
                for piece in range(start, stop, size):
                    end = min(piece + size, stop)
                    resent = client.submit(
                        _dask_chunk, job, sub_layout(layout, piece, end),
                        key=f"quorel-{job.method}-{call}-{piece}-values", pure=False, retries=2,
                    )
                    futures[resent] = piece, end
                    running.add(resent)
            future.release()
        finished = True
    finally:
        source.abandon()  # tasks waiting for values not copied end
        if futures:
            client.cancel(list(futures))
        if not finished:  # a task that was running may still write into the blocks
            shared_blocks.discard(source.block.name)
            shared_blocks.discard(target.name)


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


# ---------------------------------------------------------------------------------------------
# The entry point


def usable_cores() -> int:
    """The number of cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not every platform has affinity masks
        return os.cpu_count() or 1


def _check_options(
    engine: object, n_jobs: object, chunk_size: object, errors: object, missing: object, client: object
) -> None:
    if engine not in ENGINES:
        raise ValueError(f"engine must be one of {', '.join(map(repr, ENGINES))}, got {engine!r}.")
    if client is not None and engine in ("serial", "processes"):
        raise ValueError(f"client applies to engine='dask' (or 'auto'), not to engine={engine!r}.")
    if errors not in ERROR_MODES:
        raise ValueError(f"errors must be 'raise' or 'collect', got {errors!r}.")
    if missing not in MISSING_POLICIES:
        raise ValueError(f"missing must be 'raise' or 'interpolate', got {missing!r}.")
    if n_jobs is not None:
        if isinstance(n_jobs, bool) or not isinstance(n_jobs, int) or (n_jobs < 1 and n_jobs != -1):
            raise ValueError(f"n_jobs must be a whole number >= 1, or -1 for every core, got {n_jobs!r}.")
        if engine == "serial" and n_jobs != 1:
            raise ValueError(f"n_jobs must be 1 or None with engine='serial', got {n_jobs!r}.")
        if engine == "dask":
            raise ValueError("n_jobs does not apply to engine='dask': the cluster's workers decide; leave it None.")
    if chunk_size is not None and (isinstance(chunk_size, bool) or not isinstance(chunk_size, int) or chunk_size < 1):
        raise ValueError(f"chunk_size must be a whole number >= 1 (series per chunk), got {chunk_size!r}.")


def _series_error(label: Hashable, position: int, type_name: str, message: str) -> Exception:
    """The exception that ``errors="raise"`` raises for a failed series: its own type, named."""
    kind = getattr(builtins, type_name, None)
    if not (isinstance(kind, type) and issubclass(kind, Exception)):
        kind = RuntimeError
    return kind(f"series {label!r} (position {position}) failed: {message}")


def _series_per_chunk(
    layout: SeriesLayout, first: int, workers: int, cap_samples: int, per_worker: int = CHUNKS_PER_WORKER
) -> int:
    remaining = layout.n_series - first
    if remaining <= 0:
        return 1
    mean_length = max(1.0, float(layout.offsets[-1] - layout.offsets[first]) / remaining)
    by_balance = math.ceil(remaining / (workers * per_worker)) if workers > 1 else remaining
    by_size = max(1, int(cap_samples // mean_length))
    return max(1, min(by_balance, by_size))


@dataclasses.dataclass(slots=True)
class _Progress:
    """A tqdm bar over series, or nothing."""

    bar: Any = None

    @classmethod
    def start(cls, enabled: bool, total: int, method: str) -> _Progress:
        if not enabled:
            return cls()
        try:
            from tqdm.auto import tqdm
        except ImportError:
            raise ImportError("progress=True needs tqdm: pip install 'quorel[progress]'.") from None
        return cls(tqdm(total=total, unit="series", desc=f"decompose {method}"))

    def update(self, count: int) -> None:
        if self.bar is not None:
            self.bar.update(count)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def decompose_many(
    data: object,
    method: str,
    *,
    engine: str = "auto",
    n_jobs: int | None = None,
    chunk_size: int | None = None,
    progress: bool = False,
    errors: str = "raise",
    client: Any = None,
    missing: str = "raise",
    id_col: Hashable | None = None,
    time_col: Hashable | None = None,
    value_col: Hashable | None = None,
    **params: Any,
) -> BatchDecomposition:
    """Decompose many series with one method, on one core, every core or a Dask cluster.

    Each series gives, bit for bit, what ``quorel.decompose(series, method, missing=missing,
    **params)`` gives; the engine, ``n_jobs`` and ``chunk_size`` change only where and how fast
    the work runs.

    Parameters
    ----------
    data : 2-D array_like, sequence of 1-D arrays, or pandas.DataFrame
        The series: one per row of a 2-D array; one per item of a sequence (lengths may
        differ); one per column of a wide DataFrame (sharing its index); or, given ``id_col``,
        ``time_col`` and ``value_col``, one per id of a long DataFrame (lengths may differ;
        each series is sorted by time and indexed by it).
    method : str
        A single-series method of :func:`quorel.decompose`: "std", "stdr", "ma", "ssa", "vmd",
        "gabor".
    engine : {"auto", "serial", "processes", "dask"}
        Where the work runs. ``"serial"``: this process. ``"processes"``: a pool of worker
        processes on this machine (kept for later calls); series and results travel through
        shared memory, not pickled, in blocks kept for the next call once the result that used
        them is gone. ``"dask"``: the tasks of a ``dask.distributed`` cluster, through
        ``client`` or else the current client; workers on this machine use the same shared
        memory, others receive their chunks' values and send back their parts; a worker that
        dies loses nothing, the scheduler reruns its chunks. ``"auto"`` (default): ``"dask"``
        when ``client`` is given, else ``"processes"`` when this process may use more than
        one core and the first series suggests the whole batch takes longer than 0.5 s on one
        core, else ``"serial"``.
    n_jobs : int, optional
        Worker processes for ``"processes"`` (default: every usable core; -1 means the same).
    chunk_size : int, optional
        Series per chunk (task). By default each worker gets about eight chunks of at most
        2**18 samples, so that per-task overhead stays small and the load stays balanced;
        "std" and "stdr" with a given period, which take microseconds per series, get chunks
        of any size, two per pool worker and one per Dask worker thread (with Dask, smaller
        chunks are grouped into one task per worker thread).
    progress : bool
        Show a tqdm progress bar counting series.
    errors : {"raise", "collect"}
        ``"raise"``: stop at the first failing series and raise its error, naming the series.
        ``"collect"``: decompose every other series and report the failed ones in
        ``result.errors``; their rows in the stacked parts are NaN.
    client : distributed.Client, optional
        The Dask client for ``engine="dask"``.
    missing : {"raise", "interpolate"}
        As for :func:`quorel.decompose`, per series.
    id_col, time_col, value_col : hashable, optional
        The columns of a long DataFrame.
    **params
        The method's settings, as for :func:`quorel.decompose`; derived settings (such as an
        inferred period) are derived per series and recorded in each series' ``params``.

    Returns
    -------
    BatchDecomposition

    Raises
    ------
    ValueError, TypeError
        For invalid options, unknown parameters, or (with ``errors="raise"``) the first series
        that fails, with the series named.

    Examples
    --------
    >>> import numpy as np, quorel
    >>> t = np.arange(730)
    >>> data = np.sin(2 * np.pi * t / 7) + np.random.default_rng(0).normal(size=(100, 730))
    >>> result = quorel.decompose_many(data, "std", period=7, engine="serial")
    >>> result.trend.shape
    (100, 730)
    """
    _check_options(engine, n_jobs, chunk_size, errors, missing, client)
    row = get_method(method)
    if row.channels != 1:
        raise ValueError(
            f"method {row.name!r} decomposes aligned channels together; decompose_many takes single-series methods "
            "(call quorel.decompose on each DataFrame of channels)."
        )
    layout = layout_series(data, id_col=id_col, time_col=time_col, value_col=value_col)
    stop_at_failure = errors == "raise"
    keep_components = row.name not in COMPONENTS_ON_LOOKUP
    job = Job(row.name, dict(params), missing, stop_at_failure, BASE_FIELDS[1:], keep_components)

    # The first series runs here: it tells which components the series have (each gets a row
    # of the result) and how long one series takes (for engine="auto"). In collect mode a
    # failing first series is recorded and the next one is tried; a TypeError is a wrong call,
    # not a bad series, and is raised in both modes.
    probed: list[Finished] = []
    first, probe_seconds = 0, 0.0
    while first < layout.n_series:
        started = time.perf_counter()
        parts, report = run_chunk(job, sub_layout(layout, first, first + 1))
        probe_seconds = time.perf_counter() - started
        probed.append((first, parts, report))
        first += 1
        if report.failures:
            position, type_name, message = report.failures[0]
            if stop_at_failure or type_name == "TypeError":
                raise _series_error(layout.labels[first - 1], first - 1, type_name, message)
            continue
        components = report.extra_components.pop(0, {})
        stacked = [name for name, part in components.items() if _fits_row(part, parts[0][0])]
        job = dataclasses.replace(job, fields=BASE_FIELDS[1:] + tuple(stacked))
        parts += [[components.pop(name)] for name in stacked]
        if components:
            report.extra_components[0] = components
        break
    probe_samples = int(layout.offsets[first] - layout.offsets[first - 1]) if first else 0

    if engine == "auto":
        remaining = float(layout.offsets[-1] - layout.offsets[first])
        estimate = probe_seconds * remaining / max(1, probe_samples)
        if client is not None:
            engine = "dask"
        elif usable_cores() > 1 and layout.n_series - first >= 2 and estimate > AUTO_PROCESSES_SECONDS:
            engine = "processes"
        else:
            engine = "serial"

    # The result's storage: one row per field, each series' parts at its offsets.
    shape = (len(job.fields), int(layout.offsets[-1]))
    target = SharedBlock(shape) if engine in ("processes", "dask") and first < layout.n_series else None
    # A large np.empty block is backed by huge pages where the system allows it, which makes
    # its first writes several times cheaper than page-by-page allocation.
    block = target.array if target is not None else np.empty(shape)
    reports: dict[int, ChunkReport] = {}

    def keep(start: int, parts: list[list[FloatArray]], report: ChunkReport) -> None:
        reports[start] = report
        if stop_at_failure and report.failures:
            position, type_name, message = report.failures[0]
            raise _series_error(layout.labels[start + position], start + position, type_name, message)
        if parts:
            lo, hi = int(layout.offsets[start]), int(layout.offsets[start + len(report.params)])
            for k, rows in enumerate(parts):
                np.concatenate(rows, out=block[k, lo:hi])
            block[len(parts) :, lo:hi] = np.nan  # a failed first series has no component rows

    bar = _Progress.start(progress, layout.n_series, row.name)
    try:
        for finished in probed:
            keep(*finished)
        bar.update(first)
        runs: Generator[Finished]
        if first >= layout.n_series:
            runs = _no_chunks()
        elif engine == "serial":
            cap = NATIVE_SERIAL_CHUNK_SAMPLES if _has_native_rows(job) else SERIAL_CHUNK_SAMPLES
            size = chunk_size or _series_per_chunk(layout, first, 1, cap)
            runs = run_serial(job, layout, chunk_bounds(layout, first, size), block)
        else:
            assert target is not None
            # The sample cap bounds the parts a chunk builds before they are copied into the
            # block; a chunk of native rows writes into the block directly and builds none.
            native = _has_native_rows(job)
            cap = max(1, int(layout.offsets[-1])) if native else MAX_CHUNK_SAMPLES
            per_worker = NATIVE_CHUNKS_PER_WORKER[engine] if native else CHUNKS_PER_WORKER
            if engine == "processes":
                workers = usable_cores() if n_jobs is None or n_jobs == -1 else n_jobs
                size = chunk_size or _series_per_chunk(layout, first, workers, cap, per_worker)
                runs = run_processes(job, layout, chunk_bounds(layout, first, size), workers, target)
            else:
                dask_client = current_client(client)
                workers = cluster_threads(dask_client)
                size = chunk_size or _series_per_chunk(layout, first, workers, cap, per_worker)
                bounds = chunk_bounds(layout, first, size)
                # Chunks of native rows are grouped into one task per worker thread (see
                # NATIVE_CHUNKS_PER_WORKER); other chunks are tasks of their own.
                runs = run_dask(job, layout, bounds, dask_client, target, workers if native else len(bounds))
        with contextlib.closing(runs):
            for start, parts, report in runs:
                keep(start, parts, report)
                bar.update(len(report.params))
    finally:
        bar.close()
    recompute = None if keep_components else job.params
    return BatchDecomposition.from_reports(row.name, layout, job.fields, block, reports, recompute_with=recompute)


def _no_chunks() -> Generator[Finished]:
    yield from ()


def _fits_row(part: object, trend: FloatArray) -> bool:
    """Whether a component can have a row of the result: float64, one value per sample."""
    return isinstance(part, np.ndarray) and part.dtype == np.float64 and part.shape == trend.shape
