"""Shared pieces of the demo: the CO2 record and a compact summary printer."""

from __future__ import annotations

import dataclasses
import os

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@dataclasses.dataclass
class MonthlySeries:
    dates: list[str]
    values: np.ndarray


def load_co2() -> MonthlySeries:
    """The Mauna Loa CO2 monthly means shipped in data/co2_monthly.csv."""
    dates: list[str] = []
    values: list[float] = []
    with open(os.path.join(ROOT, "data", "co2_monthly.csv"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or line.startswith("month"):
                continue
            month, value = line.strip().split(",")
            dates.append(month)
            values.append(float(value))
    return MonthlySeries(dates, np.asarray(values, dtype=np.float64))


def heading(title: str) -> None:
    print()
    print(title)
    print("=" * len(title))


def component_table(y: np.ndarray, parts: dict[str, np.ndarray]) -> None:
    """Variance of the series and of each part, and the part's share of the series' variance."""
    total = float(np.var(y))
    print(f"  {'component':<16} {'variance':>12} {'share':>8}")
    print(f"  {'series':<16} {total:12.4f} {1.0:8.1%}")
    for name, values in parts.items():
        v = float(np.var(values))
        print(f"  {name:<16} {v:12.4f} {v / total:8.1%}")


def residual_size(y: np.ndarray, residual: np.ndarray) -> None:
    rms = float(np.sqrt(np.mean(np.square(residual))))
    print(f"  residual: RMS {rms:.4f} ppm, largest |value| {float(np.max(np.abs(residual))):.4f} ppm "
          f"({rms / float(np.std(y)):.2%} of the series' standard deviation)")
