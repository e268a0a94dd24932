"""Memory left to allocate counts the container's limit (cgroup v2 and v1)."""

import re

import pytest

from quorel import _memory


def _cgroup(monkeypatch, tmp_path, files, v2=True):
    root = tmp_path / "cgroup"
    folder = root / "box" if v2 else root / "memory"
    folder.mkdir(parents=True)
    for name, text in files.items():
        (folder / name).write_text(text)
    monkeypatch.setattr(_memory, "CGROUP_ROOT", str(root))
    monkeypatch.setattr(_memory, "_cgroup_v2_directory", lambda: str(root / "box") if v2 else None)
    monkeypatch.setattr(_memory, "_cgroup_v1_directory", lambda: None)


@pytest.mark.parametrize(
    ("files", "v2", "left"),
    [
        ({"memory.max": "1000000\n", "memory.current": "400000\n"}, True, 600000),
        ({"memory.max": "max\n", "memory.current": "400000\n"}, True, None),
        ({"memory.limit_in_bytes": "1000000\n", "memory.usage_in_bytes": "250000\n"}, False, 750000),
        ({"memory.limit_in_bytes": "9223372036854771712\n", "memory.usage_in_bytes": "250000\n"}, False, None),
        ({"memory.max": "100\n", "memory.current": "400\n"}, True, 0),
    ],
)
def test_the_container_limit_less_its_usage_is_what_is_left(monkeypatch, tmp_path, files, v2, left):
    _cgroup(monkeypatch, tmp_path, files, v2)
    assert _memory.container_memory() == left
    if left is not None:
        assert _memory.available_memory() <= left


def test_a_cgroup_v1_limit_below_the_mount_root_counts(monkeypatch, tmp_path):
    root = tmp_path / "cgroup"
    nested = root / "memory" / "jobs" / "one"
    nested.mkdir(parents=True)
    (root / "memory" / "memory.limit_in_bytes").write_text("9223372036854771712\n")
    (root / "memory" / "memory.usage_in_bytes").write_text("5000000\n")
    (nested / "memory.limit_in_bytes").write_text("3000000\n")
    (nested / "memory.usage_in_bytes").write_text("1000000\n")
    monkeypatch.setattr(_memory, "CGROUP_ROOT", str(root))
    monkeypatch.setattr(_memory, "_cgroup_v2_directory", lambda: None)
    monkeypatch.setattr(_memory, "_cgroup_v1_directory", lambda: str(nested))
    assert _memory.container_memory() == 2000000


def test_a_refusal_names_what_is_needed_and_what_is_available(monkeypatch, tmp_path):
    _cgroup(monkeypatch, tmp_path, {"memory.max": str(3 * 2**20), "memory.current": str(2**20)})
    with pytest.raises(MemoryError, match=re.escape("stft needs about 4 MiB for the spectra, but only 2 MiB of memory is available")):
        _memory.check_memory("stft", 4 * 2**20, "the spectra")
