"""decompose_many: every engine and input layout gives, bit for bit, decompose on each series."""

import dataclasses
import os
import re
import threading
import warnings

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
    "threads": {"engine": "threads", "n_jobs": 2, "chunk_size": 3},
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
    assert (got.weights is None) == (want.weights is None)
    if want.weights is not None:
        np.testing.assert_array_equal(np.asarray(got.weights), np.asarray(want.weights), strict=True)
    assert list(got.seasons) == list(want.seasons)
    for period in want.seasons:
        np.testing.assert_array_equal(np.asarray(got.seasons[period]), np.asarray(want.seasons[period]), strict=True)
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
        ("stl", {"period": PERIOD}),
        ("stl", {}),  # periods found per series, the series sharing them decomposed together
        ("stl", {"period": PERIOD, "robust": True}),  # with weights
        ("mstl", {"period": [PERIOD, 2 * PERIOD]}),  # seasons
        ("std", {"period": PERIOD, "model": "multiplicative"}),  # observed on another scale
        ("ma", {"lmbda": 0.5}),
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


@pytest.mark.parametrize("engine_options", ["threads", "processes", "dask"], indirect=True)
@pytest.mark.parametrize("params", [{}, {"solver": "exact"}, {"solver": "fast"}, {"solver": "lanczos"}],
                         ids=["auto", "exact", "fast", "lanczos"])
def test_every_ssa_solver_gives_the_same_bits_on_every_engine(request, engine_options, params):
    """Series long enough for the dense SVD to use several BLAS threads if it were let."""
    if os.environ.get("QUOREL_TEST_INSTALLED") == "1" and params == {"solver": "exact"} and request.node.callspec.id.endswith("threads"):
        # Known: with the OpenBLAS of NumPy's wheels the thread engine's exact SVD differs from
        # the serial one in the last bit (not with Debian's OpenBLAS, nor with one BLAS thread).
        request.applymarker(pytest.mark.xfail(reason="thread engine's exact SVD differs by 1 ulp with the wheels' OpenBLAS", strict=False))
    rows = np.array(_series(6, [400]))
    result = quorel.decompose_many(rows, "ssa", period=PERIOD, **engine_options, **params)
    for i, row in enumerate(rows):
        assert_same_decomposition(result[i], quorel.decompose(row, "ssa", period=PERIOD, **params))


@pytest.mark.parametrize("engine_options", ["serial", "threads", "processes", "dask"], indirect=True)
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
    # The periods were found per series: each series' own is a column.
    assert list(frame.columns) == ["sensor", "when", "observed", "trend", "season", "residual", "period"]
    assert list(pd.unique(frame["sensor"])) == [label for label, _ in expected]
    for label, series in expected:
        part = frame[frame["sensor"] == label]
        want = quorel.decompose(series, "std")
        np.testing.assert_array_equal(part["when"].to_numpy(), series.index.to_numpy())
        np.testing.assert_array_equal(part["residual"].to_numpy(), want.residual.to_numpy())
        assert (part["period"] == want.params["period"]).all()
    given = quorel.decompose_many(table, "std", engine="serial", period=PERIOD, **layout_args).to_frame()
    assert "period" not in given.columns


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


@pytest.mark.parametrize("engine_options", ["serial", "threads", "processes", "dask"], indirect=True)
def test_errors_raise_names_the_failing_series(engine_options):
    frame, _ = _with_bad_series()
    with pytest.raises(ValueError, match=r"series 'b' \(position 1\) failed: y has 1 missing values"):
        quorel.decompose_many(frame, "std", period=PERIOD, errors="raise", **engine_options)


@pytest.mark.parametrize("engine_options", ["serial", "threads", "processes", "dask"], indirect=True)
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


@pytest.mark.parametrize("engine_options", ["serial", "threads", "processes", "dask"], indirect=True)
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


@pytest.mark.parametrize("engine_options", ["serial", "threads", "processes", "dask"], indirect=True)
@pytest.mark.parametrize("method", ["stl", "ma", "ssa"])  # ma recomputes its components on lookup
def test_missing_ends_are_left_out_as_decompose_leaves_them_out(engine_options, method):
    rows = _series(4, [72])
    rows[1] = rows[1].copy()
    rows[1][:5], rows[1][30], rows[1][-2:] = np.nan, np.nan, np.nan
    engine_options.setdefault("chunk_size", 2)
    result = quorel.decompose_many(np.array(rows), method, period=PERIOD, missing="interpolate", **engine_options)
    want = quorel.decompose(rows[1], method, period=PERIOD, missing="interpolate")
    assert_same_decomposition(result[1], want)
    assert np.isnan(result[1].trend[:5]).all() and np.isnan(result[1].trend[-2:]).all()
    assert np.isfinite(result[1].trend[5:-2]).all()
    assert (result.params[1]["leading_missing"], result.params[1]["trailing_missing"]) == (5, 2)
    assert_same_decomposition(result[0], quorel.decompose(rows[0], method, period=PERIOD))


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

        from quorel import _batch_chunk

        fast = _batch_chunk.run_chunk

        def slow(job, layout, out, stop=None):
            time.sleep(seconds * layout.n_series)
            return fast(job, layout, out, stop)

        _batch_chunk.run_chunk = slow

    client.run(patch)


