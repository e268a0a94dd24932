"""decompose_many: every engine and input layout gives, bit for bit, decompose on each series."""

import dataclasses
import re
import threading

import numpy as np
import pytest

import quorel
from dask_cluster import dask_client, kill_busy_worker  # noqa: F401  (a fixture)
from series_fixtures import seasonal_series

pd = pytest.importorskip("pandas")

PERIOD = 7


def _series(count, lengths, seed=0):
    return [seasonal_series(n=lengths[i % len(lengths)], period=PERIOD, noise=0.5, seed=seed + i) for i in range(count)]


# Each layout: (data, layout keyword arguments, [(label, the series as decompose takes it)]).


def array_2d():
    rows = _series(9, [70])
    return np.array(rows), {}, list(enumerate(rows))


def ragged_list():
    rows = _series(8, [70, 43, 91])
    return rows, {}, list(enumerate(rows))


def wide_frame():
    index = pd.date_range("2024-01-01", periods=84, freq="D", name="day")
    frame = pd.DataFrame({f"store{i}": y for i, y in enumerate(_series(7, [84]))}, index=index)
    return frame, {}, [(c, frame[c]) for c in frame.columns]


def long_frame():
    rows = _series(6, [56, 29, 84])
    pieces = []
    for i, y in enumerate(rows):
        times = pd.date_range("2023-03-01", periods=len(y), freq="D")
        pieces.append(pd.DataFrame({"sensor": f"s{i}", "when": times, "reading": y}))
    table = pd.concat(pieces, ignore_index=True).sample(frac=1.0, random_state=3)  # rows in no order
    expected = []
    for label in pd.unique(table["sensor"]):  # series in the order their ids first appear
        y = rows[int(label[1:])]
        index = pd.Index(pd.date_range("2023-03-01", periods=len(y), freq="D"), name="when")
        expected.append((label, pd.Series(y, index=index, name=label)))
    return table, {"id_col": "sensor", "time_col": "when", "value_col": "reading"}, expected


LAYOUTS = {"array": array_2d, "list": ragged_list, "wide": wide_frame, "long": long_frame}
ENGINES = {
    "serial": {"engine": "serial"},
    "serial-chunks-of-2": {"engine": "serial", "chunk_size": 2},
    "processes": {"engine": "processes", "n_jobs": 2, "chunk_size": 3},
    "processes-one-chunk": {"engine": "processes", "n_jobs": 2, "chunk_size": 100},
    "dask": {"engine": "dask", "chunk_size": 2},
}


def assert_same_decomposition(got, want):
    for part in ("observed", "trend", "season", "residual"):
        a, b = getattr(got, part), getattr(want, part)
        assert type(a) is type(b)
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b), strict=True)
        if isinstance(b, pd.Series):
            assert a.index.equals(b.index) and a.index.name == b.index.name
            assert a.name == b.name
    assert got.components.keys() == want.components.keys()
    for name in want.components:
        np.testing.assert_array_equal(np.asarray(got.components[name]), np.asarray(want.components[name]), strict=True)
    assert got.method == want.method
    assert got.params.keys() == want.params.keys()
    for key, value in want.params.items():
        np.testing.assert_equal(got.params[key], value)


@pytest.fixture
def engine_options(request):
    options = dict(ENGINES[request.param])
    if options["engine"] == "dask":
        options["client"] = request.getfixturevalue("dask_client")
    return options


@pytest.mark.parametrize("engine_options", list(ENGINES), indirect=True)
@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize(
    ("method", "params"),
    [
        ("std", {"period": PERIOD}),
        ("stdr", {"period": PERIOD}),
        ("std", {}),  # the period is found per series, from its index or its spectrum
        ("ma", {}),
        ("ssa", {"period": PERIOD, "solver": "fast"}),
    ],
)
def test_each_series_equals_decompose(engine_options, layout, method, params):
    data, layout_args, expected = LAYOUTS[layout]()
    result = quorel.decompose_many(data, method, **engine_options, **layout_args, **params)
    assert len(result) == len(expected)
    assert result.labels == [label for label, _ in expected]
    assert not result.errors
    for (label, series), got in zip(expected, result):
        want = quorel.decompose(series, method, **params)
        assert_same_decomposition(got, want)
        assert_same_decomposition(result[label], want)
        np.testing.assert_equal(result.params[label], want.params)


