"""Many series in one call: :func:`decompose_many`.

Its pieces, each in a module of its own:

- :mod:`quorel._batch_layout`: every accepted input laid out as one block of series end to end;
- :mod:`quorel._batch_chunk`: the work on one chunk of series, the same on every engine;
- :mod:`quorel._batch_engines`: where the chunks run (this process, its threads, a process
  pool, a Dask cluster);
- :mod:`quorel._batch_result`: the result, a mapping of series to decompositions with the
  parts stacked like the input.

This module checks the options, decomposes the first series here (to learn the components
and how long a series takes), chooses the engine, and collects the chunks' reports.
"""

from __future__ import annotations

import contextlib
import dataclasses
import math
import os
import time
from collections.abc import Generator, Hashable
from typing import Any, NoReturn

import numpy as np

from quorel import _batch_engines as engines
from quorel import _frames
from quorel._batch_chunk import ChunkReport, Job, has_native_rows, run_chunk
from quorel._batch_layout import BASE_FIELDS, SeriesLayout, layout_series
from quorel._batch_memory import Footprint, check_batch_memory, footprint
from quorel._batch_result import BatchDecomposition
from quorel._inputs import MISSING_POLICIES, FloatArray
from quorel._method import Method
from quorel._params import Param
from quorel.methods import get_method

# decompose_many's own options, declared as the methods' parameters are; the command line
# builds its options from them.
ENGINE = Param(
    "engine", "choice", "where the work runs: serial, threads or processes (every core of this machine), dask or auto",
    default="auto", choices=("auto", "serial", "threads", "processes", "dask"),
)
N_JOBS = Param("n_jobs", "int", "threads or worker processes (-1: every core)", none_means="every usable core", low=1)
CHUNK_SIZE = Param("chunk_size", "int", "series per chunk (task)", none_means="automatic", low=1)
PROGRESS = Param("progress", "bool", "show a progress bar counting series", default=False)
ERRORS = Param(
    "errors", "choice", "raise: stop at the first failing series; collect: report failed series and go on",
    default="raise", choices=("raise", "collect"),
)
MISSING = Param("missing", "choice", "what to do with missing values (per series)", default="raise", choices=MISSING_POLICIES)
OPTIONS = (ENGINE, N_JOBS, CHUNK_SIZE, PROGRESS, ERRORS, MISSING)
ENGINES = ENGINE.choices
ERROR_MODES = ERRORS.choices

# "auto" starts worker processes only when the first series suggests that the whole batch takes
# longer than this in one process: below it, starting and feeding workers costs more than it saves.
AUTO_PROCESSES_SECONDS = 0.5
# Chunks that build parts in Python hold at most this many samples, and each worker gets several
# chunks so that a slow chunk does not leave the others idle and the progress bar moves.
MAX_CHUNK_SAMPLES = 1 << 18
CHUNKS_PER_WORKER = 8
# A chunk of native rows takes microseconds per series: a few chunks per worker balance the load
# (and let a stopped call end soon) without the tasks' own overhead showing.
NATIVE_CHUNKS_PER_WORKER = 4
SERIAL_CHUNK_SAMPLES = 1 << 16
NATIVE_SERIAL_CHUNK_SAMPLES = 1 << 20


