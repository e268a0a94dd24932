"""publish / published: readiness words that workers in other processes wait on."""

import multiprocessing

import numpy as np
import pytest

import _quorel_batch


def test_a_published_word_is_read_back_and_leaves_its_neighbours():
    words = np.zeros(3, dtype=np.int64)
    _quorel_batch.publish(words, 1, -(2**62))
    assert _quorel_batch.published(words, 1) == -(2**62)
    assert words.tolist() == [0, -(2**62), 0]


def _wait_then_read(words_and_values, token, out):
    words = np.frombuffer(words_and_values, dtype=np.int64, count=1)
    values = np.frombuffer(words_and_values, dtype=np.float64, offset=8)
    while _quorel_batch.published(words, 0) != token:
        pass
    out.value = float(values.sum())


def test_a_process_that_sees_the_word_sees_the_values_written_before_it():
    context = multiprocessing.get_context("spawn")
    shared = context.RawArray("b", 8 + 8 * 100_000)
    values = np.frombuffer(shared, dtype=np.float64, offset=8)
    total = context.RawValue("d", 0.0)
    reader = context.Process(target=_wait_then_read, args=(shared, 12345, total))
    reader.start()
    values[:] = 1.5
    _quorel_batch.publish(np.frombuffer(shared, dtype=np.int64, count=1), 0, 12345)
    reader.join(timeout=60)
    assert reader.exitcode == 0
    assert total.value == 150_000.0


@pytest.mark.parametrize(
    ("words", "index", "error", "message"),
    [
        (np.zeros(2, dtype=np.int32), 0, ValueError, "words must be a one-dimensional, C-contiguous, aligned"),
        (np.zeros((2, 2), dtype=np.int64), 0, ValueError, "words must be a one-dimensional"),
        (np.zeros(4, dtype=np.int64)[::2], 0, ValueError, "C-contiguous"),
        (np.frombuffer(bytearray(20), dtype=np.int64, offset=4, count=2), 0, ValueError, "aligned"),
        (np.zeros(2, dtype=np.int64), 2, IndexError, "index 2 is outside words of length 2."),
        (np.zeros(2, dtype=np.int64), -1, IndexError, "index -1 is outside words of length 2."),
    ],
)
def test_invalid_words_are_refused(words, index, error, message):
    with pytest.raises(error, match=message.replace(".", r"\.")):
        _quorel_batch.publish(words, index, 1)
    with pytest.raises(error, match=message.replace(".", r"\.")):
        _quorel_batch.published(words, index)


def test_read_only_words_can_be_read_but_not_published():
    words = np.full(1, 7, dtype=np.int64)
    words.flags.writeable = False
    assert _quorel_batch.published(words, 0) == 7
    with pytest.raises(ValueError, match="aligned and writeable int64 array"):
        _quorel_batch.publish(words, 0, 1)
