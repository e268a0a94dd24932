"""The command line in hostile surroundings: outputs that are no regular files, cells that look
like formulas, signals in the middle of a write, input that never ends, and messages that must
stay short and say where a failure happened.
"""

import csv
import fcntl
import io
import os
import select
import signal
import stat
import subprocess
import sys
import threading
import time

import pandas as pd
import pytest

from quorel._cli import main
from series_fixtures import ROOT, seasonal_series

DAYS = pd.date_range("2000-01-01", periods=56, freq="D")
TABLE = "day,sales\n" + "".join(f"{d},{v!r}\n" for d, v in zip(DAYS.strftime("%Y-%m-%d"), map(float, seasonal_series(56, 7))))
BEFORE = b"an earlier result\n"


def child_env():
    env = dict(os.environ)
    env.setdefault("PYTHONPATH", os.pathsep.join([os.path.join(ROOT, "build"), os.path.join(ROOT, "python")]))
    return env


def null_device(path):
    """A character device like /dev/null, made in a temporary directory (needs CAP_MKNOD)."""
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs CAP_MKNOD")
    return path


# ---------------------------------------------------------------------------------------------
# Outputs that are not regular files


def _regular(tmp):
    (tmp / "out").write_bytes(BEFORE)
    return tmp / "out"


def _link_to_file(tmp):
    (tmp / "target").write_bytes(BEFORE)
    os.symlink("target", tmp / "out")
    return tmp / "out"


def _link_to_another_directory(tmp):
    elsewhere = tmp.parent / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "target").write_bytes(BEFORE)
    os.symlink(elsewhere / "target", tmp / "out")
    return tmp / "out"


def _link_to_device(tmp):
    null_device(tmp / "device")
    os.symlink(tmp / "device", tmp / "out")
    return tmp / "out"


def _fifo(tmp):
    os.mkfifo(tmp / "out")
    return tmp / "out"


def _directory(tmp):
    (tmp / "out").mkdir()
    return tmp / "out"


# name -> (makes the output path in a directory, the words of the refusal or None when written)
TARGETS = {
    "regular file": (_regular, None),
    "missing file": (lambda tmp: tmp / "out", None),
    "symlink to a file": (_link_to_file, None),
    "symlink to a file in another directory": (_link_to_another_directory, None),
    "symlink to a device": (_link_to_device, "is a symbolic link to {tmp}/device, which is a character device"),
    "FIFO": (_fifo, "is a FIFO (named pipe); only a regular file is replaced"),
    "device node": (lambda tmp: null_device(tmp / "out"), "is a character device; only a regular file is replaced"),
    "directory": (_directory, "is a directory; only a regular file is replaced"),
}
# option -> the command line writing it (the output path goes last)
OPTIONS = {
    "decompose --out": ["decompose", "{input}", "--out"],
    "decompose --plot": ["decompose", "{input}", "--plot"],
    "spectrogram --out": ["spectrogram", "{input}", "--win-len", "8", "--out"],
    "decompose-many --out": ["decompose-many", "{input}", "--engine", "serial", "--out"],
}


def _snapshot(tmp):
    return {p: (os.lstat(tmp / p).st_mode, os.readlink(tmp / p) if os.path.islink(tmp / p) else None) for p in os.listdir(tmp)}


@pytest.mark.parametrize("option", OPTIONS)
@pytest.mark.parametrize("target", TARGETS)
def test_only_regular_files_are_replaced(tmp_path, capsys, target, option):
    inputs, outputs = tmp_path / "in", tmp_path / "outputs"
    inputs.mkdir()
    outputs.mkdir()
    (inputs / "in.csv").write_text(TABLE)
    make, refusal = TARGETS[target]
    path = make(outputs)
    suffix = ".png" if option.endswith("--plot") else ""
    if suffix:
        if os.path.lexists(path):
            os.rename(path, str(path) + suffix)
        path = str(path) + suffix
    before = _snapshot(outputs)
    args = [a.format(input=inputs / "in.csv") for a in OPTIONS[option]]
    status = main([*args, str(path)])
    err = capsys.readouterr().err
    if refusal is None:
        assert status == 0, err
        written = os.path.realpath(path)
        assert stat.S_ISREG(os.lstat(written).st_mode)
        head = open(written, "rb").read(8)
        assert head == b"\x89PNG\r\n\x1a\n" if suffix else head != BEFORE[:8]
        # a link stays a link; its target is replaced
        assert {p: m for p, m in _snapshot(outputs).items() if m[1] is not None} == {
            p: m for p, m in before.items() if m[1] is not None}
        folders = {outputs, os.path.dirname(written)}
        assert [p for folder in folders for p in os.listdir(folder) if p.endswith(".part")] == []
    else:
        assert status == 2
        assert err.count("\n") == 1 and refusal.format(tmp=outputs) in err.replace("'", ""), err
        assert _snapshot(outputs) == before