def usable_cores() -> int:
    """The number of cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not every platform has affinity masks
        return os.cpu_count() or 1


def _check_options(
    engine: object, n_jobs: object, chunk_size: object, errors: object, missing: object, client: object
) -> None:
    if engine not in ENGINE.choices:
        raise ValueError(f"engine must be one of {', '.join(map(repr, ENGINE.choices))}, got {engine!r}.")
    if client is not None and engine in ("serial", "threads", "processes"):
        raise ValueError(f"client applies to engine='dask' (or 'auto'), not to engine={engine!r}.")
    for option, given in ((ERRORS, errors), (MISSING, missing)):
        if given not in option.choices:
            raise ValueError(f"{option.name} must be {option.alternatives()}, got {given!r}.")
    if n_jobs is not None:
        lowest = int(N_JOBS.low or 1)
        if isinstance(n_jobs, bool) or not isinstance(n_jobs, int) or (n_jobs < lowest and n_jobs != -1):
            raise ValueError(f"n_jobs must be a whole number >= {lowest}, or -1 for every core, got {n_jobs!r}.")
        if engine == "serial" and n_jobs != 1:
            raise ValueError(f"n_jobs must be 1 or None with engine='serial', got {n_jobs!r}.")
        if engine == "dask":
            raise ValueError("n_jobs does not apply to engine='dask': the cluster's workers decide; leave it None.")
    smallest = int(CHUNK_SIZE.low or 1)
    if chunk_size is not None and (isinstance(chunk_size, bool) or not isinstance(chunk_size, int) or chunk_size < smallest):
        raise ValueError(f"chunk_size must be a whole number >= {smallest} (series per chunk), got {chunk_size!r}.")


def _raise_series_error(label: Hashable, position: int, exc: Exception) -> NoReturn:
    """Raise the error of a failed series for ``errors="raise"``: one of its own type whose
    message names the series (the original as its cause), or, for a type that cannot be made
    from a message, the original itself with the series in a note."""
    message = f"series {label!r} (position {position}) failed: {exc}"
    try:
        named = type(exc)(message)
    except Exception:
        named = None
    if named is None or str(named) != message:
        exc.add_note(message)
        raise exc
    raise named from exc


def chunk_bounds(layout: SeriesLayout, first: int, series_per_chunk: int) -> list[tuple[int, int]]:
    """Consecutive (start, stop) series ranges of at most ``series_per_chunk`` series."""
    return [(s, min(s + series_per_chunk, layout.n_series)) for s in range(first, layout.n_series, series_per_chunk)]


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
) -> Any:
    """Decompose many series with one method, on one core, every core or a Dask cluster.

    Each series gives, bit for bit, what ``quorel.decompose(series, method, missing=missing,
    **params)`` gives; the engine, ``n_jobs`` and ``chunk_size`` change only where and how fast
    the work runs.

    Parameters
    ----------
    data : 2-D array_like, sequence of 1-D arrays, pandas.DataFrame, or a Polars, Arrow or Dask table
        The series: one per row of a 2-D array; one per item of a sequence (lengths may
        differ); one per column of a wide DataFrame (sharing its index); or, given ``id_col``,
        ``time_col`` and ``value_col``, one per id of a long DataFrame (lengths may differ;
        each series is sorted by time and indexed by it).

        A ``polars.DataFrame``/``LazyFrame`` or a ``pyarrow.Table`` (long given the three
        columns; else wide, one series per column, ``time_col`` optionally naming the time
        column) gives back the same kind of table in long form: the id, the time,
        ``observed``, ``trend``, ``season``, ``season_<period>`` for each period when several
        are given, ``residual``, ``weights`` for robust fits, and, when no period is
        given, ``period``: each series' own (float64, or a list per row where some series have
        several). A long
        ``dask.dataframe.DataFrame`` gives back a lazy Dask DataFrame of those columns
        (``period`` aside: its columns must be known before any series is decomposed),
        computed partition by partition on the cluster (the table is shuffled by id once,
        unless its index is the id with known divisions); nothing is gathered on the client,
        so ``decompose_many(dd.read_parquet(...), "stl", ...).to_parquet(...)`` works for
        tables larger than the client's memory.
    method : str
        A single-series method of :func:`quorel.decompose` (every method but "mssa", which
        decomposes aligned channels together).
    engine : {"auto", "serial", "threads", "processes", "dask"}
        Where the work runs. ``"serial"``: this process. ``"threads"``: ``n_jobs`` threads of
        this process, which run in parallel where the method's work is native code ("ssa",
        "stl", "mstl"; "std" and "stdr" with a given period). ``"processes"``: a pool of ``n_jobs`` worker
        processes on this machine, each with one BLAS thread; the series travel to them and
        their parts back as arrays; the pool is kept for the next call and ends after 30 s
        without work; inside a daemonic process (a worker of a pool or of Dask), which may
        not start processes, the threads engine runs instead. ``"dask"``: one task per chunk
        on a ``dask.distributed`` cluster, through ``client`` or else the current client; a
        worker that dies loses nothing, the scheduler reruns its chunks. ``"auto"`` (default):
        ``"dask"`` when ``client`` is given; else ``"threads"`` for the methods whose work is
        native code; else ``"processes"`` when this process may use more than one core and
        the first series suggests the whole batch takes longer than 0.5 s on one core; else
        ``"serial"``.
    n_jobs : int, optional
        Threads or worker processes (default: every usable core; -1 means the same).
    chunk_size : int, optional
        Series per chunk (task). By default each worker gets about eight chunks of at most
        2**18 samples, so that per-task overhead stays small and the load stays balanced;
        "std" and "stdr" with a given period, which take microseconds per series, get four
        chunks of any size per worker.
    progress : bool
        Show a tqdm progress bar counting series.
    errors : {"raise", "collect"}
        ``"raise"``: stop at the first failing series and raise its error, of its own type,
        with the series named in its message. ``"collect"``: decompose every other series
        and report the failed ones in ``result.errors`` (their exceptions in
        ``result.exceptions``); their rows in the stacked parts are NaN.
    client : distributed.Client, optional
        The Dask client for ``engine="dask"``.
    missing : {"raise", "interpolate"}
        As for :func:`quorel.decompose`, per series: values missing before a series' first
        observation or after its last are never filled (its parts are NaN there and its
        ``params`` count them as ``leading_missing`` and ``trailing_missing``).
    id_col, time_col, value_col : hashable, optional
        The columns of a long DataFrame.
    **params
        The method's settings, as for :func:`quorel.decompose`; derived settings (such as an
        inferred period) are derived per series and recorded in each series' ``params``.

    Returns
    -------
    BatchDecomposition, or a table of the input's kind
        A :class:`BatchDecomposition` for arrays, sequences and pandas DataFrames; a table
        (see ``data``) for Polars, Arrow and Dask tables.

    Raises
    ------
    ValueError, TypeError
        For invalid options and unknown parameters.
    Exception
        With ``errors="raise"``, the first series' failure, of its own type, the series named.
    RuntimeError
        When a worker process of ``engine="processes"`` dies twice running the same chunk.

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
    library = _frames.table_library(data)
    if library is not None:
        options = dict(engine=engine, n_jobs=n_jobs, chunk_size=chunk_size, progress=progress, errors=errors,
                       client=client, missing=missing)
        return _frames.decompose_table(decompose_many, data, library, method, id_col, time_col, value_col, options, params)
    row = get_method(method)
    if row.channels != 1:
        raise ValueError(
            f"method {row.name!r} decomposes aligned channels together; decompose_many takes single-series methods "
            "(call quorel.decompose on each DataFrame of channels)."
        )
    # The memory the call takes is checked before the input is copied or converted (from its
    # shape alone), or, for an input whose size only its conversion tells, right after.
    size = footprint(data, long=any(c is not None for c in (id_col, time_col, value_col)))
    if size is not None:
        check_batch_memory(size, row, params)
    layout = layout_series(data, id_col=id_col, time_col=time_col, value_col=value_col)
    if size is None:
        check_batch_memory(footprint(layout) or Footprint(0, 0, 0), row, params)
    # Checks of the whole call that need the laid-out series belong here, before any series is
    # decomposed.
    stop_at_failure = errors == "raise"
    job = Job(row.name, dict(params), missing, stop_at_failure, BASE_FIELDS[1:], not row.components_on_lookup)

    # The first series runs here: it tells which components the series have (each gets a row
    # of the result) and how long one series takes (for engine="auto"). In collect mode a
    # failing first series is recorded and the next one is tried; a TypeError is a wrong call,
    # not a bad series, and is raised in both modes.
    probed: list[tuple[int, FloatArray, ChunkReport]] = []
    first, probe_seconds = 0, 0.0
    while first < layout.n_series:
        one = engines.sub_layout(layout, first, first + 1)
        parts = np.empty((len(job.fields), one.values.shape[0]))
        started = time.perf_counter()
        report = run_chunk(job, one, parts)
        probe_seconds = time.perf_counter() - started
        probed.append((first, parts, report))
        first += 1
        if report.failures:
            exc = report.failures[0][1]
            if stop_at_failure or isinstance(exc, TypeError):
                _raise_series_error(layout.labels[first - 1], first - 1, exc)
            continue
        components = report.extra_components.pop(0, {})
        stacked = [name for name, part in components.items() if _fits_row(part, parts[0])]
        job = dataclasses.replace(job, fields=BASE_FIELDS[1:] + tuple(stacked))
        extra_rows = [components.pop(name) for name in stacked]
        probed[-1] = (first - 1, np.vstack([parts, *extra_rows]) if extra_rows else parts, report)
        if components:
            report.extra_components[0] = components
        break
    engine = _choose_engine(engine, row, job, layout, first, probe_seconds, client)

    # The result's storage: one row per field, each series' parts at its offsets.
    block = np.empty((len(job.fields), int(layout.offsets[-1])))
    reports: dict[int, ChunkReport] = {}

    def keep(start: int, report: ChunkReport) -> None:
        reports[start] = report
        if stop_at_failure and report.failures:
            position, exc = report.failures[0]
            _raise_series_error(layout.labels[start + position], start + position, exc)

    bar = _Progress.start(progress, layout.n_series, row.name)
    try:
        for start, parts, report in probed:
            lo, hi = int(layout.offsets[start]), int(layout.offsets[start + 1])
            block[: parts.shape[0], lo:hi] = parts
            block[parts.shape[0] :, lo:hi] = np.nan  # a failed first series has no component rows
            keep(start, report)
        bar.update(first)
        with contextlib.closing(_runs(engine, job, layout, first, block, n_jobs, chunk_size, client)) as runs:
            for start, report in runs:
                keep(start, report)
                bar.update(len(report.params))
    finally:
        bar.close()
    recompute = None if job.keep_components else job.params
    return BatchDecomposition.from_reports(row.name, layout, job.fields, block, reports, recompute_with=recompute)


