"""Functions that other processes run in the robustness tests of decompose_many (importable by
a spawned interpreter, unlike a test's own closures)."""

import numpy as np

import quorel

PERIOD = 7


def fleet(count, length=200, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(length)
    return 5.0 + 0.01 * t + np.sin(2 * np.pi * t / PERIOD) + rng.normal(size=(count, length))


def serial_trends(data, method, **params):
    return quorel.decompose_many(data, method, engine="serial", **params).trend


def engine_trends(data, method, engine, **params):
    """decompose_many's trends with ``engine``: what a daemonic worker runs."""
    return quorel.decompose_many(data, method, engine=engine, **params).trend


def is_daemon():
    import multiprocessing

    return multiprocessing.current_process().daemon