@pytest.mark.parametrize("engine_options", ["serial", "processes", "dask"], indirect=True)
def test_stacked_parts_keep_the_input_shape_and_labels(engine_options):
    data, _, expected = wide_frame()
    result = quorel.decompose_many(data, "std", **engine_options)
    trend = result.trend
    assert isinstance(trend, pd.DataFrame)
    assert trend.index.equals(data.index) and list(trend.columns) == list(data.columns)
    for label, series in expected:
        np.testing.assert_array_equal(trend[label].to_numpy(), quorel.decompose(series, "std").trend.to_numpy())
    pd.testing.assert_frame_equal(result.observed, data, check_freq=False)

    rows, _, _ = array_2d()
    stacked = quorel.decompose_many(rows, "std", period=PERIOD, **engine_options)
    assert stacked.season.shape == rows.shape
    for i, row in enumerate(rows):
        np.testing.assert_array_equal(stacked.season[i], quorel.decompose(row, "std", period=PERIOD).season)
    np.testing.assert_array_equal(stacked.observed, rows)


def test_to_frame_is_long_format_in_input_order():
    table, layout_args, expected = long_frame()
    frame = quorel.decompose_many(table, "std", engine="serial", **layout_args).to_frame()
    assert list(frame.columns) == ["sensor", "when", "observed", "trend", "season", "residual"]
    assert list(pd.unique(frame["sensor"])) == [label for label, _ in expected]
    for label, series in expected:
        part = frame[frame["sensor"] == label]
        want = quorel.decompose(series, "std")
        np.testing.assert_array_equal(part["when"].to_numpy(), series.index.to_numpy())
        np.testing.assert_array_equal(part["residual"].to_numpy(), want.residual.to_numpy())


def test_series_of_different_lengths_cannot_be_stacked():
    rows, _, _ = ragged_list()
    result = quorel.decompose_many(rows, "std", period=PERIOD, engine="serial")
    with pytest.raises(ValueError, match=re.escape("the series have different lengths, so trend cannot be stacked")):
        result.trend


# ---------------------------------------------------------------------------------------------
# A failing series


def _with_bad_series():
    """Four series; the one labelled 'b' has a gap and fails under missing='raise'."""
    rows = _series(4, [70])
    rows[1] = rows[1].copy()
    rows[1][10] = np.nan
    return pd.DataFrame(dict(zip("abcd", rows))), rows


@pytest.mark.parametrize("engine_options", ["serial", "processes", "dask"], indirect=True)
def test_errors_raise_names_the_failing_series(engine_options):
    frame, _ = _with_bad_series()
    with pytest.raises(ValueError, match=r"series 'b' \(position 1\) failed: y has 1 missing values"):
        quorel.decompose_many(frame, "std", period=PERIOD, errors="raise", **engine_options)


@pytest.mark.parametrize("engine_options", ["serial", "processes", "dask"], indirect=True)
def test_errors_collect_finishes_the_others(engine_options):
    frame, rows = _with_bad_series()
    engine_options["chunk_size"] = 2  # the failure in a chunk with a good series
    result = quorel.decompose_many(frame, "std", period=PERIOD, errors="collect", **engine_options)
    assert result.labels == ["a", "c", "d"]
    assert list(result.errors) == ["b"]
    assert result.errors["b"].startswith("ValueError: y has 1 missing values (NaN), the first at position 10")
    for label in "acd":
        np.testing.assert_array_equal(result[label].trend.to_numpy(), quorel.decompose(frame[label], "std", period=PERIOD).trend.to_numpy())
    assert result.trend["b"].isna().all() and not result.trend[["a", "c", "d"]].isna().any().any()
    with pytest.raises(KeyError, match="series 'b' was not decomposed: ValueError: y has 1 missing"):
        result["b"]


