"""The command line's files: CSV read as people have them, outputs written whole or not at all.

Reading detects what a file does not say: the encoding (UTF-8 with or without a byte-order mark,
UTF-16 with one, else Windows-1252/Latin-1), the separator (a spreadsheet's ``sep=`` line, else
the one of comma, semicolon, tab or bar that splits the first lines into equally many fields,
more than one), a decimal comma (beside a separator other than the comma) and the date format of
the time column, day-first or month-first. ``--encoding``, ``--sep``, ``--decimal`` and ``--date-format`` override each guess.
Nothing is dropped or coerced: a date that does not parse, a value cell that is not a number and
a row with the wrong number of fields are errors that name the cell and its line. Reading is
bounded: a NUL byte (a binary file, ``/dev/zero``), a line longer than ``MAX_LINE`` bytes, a
field longer than ``MAX_FIELD`` characters or a table that would not fit the memory the process
may use (a FIFO fed forever) ends it at once with one line.

Writing goes through :class:`Outputs`: every output path is checked before any work is done (not
an input, not named twice, no directory, device, FIFO or socket, a symbolic link followed to its
target, in a directory that exists and can be written, a plot format matplotlib knows), each
result is written to a locked temporary file beside its target, and the files are renamed into
place only once all of them are complete. Tables are written by :func:`write_csv`, which escapes
text cells a spreadsheet would run as formulas.
"""

from __future__ import annotations

import argparse
import codecs
import csv
import fcntl
import io
import os
import re
import select
import stat
import tempfile
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, BinaryIO

import numpy as np

from quorel._memory import available_memory
from quorel._cli_signals import held

# No number, date or label is this long: a longer field is a wrong file (an unclosed quote, a
# binary blob), refused before it costs memory.
MAX_FIELD = 1 << 20
# Room for a wide file of many thousand series on one line, not for a file with no line breaks.
MAX_LINE = 16 << 20
_CHUNK = 1 << 20

# When two separators split the lines equally well, the earlier one here wins: a semicolon file
# commonly holds decimal commas, never the reverse.
_SEPARATOR_PREFERENCE = (";", "\t", ",", "|")
_SEPARATOR_NAMES = {",": "comma", ";": "semicolon", "\t": "tab", "|": "bar"}
MISSING = frozenset({"", "na", "n/a", "nan", "null", "none", "#n/a"})
# A number with the given decimal sign, and one that has a fractional part.
_NUMBER = {sign: re.compile(rf"[+-]?(?:\d+\{sign}?\d*|\{sign}\d+)(?:[eE][+-]?\d+)?") for sign in ".,"}
_FRACTION = {sign: re.compile(rf"[+-]?(?:\d+\{sign}\d*|\{sign}\d+)(?:[eE][+-]?\d+)?") for sign in ".,"}
_INTEGER = re.compile(r"[+-]?\d+")
_PLAIN = {sign: frozenset("0123456789+-eE \t" + sign) for sign in (".", ",")}
_ISO_DATE = re.compile(r"\d{4}-\d{1,2}(?:-\d{1,2}(?:[T ]\d{1,2}:\d{2}(?::\d{2}(?:\.\d+)?)?)?)?(?:Z|[+-]\d{2}:?\d{2})?")
_NUMERIC_DATE = re.compile(r"(\d{1,2})([./-])(\d{1,2})\2(\d{4}|\d{2})((?: \d{1,2}:\d{2}(?::\d{2})?)?)")
# A month and a year: "Jan 1920", "January 1920", "Jan. 1920".
_MONTH_YEAR = re.compile(r"([A-Za-z]{3,9})(\.?) (\d{4})")
# Years as whole numbers: a column of them rising by one is a time axis.
_YEAR = re.compile(r"\d{4}")
# Rows scanned to guess the separator and the decimal sign.
_SNIFF_ROWS = 50
_DECIMAL_ROWS = 1000


class UserError(Exception):
    """A mistake in the command line or the input file, reported as one line."""


def pandas() -> Any:
    """The pandas module, or a user error saying how to install it."""
    try:
        import pandas
    except ImportError:
        raise UserError("the command line reads CSV files with pandas: pip install 'quorel[pandas]'.") from None
    return pandas


# ---------------------------------------------------------------------------------------------
# Options


@dataclass(frozen=True)
class ReadOptions:
    """How to read the input: each ``None`` is detected from the file."""

    sep: str | None = None
    decimal: str | None = None
    encoding: str | None = None
    date_format: str | None = None
    thousands: str | None = None


def _separator(text: str) -> str:
    named = {"comma": ",", "semicolon": ";", "tab": "\t", "bar": "|", "\\t": "\t"}
    value = named.get(text.lower(), text)
    if len(value) != 1 or value in "\"\r\n0123456789.":
        raise argparse.ArgumentTypeError(f"expected one separator character (or comma, semicolon, tab, bar), got {text!r}")
    return value


def add_reading_arguments(parser: argparse.ArgumentParser) -> None:
    """The options that override what reading detects."""
    group = parser.add_argument_group("reading the file (each is detected when not given)")
    group.add_argument("--sep", type=_separator, metavar="CHAR", help="field separator: a character, or comma, semicolon, tab, bar")
    group.add_argument("--decimal", choices=(".", ","), metavar="SIGN", help="decimal sign of the numbers: . or ,")
    group.add_argument("--thousands", choices=(".", ",", "'", " "), metavar="SIGN",
                       help="thousands separator of the numbers: . , ' or a space (not read unless given)")
    group.add_argument("--encoding", metavar="NAME", help="text encoding such as utf-8 or latin-1")
    group.add_argument("--date-format", metavar="FORMAT", help="format of the dates, such as %%d.%%m.%%Y (strftime codes)")