# ---------------------------------------------------------------------------------------------
# Cells a spreadsheet would run


# text as it is in the input -> the cell written by default
FORMULAS = {
    "=cmd|' /C calc'!A0": "'=cmd|' /C calc'!A0",
    "+SUM(1+1)": "'+SUM(1+1)",
    "@SUM(A1)": "'@SUM(A1)",
    "-2+3": "'-2+3",
    "=1+1": "'=1+1",
    "-5": "-5",  # a number, read as one
    "+1.5e3": "+1.5e3",
    "plain": "plain",
}


def _long_file(tmp, id_name="store"):
    rows = "".join(f'"{label}",{d},{v!r}\n' for label in FORMULAS
                   for d, v in zip(DAYS.strftime("%Y-%m-%d"), map(float, seasonal_series(56, 7))))
    path = tmp / "long.csv"
    path.write_text(f"{id_name},day,sales\n" + rows)
    return path


def _read_cells(path):
    with open(path, newline="", encoding="utf-8") as stream:
        return list(csv.reader(stream))


@pytest.mark.parametrize("raw", [False, True])
def test_formula_ids_and_column_names_are_escaped(tmp_path, capsys, raw):
    long, out = _long_file(tmp_path, id_name="=HYPERLINK(1)"), tmp_path / "out.csv"
    extra = ["--raw-cells"] if raw else []
    status = main(["decompose-many", str(long), "--id-column", "=HYPERLINK(1)", "--time-column", "day", "--value-column",
                   "sales", "--engine", "serial", "--out", str(out), *extra])
    assert status == 0, capsys.readouterr().err
    rows = _read_cells(out)
    assert rows[0][0] == ("=HYPERLINK(1)" if raw else "'=HYPERLINK(1)")
    ids = list(dict.fromkeys(row[0] for row in rows[1:]))
    assert ids == (list(FORMULAS) if raw else list(FORMULAS.values()))
    assert all(not cell.startswith("'") for row in rows[1:] for cell in row[1:])  # numbers stay numbers


def test_formula_column_names_of_a_wide_file_are_escaped(tmp_path, capsys):
    names = ["=1+1", "@x", "-7", "ok"]
    series = {name: seasonal_series(56, 7, seed=i) for i, name in enumerate(names)}
    wide = tmp_path / "wide.csv"
    pd.DataFrame({"day": DAYS.strftime("%Y-%m-%d"), **series}).to_csv(wide, index=False)
    out = tmp_path / "out.csv"
    assert main(["decompose-many", str(wide), "--engine", "serial", "--out", str(out)]) == 0, capsys.readouterr().err
    ids = list(dict.fromkeys(row[0] for row in _read_cells(out)[1:]))
    assert ids == ["'=1+1", "'@x", "-7", "ok"]


def test_formula_names_of_mssa_channels_are_escaped(tmp_path, capsys):
    frame = pd.DataFrame({"day": DAYS.strftime("%Y-%m-%d"), "+a": seasonal_series(56, 7, seed=1),
                          "b": seasonal_series(56, 7, seed=2)})
    frame.to_csv(tmp_path / "in.csv", index=False)
    out = tmp_path / "out.csv"
    assert main(["decompose", str(tmp_path / "in.csv"), "--method", "mssa", "--out", str(out)]) == 0, capsys.readouterr().err
    header = [cell for row in _read_cells(out)[:2] for cell in row]  # part and channel
    assert "'+a" in header and "+a" not in header


# ---------------------------------------------------------------------------------------------
# Signals


# The child writes the real table into its temporary file, then waits there for the signal.
SLOW_WRITER = """
import sys, time
import quorel._cli as cli
real = cli.write_csv
def slow(frame, stream, **options):
    real(frame, stream, **options)
    stream.flush()
    print("writing", flush=True)
    time.sleep(60)
cli.write_csv = slow
sys.exit(cli.main(sys.argv[1:]))
"""


def _ignoring_sighup():
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


# signals sent, in order -> the one that stops the run
SIGNAL_CASES = {
    "SIGINT": ([signal.SIGINT], signal.SIGINT),
    "SIGTERM": ([signal.SIGTERM], signal.SIGTERM),
    "SIGHUP": ([signal.SIGHUP], signal.SIGHUP),
    "SIGHUP under nohup, then SIGTERM": ([signal.SIGHUP, signal.SIGTERM], signal.SIGTERM),
}