def test_a_failing_first_series_is_collected_too():
    rows = _series(3, [70])
    rows[0] = rows[0][:5]  # too short for two cycles of the period
    result = quorel.decompose_many(rows, "std", period=PERIOD, errors="collect", engine="serial")
    assert result.labels == [1, 2]
    assert "period must be between 2 and 2" in result.errors[0]
    assert result[1].components.keys() == quorel.decompose(rows[1], "std", period=PERIOD).components.keys()


@pytest.mark.parametrize("engine_options", ["serial", "processes", "dask"], indirect=True)
def test_a_series_too_short_for_the_period_is_collected_inside_a_chunk(engine_options):
    rows = _series(6, [70])
    rows[3] = rows[3][:10]  # the other lengths can take the period, this one cannot
    engine_options["chunk_size"] = 4
    result = quorel.decompose_many(rows, "stdr", period=PERIOD, errors="collect", **engine_options)
    assert list(result.errors) == [3] and "period must be between 2 and 5" in result.errors[3]
    for i in (0, 1, 2, 4, 5):
        assert_same_decomposition(result[i], quorel.decompose(rows[i], "stdr", period=PERIOD))


def test_finite_values_whose_sum_overflows_are_decomposed():
    rows = [seasonal_series(n=70, period=PERIOD, seed=i) * 1e306 for i in range(4)]  # the chunk's sum is inf
    result = quorel.decompose_many(rows, "std", period=PERIOD, engine="serial")
    assert not result.errors
    for got, y in zip(result, rows):
        assert_same_decomposition(got, quorel.decompose(y, "std", period=PERIOD))


def test_missing_values_interpolated_per_series():
    frame, _ = _with_bad_series()
    result = quorel.decompose_many(frame, "std", period=PERIOD, missing="interpolate", engine="serial")
    want = quorel.decompose(frame["b"], "std", period=PERIOD, missing="interpolate")
    assert_same_decomposition(result["b"], want)
    assert result.params["b"]["n_interpolated"] == 1
    assert np.isnan(frame["b"].iloc[10])  # the caller's data are untouched
    assert result.observed["b"].iloc[10] == want.observed.iloc[10]


# ---------------------------------------------------------------------------------------------
# Dask: a worker dies in the middle of a run


def test_a_killed_worker_loses_no_series(dask_client):
    """A worker process is killed while it runs a chunk; the scheduler reruns its chunks and
    every series still equals the serial result."""
    rows = np.array(_series(40, [700]))
    slow_down_chunks(dask_client, seconds=0.02)
    outcome = {}

    def run():
        try:
            outcome["result"] = quorel.decompose_many(rows, "std", period=PERIOD, engine="dask", client=dask_client, chunk_size=2)
        except BaseException as exc:  # reported below
            outcome["error"] = exc

    runner = threading.Thread(target=run)
    runner.start()
    killed = kill_busy_worker(dask_client)
    runner.join(timeout=120)
    assert not runner.is_alive() and "error" not in outcome, outcome.get("error")
    assert killed not in dask_client.run(lambda: __import__("os").getpid()).values()
    serial = quorel.decompose_many(rows, "std", period=PERIOD, engine="serial")
    for part in ("trend", "season", "residual"):
        np.testing.assert_array_equal(getattr(outcome["result"], part), getattr(serial, part))


def slow_down_chunks(client, seconds):
    """Make every chunk take ``seconds`` longer per series on the current workers (not on ones
    that start later), so that the run lasts long enough to kill a worker in its middle."""

    def patch():
        import time

        from quorel import _batch

        fast = _batch.run_chunk

        def slow(job, layout, out=None):
            time.sleep(seconds * layout.n_series)
            return fast(job, layout, out)

        _batch.run_chunk = slow

    client.run(patch)