def reading_options(args: argparse.Namespace) -> ReadOptions:
    """The reading options given on the command line."""
    return ReadOptions(args.sep, args.decimal, args.encoding, args.date_format, getattr(args, "thousands", None))


# ---------------------------------------------------------------------------------------------
# From bytes to rows of cells


def read_text(path: str, encoding: str | None = None) -> str:
    """The file's text, read in bounded steps as the module says and decoded.

    Reading stops, with one line naming how much was read, once the table read so far would
    not fit the memory this process may use (:func:`reading_cost`): a FIFO or a pipe that never
    ends is refused before the system runs out of memory, as a file too large is.
    """
    if not os.path.exists(path):
        raise UserError(f"input file {path!r} does not exist.")
    if os.path.isdir(path):
        raise UserError(f"input file {path!r} is a directory.")
    budget = available_memory()
    chunks: list[bytes] = []
    size = cells = 0
    since_newline = 0  # bytes of the line still open at the end of the chunks read so far
    with _open_input(path) as (pending, stream):
        while True:
            try:
                chunk, pending = pending or stream.read(_CHUNK), b""
            except OSError as exc:
                raise UserError(f"{path!r} could not be read: {exc.strerror or exc}.") from None
            if not chunk:
                break
            if not chunks and b"\0" in chunk:
                if chunk.startswith(codecs.BOM_UTF8):
                    raise UserError(f"{path!r} starts with a UTF-8 byte-order mark, but the text after it holds NUL bytes "
                                    "as UTF-16 does; remove the mark or choose the encoding with --encoding.")
                if not chunk.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
                    raise UserError(f"{path!r} is not a text file: it holds NUL bytes.")
            # The line the chunk continues, and the one it leaves open; a line that lies inside
            # one chunk is shorter than a chunk.
            first = chunk.find(b"\n")
            continued = since_newline + (len(chunk) if first < 0 else first)
            since_newline = continued if first < 0 else len(chunk) - chunk.rfind(b"\n") - 1
            if max(continued, since_newline) > MAX_LINE:
                raise UserError(f"{path!r} has a line longer than {MAX_LINE >> 20} MiB; it is not a CSV table.")
            size += len(chunk)
            cells += sum(map(chunk.count, _CELL_ENDS))
            if budget is not None and reading_cost(size, cells) > budget:
                raise UserError(f"{path!r}: reading stopped after {_amount(size)}: a table this long would not fit the "
                                f"{_amount(budget)} of memory this process may use.")
            chunks.append(chunk)
    data = b"".join(chunks)
    del chunks
    text = _decode(path, data, encoding)
    if "\0" in text:
        raise UserError(f"{path!r} is not a text file: it holds NUL characters.")
    return text


# Bytes that end a cell in one dialect or another; counting them all overestimates the cells.
_CELL_ENDS = (b",", b";", b"\t", b"|", b"\n")
# What reading a table costs at its peak, measured on files narrow and wide: per byte of text
# (the bytes, their text, the text kept for line numbers) and per cell (its string, its places in
# a row and a column, its number).
COST_PER_BYTE = 7
COST_PER_CELL = 120


def reading_cost(size: int, cells: int) -> int:
    """Bytes of memory reading a table of ``size`` bytes and about ``cells`` cells takes at its peak."""
    return COST_PER_BYTE * size + COST_PER_CELL * cells


def _amount(count: int) -> str:
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if count >= scale:
            return f"{count / scale:.3g} {unit}"
    return f"{count} bytes"


# How long a FIFO may stay silent before the program says what it is waiting for.
WRITER_WAIT = 1.0


@contextmanager
def _open_input(path: str) -> Iterator[tuple[bytes, BinaryIO]]:
    """``path`` opened for reading, with the first bytes already read (or none); a FIFO without
    a writer is waited for with a word, not in silence.

    Opening a FIFO blocks until a writer opens it, so it is opened without blocking and polled;
    when nothing has come after ``WRITER_WAIT`` seconds and no writer is connected, a warning says
    so, and reading goes on once a writer comes (Ctrl-C stops it).
    """
    try:
        fifo = stat.S_ISFIFO(os.stat(path).st_mode)
    except OSError:
        fifo = False
    if not fifo:
        with open(path, "rb") as stream:
            yield b"", stream
        return
    handle = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        poller = select.poll()
        poller.register(handle, select.POLLIN | select.POLLHUP)
        first = b""
        if not poller.poll(int(WRITER_WAIT * 1000)):
            try:
                first = os.read(handle, _CHUNK)
                writer = True
            except BlockingIOError:
                writer = True  # connected, only quiet
            else:
                writer = bool(first)
            if not writer:
                warnings.warn(f"no writer has opened the FIFO {path!r}; waiting for one (Ctrl-C to stop).", stacklevel=2)
                poller.poll()
        os.set_blocking(handle, True)
        with open(handle, "rb", closefd=False) as stream:
            yield first, stream
    finally:
        os.close(handle)