# ---------------------------------------------------------------------------------------------
# Options


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"engine": "fibers"}, "engine must be one of 'auto', 'serial', 'threads', 'processes', 'dask', got 'fibers'."),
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


def test_a_failed_series_cannot_be_looked_up_by_its_label_or_position():
    rows = _series(4, [70])
    rows[1] = rows[1][:5]  # too short for two cycles
    result = quorel.decompose_many(rows, "std", period=PERIOD, errors="collect", engine="serial")
    with pytest.raises(KeyError, match="series 1 was not decomposed: ValueError: period must be between"):
        result[1]
    assert isinstance(result.exceptions[1], ValueError)
    assert_same_decomposition(result[2], quorel.decompose(rows[2], "std", period=PERIOD))
    assert [got.observed[0] for got in result] == [rows[0][0], rows[2][0], rows[3][0]]


def test_errors_raise_keeps_an_exception_type_of_its_own(monkeypatch):
    from quorel import methods

    class Odd(Exception):
        pass

    row = methods.METHODS["ma"]

    def fails_on_the_third(values, settings):
        if values[0] == 3.0:
            raise Odd("no good")
        return row.compute(values, settings)

    monkeypatch.setitem(methods.METHODS, "ma", dataclasses.replace(row, compute=fails_on_the_third))
    data = np.arange(5.0)[:, None] + np.array(_series(5, [70]))
    data[:, 0] = np.arange(5.0)
    for engine in ("serial", "threads"):
        with pytest.raises(Odd, match=r"series 3 \(position 3\) failed: no good"):
            quorel.decompose_many(data, "ma", engine=engine, chunk_size=2)

    class Picky(Exception):  # cannot be made from a message alone: raised as it is, the series in a note
        def __init__(self, code, text):
            super().__init__(f"{code}: {text}")

    def picky_on_the_third(values, settings):
        if values[0] == 3.0:
            raise Picky(7, "no good")
        return row.compute(values, settings)

    monkeypatch.setitem(methods.METHODS, "ma", dataclasses.replace(row, compute=picky_on_the_third))
    with pytest.raises(Picky, match="7: no good") as raised:
        quorel.decompose_many(data, "ma", engine="threads", chunk_size=2)
    assert raised.value.__notes__ == ["series 3 (position 3) failed: 7: no good"]


def test_long_frame_with_the_same_times_in_different_series_is_taken():
    table = pd.DataFrame({"id": ["x"] * 30 + ["y"] * 30, "t": list(range(30)) * 2,
                          "v": np.concatenate(_series(2, [30]))})
    result = quorel.decompose_many(table, "std", period=PERIOD, id_col="id", time_col="t", value_col="v")
    assert result.labels == ["x", "y"]
    np.testing.assert_array_equal(result["y"].trend.to_numpy(),
                                  quorel.decompose(table["v"].to_numpy()[30:], "std", period=PERIOD).trend)


def test_wide_to_frame_repeats_the_index_for_each_column():
    frame, _, _ = wide_frame()
    long = quorel.decompose_many(frame, "std", engine="serial").to_frame()
    assert len(long) == frame.size
    for label in frame.columns:
        np.testing.assert_array_equal(long.loc[long["id"] == label, "day"].to_numpy(), frame.index.to_numpy())


@pytest.mark.parametrize("method", ["stl", "std"])
def test_long_frame_of_several_frequencies_gets_each_series_its_own_periods(method):
    """Series of one table whose indexes imply different periods (days, months, other days, a
    spectrum's period for numbers) keep each its own, as decompose gives it."""
    shapes = [("D", "2024-01-01", 70), ("MS", "2010-01-01", 60), ("D", "2024-01-01", 70), ("D", "2023-06-05", 70),
              ("MS", "2010-01-01", 48), (None, 0, 70), ("D", "2024-01-01", 70)]
    pieces, expected = [], []
    for i, (freq, start, n) in enumerate(shapes):
        period = 12 if freq == "MS" else PERIOD
        y = seasonal_series(n=n, period=period, noise=0.3, seed=40 + i)
        times = pd.date_range(start, periods=n, freq=freq) if freq else pd.Index(np.arange(start, start + n))
        pieces.append(pd.DataFrame({"id": f"s{i}", "t": times.astype("datetime64[ns]") if freq else times, "y": y}))
        expected.append((f"s{i}", pd.Series(y, index=pd.Index(pieces[-1]["t"].to_numpy(), name="t"), name=f"s{i}")))
    table = pd.concat([piece for piece in pieces if piece["t"].dtype.kind == "M"], ignore_index=True)
    numeric = [piece for piece in pieces if piece["t"].dtype.kind != "M"]
    got = {}
    for part in (table, pd.concat(numeric, ignore_index=True)):
        result = quorel.decompose_many(part, method, id_col="id", time_col="t", value_col="y", engine="serial")
        got.update(result.items())
    for label, series in expected:
        want = quorel.decompose(series, method)
        assert_same_decomposition(got[label], want)
    assert {got[label].params["period"] for label in ("s0", "s1", "s3")} == {PERIOD, 12}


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


