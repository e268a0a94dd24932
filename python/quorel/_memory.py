"""Memory: how much this process may still allocate, and refusals of work that cannot fit.

A refusal names both figures, the bytes needed and the bytes available, so that the caller can
tell how far off the call is.
"""

from __future__ import annotations

import os
import resource


def available_memory() -> int | None:
    """Bytes this process can still allocate: the least of the system's available memory, what
    the container's memory limit leaves (cgroup v2 ``memory.max`` less ``memory.current``, or
    cgroup v1 ``memory.limit_in_bytes`` less ``memory.usage_in_bytes``) and what its
    address-space limit (``ulimit -v``) leaves; None where none can be read."""
    found: list[int] = []
    container = container_memory()
    if container is not None:
        found.append(container)
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    found.append(int(line.split()[1]) * 1024)
                    break
    except (OSError, ValueError, IndexError):
        try:
            found.append(os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
        except (OSError, ValueError, AttributeError):
            pass
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft != resource.RLIM_INFINITY:
        try:
            with open("/proc/self/statm", encoding="ascii") as statm:
                used = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        except (OSError, ValueError, IndexError):
            used = 0
        found.append(max(0, soft - used))
    return min(found) if found else None


def _gigabytes(count: int) -> str:
    for unit, size in (("TiB", 2**40), ("GiB", 2**30)):
        if count >= size:
            return f"{count / size:.3g} {unit}"
    return f"{count / 2**20:.3g} MiB"


def _read_number(path: str) -> int | None:
    try:
        with open(path, encoding="ascii") as file:
            text = file.read().strip()
    except (OSError, ValueError):
        return None
    return int(text) if text.isdigit() else None  # cgroup v2 writes "max" for no limit


def _cgroup_v2_directory() -> str | None:
    """This process's cgroup v2 directory, from /proc/self/cgroup ("0::/path")."""
    try:
        with open("/proc/self/cgroup", encoding="ascii") as file:
            for line in file:
                if line.startswith("0::"):
                    return os.path.join(CGROUP_ROOT, line[3:].strip().lstrip("/"))
    except (OSError, ValueError):
        pass
    return None


def _cgroup_v1_directory() -> str | None:
    """This process's cgroup v1 memory directory, from /proc/self/cgroup ("N:memory:/path")."""
    try:
        with open("/proc/self/cgroup", encoding="ascii") as file:
            for line in file:
                parts = line.strip().split(":", 2)
                if len(parts) == 3 and "memory" in parts[1].split(","):
                    return os.path.join(CGROUP_ROOT, "memory", parts[2].lstrip("/"))
    except (OSError, ValueError):
        pass
    return None


CGROUP_ROOT = "/sys/fs/cgroup"
# cgroup v1 reports "no limit" as a huge number (a page-rounded 2**63 - 1).
_NO_V1_LIMIT = 1 << 60


def container_memory() -> int | None:
    """Bytes the container's memory limit leaves (limit less usage), or None without a limit.

    The limits of this process's cgroup and of the cgroups above it count (the tightest one
    wins); under cgroup v1, the memory controller's own files.
    """
    left: list[int] = []
    directory = _cgroup_v2_directory()
    while directory is not None and directory.startswith(CGROUP_ROOT):
        limit = _read_number(os.path.join(directory, "memory.max"))
        used = _read_number(os.path.join(directory, "memory.current"))
        if limit is not None and used is not None:
            left.append(max(0, limit - used))
        if directory.rstrip("/") == CGROUP_ROOT:
            break
        directory = os.path.dirname(directory.rstrip("/"))
    if not left:
        # cgroup v1: the memory controller's directory of this process (a container's own
        # cgroup may sit below the mount's root) and those above it.
        v1_root = os.path.join(CGROUP_ROOT, "memory")
        directory = _cgroup_v1_directory() or v1_root
        while directory.startswith(v1_root):
            limit = _read_number(os.path.join(directory, "memory.limit_in_bytes"))
            used = _read_number(os.path.join(directory, "memory.usage_in_bytes"))
            if limit is not None and used is not None and limit < _NO_V1_LIMIT:
                left.append(max(0, limit - used))
            if directory.rstrip("/") == v1_root:
                break
            directory = os.path.dirname(directory.rstrip("/"))
    return min(left) if left else None


def check_memory(what: str, needed: int, for_what: str) -> None:
    """Raise MemoryError before an allocation of ``needed`` bytes that cannot fit.

    Parameters
    ----------
    what : str
        The call, for the message (``"decompose_many"``, ``"stft"``).
    needed : int
        The bytes the call is about to allocate.
    for_what : str
        What they hold, for the message.

    Raises
    ------
    MemoryError
        If ``needed`` exceeds :func:`available_memory`.
    """
    available = available_memory()
    if available is not None and needed > available:
        raise MemoryError(
            f"{what} needs about {_gigabytes(needed)} for {for_what}, but only {_gigabytes(available)} of memory "
            "is available; pass fewer or shorter series at a time."
        )