def _decode(path: str, data: bytes, encoding: str | None) -> str:
    """``data`` as text: in ``encoding``, or by its byte-order mark, or UTF-8, or else Windows-1252/Latin-1."""
    if encoding is not None:
        try:
            return data.decode(encoding).removeprefix("\ufeff")
        except LookupError:
            raise UserError(f"--encoding {encoding!r} is not a known text encoding.") from None
        except UnicodeDecodeError as exc:
            raise UserError(f"{path!r} is not {encoding} text: byte {data[exc.start]:#04x} at offset {exc.start}; "
                            "choose the encoding with --encoding.") from None
    if data.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
        # Text in UTF-16 has a NUL byte beside every separator and line end; text without any
        # behind the mark is in another encoding.
        body = data[2:1 << 16]
        if body and b"\0" not in body:
            raise UserError(f"{path!r} starts with a UTF-16 byte-order mark, but the text after it is not UTF-16 "
                            "(it holds no NUL bytes); remove the mark or choose the encoding with --encoding.")
        try:
            return data.decode("utf-16")
        except UnicodeDecodeError:
            raise UserError(f"{path!r} starts with a UTF-16 byte-order mark but is not UTF-16 text; "
                            "choose the encoding with --encoding.") from None
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        if data.startswith(codecs.BOM_UTF8):
            raise UserError(f"{path!r} starts with a UTF-8 byte-order mark but is not UTF-8 text; "
                            "choose the encoding with --encoding.") from None
    # Not UTF-8: a legacy single-byte file. Windows-1252 agrees with Latin-1 on every letter and
    # leaves five bytes undefined, for which Latin-1 is the only reading left.
    try:
        return data.decode("cp1252")
    except UnicodeDecodeError:
        return data.decode("latin-1")


# A comment line (``#`` first) becomes an empty line, so that the lines keep their numbers.
_COMMENT = re.compile(r"^[ \t]*#[^\r\n]*", re.M)
_DECLARED_SEPARATOR = re.compile(r"\s*sep=([^\r\n])[ \t]*(?:\r\n|\r|\n)")


def sniff_separator(text: str) -> str:
    """The separator that splits the first lines into equally many fields, more than one.

    Among those, the one giving the most fields wins (ties go to semicolon, tab, comma, bar); a
    file of one column reads the same with any, and gets the comma.
    """
    head = text[: 1 << 16]
    sample = [line for line in head.splitlines()[: _SNIFF_ROWS + 1] if line.strip()]
    if len(head) < len(text) and len(sample) > 1:
        sample.pop()  # it may be cut short
    best, best_fields = ",", 1
    for sep in _SEPARATOR_PREFERENCE:
        try:
            counts = {len(row) for row in csv.reader(sample, delimiter=sep) if row}
        except csv.Error:
            continue
        if len(counts) == 1 and (fields := counts.pop()) > best_fields:
            best, best_fields = sep, fields
    return best


@dataclass
class Cells:
    """A CSV file as text cells: a header and columns of equal length.

    The line each row ends on is worked out only when a message needs it, by reading the text
    again with line numbers: counting them for every row costs more than reading the file.
    """

    path: str
    header: list[str]
    columns: list[list[str]]
    sep: str
    decimal: str
    text: str
    _lines: list[int] | None = None

    def line(self, row: int) -> int:
        """The file line on which data row ``row`` (from 0, below the header) ends."""
        if self._lines is None:
            rows, lines = _split(self.path, self.text, self.sep, numbered=True)
            self._lines = _tidy(self.path, rows, lines, self.sep)[1][1:]
        return self._lines[row]


def _split(path: str, text: str, sep: str, *, numbered: bool) -> tuple[list[list[str]], list[int]]:
    """The non-empty rows of ``text``, with the line each ends on when ``numbered`` (else no lines)."""
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=sep, strict=True)
    limit = csv.field_size_limit()
    csv.field_size_limit(MAX_FIELD)
    try:
        if not numbered:
            return list(filter(None, reader)), []
        rows: list[list[str]] = []
        lines: list[int] = []
        for row in reader:
            if row:
                rows.append(row)
                lines.append(reader.line_num)
        return rows, lines
    except csv.Error as exc:
        if not numbered:
            return _split(path, text, sep, numbered=True)  # raises again, now knowing the line
        where = f"line {reader.line_num} of {path!r}"
        if "field larger than field limit" in str(exc):
            raise UserError(f"{where} has a field longer than {MAX_FIELD >> 20} MiB; it is not a CSV table.") from None
        raise UserError(f"{where} is not valid CSV: {exc}.") from None
    finally:
        csv.field_size_limit(limit)


def _tidy(path: str, rows: list[list[str]], lines: list[int], sep: str) -> tuple[list[list[str]], list[int]]:
    """Rows of the header's width: a blank row of another width is left out, any other refused.

    ``lines`` may be empty (not counted); a message that needs them is then made by the caller
    reading the text again with line numbers.
    """
    width = len(rows[0])
    if {len(row) for row in rows} == {width}:
        return rows, lines
    keep = [i for i, row in enumerate(rows) if len(row) == width or any(cell.strip() for cell in row)]
    for i in keep:
        if len(rows[i]) != width:
            if not lines:
                raise _Renumber
            raise UserError(
                f"line {lines[i]} of {path!r} has {len(rows[i])} fields, the header has {width} "
                f"({_SEPARATOR_NAMES.get(sep, repr(sep))}-separated); choose the separator with --sep."
            )
    return [rows[i] for i in keep], [lines[i] for i in keep] if lines else []


class _Renumber(Exception):
    """A message needs line numbers that were not counted."""