@pytest.mark.parametrize("case", SIGNAL_CASES)
def test_a_signal_during_a_write_leaves_no_part_file_and_the_target_whole(tmp_path, case):
    sent, stopping = SIGNAL_CASES[case]
    path, out = tmp_path / "in.csv", tmp_path / "out.csv"
    path.write_text(TABLE)
    out.write_bytes(BEFORE)
    child = subprocess.Popen([sys.executable, "-c", SLOW_WRITER, "decompose", str(path), "--out", str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(),
                             preexec_fn=_ignoring_sighup if "nohup" in case else None)
    try:
        while (line := child.stdout.readline()) and line != "writing\n":
            pass
        assert line == "writing\n", child.stderr.read()
        assert any(p.endswith(".part") and os.path.getsize(tmp_path / p) > 1000 for p in os.listdir(tmp_path))
        for signum in sent:
            child.send_signal(signum)
            time.sleep(0.3)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 128 + stopping
    assert err == f"quorel decompose: stopped by {signal.Signals(stopping).name}.\n"
    assert sorted(os.listdir(tmp_path)) == ["in.csv", "out.csv"]
    assert out.read_bytes() == BEFORE


# The console script's wrapper (``from _quorel_cli import main; sys.exit(main())``), with the
# package's import held up: a Ctrl-C lands while the modules load.
SLOW_IMPORT = """
import sys, time
class SlowImport:
    def find_spec(self, name, path=None, target=None):
        if name == "quorel._cli":
            print("importing", flush=True)
            time.sleep(60)
        return None
sys.meta_path.insert(0, SlowImport())
from _quorel_cli import main
sys.exit(main())
"""


def test_ctrl_c_during_the_console_scripts_imports_prints_one_line():
    child = subprocess.Popen([sys.executable, "-c", SLOW_IMPORT, "decompose", "in.csv"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env(),
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.default_int_handler))
    try:
        assert child.stdout.readline() == "importing\n", child.stderr.read()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, err) == (130, "quorel: stopped by SIGINT.\n")


def test_a_later_run_removes_only_stale_part_files_of_its_own(tmp_path, capsys):
    path, out = tmp_path / "in.csv", tmp_path / "out.csv"
    path.write_text(TABLE)
    old = time.time() - 3600

    def part(name, age=old):
        (tmp_path / name).write_bytes(b"x" * 100)
        os.utime(tmp_path / name, (age, age))
        return name

    stale = part(".out.csv.a1b2c3d4.part")  # left by a run that was killed
    young = part(".out.csv.e5f6g7h8.part", age=time.time())  # perhaps just created by a live run
    others = [part(".other.csv.a1b2c3d4.part"), part(".out.csv.part"), part(".out.csv.toolong12.part.bak"),
              part("out.csv.a1b2c3d4.part")]
    held = part(".out.csv.zzzzzzzz.part")  # written by a live run, which holds its lock
    with open(tmp_path / held, "rb") as live:
        fcntl.flock(live, fcntl.LOCK_EX)
        assert main(["decompose", str(path), "--out", str(out)]) == 0, capsys.readouterr().err
    left = set(os.listdir(tmp_path))
    assert stale not in left
    assert {young, held, *others} <= left


# ---------------------------------------------------------------------------------------------
# Input that never ends

# The child imports everything, then lowers its address-space limit to what it uses plus
# HEADROOM, so that an input without end meets the bound quickly and safely.
HEADROOM = 384 << 20
LIMITED = f"""
import resource, sys
import pandas, quorel._cli
pages = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (pages + {HEADROOM}, resource.RLIM_INFINITY))
sys.exit(quorel._cli.main(sys.argv[1:]))
"""
LINE = b"x,1.5\n"


