"""The command line on files as people have them: each is read right, or refused with one line.

Every file is written here from known values; a file read right must give back exactly those
values on exactly those dates, decomposed as the library decomposes them. A refused file must
leave status 2, one line on stderr, and every file in its directory as it was.
"""

import os

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorel
from quorel._cli import main
from series_fixtures import seasonal_series

N = 70
VALUES = seasonal_series(n=N, period=7, seed=3)
DAYS = pd.date_range("1978-12-01", periods=N, freq="D")  # crosses days above 12 and a year end
MONTHS = pd.date_range("2000-01-01", periods=48, freq="MS")
MONTHLY = seasonal_series(n=48, period=12, seed=5)


def lines(header, rows, sep=","):
    return sep.join(header) + "\n" + "".join(sep.join(row) + "\n" for row in rows)


def daily(date_format, sep=",", decimal="."):
    cells = [repr(float(v)).replace(".", decimal) for v in VALUES]
    return lines(["day", "sales"], zip(DAYS.strftime(date_format), cells), sep)


# name -> (file bytes, extra options, expected index, expected values)
READ_RIGHT = {
    "semicolon, decimal comma, day-first dots": (daily("%d.%m.%Y", ";", ",").encode(), [], DAYS, VALUES),
    "tabs": (daily("%Y-%m-%d", "\t").encode(), [], DAYS, VALUES),
    "byte-order mark": (b"\xef\xbb\xbf" + daily("%Y-%m-%d").encode(), [], DAYS, VALUES),
    "UTF-16 with its mark": (daily("%Y-%m-%d").encode("utf-16"), [], DAYS, VALUES),
    "Latin-1 header and labels": (
        lines(["jour", "température", "météo"],
              zip(DAYS.strftime("%Y-%m-%d"), map(repr, map(float, VALUES)), ["été", "hiver"] * (N // 2)), ";").encode("latin-1"),
        ["--column", "température"], DAYS, VALUES,
    ),
    "quoted fields": (
        lines(['"day"', '"note, free text"', '"sales"'],
              zip(DAYS.strftime('"%Y-%m-%d"'), [f'"n{i}, ""quoted"""' for i in range(N)], (f'"{v!r}"' for v in map(float, VALUES)))).encode(),
        [], DAYS, VALUES,
    ),
    "day-first slashes": (daily("%d/%m/%Y").encode(), [], DAYS, VALUES),
    "month-first slashes": (daily("%m/%d/%Y").encode(), [], DAYS, VALUES),
    "first of the month, slashes: the regular reading": (
        lines(["month", "v"], zip(MONTHS.strftime("%d/%m/%Y"), map(repr, map(float, MONTHLY)))).encode(), [], MONTHS, MONTHLY,
    ),
    "Windows line ends": (daily("%Y-%m-%d", ";", ",").replace("\n", "\r\n").encode("cp1252"), [], DAYS, VALUES),
    "a spreadsheet's sep= line": (b"sep=|\n" + daily("%Y-%m-%d", "|").encode(), [], DAYS, VALUES),
    "comment lines and blank lines": (b"# a comment\n\n" + daily("%Y-%m-%d").encode() + b"# end\n", [], DAYS, VALUES),
    "an explicit date format": (daily("%Y%j").encode(), ["--date-format", "%Y%j", "--time-column", "day"], DAYS, VALUES),
    "two-digit years, day-first dots": (daily("%d.%m.%y").encode(), [], DAYS, VALUES),
    "months as 'Jan 2000'": (lines(["month", "v"], zip(MONTHS.strftime("%b %Y"), map(repr, map(float, MONTHLY)))).encode(), [], MONTHS, MONTHLY),
    "months as 'January 2000'": (lines(["month", "v"], zip(MONTHS.strftime("%B %Y"), map(repr, map(float, MONTHLY)))).encode(), [], MONTHS, MONTHLY),
    "integer years": (lines(["year", "v"], zip(map(str, range(1901, 1901 + N)), map(repr, map(float, VALUES)))).encode(),
                      [], pd.Index(range(1901, 1901 + N)), VALUES),
    "thousands separators, told": (
        lines(["day", "v"], zip(DAYS.strftime("%Y-%m-%d"), [f"{1000 + v:,.4f}".replace(",", " ").replace(".", ",").replace(" ", ".") for v in VALUES]), ";").encode(),
        ["--decimal", ",", "--thousands", "."], DAYS, np.array([float(f"{1000 + v:.4f}") for v in VALUES]),
    ),
    "one column with decimal commas, told": (
        lines(["v"], [[repr(float(v)).replace(".", ",")] for v in VALUES]).encode(),
        ["--sep", "semicolon", "--decimal", ",", "--period", "7"], pd.RangeIndex(N), VALUES,
    ),
}


@pytest.mark.parametrize("name", READ_RIGHT)
def test_a_file_is_read_right(tmp_path, capsys, name):
    content, options, index, values = READ_RIGHT[name]
    path, out = tmp_path / "in.csv", tmp_path / "out.csv"
    path.write_bytes(content)
    status = main(["decompose", str(path), *options, "--out", str(out)])
    assert status == 0, capsys.readouterr().err
    written = pd.read_csv(out, index_col=0, float_precision="round_trip")
    np.testing.assert_array_equal(written["observed"].to_numpy(), values, strict=True)
    if isinstance(index, pd.DatetimeIndex):
        pd.testing.assert_index_equal(pd.DatetimeIndex(written.index), index, check_names=False)
    else:
        np.testing.assert_array_equal(written.index.to_numpy(), index.to_numpy())
    period = None if isinstance(index, pd.DatetimeIndex) else (12 if len(values) == 48 else 7)
    expected = quorel.decompose(pd.Series(values, index=index), "stl", period=period)
    np.testing.assert_array_equal(written["trend"].to_numpy(), np.asarray(expected.trend), strict=True)
    assert path.read_bytes() == content


def long_file():
    rows = [(f"st{s}", d, repr(float(v))) for s in range(3) for d, v in zip(DAYS.strftime("%Y-%m-%d"), VALUES + s)]
    return lines(["store", "day", "sales"], rows).encode()


HUGE_FIELD = b"day,sales\n2000-01-01,\"" + b"1" * (2 << 20) + b"\"\n"
LONG_LINE = b"day,sales\n" + b"7" * (20 << 20)

# name -> (file bytes or a path to read, arguments after the input, words the message holds)
REFUSED = {
    "a text column chosen": (lines(["day", "what"], [["2000-01-01", "a"], ["2000-01-02", "b"]]).encode(),
                             ["--column", "what"], "column 'what' of {input} is not numeric: line 2 holds 'a'."),
    "a bad cell among numbers": (daily("%Y-%m-%d").replace("\n1978-12-05,", "\n1978-12-05,4.2x#").encode(), [],
                                 "line 6 holds '4.2x#"),
    "a decimal comma in a comma file": (lines(["i", "v"], [["1", '"1,5"'], ["2", '"2,5"']]).encode(), ["--column", "v"],
                                        "holds '1,5'; it reads as a number with --decimal ,"),
    "a date that does not parse": (daily("%d.%m.%Y").replace("31.12.1978", "31.13.1978").encode(), [],
                                   "line 32 holds '31.13.1978', which does not read as the dates before it (%d.%m.%Y)"),
    "a first column of text that is no date": (lines(["when", "v"], [["early", "1"], ["later", "2"], ["last", "3"]]).encode(), [],
                                               "time column 'when' of {input} does not hold dates: line 2 holds 'early'"),
    "day-first and month-first mixed": (lines(["d", "v"], [["13/01/2000", "1"], ["01/13/2000", "2"]]).encode(), [],
                                        "dates with a day first and others with a day second"),
    "a ragged row": (daily("%Y-%m-%d").replace("\n1978-12-07,", "\n1978-12-07,1,").encode(), [],
                     "line 8 of {input} has 3 fields, the header has 2"),
    "a repeated date": (daily("%Y-%m-%d").replace("1978-12-03", "1978-12-02").encode(), [],
                        "repeats '1978-12-02' (lines 3 and 4)"),
    "a long file without flags": (long_file(), [], "looks like a long table (column 'store' repeats labels beside the times in 'day'); "
                                  "read it with decompose-many --id-column store --time-column day --value-column sales."),
    "an output equal to the input": (daily("%Y-%m-%d").encode(), ["--out", "{input}"], "--out {input} is the input file"),
    "an unwritable plot path": (daily("%Y-%m-%d").encode(), ["--plot", "{dir}/missing/p.png"], "the directory"),
    "a plot format nobody knows": (daily("%Y-%m-%d").encode(), ["--plot", "{dir}/p.xyz"], "the image format is taken from the extension"),
    "a huge field": (HUGE_FIELD, [], "line 2 of {input} has a field longer than 1 MiB"),
    "a huge line": (LONG_LINE, [], "has a line longer than 16 MiB"),
    "a binary file": (b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR", [], "is not a text file: it holds NUL bytes."),
    "/dev/zero": ("/dev/zero", [], "'/dev/zero' is not a text file: it holds NUL bytes."),
    "an empty file": (b"", [], "holds no data"),
    "no header row": (daily("%Y-%m-%d").split("\n", 1)[1].replace("1978-12-", "").encode(), [],
                      "has no header row: line 1 holds numbers; add a line naming the columns."),
    "an encoding nobody knows": (daily("%Y-%m-%d").encode(), ["--encoding", "klingon"], "--encoding 'klingon' is not a known"),
    "a date format for no column of dates": (daily("%Y%j").encode(), ["--date-format", "%Y%j"], "name it with --time-column"),
}


@pytest.mark.parametrize("command", ["decompose", "decompose-many", "spectrogram"])
@pytest.mark.parametrize("name", REFUSED)
def test_a_file_is_refused_with_one_line_and_nothing_changes(tmp_path, capsys, name, command):
    content, options, message = REFUSED[name]
    if isinstance(content, bytes):
        path = tmp_path / "in.csv"
        path.write_bytes(content)
    else:
        path = content
    out = tmp_path / "out.csv"
    out.write_bytes(b"an earlier result\n")
    before = {p: (tmp_path / p).read_bytes() for p in os.listdir(tmp_path)}
    args = [a.format(input=path, dir=tmp_path) for a in options]
    if "--out" not in args:
        args += ["--out", str(out)]
    if command == "decompose-many" and "--plot" in args:
        pytest.skip("decompose-many draws no plot")
    if command == "spectrogram":
        args += ["--win-len", "8"]
    status = main([command, str(path), *args])
    stderr = capsys.readouterr().err
    assert status == 2
    assert len(stderr.strip().splitlines()) == 1 and stderr.startswith(f"quorel {command}: error: ")
    expected = message.format(input=repr(str(path)))
    assert expected in stderr
    assert {p: (tmp_path / p).read_bytes() for p in os.listdir(tmp_path)} == before


def test_a_long_file_with_its_flags_is_read_as_many_series(tmp_path, capsys):
    path, out = tmp_path / "in.csv", tmp_path / "out.csv"
    path.write_bytes(long_file())
    status = main(["decompose-many", str(path), "--id-column", "store", "--time-column", "day", "--value-column", "sales",
                   "--engine", "serial", "--out", str(out)])
    assert status == 0, capsys.readouterr().err
    written = pd.read_csv(out, float_precision="round_trip")
    for s in range(3):
        part = written[written["store"] == f"st{s}"]
        np.testing.assert_array_equal(part["observed"].to_numpy(), VALUES + s, strict=True)
        expected = quorel.decompose(pd.Series(VALUES + s, index=DAYS), "stl").trend
        np.testing.assert_array_equal(part["trend"].to_numpy(), expected.to_numpy(), strict=True)


def test_running_out_of_memory_is_one_line(tmp_path, capsys, monkeypatch):
    import quorel._cli

    def exhausted(*args, **kwargs):
        raise MemoryError

    monkeypatch.setattr(quorel._cli, "decompose", exhausted)
    path = tmp_path / "in.csv"
    path.write_bytes(daily("%Y-%m-%d").encode())
    assert main(["decompose", str(path)]) == 2
    assert capsys.readouterr().err == "quorel decompose: error: not enough memory for this input.\n"


@pytest.mark.parametrize(
    ("content", "args", "message"),
    [
        ("v\n1\n2\n3\n4\n5\n", [], "; pass --period."),
        ("v\n1\nNA\n3\n4\n5\n6\n7\n8\n9\n", ["--period", "2"], "or pass --missing interpolate for a straight line"),
        ("v\n" + "1\n2\n" * 20, ["--method", "vmd", "--n-modes", "0"], "error: --n-modes must be"),
    ],
)
def test_library_messages_name_the_options(tmp_path, capsys, content, args, message):
    path = tmp_path / "in.csv"
    path.write_text(content)
    assert main(["decompose", str(path), *args]) == 2
    assert message in capsys.readouterr().err


def test_a_run_that_fails_while_writing_leaves_nothing_behind(tmp_path, capsys, monkeypatch):
    import quorel._cli

    def full_disk(figure, path, image_format=None):
        raise OSError(28, "No space left on device", path)

    monkeypatch.setattr(quorel._cli, "save_figure", full_disk)
    path, out = tmp_path / "in.csv", tmp_path / "out.csv"
    path.write_bytes(daily("%Y-%m-%d").encode())
    out.write_bytes(b"an earlier result\n")
    assert main(["decompose", str(path), "--out", str(out), "--plot", str(tmp_path / "new.png")]) == 2
    assert "No space left on device" in capsys.readouterr().err
    assert sorted(os.listdir(tmp_path)) == ["in.csv", "out.csv"]
    assert out.read_bytes() == b"an earlier result\n"


def test_a_library_warning_is_one_line(tmp_path, capsys):
    # Twenty-three months cannot hold two yearly cycles, so the library warns and looks elsewhere (here
    # a four-month cycle, which the spectrum finds).
    path = tmp_path / "in.csv"
    values = seasonal_series(n=23, period=4, amplitude=3.0, noise=0.3, seed=5)
    path.write_text(lines(["month", "v"], zip(MONTHS[:23].strftime("%Y-%m"), map(repr, map(float, values)))))
    assert main(["decompose", str(path)]) == 0
    stderr = capsys.readouterr().err
    assert len(stderr.splitlines()) == 1
    assert stderr.startswith("quorel decompose: warning: the index frequency 'MS' implies period 12, but 23 samples")


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    values=st.lists(st.floats(allow_nan=False, allow_infinity=False, width=64), min_size=1, max_size=30),
    dialect=st.sampled_from([(",", "."), (";", ","), ("\t", "."), ("\t", ","), ("|", "."), (";", ".")]),
)
def test_every_number_reads_back_exactly(tmp_path, values, dialect):
    from quorel._cli import read_table

    sep, decimal = dialect
    days = pd.date_range("2001-01-01", periods=len(values), freq="D")
    path = tmp_path / "in.csv"
    path.write_text(lines(["day", "x"], zip(days.strftime("%d.%m.%Y"), (repr(v).replace(".", decimal) for v in values)), sep))
    series = read_table(str(path), None, None)
    np.testing.assert_array_equal(series.to_numpy(), np.array(values), strict=True)
    pd.testing.assert_index_equal(series.index, pd.DatetimeIndex(days, name="day"), check_exact=True)


def test_a_wide_files_time_column_keeps_its_name(tmp_path, capsys):
    frame = pd.DataFrame({"a": MONTHLY, "b": MONTHLY[::-1]}, index=pd.Index(MONTHS.strftime("%Y-%m-%d"), name="month"))
    path, out = tmp_path / "in.csv", tmp_path / "out.csv"
    frame.to_csv(path)
    assert main(["decompose", str(path), "--method", "mssa", "--out", str(out)]) == 0, capsys.readouterr().err
    written = pd.read_csv(out, header=[0, 1])
    assert list(written.columns[:3]) == [("month", "Unnamed: 0_level_1"), ("observed", "a"), ("observed", "b")]
    assert len(written) == len(MONTHS)  # no row of its own for the time column's name
