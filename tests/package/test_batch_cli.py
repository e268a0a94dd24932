"""quorel decompose-many, end to end: long and wide files, every engine, one-line errors."""

import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import quorel
from dask_cluster import dask_client  # noqa: F401  (a fixture)
from quorel._cli import main, read_table
from series_fixtures import ROOT, seasonal_series


def run(*args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(ROOT, "build"), os.path.join(ROOT, "python")])
    return subprocess.run([sys.executable, "-m", "quorel", *args], capture_output=True, text=True, env=env, timeout=120)


@pytest.fixture
def long_csv(tmp_path):
    """Three daily series of different lengths in long layout, rows shuffled."""
    pieces = []
    for i, n in enumerate([70, 56, 84]):
        times = pd.date_range("2024-01-01", periods=n, freq="D")
        pieces.append(pd.DataFrame({"store": f"st{i}", "day": times, "sales": seasonal_series(n=n, period=7, seed=i)}))
    table = pd.concat(pieces, ignore_index=True).sample(frac=1.0, random_state=0)
    path = tmp_path / "sales.csv"
    table.to_csv(path, index=False, date_format="%Y-%m-%d")
    return path, table


def expected_rows(table):
    """Every series decomposed on its own (period from the daily dates), in long format, with
    the period found for it."""
    frames = []
    for store in pd.unique(table["store"]):
        part = table[table["store"] == store].sort_values("day")
        series = pd.Series(part["sales"].to_numpy(), index=pd.DatetimeIndex(part["day"], name="day"), name=store)
        result = quorel.decompose(series, "std")
        frames.append(pd.DataFrame({
            "store": store, "day": series.index, "observed": series.to_numpy(), "trend": result.trend.to_numpy(),
            "season": result.season.to_numpy(), "residual": result.residual.to_numpy(),
            "period": float(result.params["period"]),  # found per series: a column of its own
        }))
    return pd.concat(frames, ignore_index=True)


def read_exactly(path):
    return pd.read_csv(path, parse_dates=["day"], float_precision="round_trip")


LONG = ["--id-column", "store", "--time-column", "day", "--value-column", "sales"]


@pytest.mark.parametrize("engine", [["--engine", "serial"], ["--engine", "processes", "--jobs", "2", "--chunk-size", "1"]])
def test_long_file_end_to_end(long_csv, tmp_path, engine):
    path, table = long_csv
    out = tmp_path / "out.csv"
    done = run("decompose-many", str(path), "--method", "std", *LONG, *engine, "--out", str(out))
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    assert done.stdout.splitlines()[0] == "std: 3 series decomposed"
    pd.testing.assert_frame_equal(read_exactly(out), expected_rows(table), check_exact=True)


def test_scheduler_address_runs_on_that_cluster(long_csv, tmp_path, dask_client):
    path, table = long_csv
    out = tmp_path / "out.csv"
    address = dask_client.scheduler.address
    assert address.startswith("tcp://127.0.0.1:")
    status = main(["decompose-many", str(path), *LONG, "--method", "std", "--engine", "dask", "--scheduler", address, "--out", str(out)])
    assert status == 0
    pd.testing.assert_frame_equal(read_exactly(out), expected_rows(table), check_exact=True)


def test_wide_file_takes_one_series_per_column(tmp_path):
    index = pd.date_range("2020-01-01", periods=60, freq="D", name="day")
    table = pd.DataFrame({"a": seasonal_series(n=60, period=7), "b": seasonal_series(n=60, period=7, seed=4)}, index=index)
    path, out = tmp_path / "wide.csv", tmp_path / "out.csv"
    table.to_csv(path)
    assert main(["decompose-many", str(path), "--engine", "serial", "--period", "7", "--out", str(out)]) == 0
    written = pd.read_csv(out, float_precision="round_trip")
    assert list(written.columns) == ["id", "day", "observed", "trend", "season", "residual"]
    # Every value reads back exactly as written (a parser off by one bit would fail here).
    as_read = read_table(str(path), None, None, channels=2)  # the file as every subcommand reads it
    np.testing.assert_array_equal(as_read.to_numpy(), table.to_numpy(), strict=True)
    np.testing.assert_array_equal(written["observed"][written["id"] == "b"], table["b"])
    want = quorel.decompose(table["b"], "stl", period=7).trend
    np.testing.assert_array_equal(written["trend"][written["id"] == "b"], want)