def _choose_engine(engine: str, row: Method, job: Job, layout: SeriesLayout, first: int, probe_seconds: float, client: Any) -> str:
    """The engine that runs the chunks after the first series: ``engine`` itself, or what
    "auto" stands for."""
    if engine == "processes" and engines.in_daemon_process():
        return "threads"  # a daemonic process may not start processes
    if engine != "auto":
        return engine
    if client is not None:
        return "dask"
    # Native work without the interpreter lock: threads of this process run it in parallel.
    if row.lock_free or has_native_rows(job):
        return "threads" if usable_cores() > 1 else "serial"
    probe_samples = int(layout.offsets[first] - layout.offsets[first - 1]) if first else 0
    estimate = probe_seconds * float(layout.offsets[-1] - layout.offsets[first]) / max(1, probe_samples)
    if usable_cores() > 1 and layout.n_series - first >= 2 and estimate > AUTO_PROCESSES_SECONDS:
        return "threads" if engines.in_daemon_process() else "processes"
    return "serial"


def _runs(
    engine: str, job: Job, layout: SeriesLayout, first: int, block: FloatArray, n_jobs: int | None,
    chunk_size: int | None, client: Any,
) -> Generator[tuple[int, ChunkReport]]:
    """The chunks of series ``first`` onwards, run by ``engine``, as they end."""
    if first >= layout.n_series:
        return
    native = has_native_rows(job)
    if engine == "serial":
        cap = NATIVE_SERIAL_CHUNK_SAMPLES if native else SERIAL_CHUNK_SAMPLES
        chunks = chunk_bounds(layout, first, chunk_size or _series_per_chunk(layout, first, 1, cap))
        yield from engines.run_serial(job, layout, chunks, block)
        return
    # The sample cap bounds the parts a chunk builds in a worker before they travel; a chunk of
    # native rows in this process writes into the block directly.
    cap = max(1, int(layout.offsets[-1])) if native else MAX_CHUNK_SAMPLES
    per_worker = NATIVE_CHUNKS_PER_WORKER if native else CHUNKS_PER_WORKER
    if engine == "dask":
        dask_client = engines.current_client(client)
        workers = engines.cluster_threads(dask_client)
    else:
        workers = usable_cores() if n_jobs is None or n_jobs == -1 else n_jobs
    chunks = chunk_bounds(layout, first, chunk_size or _series_per_chunk(layout, first, workers, cap, per_worker))
    if engine == "threads":
        yield from engines.run_threads(job, layout, chunks, block, workers)
    elif engine == "processes":
        yield from engines.run_processes(job, layout, chunks, block, workers)
    else:
        yield from engines.run_dask(job, layout, chunks, block, dask_client)


def _fits_row(part: object, trend: FloatArray) -> bool:
    """Whether a component can have a row of the result: float64, one value per sample."""
    return isinstance(part, np.ndarray) and part.dtype == np.float64 and part.shape == trend.shape
