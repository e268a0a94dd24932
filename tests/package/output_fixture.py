"""The outputs of every method and engine on short seeded series, stored as a fixture.

``test_outputs_unchanged.py`` compares the current outputs with the stored ones bit for bit, so
that a change meant to move code (not to change results) proves it changes no bit. A deliberate
change of results regenerates the fixture with this script, in the same commit:

    PYTHONPATH=build:python .venv/bin/python tests/package/output_fixture.py

It writes ``tests/package/data/outputs.json``: every ``params`` and a SHA-256 digest of every
array (dtype, shape and bytes, so equal digests mean equal bits), and ``outputs.npz``: the
trend of the single-series cases, so that a failing comparison shows the
values that moved. Digests keep the file small.
"""

from __future__ import annotations

import hashlib
import json
import os
import sys
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
ARRAYS = os.path.join(DATA, "outputs.npz")
PARAMS = os.path.join(DATA, "outputs.json")

METHODS = ("stl", "mstl", "std", "stdr", "ma", "ssa", "mssa", "vmd", "gabor")
ENGINES = ("serial", "threads", "processes")


def _series(n=96, period=12, seed=0, level=10.0):
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    return level + 0.05 * t + 2.0 * np.sin(2 * np.pi * t / period) + 0.3 * rng.standard_normal(n)


def _two_periods(n=120, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    return 20.0 + 0.02 * t + np.sin(2 * np.pi * t / 6) + 2.0 * np.sin(2 * np.pi * t / 24) + 0.2 * rng.standard_normal(n)


def _channels(y):
    return np.column_stack([y, 0.5 * y[::-1] + 3.0])


def _gapped(y):
    y = y.copy()
    y[[10, 11, 40]] = np.nan
    return y


def _monthly(y):
    import pandas as pd

    return pd.Series(y, index=pd.date_range("2000-01-01", periods=y.shape[0], freq="MS"), name="sales")


def cases():
    """(name, method, y, missing, params) of every single-series case."""
    y, two = _series(), _two_periods()
    out = []
    for method in METHODS:
        data = _channels(y) if method == "mssa" else y
        data_two = _channels(two) if method == "mssa" else two
        out.append((f"{method}/defaults", method, data, "raise", {}))
        out.append((f"{method}/period", method, data, "raise", {"period": 12}))
        out.append((f"{method}/multiplicative", method, data, "raise", {"period": 12, "model": "multiplicative"}))
        out.append((f"{method}/boxcox0.5", method, data, "raise", {"period": 12, "lmbda": 0.5}))
        out.append((f"{method}/boxcox_auto", method, data, "raise", {"period": 12, "lmbda": "auto"}))
        out.append((f"{method}/robust", method, data, "raise", {"period": 12, "robust": True}))
        out.append((f"{method}/two_periods", method, data_two, "raise", {"period": [6, 24]}))
        if method != "mssa":
            out.append((f"{method}/monthly", method, _monthly(y), "raise", {}))
        policies = ["interpolate", "ssa"] + (["stl"] if method in ("stl", "mstl") else [])
        for policy in policies:
            out.append((f"{method}/gap_{policy}", method, _gapped(data), policy, {"period": 12}))
    # A few method-specific settings.
    out += [
        ("ssa/window_rank", "ssa", y, "raise", {"period": 12, "window": 24, "rank": 6, "solver": "exact"}),
        ("ssa/lanczos", "ssa", y, "raise", {"period": 12, "solver": "lanczos"}),
        ("ma/window", "ma", y, "raise", {"period": 12, "window": 13}),
        ("vmd/modes", "vmd", y, "raise", {"period": 12, "n_modes": 4, "alpha": 1000.0}),
        ("gabor/frames", "gabor", y, "raise", {"period": 12, "win_len": 32, "hop": 4, "window": "hamming"}),
        ("stl/robust_windows", "stl", y, "raise", {"period": 12, "seasonal": 11, "trend": 23, "robust": True}),
        ("std/tail", "std", y[:90], "raise", {"period": 12}),
        ("stdr/tail", "stdr", y[:90], "raise", {"period": 12}),
    ]
    return out


def batch_inputs():
    """(name, data, params) per batch case: rows of unequal length, a gap."""
    rows = [_series(72, seed=s) for s in range(3)] + [_series(60, seed=9)]
    gapped = [r.copy() for r in rows]
    gapped[1][5] = np.nan
    return [("rows", rows, "raise", {"period": 12}), ("gap", gapped, "interpolate", {"period": 12})]


def _plain(value):
    """params as JSON text holds them (tuples as lists, keys as text)."""
    return json.loads(json.dumps(value, default=repr))


def _store(arrays, params, key, result):
    arrays[f"{key}|observed"] = np.asarray(result.observed, dtype=np.float64)
    for part in ("trend", "season", "residual"):
        arrays[f"{key}|{part}"] = np.asarray(getattr(result, part), dtype=np.float64)
    for name in result.components:
        arrays[f"{key}|component|{name}"] = np.asarray(result.components[name], dtype=np.float64)
    for period in result.seasons:
        arrays[f"{key}|seasons|{period!r}"] = np.asarray(result.seasons[period], dtype=np.float64)
    if result.weights is not None:
        arrays[f"{key}|weights"] = np.asarray(result.weights, dtype=np.float64)
    for name, array in (getattr(result, "arrays", None) or {}).items():
        arrays[f"{key}|array|{name}"] = np.asarray(array)
    params[key] = _plain(result.params)


def outputs():
    """Every stored array by key, and every params by case."""
    import quorel

    arrays, params = {}, {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, method, y, missing, settings in cases():
            try:
                result = quorel.decompose(y, method, missing=missing, **settings)
            except (ValueError, TypeError) as exc:
                params[name] = {"refused": f"{type(exc).__name__}: {exc}"}
                continue
            _store(arrays, params, name, result)
        for name, data, missing, settings in batch_inputs():
            for method in ("std", "stdr", "ma", "ssa", "vmd", "gabor", "stl", "mstl"):
                for engine in ENGINES:
                    key = f"many/{name}/{method}/{engine}"
                    result = quorel.decompose_many(
                        data, method, engine=engine, n_jobs=None if engine == "serial" else 2, missing=missing, **settings
                    )
                    for label, one in result.items():
                        _store(arrays, params, f"{key}/{label}", one)
    return arrays, params


def digest(array):
    """SHA-256 of an array's dtype, shape and bytes: equal digests, equal bits."""
    array = np.ascontiguousarray(array)
    text = f"{array.dtype.str}{array.shape}".encode()
    return hashlib.sha256(text + array.tobytes()).hexdigest()


def shown(key):
    """Whether an array is stored whole (besides its digest)."""
    return not key.startswith("many/") and key.endswith("|trend")


def main():
    arrays, params = outputs()
    os.makedirs(DATA, exist_ok=True)
    np.savez_compressed(ARRAYS, **{key: array for key, array in arrays.items() if shown(key)})
    stored = {"params": params, "digests": {key: digest(array) for key, array in arrays.items()}}
    with open(PARAMS, "w", encoding="utf-8") as file:
        json.dump(stored, file, indent=0, sort_keys=True)
        file.write("\n")
    print(f"{len(arrays)} arrays, {len(params)} params -> {DATA}", file=sys.stderr)


if __name__ == "__main__":
    main()
