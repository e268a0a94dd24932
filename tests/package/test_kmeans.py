"""The seeded k-means used to fit Gabor cluster models."""

import numpy as np

from quorel._kmeans import kmeans, squared_distances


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
