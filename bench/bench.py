"""Times every kernel beside a reasonable alternative in the same process and prints one table.

Usage: python bench/bench.py [--only AREA[,AREA...]] [--repeats N]
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import _quorel_native as q  # noqa: E402

from bench.common import median_times  # noqa: E402

# Areas in table order; each is a module bench/cases_<area>.py with cases(q) -> list[Case].
AREAS = ["baseline", "frequency", "subspace", "vmd", "gabor", "package", "batch", "hankel", "robustness", "stl", "ets", "forecast"]


def fmt_seconds(t: float | None) -> str:
    if t is None:
        return "-"
    if t >= 1:
        return f"{t:8.3f} s"
    return f"{t * 1e3:8.3f} ms"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="", help="comma-separated areas: " + ", ".join(AREAS))
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    areas = [a for a in args.only.split(",") if a] or AREAS

    header = f"{'kernel':<28} {'size':<26} {'ours':>11} {'alternative':<30} {'theirs':>11} {'ratio':>8}  note"
    print(header)
    print("-" * len(header))
    for area in areas:
        try:
            module = importlib.import_module(f"bench.cases_{area}")
        except ModuleNotFoundError as exc:
            if exc.name == f"bench.cases_{area}":
                continue
            raise
        for case in module.cases(q):
            funcs = [case.ours] + ([case.peer] if case.peer is not None else [])
            times = median_times(funcs, repeats=min(args.repeats, case.repeats or args.repeats))
            ours = times[0]
            theirs = times[1] if case.peer is not None else None
            ratio = f"{theirs / ours:7.2f}x" if theirs is not None else "-"
            note = case.note
            if case.annotate is not None:
                extra = case.annotate(ours, theirs)
                note = f"{note}; {extra}" if note else extra
            print(
                f"{case.kernel:<28} {case.size:<26} {fmt_seconds(ours):>11} {case.peer_name or '-':<30} "
                f"{fmt_seconds(theirs):>11} {ratio:>8}  {note}",
                flush=True,
            )
    print("\nratio = alternative's median / this module's median (above 1: this module is faster)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