def read_cells(path: str, options: ReadOptions) -> Cells:
    """Read ``path`` into text cells, detecting what ``options`` leaves open."""
    text = _COMMENT.sub("", read_text(path, options.encoding))
    declared = _DECLARED_SEPARATOR.match(text)
    if declared:  # spreadsheet programs write "sep=;" above the header to name the separator
        text = "\n" + text[declared.end():]
    limit = csv.field_size_limit()
    csv.field_size_limit(MAX_FIELD)
    try:
        sep = options.sep or (declared.group(1) if declared else sniff_separator(text))
    finally:
        csv.field_size_limit(limit)
    rows, lines = _split(path, text, sep, numbered=False)
    if len(rows) < 2:
        raise UserError(f"{path!r} holds no data (a header row and at least one row of values are needed).")
    if all(is_number(cell, ".") or is_number(cell, ",") for cell in rows[0]):
        first_line = _split(path, text, sep, numbered=True)[1][0]
        raise UserError(f"{path!r} has no header row: line {first_line} holds numbers; add a line naming the columns.")
    try:
        rows, lines = _tidy(path, rows, lines, sep)
    except _Renumber:  # the same rows again, with their lines for the message
        rows, lines = _tidy(path, *_split(path, text, sep, numbered=True), sep)
    if len(rows) < 2:
        raise UserError(f"{path!r} holds no data (a header row and at least one row of values are needed).")
    header = [name.strip() or f"Unnamed: {i}" for i, name in enumerate(rows[0])]
    if len(set(header)) < len(header):
        twice = next(name for i, name in enumerate(header) if name in header[:i])
        raise UserError(f"{path!r} names the column {clip(twice)!r} twice.")
    columns = [list(column) for column in zip(*rows[1:], strict=True)]
    del rows
    if options.thousands is not None:
        if options.thousands == (options.decimal or "."):
            raise UserError(f"--thousands {options.thousands!r} is the decimal sign too; give --decimal the other one.")
        decimal = options.decimal or "."
        grouped = re.compile(r"[+-]?\d{1,3}(?:" + re.escape(options.thousands) + r"\d{3})+(?:" + re.escape(decimal) + r"\d*)?")
        columns = [[cell.strip().replace(options.thousands, "") if grouped.fullmatch(cell.strip()) else cell for cell in column]
                   for column in columns]
    decimal = options.decimal or _sniff_decimal(columns, sep)
    return Cells(path, header, columns, sep, decimal, text)


def _sniff_decimal(columns: Sequence[Sequence[str]], sep: str) -> str:
    """',' when numbers are written with a decimal comma and none with a point, else '.'.

    A comma-separated file can hold decimal commas only in quoted cells, so there the point is
    taken unless ``--decimal ,`` says otherwise.
    """
    if sep == ",":
        return "."
    commas = points = 0
    for column in columns:
        for cell in column[:_DECIMAL_ROWS]:
            cell = cell.strip()
            if _FRACTION[","].fullmatch(cell):
                commas += 1
            elif _FRACTION["."].fullmatch(cell):
                points += 1
    return "," if commas and not points else "."


# ---------------------------------------------------------------------------------------------
# From cells to values


def is_number(cell: str, decimal: str) -> bool:
    """Whether a cell holds a number written with ``decimal`` (a missing marker is not one)."""
    return _NUMBER[decimal].fullmatch(cell.strip()) is not None


def first_value(column: Sequence[str]) -> str | None:
    """The first cell that is not empty or a missing-value marker."""
    return next((c for c in column if c.strip().lower() not in MISSING), None)


def numbers(cells: Cells, index: int, what: str) -> Any:
    """Column ``index`` as float64 (missing markers become NaN), or an error naming the first bad cell.

    Each cell is converted by Python's ``float``, which gives the float64 nearest to its digits,
    so a file written with ``repr`` reads back exactly.
    """
    pattern = _NUMBER[cells.decimal]
    column = cells.columns[index]
    # Fast path: cells of digits, signs, exponents and the decimal sign only, where Python's
    # float reads exactly the numbers the pattern allows. Anything else (a missing marker, an
    # empty cell, text) is judged cell by cell below.
    if set("".join(column)) <= _PLAIN[cells.decimal]:
        try:
            texts = column if cells.decimal == "." else [c.replace(",", ".") for c in column]
            return np.array(list(map(float, texts)), dtype=np.float64)
        except ValueError:
            pass
    out = np.empty(len(column))
    for row, cell in enumerate(column):
        text = cell.strip()
        if text.lower() in MISSING:
            out[row] = np.nan
        elif pattern.fullmatch(text):
            out[row] = float(text.replace(",", ".") if cells.decimal == "," else text)
        else:
            raise UserError(_not_a_number(cells, index, row, what))
    return out


def _not_a_number(cells: Cells, index: int, row: int, what: str) -> str:
    cell = cells.columns[index][row]
    hint = ""
    other = "," if cells.decimal == "." else "."
    if _NUMBER[other].fullmatch(cell.strip()):
        hint = f"; it reads as a number with --decimal {other}"
    elif cells.decimal == "." and cells.sep == "," and re.fullmatch(r"[+-]?\d+(?:,\d{3})+(?:\.\d*)?", cell.strip()):
        hint = "; thousands separators are not read, write the number without them"
    return (f"{what} {cells.header[index]!r} of {cells.path!r} is not numeric: line {cells.line(row)} holds "
            f"{_show(cell)}{hint}.")


def integers_or_numbers(cells: Cells, index: int, what: str) -> Any:
    """Column ``index`` as int64 when every cell is a whole number, else as float64."""
    column = cells.columns[index]
    if all(_INTEGER.fullmatch(c.strip()) for c in column):
        try:
            return np.array([int(c) for c in column], dtype=np.int64)
        except OverflowError:
            pass
    return numbers(cells, index, what)


def _show(cell: str) -> str:
    return repr(cell if len(cell) <= 40 else cell[:40] + "...")


