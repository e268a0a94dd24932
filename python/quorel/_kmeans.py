"""Seeded k-means: a k-means++ start in NumPy, then Lloyd's iterations in native code.

The same points, ``k`` and ``seed`` give the same centroids bit for bit: the random draws come
from one ``numpy.random.Generator`` seeded once, and every reduction runs over fixed axes. The
iterations (``quorel._core.kmeans_lloyd``) run without the interpreter lock and answer Ctrl-C;
they do the operations of the plain NumPy loop (labels by argmin of the squared distances,
centroids by bincount sums over counts) in the same order, so both give the same bits.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

from quorel import _core

FloatArray = NDArray[np.float64]
IntArray = NDArray[np.intp]


def squared_distances(points: FloatArray, centroids: FloatArray) -> FloatArray:
    """(m, k) squared Euclidean distances, summed coordinate by coordinate."""
    distances = np.zeros((points.shape[0], centroids.shape[0]))
    for j in range(points.shape[1]):
        difference = points[:, j : j + 1] - centroids[:, j][np.newaxis, :]
        distances += difference * difference
    return distances


def kmeans_plus_plus(points: FloatArray, k: int, rng: np.random.Generator) -> FloatArray:
    """Initial centroids: the first uniformly at random, each next with probability ∝ D²."""
    m = points.shape[0]
    chosen = [int(rng.integers(m))]
    nearest = squared_distances(points, points[chosen])[:, 0]
    for _ in range(1, k):
        total = float(nearest.sum())
        if total > 0.0:
            pick = int(np.searchsorted(np.cumsum(nearest), rng.random() * total, side="right"))
            pick = min(pick, m - 1)
        else:  # every point coincides with a centroid already: any point will do
            pick = int(rng.integers(m))
        chosen.append(pick)
        nearest = np.minimum(nearest, squared_distances(points, points[pick : pick + 1])[:, 0])
    centroids: FloatArray = points[chosen].copy()
    return centroids


def kmeans(points: FloatArray, k: int, *, seed: int, max_iter: int = 300) -> tuple[FloatArray, IntArray, int]:
    """Cluster m points in d dimensions into k groups.

    Parameters
    ----------
    points : ndarray of float64, shape (m, d)
        The points; m >= k.
    k : int
        Number of clusters.
    seed : int
        Seed of the k-means++ start.
    max_iter : int
        Lloyd iterations at most; they stop earlier once no label changes.

    Returns
    -------
    centroids : ndarray of float64, shape (k, d)
    labels : ndarray of intp, shape (m,)
        Index of the nearest centroid of every point (ties to the lower index).
    iterations : int
        Lloyd iterations run.

    Notes
    -----
    A cluster that loses all its points keeps its previous centroid.
    """
    rng = np.random.default_rng(seed)
    centroids = kmeans_plus_plus(points, k, rng)
    final, labels, iterations = _core.kmeans_lloyd(points, centroids, max_iter)
    return final, labels.astype(np.intp, copy=False), iterations

