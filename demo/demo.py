"""Decomposes the Mauna Loa CO2 record with every kernel of the module and prints a summary."""

from __future__ import annotations

import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from demo.common import load_co2  # noqa: E402

# Sections in order; each is a module demo/show_<area>.py with show(co2).
SECTIONS = ["baseline", "subspace", "vmd", "gabor"]


def main() -> int:
    co2 = load_co2()
    print(f"Mauna Loa CO2, monthly means {co2.dates[0]} .. {co2.dates[-1]}: {co2.values.size} months, "
          f"{co2.values.min():.1f} .. {co2.values.max():.1f} ppm")
    for section in SECTIONS:
        try:
            module = importlib.import_module(f"demo.show_{section}")
        except ModuleNotFoundError as exc:
            if exc.name == f"demo.show_{section}":
                continue
            raise
        module.show(co2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