def dates(cells: Cells, index: int, date_format: str | None, *, required: bool, guess: bool = True) -> Any:
    """Column ``index`` as a DatetimeIndex named after it.

    With ``required`` false, None when the column does not look like dates (its first value has
    no known date form; without ``guess`` only ISO 8601 and day/month/year forms are known).
    Once it does, every value must parse: the first that does not is an error naming it, never
    a dropped row.
    """
    pd = pandas()
    column = cells.columns[index]
    name = cells.header[index]
    first = first_value(column)
    fmt = date_format or (None if first is None else _date_format(cells, index, first.strip(), guess))
    if fmt is None:
        if required:
            shown = "" if first is None else f": line {cells.line(column.index(first))} holds {_show(first)}"
            raise UserError(f"time column {name!r} of {cells.path!r} does not hold dates{shown}; "
                            "give their form with --date-format.")
        return None
    stripped = [c.strip() for c in column]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pandas' notes on time zones and guessed formats
        try:
            parsed = pd.to_datetime(pd.Series(stripped, dtype=object), format=fmt, errors="coerce")
        except (ValueError, TypeError) as exc:
            raise UserError(f"--date-format {fmt!r} cannot read the dates of {name!r}: {exc}") from None
    bad = np.flatnonzero(parsed.isna().to_numpy())
    if len(bad):
        row = int(bad[0])
        how = f"with --date-format {fmt!r}" if date_format else f"as the dates before it ({_describe(fmt)})"
        raise UserError(f"time column {name!r} of {cells.path!r} holds a value that is not a date: line "
                        f"{cells.line(row)} holds {_show(column[row])}, which does not read {how}.")
    if not pd.api.types.is_datetime64_any_dtype(parsed.dtype):
        raise UserError(f"time column {name!r} of {cells.path!r} mixes time zones; write every date in one.")
    return pd.DatetimeIndex(parsed, name=name)


def _describe(fmt: str) -> str:
    return "ISO 8601" if fmt == "ISO8601" else fmt


def _date_format(cells: Cells, index: int, first: str, guess: bool) -> str | None:
    """The format of a column of dates, judged from all its cells; None when ``first`` is no date."""
    if _ISO_DATE.fullmatch(first):
        return "ISO8601"
    match = _NUMERIC_DATE.fullmatch(first)
    if match:
        return _day_or_month_first(cells, index, match)
    month = _MONTH_YEAR.fullmatch(first)
    if month:
        return ("%b" if len(month.group(1)) == 3 else "%B") + month.group(2) + " %Y"
    if not guess or is_number(first, cells.decimal) or is_number(first, "."):
        return None  # a number is never taken for a date (a year column stays numeric)
    from pandas.tseries.api import guess_datetime_format

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        guessed: str | None = guess_datetime_format(first)
    return guessed


def _day_or_month_first(cells: Cells, index: int, match: re.Match[str]) -> str:
    """``%d{sep}%m{sep}%Y`` or ``%m{sep}%d{sep}%Y``: the one the values show.

    A first number above 12 shows day-first, a second above 12 month-first. When no value decides,
    dotted dates are day-first (that is the convention wherever dots are used); slashed or dashed
    ones are read the way that gives a regular calendar, and refused when both or neither do.
    """
    sep, clock = match.group(2), match.group(5)
    time = "" if not clock else (" %H:%M:%S" if clock.count(":") == 2 else " %H:%M")
    year = "%Y" if len(match.group(4)) == 4 else "%y"
    day_first, month_first = f"%d{sep}%m{sep}{year}{time}", f"%m{sep}%d{sep}{year}{time}"
    firsts = seconds = 0
    for cell in cells.columns[index]:
        found = _NUMERIC_DATE.fullmatch(cell.strip())
        if found:
            firsts += int(found.group(1)) > 12
            seconds += int(found.group(3)) > 12
    name = cells.header[index]
    # A mistyped date can look like the other order; the reading most values show is taken
    # (and the odd value then reported), an even split is refused.
    if firsts and firsts == seconds:
        raise UserError(f"time column {name!r} of {cells.path!r} has dates with a day first and others with a day "
                        "second; give their form with --date-format.")
    if firsts > seconds:
        return day_first
    if seconds > firsts:
        return month_first
    if sep == ".":
        return day_first
    pd = pandas()
    regular = []
    for fmt in (day_first, month_first):
        parsed = pd.to_datetime(pd.Series([c.strip() for c in cells.columns[index]]), format=fmt, errors="coerce")
        if not parsed.isna().any() and len(parsed) >= 3 and parsed.is_monotonic_increasing:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                if pd.infer_freq(pd.DatetimeIndex(parsed)) is not None:
                    regular.append(fmt)
    if len(regular) == 1:
        return regular[0]
    first = cells.columns[index][0].strip()
    raise UserError(f"time column {name!r} of {cells.path!r} does not show whether {first!r} is day-first or "
                    f"month-first; give --date-format {day_first} or {month_first}.")


# ---------------------------------------------------------------------------------------------
# Writing


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
          (stat.S_ISFIFO, "a FIFO (named pipe)"), (stat.S_ISSOCK, "a socket"))
# A temporary output is named .NAME.XXXXXXXX.part, with mkstemp's eight characters.
_PART_RANDOM = "[a-z0-9_]{8}"
# A part file younger than this is left alone even when no process holds it: it may be one a
# live run has just created and not yet locked.
STALE_AFTER = 10.0


def _kind(mode: int) -> str:
    return next((name for test, name in _KINDS if test(mode)), "not a regular file")


@dataclass
class _Part:
    """A temporary output being written: its open, locked descriptor and its target."""

    option: str
    path: str
    target: str
    temporary: str
    handle: int