# ---------------------------------------------------------------------------------------------
# Options


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"engine": "threads"}, "engine must be one of 'auto', 'serial', 'processes', 'dask', got 'threads'."),
        ({"errors": "ignore"}, "errors must be 'raise' or 'collect', got 'ignore'."),
        ({"n_jobs": 0}, "n_jobs must be a whole number >= 1, or -1 for every core, got 0."),
        ({"n_jobs": 2.0}, "n_jobs must be a whole number >= 1, or -1 for every core, got 2.0."),
        ({"engine": "serial", "n_jobs": 2}, "n_jobs must be 1 or None with engine='serial', got 2."),
        ({"chunk_size": 0}, "chunk_size must be a whole number >= 1 (series per chunk), got 0."),
        ({"missing": "drop"}, "missing must be 'raise' or 'interpolate', got 'drop'."),
        ({"id_col": "a"}, "a long DataFrame needs id_col, time_col and value_col; time_col, value_col not given."),
        ({"engine": "processes", "client": object()}, "client applies to engine='dask' (or 'auto'), not to engine='processes'."),
    ],
)
def test_invalid_options_name_the_option(options, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.decompose_many(np.zeros((3, 50)), "std", **options)


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (np.zeros(50), "data must be two-dimensional (one series per row), got an array of shape (50,)"),
        ([["a", "b"]], "data must hold numbers"),
    ],
)
def test_invalid_data_is_named(data, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        quorel.decompose_many(data, "std")


def test_unknown_parameter_is_raised_even_when_collecting():
    with pytest.raises(TypeError, match="unexpected parameter 'perod'"):
        quorel.decompose_many(np.zeros((3, 50)), "std", perod=7, errors="collect", engine="serial")


def test_long_frame_with_a_repeated_time_is_refused():
    table = pd.DataFrame({"id": ["x", "x", "y"], "t": [1, 1, 1], "v": [1.0, 2.0, 3.0]})
    with pytest.raises(ValueError, match=re.escape("series 'x' has two values at time 1")):
        quorel.decompose_many(table, "std", id_col="id", time_col="t", value_col="v")


def test_dask_uses_the_current_client(dask_client):
    rows = np.array(_series(3, [70]))
    with dask_client.as_current():
        result = quorel.decompose_many(rows, "std", period=PERIOD, engine="dask")
    np.testing.assert_array_equal(result.trend[2], quorel.decompose(rows[2], "std", period=PERIOD).trend)


def test_dask_without_a_client_says_how_to_get_one():
    pytest.importorskip("distributed")
    with pytest.raises(ValueError, match=re.escape("engine='dask' needs a client")):
        quorel.decompose_many(np.array(_series(3, [70])), "std", period=PERIOD, engine="dask")


def test_auto_runs_small_work_in_this_process(monkeypatch):
    from quorel import _batch

    def no_pool(*args):
        raise AssertionError("a process pool was started for a tiny batch")

    monkeypatch.setattr(_batch, "process_pool", no_pool)
    result = quorel.decompose_many(np.array(_series(5, [70])), "std", period=PERIOD)
    assert len(result) == 5


def test_progress_bar_counts_series(capsys):
    pytest.importorskip("tqdm")
    quorel.decompose_many(np.array(_series(9, [70])), "std", period=PERIOD, engine="serial", chunk_size=2, progress=True)
    err = capsys.readouterr().err
    assert "decompose std" in err and "9/9" in err


def test_a_script_without_main_guard_gets_told(tmp_path):
    """Worker processes import the main module again; unguarded, the call cannot start them."""
    import os
    import subprocess
    import sys

    from series_fixtures import ROOT

    script = tmp_path / "unguarded.py"
    script.write_text(
        "import numpy as np, quorel\n"
        "quorel.decompose_many(np.random.default_rng(0).normal(size=(8, 70)), 'std', period=7, engine='processes')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "build"), os.path.join(ROOT, "python")]))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode != 0
    assert done.stderr.strip().splitlines()[-1] == (
        "RuntimeError: a worker process of engine='processes' died or could not start; a script must call "
        "decompose_many under if __name__ == '__main__': so that the workers can import it."
    )


@pytest.mark.parametrize("engine", ["serial", "processes"])
def test_no_series_and_one_series(engine):
    empty = quorel.decompose_many(np.zeros((0, 50)), "std", period=PERIOD, engine=engine)
    assert len(empty) == 0 and empty.labels == [] and empty.params == {} and len(empty.to_frame()) == 0
    assert empty.trend.shape == (0, 50)
    row = seasonal_series(n=50, period=PERIOD)
    single = quorel.decompose_many(row[np.newaxis], "std", period=PERIOD, engine=engine)
    assert_same_decomposition(single[0], quorel.decompose(row, "std", period=PERIOD))


@pytest.mark.parametrize(
    ("method", "params", "dropped"),
    [
        ("std", {"period": PERIOD}, "dispersion"),  # components recomputed as a series is looked up
        ("ssa", {"period": PERIOD, "solver": "fast"}, "component_0"),  # components stored in rows
    ],
)
def test_components_that_differ_between_series_stay_with_their_series(monkeypatch, method, params, dropped):
    """Rows are made for the first series' components; a series without one of them, or with
    one of another shape or name, keeps exactly its own components."""
    from quorel import _methods

    row = _methods.METHODS[method]

    def uneven(values, settings):
        raw = row.compute(values, settings)
        components = dict(raw.components)
        if values[0] > 10.0:
            del components[dropped]
        else:
            components["cycle_means"] = values[:PERIOD].copy()  # not one value per sample
        return type(raw)(raw.trend, raw.season, raw.residual, components, raw.params)

    monkeypatch.setitem(_methods.METHODS, method, dataclasses.replace(row, compute=uneven))
    rows = _series(6, [70])
    for i in (1, 4):
        rows[i] = rows[i] - rows[i][0] + 11.0  # these series lose one component
    for i in (0, 2, 3, 5):
        rows[i] = rows[i] - rows[i][0] + 9.0
    result = quorel.decompose_many(rows, method, engine="serial", chunk_size=4, **params)
    for i, y in enumerate(rows):
        assert_same_decomposition(result[i], quorel.decompose(y, method, **params))


def test_misaligned_input_is_read_safely():
    """Arrays rebuilt from a message (Dask's, for one) may start at an odd byte offset."""
    rows = np.array(_series(3, [70]))
    raw = np.zeros(rows.nbytes + 1, dtype=np.uint8)
    misaligned = raw[1:].view(np.float64).reshape(rows.shape)
    misaligned[:] = rows
    assert not misaligned.flags.aligned
    result = quorel.decompose_many(misaligned, "std", period=PERIOD, engine="serial")
    for i, row in enumerate(rows):
        assert_same_decomposition(result[i], quorel.decompose(row, "std", period=PERIOD))


def test_shared_memory_is_reused_only_once_its_result_is_gone():
    """The process engine keeps its shared blocks between calls: a result still held keeps its
    block, and a reused block carries nothing of the call that used it before."""
    import gc

    from quorel import _batch

    first_rows = np.array(_series(12, [70], seed=1))
    first = quorel.decompose_many(first_rows, "std", period=PERIOD, engine="processes", n_jobs=2, chunk_size=3)
    expected_trend = np.array([quorel.decompose(y, "std", period=PERIOD).trend for y in first_rows])
    rows = _series(12, [70], seed=50)
    rows[5] = rows[5].copy()
    rows[5][3] = np.nan
    for _ in range(2):  # the second call reuses the blocks of the first
        again = quorel.decompose_many(rows, "stdr", period=PERIOD, engine="processes", n_jobs=2, chunk_size=3,
                                      errors="collect")
        np.testing.assert_array_equal(first.trend, expected_trend)  # still its own values
        assert list(again.errors) == [5] and np.isnan(again.trend[5]).all()
        for i in (0, 4, 6, 11):
            assert_same_decomposition(again[i], quorel.decompose(rows[i], "stdr", period=PERIOD))
        del again
        gc.collect()
    del first
    gc.collect()
    for count in (30, 5, 60, 8):  # calls of several sizes: unused blocks do not pile up
        quorel.decompose_many(np.array(_series(count, [70])), "std", period=PERIOD, engine="processes", n_jobs=2)
    gc.collect()
    assert len(_batch.shared_blocks.names()) <= _batch.shared_blocks.keep


def test_shared_memory_is_removed_when_the_process_exits(tmp_path):
    import os
    import subprocess
    import sys

    from series_fixtures import ROOT

    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm to look at")
    script = tmp_path / "pooled.py"
    script.write_text(
        "import numpy as np, quorel\n"
        "from quorel import _batch\n"
        "if __name__ == '__main__':\n"
        "    kept = quorel.decompose_many(np.random.default_rng(0).normal(size=(8, 70)), 'std', period=7,\n"
        "                                 engine='processes', n_jobs=2)\n"
        "    print(' '.join(sorted(_batch.shared_blocks.names())))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "build"), os.path.join(ROOT, "python")]))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    names = done.stdout.split()
    assert len(names) == 2  # the input's block and the result's
    assert not [n for n in names if os.path.exists(os.path.join("/dev/shm", n.lstrip("/")))]
    assert "leaked" not in done.stderr


def test_dask_workers_elsewhere_get_the_values_sent(monkeypatch):
    """Workers that cannot attach the client's shared memory (another machine) say so, and
    their chunks are sent again with the values; the results are the same."""
    import logging

    distributed = pytest.importorskip("distributed")
    from quorel import _batch

    refused = []

    def elsewhere(name, live, map_all_pages=False):
        refused.append(name)
        raise FileNotFoundError(name)

    monkeypatch.setattr(_batch, "_attached_block", elsewhere)  # the in-process workers see it too
    monkeypatch.setattr(_batch, "MAX_CHUNK_SAMPLES", 120)  # a refused chunk travels in pieces of 1-2 series
    rows = _series(7, [70, 43])
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as client:
        for method in ("std", "ssa"):
            params = {"period": PERIOD, "solver": "fast"} if method == "ssa" else {"period": PERIOD}
            result = quorel.decompose_many(rows, method, engine="dask", client=client, chunk_size=3, **params)
            for i, y in enumerate(rows):
                assert_same_decomposition(result[i], quorel.decompose(y, method, **params))
    # The first series runs in this process; the other six make two chunks per call, each
    # refused once by the worker and then sent with its values.
    assert len(refused) == 2 * 2


def _waiting_chunk(rows, chunk, owner=None, report_areas=False, method="std"):
    """A call's shared input and result block for ``rows`` in chunks of 3 series, and a thread
    running chunk ``chunk``'s task (as a worker would) before any value is copied; ``owner``
    replaces the caller's process id in the task."""
    import dataclasses

    from quorel import _batch
    from quorel._batch_layout import layout_series

    layout = layout_series(rows)
    chunks = _batch.chunk_bounds(layout, 0, 3)
    job = _batch.Job(method, {"period": PERIOD}, "raise", True, _batch.BASE_FIELDS[1:], keep_components=False)
    source = _batch.SharedInput(layout, chunks, report_areas=report_areas)
    target = _batch.SharedBlock((3, int(layout.offsets[-1])))
    place = source.place(chunk, target, _batch.shared_blocks.names())
    if owner is not None:
        place = dataclasses.replace(place, owner=owner)
    task = _batch.sub_layout(layout, *chunks[chunk], with_values=False)
    outcome = {}

    def run():
        try:
            outcome["report"] = _batch._shared_chunk(job, task, place)
        except Exception as exc:  # checked by the test
            outcome["error"] = exc

    worker = threading.Thread(target=run)
    worker.start()
    return source, target, place, worker, outcome


def test_a_chunk_sent_before_its_values_waits_for_them():
    rows = np.array(_series(9, [70], seed=4))
    source, target, _, worker, outcome = _waiting_chunk(rows, chunk=2)
    source.copy(through=1)
    worker.join(timeout=0.3)
    assert worker.is_alive()  # its values are not in yet
    source.copy()
    worker.join(timeout=60)
    assert "error" not in outcome and outcome["report"] is not None
    for i in (6, 7, 8):
        np.testing.assert_array_equal(target.array[0, 70 * i : 70 * (i + 1)], quorel.decompose(rows[i], "std", period=PERIOD).trend)


@pytest.mark.parametrize("method", ["stdr", "ma"])
def test_a_report_that_fits_is_left_in_shared_memory(monkeypatch, method):
    """The worker leaves the chunk's report in its area; one too large for it comes back as
    the task's result instead. Either way the report is the one the chunk made."""
    from quorel import _batch
    from quorel._batch_layout import layout_series

    rows = np.array(_series(9, [70], seed=6))
    expected = _batch.run_chunk(
        _batch.Job(method, {"period": PERIOD}, "raise", True, _batch.BASE_FIELDS[1:], keep_components=False),
        _batch.sub_layout(layout_series(rows), 3, 6), np.empty((3, 210)),
    )[1]
    for room, left in ((_batch.REPORT_AREA_BYTES, True), (0, False)):
        monkeypatch.setattr(_batch, "REPORT_AREA_BYTES", room)
        monkeypatch.setattr(_batch, "REPORT_AREA_BYTES_PER_SERIES", 64 if left else 0)
        source, _, _, worker, outcome = _waiting_chunk(rows, chunk=1, report_areas=True, method=method)
        assert source.left_report(1) is None  # nothing before the task ends
        source.copy()
        worker.join(timeout=60)
        report = source.left_report(1) if left else outcome["report"]
        assert outcome["report"] == (_batch.LEFT_IN_SHARED_MEMORY if left else report)
        assert report.failures == expected.failures and report.n_missing == expected.n_missing
        assert repr(report.params) == repr(expected.params)  # arrays among the params compare by value


def test_chunks_of_a_call_that_stops_before_their_values_end():
    rows = np.array(_series(9, [70], seed=4))
    source, _, _, worker, outcome = _waiting_chunk(rows, chunk=1)
    source.copy(through=0)
    source.abandon()
    worker.join(timeout=60)
    assert re.fullmatch(r"the call stopped before this chunk's values were copied\.", str(outcome["error"]))


def test_a_worker_that_cannot_see_the_caller_stops_waiting(monkeypatch):
    """A caller the worker cannot see (it ended, or runs in another process namespace): the
    task reports that it could not reach it, and the client sends the values instead."""
    import subprocess
    import sys

    from quorel import _batch

    ended = subprocess.Popen([sys.executable, "-c", "pass"])
    ended.wait()
    monkeypatch.setattr(_batch, "OWNER_CHECK_SECONDS", 0.01)
    _, _, _, worker, outcome = _waiting_chunk(np.array(_series(6, [70])), chunk=1, owner=ended.pid)
    worker.join(timeout=60)
    assert outcome == {"report": None}


@pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")
def test_a_forked_child_leaves_the_parents_shared_memory_alone():
    """A child forked after a call inherits the result's mapping: dropping it there must neither
    remove the block nor let the child reuse memory the parent's result lives in."""
    import gc
    import os

    from quorel import _batch

    rows = np.array(_series(6, [70]))
    result = quorel.decompose_many(rows, "std", period=PERIOD, engine="processes", n_jobs=2)
    trend = result.trend.copy()
    pid = os.fork()
    if pid == 0:  # the child: drop the inherited result, clear its pool, leave
        code = 1
        try:
            del result
            gc.collect()
            _batch.shared_blocks.clear()
            code = 0 if not _batch.shared_blocks.names() else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    np.testing.assert_array_equal(result.trend, trend)
    for name in _batch.shared_blocks.names():
        if os.path.isdir("/dev/shm"):
            assert os.path.exists(os.path.join("/dev/shm", name.lstrip("/")))
    again = quorel.decompose_many(rows * 2.0, "std", period=PERIOD, engine="processes", n_jobs=2)
    np.testing.assert_array_equal(result.trend, trend)  # the block in use was not handed out again
    np.testing.assert_array_equal(again.trend, np.array([quorel.decompose(y * 2.0, "std", period=PERIOD).trend for y in rows]))
