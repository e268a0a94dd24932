"""The quorel command line, end to end in a subprocess: outputs, exit codes, one-line errors."""

import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import quorel
from quorel._cli import main
from series_fixtures import CO2_CSV, ROOT, seasonal_series


def run(*args, cwd=None):
    env = dict(os.environ)
    # The child imports the same build as this process (the sanitizer run uses its own).
    env.setdefault("PYTHONPATH", os.pathsep.join([os.path.join(ROOT, "build"), os.path.join(ROOT, "python")]))
    return subprocess.run(
        [sys.executable, "-m", "quorel", *args], capture_output=True, text=True, env=env, cwd=cwd, timeout=120
    )


def test_decompose_writes_the_table_and_the_plot(tmp_path, co2_series):
    out, plot = tmp_path / "co2.csv", tmp_path / "co2.png"
    done = run("decompose", CO2_CSV, "--method", "ssa", "--out", str(out), "--plot", str(plot))
    assert done.returncode == 0, done.stderr
    assert "period = 12" in done.stdout and "index frequency 'MS'" in done.stdout
    table = pd.read_csv(out, index_col=0, parse_dates=True)
    expected = quorel.decompose(co2_series, "ssa")
    np.testing.assert_allclose(table["trend"].to_numpy(), expected.trend.to_numpy(), rtol=1e-12)
    assert list(table.columns[:4]) == ["observed", "trend", "season", "residual"]
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_method_parameters_are_options(tmp_path):
    out = tmp_path / "o.csv"
    done = run("decompose", CO2_CSV, "--method", "ssa", "--window", "36", "--rank", "6", "--trend", "0", "--season", "1,2",
               "--out", str(out))
    assert done.returncode == 0, done.stderr
    assert "window = 36" in done.stdout and "trend = [0]" in done.stdout and "season = [1, 2]" in done.stdout


def test_mssa_takes_several_columns(tmp_path):
    path = tmp_path / "two.csv"
    pd.DataFrame({"t": pd.date_range("2000-01-01", periods=96, freq="MS").strftime("%Y-%m-%d"),
                  "a": seasonal_series(96, seed=1), "b": seasonal_series(96, seed=2)}).to_csv(path, index=False)
    out = tmp_path / "o.csv"
    done = run("decompose", str(path), "--method", "mssa", "--out", str(out))
    assert done.returncode == 0, done.stderr
    assert pd.read_csv(out, header=[0, 1], index_col=0).shape == (96, 10 + 2 * 14)  # five parts (adjusted too) per channel


def test_spectrogram_writes_magnitudes_and_plot(tmp_path):
    out, plot = tmp_path / "s.csv", tmp_path / "s.png"
    done = run("spectrogram", CO2_CSV, "--win-len", "48", "--out", str(out), "--plot", str(plot))
    assert done.returncode == 0, done.stderr
    assert pd.read_csv(out, index_col=0).shape == (47, 33)
    assert plot.stat().st_size > 1000


@pytest.fixture
def bad_files(tmp_path):
    (tmp_path / "text.csv").write_text("when,what\n2000-01-01,a\n2000-02-01,b\n")
    (tmp_path / "two.csv").write_text("a,b\n" + "".join(f"{i},{i * 2}\n" for i in range(40)))
    (tmp_path / "empty.csv").write_text("")
    (tmp_path / "gap.csv").write_text("i,y\n" + "".join(f"{i},{v}\n" for i, v in enumerate([1, 2, "", 4] * 10)))
    return tmp_path


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["decompose", "missing.csv"], "input file 'missing.csv' does not exist."),
        (["decompose", "{co2}", "--column", "nope"], "has no column 'nope'; its columns are: month, co2_ppm."),
        (["decompose", "{co2}", "--period", "0"], "error: --period must be between 2 and 263"),
        (["decompose", "{co2}", "--method", "std", "--rank", "3"], "--rank is not an option of method 'std'; its options are: --period, --model, --lmbda, --robust."),
        (["decompose", "{co2}", "--method", "vmd", "--alpha", "-2"], "error: --alpha must be a finite number >= 0, got -2.0."),
        (["decompose", "{dir}/text.csv"], "has no numeric column; choose one with --column."),
        (["decompose", "{dir}/text.csv", "--column", "what"], "column 'what' of"),
        (["decompose", "{dir}/two.csv"], "has several numeric columns (a, b); choose one with --column."),
        (["decompose", "{dir}/empty.csv"], "holds no data (a header row and at least one row of values are needed)."),
        (["decompose", "{dir}/gap.csv", "--column", "y", "--period", "4"], "y has 10 missing values (NaN), the first at position 2"),
        (["decompose", "{dir}/text.csv", "--time-column", "what"], "time column 'what' of"),
        (["spectrogram", "{co2}", "--win-len", "1"], "error: --win-len must be between 2 and 526"),
        (["decompose", "{co2}", "--plot", "{dir}/no/such/dir/x.png"], "/x.png': the directory '"),
    ],
)
def test_user_errors_are_one_line_and_status_2(bad_files, capsys, args, message):
    # In process: an exception escaping main() would fail the test, so no traceback can be printed.
    status = main([a.format(co2=CO2_CSV, dir=bad_files) for a in args])
    stderr = capsys.readouterr().err
    assert status == 2
    assert len(stderr.strip().splitlines()) == 1
    assert message in stderr


def test_a_user_error_in_a_real_process_prints_no_traceback():
    done = run("decompose", CO2_CSV, "--method", "gabor", "--window", "bartlett")
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert done.stderr == (
        "quorel decompose: error: --window must be one of 'hann', 'hamming', 'blackman', 'boxcar' or an array, "
        "got 'bartlett'.\n"
    )


def test_missing_values_can_be_interpolated(bad_files):
    done = run("decompose", str(bad_files / "gap.csv"), "--column", "y", "--period", "4", "--missing", "interpolate")
    assert done.returncode == 0, done.stderr
    assert "n_interpolated = 10" in done.stdout


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["decompose", CO2_CSV, "--method", "loess"], "quorel decompose: error: argument --method: invalid choice: 'loess'"),
        (["decompose", CO2_CSV, "--bogus", "3"], "quorel: error: unrecognized arguments: --bogus 3"),
        (["decompose"], "quorel decompose: error: the following arguments are required: INPUT.csv"),
        ([], "quorel: error: the following arguments are required: COMMAND"),
    ],
)
def test_usage_errors_are_one_line_with_status_2(args, message):
    done = run(*args)
    assert done.returncode == 2
    assert len(done.stderr.strip().splitlines()) == 1 and done.stderr.startswith(message)


def test_version():
    done = run("--version")
    assert done.returncode == 0 and done.stdout.strip() == f"quorel {quorel.__version__}"


def test_the_changelog_starts_with_this_version():
    with open(os.path.join(ROOT, "CHANGELOG.md"), encoding="utf-8") as changelog:
        newest = next(line for line in changelog if line.startswith("## "))
    assert newest.split()[1] == quorel.__version__