def test_collected_failures_are_reported_and_the_rest_written(tmp_path):
    rows = [f"x,{t},{v}" for t, v in enumerate(seasonal_series(n=42, period=7))] + ["y,0,1.0", "y,1,2.0"]
    path, out = tmp_path / "in.csv", tmp_path / "out.csv"
    path.write_text("id,t,v\n" + "\n".join(rows) + "\n")
    done = run("decompose-many", str(path), "--id-column", "id", "--time-column", "t", "--value-column", "v",
               "--period", "7", "--errors", "collect", "--out", str(out))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == "stl: 1 series decomposed; 1 failed"
    assert done.stderr.startswith("quorel decompose-many: series 'y' failed: ValueError: ")
    assert set(pd.read_csv(out)["id"]) == {"x"}


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["missing.csv", *LONG], "input file 'missing.csv' does not exist."),
        (["{sales}", "--id-column", "store", "--time-column", "day", "--value-column", "nope"], "has no column 'nope'"),
        (["{sales}", "--id-column", "store", "--value-column", "sales"], "a long layout needs --id-column, --time-column and --value-column together."),
        (["{sales}", *LONG, "--engine", "dask"], "--engine dask needs --scheduler tcp://HOST:PORT"),
        (["{sales}", *LONG, "--engine", "serial", "--scheduler", "tcp://127.0.0.1:8786"], "--scheduler goes with --engine dask"),
        (["{sales}", *LONG, "--engine", "serial", "--jobs", "2"], "--jobs applies to --engine threads or processes"),
        (["{sales}", *LONG, "--period", "60"], "(position 0) failed: --period must be between 2 and "),
        (["{sales}", *LONG, "--method", "std", "--rank", "3"], "--rank is not an option of method 'std'; its options are: --period, --model, --lmbda, --robust."),
    ],
)
def test_user_errors_are_one_line_and_status_2(long_csv, tmp_path, capsys, args, message):
    path, _ = long_csv
    status = main(["decompose-many", *[a.format(sales=path) for a in args], "--out", str(tmp_path / "o.csv")])
    stderr = capsys.readouterr().err
    assert status == 2
    assert len(stderr.strip().splitlines()) == 1
    assert message in stderr


@pytest.mark.parametrize("address", ["127.0.0.1:8786", "tcp://127.0.0.1", "tcp://host:0", "tcp://host:65536",
                                     "http://host:80", "tcp://ho st:1", "tcp://[::zz]:1", "tcp://h:1/path"])
def test_scheduler_address_must_be_tcp_host_port(long_csv, tmp_path, capsys, address):
    path, _ = long_csv
    with pytest.raises(SystemExit) as stop:
        main(["decompose-many", str(path), *LONG, "--engine", "dask", "--scheduler", address, "--out", str(tmp_path / "o")])
    assert stop.value.code == 2
    assert f"expected tcp://HOST:PORT with a port from 1 to 65535, got {address!r}" in capsys.readouterr().err


def test_unreachable_scheduler_is_one_line(long_csv, tmp_path, capsys, monkeypatch):
    from quorel import _cli_batch

    monkeypatch.setattr(_cli_batch, "CONNECT_TIMEOUT", "1s")
    path, _ = long_csv
    port = _free_port()
    status = main(["decompose-many", str(path), *LONG, "--engine", "dask", "--scheduler", f"tcp://127.0.0.1:{port}",
                   "--out", str(tmp_path / "o.csv")])
    stderr = capsys.readouterr().err
    assert status == 2 and len(stderr.strip().splitlines()) == 1
    assert f"cannot reach the Dask scheduler at tcp://127.0.0.1:{port}" in stderr


def _free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