@dataclass
class Outputs:
    """Output files named by options, checked before any work and written all or nothing.

    ``paths`` maps an option (``--out``) to its path or None; ``inputs`` are the files read.
    Only regular files are written: an existing output that is a directory, a device, a FIFO or
    a socket is refused, and a symbolic link is followed to its target, which is replaced in its
    own directory (and refused when it is no regular file).
    """

    paths: dict[str, str | None]
    inputs: Sequence[str]

    def check(self) -> None:
        """Refuse, with one line, any output that could not be written or would destroy a file."""
        seen: dict[str, str] = {}
        for option, path in self.paths.items():
            if path is None:
                continue
            if not path:
                raise UserError(f"{option} needs a file name.")
            target = os.path.realpath(path)
            for source in self.inputs:
                if os.path.exists(source) and (target == os.path.realpath(source) or _same_file(path, source)):
                    raise UserError(f"{option} {path!r} is the input file; choose another path, the input is left as it is.")
            if target in seen:
                raise UserError(f"{option} {path!r} is the same file as {seen[target]}; choose two paths.")
            seen[target] = option
            _refuse_special(option, path, target)
            folder = os.path.dirname(target)
            if not os.path.isdir(folder):
                shown = folder if os.path.islink(path) else os.path.dirname(path) or "."
                raise UserError(f"{option} {path!r}: the directory {shown!r} does not exist.")
            if not os.access(folder, os.W_OK | os.X_OK) or (os.path.exists(target) and not os.access(target, os.W_OK)):
                raise UserError(f"{option} {path!r} cannot be written: permission denied.")

    def write(self, writers: dict[str, Callable[[BinaryIO], None]]) -> list[str]:
        """Write each option's file through a temporary file; rename them all when all are done.

        Each writer gets a binary stream on a temporary file beside the target (in the target's
        own directory when the path is a symbolic link); the file stays locked while this run
        lives, so another run can tell it from one left by a run that was killed, and removes
        only those. On any failure, or a signal, the temporary files are removed and no target
        is touched. Returns the paths written, in the order of ``writers``.
        """
        parts: list[_Part] = []
        try:
            for option, write in writers.items():
                path = self.paths[option]
                assert path is not None
                target = os.path.realpath(path)
                folder, name = os.path.split(target)
                remove_stale_parts(folder, name)
                try:
                    with held():
                        handle, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=folder)
                        parts.append(_Part(option, path, target, temporary, handle))
                        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    with open(handle, "wb", closefd=False) as stream:
                        write(stream)
                    mode = os.stat(target).st_mode & 0o7777 if os.path.exists(target) else 0o666 & ~_umask()
                    os.fchmod(handle, mode)
                except OSError as exc:
                    raise _write_error(option, path, exc) from None
            with held():
                for part in parts:
                    _refuse_special(part.option, part.path, part.target)  # it may have changed meanwhile
                for part in parts:
                    try:
                        os.replace(part.temporary, part.target)
                    except OSError as exc:
                        raise _write_error(part.option, part.path, exc) from None
                    part.temporary = ""
        finally:
            with held():
                for part in parts:
                    if part.temporary:
                        try:
                            os.remove(part.temporary)
                        except FileNotFoundError:
                            pass
                    os.close(part.handle)
        return [part.path for part in parts]


def _refuse_special(option: str, path: str, target: str) -> None:
    """Refuse an output that exists and is not a regular file (or links to one that is not)."""
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        return
    except OSError as exc:
        raise UserError(f"{option} {path!r} cannot be checked: {exc.strerror}.") from None
    if stat.S_ISREG(mode):
        return
    kind = _kind(mode)
    if os.path.islink(path):
        raise UserError(f"{option} {path!r} is a symbolic link to {target!r}, which is {kind}; "
                        "only a regular file is replaced, name one.")
    raise UserError(f"{option} {path!r} is {kind}; only a regular file is replaced, name one.")


def _write_error(option: str, path: str, exc: OSError) -> UserError:
    reason = exc.strerror or " ".join(str(exc).split()) or type(exc).__name__
    return UserError(f"{option} {path!r} could not be written: {reason}.")


