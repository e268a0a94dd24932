"""Time series from R's data packages, read from Debian's packages for the benchmarks.

The accuracy benchmarks need more real seasonal series than statsmodels ships. R's own
``datasets`` and a few CRAN packages packaged by Debian (``forecast``, ``AER``, ``tseries``,
``urca``) hold dozens of monthly, quarterly and half-hourly series. Nothing here is shipped
with the project: :func:`fetch` downloads the packages with ``apt-get download`` from the
Debian archive the development root already uses, unpacks them into a cache under
``build/`` and never installs or runs them; the data files are parsed in Python with the
``rdata`` reader (installed into the venv for the benchmarks only).

Two layouts occur: ``data/*.rda`` files (one saved workspace each) and the lazy-load
database ``data/Rdata.rdb`` with its index ``Rdata.rdx``, whose entries are serialised
objects behind a 4-byte length and a one-letter compression tag.

    python bench/rdatasets.py            # lists what was found

"""

from __future__ import annotations

import bz2
import dataclasses
import lzma
import shutil
import subprocess
import sys
import warnings
import zlib
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any

import numpy as np

# Debian package -> the folder holding its data inside the package.
PACKAGES: dict[str, str] = {
    "r-base-core": "usr/lib/R/library/datasets/data",
    "r-cran-forecast": "usr/lib/R/site-library/forecast/data",
    "r-cran-aer": "usr/lib/R/site-library/AER/data",
    "r-cran-tseries": "usr/lib/R/site-library/tseries/data",
    "r-cran-urca": "usr/lib/R/site-library/urca/data",
}
DEFAULT_CACHE = Path(__file__).resolve().parents[1] / "build" / "rdatasets"


@dataclasses.dataclass(frozen=True)
class RSeries:
    """One univariate series: ``package/dataset`` (``:column`` for a multivariate one)."""

    name: str
    values: np.ndarray
    start: float
    frequency: float

    @property
    def cycles(self) -> float:
        """Whole history length in cycles of ``frequency`` observations."""
        return len(self.values) / self.frequency


def fetch(cache: Path = DEFAULT_CACHE) -> Path:
    """Download and unpack the packages once; return the unpacked tree.

    Must run where ``apt-get`` and ``dpkg-deb`` work (inside ``tools/devenv``).
    """
    tree = cache / "tree"
    done = cache / ".unpacked"
    if done.exists() and done.read_text().split() == sorted(PACKAGES):
        return tree
    if shutil.which("apt-get") is None or shutil.which("dpkg-deb") is None:
        raise RuntimeError("reading R's datasets needs apt-get and dpkg-deb; run this inside tools/devenv.")
    debs = cache / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    # The names are fixed above; nothing from outside reaches the command line.
    subprocess.run(
        ["apt-get", "-q", "-o", "APT::Sandbox::User=root", "download", *sorted(PACKAGES)],
        cwd=debs,
        check=True,
        stdout=subprocess.DEVNULL,
    )
    if tree.exists():
        shutil.rmtree(tree)
    tree.mkdir()
    for deb in sorted(debs.glob("*.deb")):
        subprocess.run(["dpkg-deb", "-x", str(deb), str(tree)], check=True)
    done.write_text("\n".join(sorted(PACKAGES)) + "\n")
    return tree


def _ts(obj: Any, attrs: Mapping[str, Any]) -> dict[str, Any]:
    """Keep a ``ts`` as its values, ``tsp`` and column names (the reader's own conversion
    loses multivariate series)."""
    names = None
    dimnames = attrs.get("dimnames")
    if dimnames is not None and len(dimnames) == 2 and dimnames[1] is not None:
        names = [str(n) for n in dimnames[1]]
    return {"__ts__": True, "values": np.asarray(obj, dtype=np.float64), "tsp": tuple(attrs["tsp"]), "names": names}


def _convert(parsed: Any) -> Any:
    import rdata

    constructors = dict(rdata.conversion.DEFAULT_CLASS_MAP)
    constructors["ts"] = _ts
    constructors["msts"] = _ts
    return rdata.conversion.convert(parsed, constructor_dict=constructors)


def _decompress(blob: bytes) -> bytes:
    tag = blob[4:5]
    body = blob[5:]
    if tag == b"Z":
        return lzma.decompress(body, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "preset": 9}])
    if tag == b"2":
        return bz2.decompress(body)
    if tag == b"1":
        return zlib.decompress(body)
    if tag == b"0":
        return body
    return zlib.decompress(blob[4:])  # the original format: length, then a zlib stream


def _objects(folder: Path) -> Iterator[tuple[str, Any]]:
    import rdata

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the reader warns about the index's file extension
        index = folder / "Rdata.rdx"
        if index.exists():
            entries = _convert(rdata.parser.parse_file(index))["variables"]
            db = (folder / "Rdata.rdb").read_bytes()
            for name, (offset, length) in entries.items():
                blob = db[int(offset) : int(offset) + int(length)]
                try:
                    yield str(name), _convert(rdata.parser.parse_data(_decompress(blob)))
                except Exception:  # an object type the reader does not know; not a series
                    continue
        for path in sorted(folder.glob("*.rda")) + sorted(folder.glob("*.RData")):
            try:
                saved = _convert(rdata.parser.parse_file(path))
            except Exception:
                continue
            yield from ((str(k), v) for k, v in saved.items())


def series(cache: Path = DEFAULT_CACHE) -> list[RSeries]:
    """Every univariate series (columns of multivariate ones included), by package."""
    tree = fetch(cache)
    found: list[RSeries] = []
    for package, rel in PACKAGES.items():
        short = rel.split("/")[-2]  # the R package's own name
        for name, obj in _objects(tree / rel):
            if not (isinstance(obj, dict) and obj.get("__ts__")):
                continue
            start, _, frequency = obj["tsp"]
            values = obj["values"]
            if values.ndim == 1:
                found.append(RSeries(f"{short}/{name}", values, float(start), float(frequency)))
            else:
                names = obj["names"] or [str(i) for i in range(values.shape[1])]
                for j, column in enumerate(names):
                    found.append(RSeries(f"{short}/{name}:{column}", values[:, j].copy(), float(start), float(frequency)))
    return found


def seasonal_candidates(
    frequencies: tuple[float, ...] = (4.0, 12.0), min_cycles: float = 6.0, cache: Path = DEFAULT_CACHE
) -> list[RSeries]:
    """Complete series of the given frequencies with at least ``min_cycles`` cycles, each set
    of values once (several packages ship the same series under other names)."""
    seen: set[bytes] = set()
    out = []
    for s in series(cache):
        if s.frequency not in frequencies or s.cycles < min_cycles or not np.all(np.isfinite(s.values)):
            continue
        key = s.values.tobytes()
        if key in seen:
            continue
        seen.add(key)
        out.append(s)
    return out


if __name__ == "__main__":
    everything = series()
    for s in everything:
        print(f"{s.name:45s} n={len(s.values):6d} frequency={s.frequency:g} start={s.start:g}")
    picked = seasonal_candidates()
    print(f"{len(everything)} series; {len(picked)} complete monthly/quarterly with >= 6 cycles", file=sys.stderr)
