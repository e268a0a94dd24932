"""The seeded k-means used to fit Gabor cluster models."""

import re

import numpy as np
import pytest

from quorel import _core
from quorel._kmeans import kmeans, kmeans_plus_plus, squared_distances


def blobs(seed=0):
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0, 0.0, 0.0], [5.0, 5.0, 0.0], [0.0, 5.0, 5.0]])
    return np.concatenate([c + 0.3 * rng.standard_normal((50, 3)) for c in centres]), centres


def test_separated_blobs_are_recovered():
    points, centres = blobs()
    found, labels, _ = kmeans(points, 3, seed=1)
    truth = np.repeat(np.arange(3), 50)
    # Each true blob maps to exactly one cluster, and the centroids are its means.
    mapping = {t: set(labels[truth == t]) for t in range(3)}
    assert all(len(m) == 1 for m in mapping.values()) and len(set.union(*mapping.values())) == 3
    for t in range(3):
        (k,) = mapping[t]
        np.testing.assert_allclose(found[k], points[truth == t].mean(axis=0), rtol=1e-12)
        assert np.linalg.norm(found[k] - centres[t]) < 0.2


def test_labels_are_the_nearest_centroids():
    points, _ = blobs(4)
    found, labels, _ = kmeans(points, 5, seed=3)
    brute = np.array([np.argmin([np.sum((p - c) ** 2) for c in found]) for p in points])
    np.testing.assert_array_equal(labels, brute)


def test_same_seed_same_bits():
    points, _ = blobs(2)
    first, second = kmeans(points, 4, seed=11), kmeans(points, 4, seed=11)
    assert first[0].tobytes() == second[0].tobytes()
    np.testing.assert_array_equal(first[1], second[1])


def test_identical_points_do_not_break_the_start():
    points = np.ones((10, 3))
    found, labels, _ = kmeans(points, 3, seed=0)
    np.testing.assert_array_equal(found, np.ones((3, 3)))
    assert set(labels) == {0}


def test_squared_distances():
    p = np.array([[0.0, 0.0], [3.0, 4.0]])
    c = np.array([[0.0, 0.0], [3.0, 0.0]])
    np.testing.assert_array_equal(squared_distances(p, c), [[0.0, 9.0], [25.0, 16.0]])


def lloyd(points, centroids, max_iter):
    """Lloyd's iterations in plain NumPy: argmin labels, bincount means, until no label changes."""
    centroids = centroids.copy()
    k = centroids.shape[0]
    labels = np.argmin(squared_distances(points, centroids), axis=1)
    iterations = 0
    for iterations in range(1, max_iter + 1):
        counts = np.bincount(labels, minlength=k)
        for j in range(points.shape[1]):
            sums = np.bincount(labels, weights=points[:, j], minlength=k)
            np.divide(sums, counts, out=centroids[:, j], where=counts > 0)
        updated = np.argmin(squared_distances(points, centroids), axis=1)
        if np.array_equal(updated, labels):
            break
        labels = updated
    return centroids, labels, iterations


@pytest.mark.parametrize(
    ("m", "k", "seed", "max_iter"),
    [(150, 3, 1, 300), (2000, 8, 5, 300), (5000, 16, 2, 3), (400, 1, 0, 300), (30, 5, 9, 0)],
)
def test_native_iterations_give_the_bits_of_the_numpy_loop(m, k, seed, max_iter):
    rng = np.random.default_rng(seed)
    points = np.concatenate([rng.normal(size=(m // 2, 3)), 3.0 + rng.normal(size=(m - m // 2, 3))])
    start = kmeans_plus_plus(points, k, np.random.default_rng(seed))
    want = lloyd(points, start, max_iter)
    got = kmeans(points, k, seed=seed, max_iter=max_iter)
    assert got[0].tobytes() == want[0].tobytes()
    np.testing.assert_array_equal(got[1], want[1], strict=True)
    assert got[2] == want[2]


@pytest.mark.parametrize(
    ("points", "centroids", "max_iter", "message"),
    [
        (np.ones((5, 3)), np.ones((2, 2)), 1, "points and centroids must be two-dimensional with the same number of columns."),
        (np.ones(5), np.ones((2, 1)), 1, "points and centroids must be two-dimensional with the same number of columns."),
        (np.ones((5, 3)), np.ones((0, 3)), 1,
         "k-means needs points and at least one centroid with the same number of coordinates."),
        (np.ones((5, 3)), np.ones((2, 3)), -1, "k-means needs max_iter >= 0."),
    ],
)
def test_native_iterations_refuse_inconsistent_shapes(points, centroids, max_iter, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.kmeans_lloyd(points, centroids, max_iter)