def remove_stale_parts(folder: str, name: str) -> list[str]:
    """Remove the temporary files of target ``name`` in ``folder`` that runs killed on the way left.

    Only files of this program's naming (``.NAME.XXXXXXXX.part``), owned by this user, at least
    ``STALE_AFTER`` seconds old and locked by no live process are removed: a run writing the same
    target at the same time holds its file locked. Returns the paths removed.
    """
    pattern = re.compile(re.escape(f".{name}.") + _PART_RANDOM + re.escape(".part"))
    removed: list[str] = []
    try:
        entries = [entry for entry in os.listdir(folder) if pattern.fullmatch(entry)]
    except OSError:
        return removed
    now = time.time()
    for entry in entries:
        candidate = os.path.join(folder, entry)
        try:
            handle = os.open(candidate, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            info = os.fstat(handle)
            if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid() or now - info.st_mtime < STALE_AFTER:
                continue
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                continue  # a live run is writing it
            named = os.lstat(candidate)
            if (named.st_dev, named.st_ino) == (info.st_dev, info.st_ino):
                os.remove(candidate)
                removed.append(candidate)
        except OSError:
            continue
        finally:
            os.close(handle)
    return removed


# Spreadsheets run a cell that starts with one of these as a formula (OWASP's list for CSV
# injection); a cell that is a plain number is read as that number whatever its sign.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
_PLAIN_NUMBER = re.compile(r"[+-]?(?:\d+(?:[.,]\d*)?|[.,]\d+)(?:[eE][+-]?\d+)?")


def formula_safe(cell: str) -> str:
    """``cell`` with a leading ``'`` when a spreadsheet would run it as a formula, else as it is."""
    if cell.startswith(FORMULA_STARTS) and not _PLAIN_NUMBER.fullmatch(cell):
        return "'" + cell
    return cell


def _safe_labels(index: Any) -> Any:
    pd = pandas()

    def safe(label: Any) -> Any:
        if isinstance(label, tuple):
            return tuple(safe(part) for part in label)
        return formula_safe(label) if isinstance(label, str) else label

    names = [safe(name) for name in index.names]
    if isinstance(index, pd.MultiIndex):
        return pd.MultiIndex.from_tuples([safe(label) for label in index], names=names)
    if index.dtype == object or pd.api.types.is_string_dtype(index.dtype):
        return pd.Index([safe(label) for label in index], dtype=index.dtype, name=names[0])
    return index.rename(names[0])


def write_csv(frame: Any, stream: BinaryIO, *, index: bool = True, raw: bool = False) -> None:
    """Write ``frame`` as UTF-8 CSV; unless ``raw``, every text cell a spreadsheet would run as a
    formula (labels and names included) gets a leading ``'``: numbers stay numbers."""
    if index and frame.columns.nlevels > 1 and frame.index.name is not None:
        # Two header rows: the time column's name goes in the first, not on a row of its own.
        frame, index = frame.reset_index(), False
    if not raw:
        frame = frame.copy(deep=False)
        frame.columns = _safe_labels(frame.columns)
        frame.index = _safe_labels(frame.index)
        for position in range(frame.shape[1]):
            column = frame.iloc[:, position]
            if column.dtype != object and not pandas().api.types.is_string_dtype(column.dtype):
                continue
            # An id column repeats each label on every row: each label is judged once.
            if any(isinstance(v, str) and formula_safe(v) != v for v in pandas().unique(column)):
                frame.isetitem(position, column.map(lambda v: formula_safe(v) if isinstance(v, str) else v))
    text = io.TextIOWrapper(stream, encoding="utf-8", newline="", write_through=True)
    try:
        frame.to_csv(text, index=index, lineterminator="\n")
    finally:
        text.flush()
        text.detach()


def add_table_arguments(parser: argparse.ArgumentParser) -> None:
    """The option that writes text cells as they are, formulas included."""
    parser.add_argument(
        "--raw-cells", action="store_true",
        help="write text cells (ids, column names) as they are; by default a cell starting with =, +, -, @, a tab or "
        "a carriage return gets a leading ' so that spreadsheets show it instead of running it as a formula",
    )


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def plot_format(option: str, path: str | None) -> str | None:
    """The image format of a plot path (its extension), or an error before any work is done."""
    if path is None:
        return None
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        raise UserError(f"{option} needs matplotlib: pip install 'quorel[plot]'.") from None
    extension = os.path.splitext(path)[1].lstrip(".").lower()
    known = FigureCanvasBase.get_supported_filetypes()
    if extension not in known:
        raise UserError(f"{option} {path!r}: the image format is taken from the extension, one of {', '.join(sorted(known))}.")
    return extension


# ---------------------------------------------------------------------------------------------
# Messages

# An error line stays readable: lists show their first names and a count of the rest, and a line
# that is still longer keeps its beginning and its end.
MAX_MESSAGE = 1000
_LISTED = 10


def listing(names: Sequence[str], most: int = _LISTED) -> str:
    """``names`` joined by commas, each shortened, the list cut after ``most`` with a count of the rest."""
    shown = [clip(str(name)) for name in names[:most]]
    if len(names) > most:
        shown.append(f"... ({len(names) - most:,} more)")
    return ", ".join(shown)


def clip(text: str, most: int = 40) -> str:
    """``text`` cut to ``most`` characters and an ellipsis when it is longer."""
    return text if len(text) <= most else text[:most] + "..."


def bounded(message: str, most: int = MAX_MESSAGE) -> str:
    """``message`` kept to about ``most`` characters: its beginning and end, and the count left out."""
    if len(message) <= most:
        return message
    head, tail = most * 2 // 3, most // 4
    return f"{message[:head]} ... ({len(message) - head - tail:,} characters left out) ... {message[-tail:]}"



def option_message(message: str, options: dict[str, str]) -> str:
    """A library message with the parameter names it mentions spelled as command-line options.

    ``options`` maps parameter names to options (``{"period": "--period"}``). A name is replaced
    where it is the subject of a message or of a clause after ``: `` (``period must be ...``),
    where it is quoted as a parameter, in ``pass a period`` and in ``pass missing='interpolate'``;
    elsewhere words such as trend or season keep their plain meaning.
    """
    if not options:
        return message
    names = "|".join(re.escape(n) for n in sorted(options, key=len, reverse=True))

    def subject(match: re.Match[str]) -> str:
        return match.group(1) + re.sub(rf"\b({names})\b", lambda m: options[m.group(1)], match.group(2))

    message = re.sub(rf"(^|: |; )((?:{names})(?: and (?:{names}))*)(?= (?:must|names)\b)", subject, message)
    message = re.sub(rf"\bparameter '({names})'", lambda m: "option " + options[m.group(1)], message)
    message = re.sub(rf"did you mean '({names})'\?", lambda m: f"did you mean {options[m.group(1)]}?", message)
    message = re.sub(rf"\bpass an? ({names})\b", lambda m: "pass " + options[m.group(1)], message)
    message = re.sub(rf"\bpass ({names})='?([\w.+-]+)'?", lambda m: f"pass {options[m.group(1)]} {m.group(2)}", message)

    def listed(match: re.Match[str]) -> str:
        parts = [p.strip() for p in match.group(1).split(",")]
        return "its options are: " + ", ".join(options.get(p, p) for p in parts)

    return re.sub(r"its parameters are: ([A-Za-z0-9_, ]+)", listed, message)


# ---------------------------------------------------------------------------------------------
# Tables


def _missing_column(cells: Cells, name: str) -> UserError:
    return UserError(f"{cells.path!r} has no column {clip(name)!r}; its columns are: {listing(cells.header)}.")


def _times(cells: Cells, name: str, options: ReadOptions) -> Any:
    """The time column as numbers (a year, seconds: kept as they are) or as dates."""
    index = cells.header.index(name)
    first = first_value(cells.columns[index])
    if options.date_format is None and first is not None and is_number(first, cells.decimal):
        return pandas().Index(integers_or_numbers(cells, index, "time column"), name=name)
    return dates(cells, index, options.date_format, required=True)


def read_table(
    path: str, columns: Sequence[str] | None, time_column: str | None, *, channels: int = 1,
    options: ReadOptions = ReadOptions(),
) -> Any:
    """Read a CSV file into a pandas Series (one column) or DataFrame (several, for MSSA or wide files).

    The time column (``time_column``, or else the first column whose values are dates) becomes
    the index, whose frequency then gives the default period. Without ``columns`` every numeric
    column is taken, and one series must remain for single-series methods. A file that looks
    long (a column of repeated labels beside times that repeat or go back) is refused with the
    ``decompose-many`` options that read it as long.
    """
    pd = pandas()
    cells = read_cells(path, options)
    for name in [time_column, *(columns or [])]:
        if name is not None and name not in cells.header:
            raise _missing_column(cells, name)
    times = None
    if time_column is not None:
        times = _times(cells, time_column, options)
    else:
        # The first column of text that holds dates (the first column, as a rule) is the time axis.
        for i, name in enumerate(cells.header):
            first = first_value(cells.columns[i])
            if name not in (columns or []) and first is not None and not is_number(first, cells.decimal):
                # Beyond the first column only unmistakable date forms count: a column of notes
                # that starts with "May" is no time axis.
                labels = i == 0 and len(set(cells.columns[i])) < len(cells.columns[i])  # a long table's ids
                times = dates(cells, i, options.date_format if i == 0 else None,
                              required=i == 0 and not labels, guess=i == 0)
                if times is not None:
                    break
        if times is None and columns is None and _years(cells, 0):
            times = pd.Index(integers_or_numbers(cells, 0, "time column"), name=cells.header[0])
        if times is None and options.date_format is not None:
            raise UserError(f"--date-format reads the time column: name it with --time-column (the columns of "
                            f"{path!r} are: {listing(cells.header)}).")
    time_name = None if times is None else str(times.name)
    rest = [i for i, name in enumerate(cells.header) if name != time_name]
    text = [i for i in rest if (v := first_value(cells.columns[i])) is not None and not is_number(v, cells.decimal)]
    if columns:
        chosen = [cells.header.index(name) for name in columns]
    else:
        chosen = [i for i in rest if i not in text and first_value(cells.columns[i]) is not None]
    if times is not None:
        _refuse_long(cells, times, [i for i in text if i not in chosen], chosen)
    if not chosen:
        raise UserError(f"{path!r} has no numeric column; choose one with --column.")
    if channels == 1 and len(chosen) > 1:
        names = listing([cells.header[i] for i in chosen])
        if columns:
            raise UserError(f"this method takes one column, got {len(chosen)}: {names}.")
        raise UserError(f"{path!r} has several numeric columns ({names}); choose one with --column.")
    values = {cells.header[i]: numbers(cells, i, "column") for i in chosen}
    index = times if times is not None else pd.RangeIndex(len(cells.columns[0]))
    if channels == 1:
        name = cells.header[chosen[0]]
        return pd.Series(values[name], index=index, name=name)
    return pd.DataFrame(values, index=index)


def _years(cells: Cells, index: int) -> bool:
    """Whether column ``index`` holds years as whole numbers, rising by one, beside other columns."""
    column = [cell.strip() for cell in cells.columns[index]]
    if len(cells.header) < 2 or len(column) < 2 or not all(_YEAR.fullmatch(cell) for cell in column):
        return False
    years = [int(cell) for cell in column]
    return all(b - a == 1 for a, b in zip(years, years[1:], strict=False))


def _refuse_long(cells: Cells, times: Any, labels: Sequence[int], chosen: Sequence[int]) -> None:
    """Refuse times that repeat (and, beside a column of repeated labels, times that go back)."""
    repeated = times.duplicated()
    back = not times.is_monotonic_increasing
    label = next((i for i in labels if len(set(cells.columns[i])) < len(cells.columns[i])), None)
    name = str(times.name)
    if label is not None and (repeated.any() or back):
        value = cells.header[chosen[0]] if len(chosen) == 1 else "NAME"
        raise UserError(
            f"{cells.path!r} looks like a long table (column {cells.header[label]!r} repeats labels beside the times "
            f"in {name!r}); read it with decompose-many --id-column {cells.header[label]} --time-column {name} "
            f"--value-column {value}."
        )
    if repeated.any():
        second = int(np.flatnonzero(repeated)[0])
        first = int(np.flatnonzero(times == times[second])[0])
        raise UserError(f"time column {name!r} of {cells.path!r} repeats {cells.columns[cells.header.index(name)][second].strip()!r} "
                        f"(lines {cells.line(first)} and {cells.line(second)}); a series has one value per time.")


def read_long_table(path: str, id_column: str, time_column: str, value_column: str, *,
                    options: ReadOptions = ReadOptions()) -> Any:
    """Read a long CSV file: the id (labels as written), time (numbers or dates) and value columns."""
    pd = pandas()
    cells = read_cells(path, options)
    for name in (id_column, time_column, value_column):
        if name not in cells.header:
            raise _missing_column(cells, name)
    labels = [c.strip() for c in cells.columns[cells.header.index(id_column)]]
    if "" in labels:
        row = labels.index("")
        raise UserError(f"id column {id_column!r} of {path!r} has an empty label on line {cells.line(row)}.")
    times = _times(cells, time_column, options)
    values = numbers(cells, cells.header.index(value_column), "value column")
    return pd.DataFrame({id_column: labels, time_column: np.asarray(times), value_column: values})