def _feed_forever(open_stream):
    def feed():
        try:
            with open_stream() as stream:
                block = b"x,v\n" + LINE * 100_000
                while True:
                    stream.write(block)
                    block = LINE * 100_000
        except (BrokenPipeError, ValueError, OSError):
            pass

    thread = threading.Thread(target=feed, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("kind", ["regular file", "FIFO", "standard input (a pipe)", "a pipe by /dev/fd"])
def test_input_that_never_ends_stops_at_the_memory_bound(tmp_path, kind):
    command = [sys.executable, "-c", LIMITED, "decompose"]
    stdin, fds, feeder = subprocess.DEVNULL, (), None
    if kind == "regular file":
        path = tmp_path / "big.csv"
        with open(path, "wb") as stream:
            stream.write(b"x,v\n" + LINE * ((32 << 20) // len(LINE)))
        command.append(str(path))
    elif kind == "FIFO":
        path = tmp_path / "fifo"
        os.mkfifo(path)
        command.append(str(path))
        feeder = _feed_forever(lambda: open(path, "wb"))
    elif kind == "standard input (a pipe)":
        stdin = subprocess.PIPE
        command.append("/dev/stdin")
    else:
        read, write = os.pipe()
        fds = (read,)
        command.append(f"/dev/fd/{read}")
        feeder = _feed_forever(lambda: open(write, "wb"))
    child = subprocess.Popen(command, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, pass_fds=fds,
                             env=child_env())
    if fds:
        os.close(fds[0])
    if stdin is subprocess.PIPE:
        feeder = _feed_forever(lambda: child.stdin)
    try:
        err = child.stderr.read()
        child.wait(timeout=120)
    finally:
        child.kill()
        child.wait()
    message = err.decode()
    assert child.returncode == 2, message
    assert message.count("\n") == 1
    assert "reading stopped after" in message and "would not fit the" in message, message
    if feeder is not None:
        feeder.join(timeout=10)


def test_a_fifo_without_writer_is_waited_for_with_a_word(tmp_path):
    path, out = tmp_path / "fifo", tmp_path / "out.csv"
    os.mkfifo(path)
    child = subprocess.Popen([sys.executable, "-m", "quorel", "decompose", str(path), "--out", str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        ready, _, _ = select.select([child.stderr], [], [], 30)
        assert ready, "no word about the FIFO without a writer"
        assert child.stderr.readline() == f"quorel decompose: warning: no writer has opened the FIFO {str(path)!r}; " \
                                          "waiting for one (Ctrl-C to stop).\n"
        with open(path, "w") as writer:
            writer.write(TABLE)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    assert pd.read_csv(out, index_col=0).shape[0] == len(DAYS)


# ---------------------------------------------------------------------------------------------
# Messages


def _wide(columns):
    header = ",".join(f"c{i}" for i in range(columns))
    row = ",".join("1" for _ in range(columns))
    return f"{header}\n{row}\n{row}\n".encode()


# name -> (file bytes, arguments after the input, words the message holds)
MESSAGES = {
    "200,000 numeric columns": (_wide(200_000), [], "has several numeric columns (c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, "
                                "... (199,990 more)); choose one with --column."),
    "a column that is not among 200,000": (_wide(200_000), ["--column", "nope"],
                                           "its columns are: c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, ... (199,990 more)."),
    "a UTF-16 mark before UTF-8 text": (b"\xff\xfe" + TABLE.encode(), [],
                                        "starts with a UTF-16 byte-order mark, but the text after it is not UTF-16"),
    "a UTF-8 mark before UTF-16 text": (b"\xef\xbb\xbf" + TABLE.encode("utf-16-le"), [],
                                        "starts with a UTF-8 byte-order mark, but the text after it holds NUL bytes"),
}


@pytest.mark.parametrize("name", MESSAGES)
def test_messages_are_short_and_name_what_is_wrong(tmp_path, capsys, name):
    content, args, words = MESSAGES[name]
    path = tmp_path / "in.csv"
    path.write_bytes(content)
    assert main(["decompose", str(path), *args]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and len(err) < 1200
    assert words in err


def test_a_full_disk_names_the_output(tmp_path, capsys, monkeypatch):
    import quorel._cli

    def full_disk(frame, stream, **options):
        stream.write(b"day,observed\n")
        raise OSError(28, "No space left on device")  # as a write to a full disk raises it: no file name

    monkeypatch.setattr(quorel._cli, "write_csv", full_disk)
    path, out = tmp_path / "in.csv", tmp_path / "out.csv"
    path.write_text(TABLE)
    assert main(["decompose", str(path), "--out", str(out)]) == 2
    assert capsys.readouterr().err == f"quorel decompose: error: --out {str(out)!r} could not be written: No space left on device.\n"
    assert sorted(os.listdir(tmp_path)) == ["in.csv"]


def test_a_file_size_limit_names_the_output(tmp_path):
    import resource

    path, out = tmp_path / "in.csv", tmp_path / "out.csv"
    path.write_text(TABLE)
    done = subprocess.run([sys.executable, "-m", "quorel", "decompose", str(path), "--out", str(out)],
                          capture_output=True, text=True, env=child_env(), timeout=120,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000)))
    assert done.returncode == 2
    assert done.stderr == f"quorel decompose: error: --out {str(out)!r} could not be written: File too large.\n"
    assert sorted(os.listdir(tmp_path)) == ["in.csv"]
