"""Shared pieces of the benchmark table: the Case record, timing, peers."""

from __future__ import annotations

import dataclasses
import importlib
import os
import subprocess
import sys
import time
from typing import Callable

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER_DIR = os.path.join(ROOT, "build-bench-peers")


@dataclasses.dataclass
class Case:
    """One row: this module's call beside a reasonable alternative doing the same work."""

    kernel: str
    size: str
    ours: Callable[[], object]
    peer_name: str = ""
    peer: Callable[[], object] | None = None
    note: str = ""
    # Called with the measured medians (seconds); returns extra text for the note column.
    annotate: Callable[[float, float | None], str] | None = None
    # Rounds for a case whose single call takes seconds (default: the table's --repeats).
    repeats: int | None = None


def median_times(funcs: list[Callable[[], object]], repeats: int, min_seconds: float = 0.2) -> list[float]:
    """Median wall time of each function, alternating them (A B A B ...) so drift hits all alike."""
    for f in funcs:
        f()  # warm-up: first-touch page faults, imports, caches
    samples: list[list[float]] = [[] for _ in funcs]
    started = time.perf_counter()
    rounds = 0
    while rounds < repeats or (time.perf_counter() - started < min_seconds and rounds < 10 * repeats):
        for i, f in enumerate(funcs):
            t0 = time.perf_counter()
            f()
            samples[i].append(time.perf_counter() - t0)
        rounds += 1
    return [float(np.median(s)) for s in samples]


def copy_bandwidth(nbytes: int = 1 << 27) -> float:
    """Bytes per second that NumPy moves when copying a large array (read + write counted)."""
    src = np.ones(nbytes // 8)
    dst = np.empty_like(src)
    (t,) = median_times([lambda: np.copyto(dst, src)], repeats=9)
    return 2 * nbytes / t


def ensure_peer(requirement: str, module: str):
    """Imports a benchmark-only peer, pip-installing it into a directory of its own first if needed.

    Peers never become dependencies of the module or its tests.
    """
    if PEER_DIR not in sys.path:
        sys.path.insert(0, PEER_DIR)
    try:
        return importlib.import_module(module)
    except ImportError:
        pass
    print(f"(installing benchmark peer {requirement} into {os.path.relpath(PEER_DIR, ROOT)})", file=sys.stderr)
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--target", PEER_DIR, requirement],
        check=True,
    )
    importlib.invalidate_caches()
    return importlib.import_module(module)