@pytest.mark.parametrize(("method", "params"), [("std", {"period": PERIOD}), ("ma", {}), ("ssa", {"period": PERIOD})])
def test_auto_starts_no_process_for_small_or_native_work(monkeypatch, method, params):
    import psutil

    rows = np.array(_series(5, [70]))
    before = {p.pid for p in psutil.Process().children(recursive=True)}  # an earlier test's idle pool
    result = quorel.decompose_many(rows, method, **params)
    assert {p.pid for p in psutil.Process().children(recursive=True)} <= before
    for i, row in enumerate(rows):
        assert_same_decomposition(result[i], quorel.decompose(row, method, **params))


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
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("RuntimeError: engine='processes' "), done.stderr[-2000:]
    assert last.endswith("a script must call decompose_many under if __name__ == '__main__': so that they can import it.")



@pytest.mark.parametrize("engine", ["serial", "threads", "processes"])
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
    from quorel import methods

    row = methods.METHODS[method]

    def uneven(values, settings):
        raw = row.compute(values, settings)
        components = dict(raw.components)
        if values[0] > 10.0:
            del components[dropped]
        else:
            components["cycle_means"] = values[:PERIOD].copy()  # not one value per sample
        return type(raw)(raw.trend, raw.season, raw.residual, components, raw.params)

    monkeypatch.setitem(methods.METHODS, method, dataclasses.replace(row, compute=uneven))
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


def _hourly_table():
    """Hourly series of three weeks: day and week, the day alone (the week dropped with a
    warning), noise (no calendar season: refused), a gap, an infinity, and one series on other
    times, each as decompose takes it."""
    n = 24 * 21
    t = np.arange(n)
    rng = np.random.default_rng(11)
    day, week = np.sin(2 * np.pi * t / 24), np.sign(np.sin(2 * np.pi * t / 168))
    rows = [10 + 0.01 * t + 2 * day + 1.5 * week + 0.3 * rng.normal(size=n) for _ in range(4)]
    rows += [10 + 2 * day + rng.normal(size=n) for _ in range(3)]
    rows += [rng.normal(size=n) for _ in range(3)]
    rows += [np.cumsum(rng.normal(size=n))]
    rows += [10 + 2 * day + 0.5 * rng.normal(size=n)]
    rows[-1][30:33] = np.nan
    rows += [10 + 2 * day + 0.5 * rng.normal(size=n)]
    rows[-1][40] = np.inf
    rows.insert(5, 10 + 2 * day + 1.5 * week + 0.3 * rng.normal(size=n))  # on other times
    pieces, expected = [], []
    for i, y in enumerate(rows):
        times = pd.date_range("2024-03-04" if i == 5 else "2024-01-01", periods=n, freq="h")
        pieces.append(pd.DataFrame({"id": f"s{i}", "t": times, "y": y}))
        expected.append((f"s{i}", pd.Series(y, index=pd.Index(times, name="t"), name=f"s{i}")))
    return pd.concat(pieces, ignore_index=True), expected


@pytest.mark.parametrize("engine_options", ["serial", "serial-chunks-of-2", "threads"], indirect=True)
@pytest.mark.parametrize("method", ["stl", "std"])
def test_calendar_evidence_of_a_long_table_is_decomposes_series_by_series(engine_options, method):
    """The calendar's candidates weighed for many series at once keep and drop what decompose
    keeps and drops for each series, with the same strengths, warnings and refusals."""
    table, expected = _hourly_table()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = quorel.decompose_many(table, method, id_col="id", time_col="t", value_col="y", errors="collect",
                                       missing="interpolate", **engine_options)
    failed = dict(result.errors)
    wanted_warnings = set()
    for label, series in expected:
        with warnings.catch_warnings(record=True) as own:
            warnings.simplefilter("always")
            try:
                want = quorel.decompose(series, method, missing="interpolate")
            except ValueError as exc:
                assert failed[label] == f"ValueError: {exc}"
                continue
            assert label not in failed
            assert_same_decomposition(result[label], want)  # may recompute the series: its warnings again
        wanted_warnings |= {str(w.message) for w in own}
        np.testing.assert_equal(result.params[label], want.params)
    assert {str(w.message) for w in caught} >= wanted_warnings
    periods = {label: result.params[label]["period"] for label, _ in expected if label not in failed}
    assert periods["s0"] == [24, 168] and periods["s6"] == 24 and {"s8", "s9"} <= set(failed)
